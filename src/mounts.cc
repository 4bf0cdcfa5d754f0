// mounts.cc: what is mounted where, from this process's mount table. A mountinfo line reads
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
// (id, parent, device, root, mount point, options, optional fields up to "-", then the type).
#include "mounts.h"

#include <fstream>
#include <sstream>

// A path of the table with its octal escapes undone; a backslash followed by anything else
// stays as it is.
static std::string unescape_path(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        bool octal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                     field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
        if (octal) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool mountinfo_line(const std::string &line, MountEntry *entry)
{
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    if (!(fields >> id >> parent >> device >> root >> point >> options))
        return false;
    while (fields >> word && word != "-") {
    }
    std::string type;
    if (word != "-" || !(fields >> type))
        return false;
    entry->point = unescape_path(point);
    entry->device = device;
    entry->type = unescape_path(type);
    return true;
}

bool mount_in_table(const std::string &table, const std::string &path, MountEntry *entry)
{
    std::istringstream lines(table);
    std::string line;
    bool found = false;
    MountEntry candidate;
    while (std::getline(lines, line)) {
        if (mountinfo_line(line, &candidate) && candidate.point == path) {
            *entry = candidate;
            found = true;
        }
    }
    return found;
}

bool mount_at(const std::string &path, MountEntry *entry)
{
    std::ifstream file("/proc/self/mountinfo");
    if (!file)
        return false;
    std::stringstream table;
    table << file.rdbuf();
    return mount_in_table(table.str(), path, entry);
}
