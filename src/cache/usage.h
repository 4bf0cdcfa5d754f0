// usage.h: how much of a file the cache holds, for a look from outside (the
// user.tarnwick.cached attribute). Reads the file's meta file only: opens no Cache, takes no
// lock, makes no request.
#pragma once

#include <cstdint>

#include "link/link.h"

// The bytes of the file whose segments the meta file marks present, at most the file's size:
// of the marks written at the last close of the file (an open file's newer segments show once
// it is closed). 0 without the cache, and for a meta file that is missing, damaged, or of
// another version of the file than the link's.
int64_t Cache_bytes_held(const Link *link);
