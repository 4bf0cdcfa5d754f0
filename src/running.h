// running.h: the front end of a mount that serves: its signal handlers and its counters thread.
#pragma once

// Puts the mount's handlers of SIGTERM, SIGINT and SIGHUP in place, once the FUSE host has
// installed its own.
void running_take_signals();
// Starts the thread that writes the counters on SIGUSR1.
void start_stats_thread();
// Whether SIGTERM or SIGINT ended the mount.
bool running_stopped_by_signal();
