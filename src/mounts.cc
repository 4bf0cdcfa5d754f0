// mounts.cc: what is mounted where, from this process's mount table.
#include "mounts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

// The type of the file system mounted on top at `path` ("fuse.tarnwick", say), or "" when none
// is: the last line of /proc/self/mounts for it, whose paths escape blanks and the like in octal.
std::string mounted_type(const char *path)
{
    FILE *mounts = fopen("/proc/self/mounts", "r");
    if (!mounts)
        return "";
    std::string type;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, mounts) != -1) {
        char point[4096], fstype[256];
        if (sscanf(line, "%*s %4095s %255s", point, fstype) != 2)
            continue;
        std::string unescaped;
        for (size_t i = 0; point[i]; i++) {
            if (point[i] == '\\' && isdigit(static_cast<unsigned char>(point[i + 1])) && point[i + 2] &&
                point[i + 3]) {
                unescaped += static_cast<char>(strtol(std::string(point + i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                unescaped += point[i];
            }
        }
        if (unescaped == path)
            type = fstype;
    }
    free(line);
    fclose(mounts);
    return type;
}
