// fuse_local.h: the FUSE adapter, the operations of the read-only mount and the hand-over to
// the FUSE host: path to handle to content, an errno out. It calls the directory model
// (link.h) for paths, the content path (content.h) and the cache (cache.h) for bytes, the mount
// table (mounts.h) to tune the kernel's read-ahead of its mount, and the transport only to end
// it at unmount; the front end (signals, counters, the start of other threads) only through the
// function it is handed. Thin, but not without state: the per-open handles, the count of opens
// of each file that decides which version the kernel is shown, and what the host was handed
// (whether it detaches, the mount point), written before the host starts.
// A directory handle holds a referenced LinkTable; a file handle is 0 for an empty file while
// the cache runs, and otherwise a FileHandle, which holds what the open found (the referenced
// link, the version it reads, and the file's Cache when it is read through the cache).
// Locks, both its own:
//   a FileHandle's lock  before handles_lock, cf_lock, a Prefetch's lock and transfer_lock: a
//                        read that follows a change of its file opens a Cache of the new
//                        version or moves the read-ahead to it under it (an open of a Cache may
//                        wait for another open's or a last close's files). Guards the open's
//                        version and turn; no HTTP transfer runs under it.
//   handles_lock         the open handles and the opens of each file; only the link's version
//                        is read under it (link.h's version lock).
#pragma once

// Runs the FUSE host over the vector, with a valid idle-thread limit ahead of it and the mount
// made read-only (type fuse.tarnwick); returns its status. `serving` is the front end's part
// once the host serves, called once in the process that stays, after the host has installed
// its signal handlers and before the first request is answered, with whether the host
// detached. Without -f and -d in the vector the host detaches; with no system log to reach and
// no log file, a warning says so before it does.
int fuse_local_init(int argc, char **argv, void (*serving)(bool detached));
