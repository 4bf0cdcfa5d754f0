// mounts.h: what is mounted where, from this process's mount table.
#pragma once

#include <string>

// The type of the file system mounted on top at `path`, or "" when none is.
std::string mounted_type(const char *path);
