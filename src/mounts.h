// mounts.h: what is mounted where, read from this process's mount table
// (/proc/self/mountinfo). The one reader of that table: the front end asks it whether a mount
// point already holds a mount of this program, the FUSE adapter which device backs its own
// mount. A base module: it calls nothing of the program's, owns no state and takes no lock.
#pragma once

#include <string>

// One line of the table, its escapes undone (the kernel writes a blank, a tab, a newline and a
// backslash in a path as "\040", "\011", "\012" and "\134").
struct MountEntry {
    std::string point;  // where it is mounted
    std::string device; // "MAJOR:MINOR" of its device (the backing device of a FUSE mount)
    std::string type;   // "ext4", "fuse.tarnwick", ...
};

// The entry of one line in the shape of /proc/self/mountinfo; false for a line of another
// shape.
bool mountinfo_line(const std::string &line, MountEntry *entry);
// The mount on top at `path` in `table` (the text of a mountinfo file): the last line for it,
// since a later mount on the same point hides the earlier ones. False when none is.
bool mount_in_table(const std::string &table, const std::string &path, MountEntry *entry);
// The same in this process's own table; false also when the table cannot be read.
bool mount_at(const std::string &path, MountEntry *entry);
