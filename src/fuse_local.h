// fuse_local.h: the FUSE adapter, the operations of the read-only mount and the hand-over to
// the FUSE host: thin, path to handle to content, an errno out. It calls the directory model
// (link.h) for paths, the content path (content.h) and the cache (cache.h) for bytes, and the
// transport only to end it at unmount. Takes no lock of its own and keeps no state besides the
// per-open handles: a directory handle holds a referenced LinkTable; a file handle is 0 for an
// empty file while the cache runs, and otherwise a FileHandle, which holds what the open found
// (the referenced link, and the file's Cache when it is read through the cache); and whether
// the host detaches, written before the host starts. Once the mount serves, a thread of its own
// writes the counters (stats.h) when SIGUSR1 comes and sums up repeated failures once a minute.
#pragma once

// Runs the FUSE host over the vector, with a valid idle-thread limit ahead of it and the mount
// made read-only (type fuse.tarnwick); returns its status, 0 after SIGTERM or SIGINT. Without -f
// and -d in the vector the host detaches, and the log follows it into the system log
// (log_to_syslog) once the host serves, unless a log file takes the lines; with no system log to
// reach and no log file, a warning says so before the host detaches.
int fuse_local_init(int argc, char **argv);
