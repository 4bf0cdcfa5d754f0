// running.h: the front end of a mount that serves: the handlers of SIGTERM and SIGINT (end the
// mount and every transfer), SIGHUP (list every directory again, open the log file again) and
// SIGUSR1 (write the counters), the thread that writes the counters and sums up repeated
// failures once a minute, and the start of the threads of the directory model and the cache.
// Above the FUSE adapter, which calls running_serve only through the pointer it is handed.
// Owns the signal flags and the counters pipe; takes no lock.
#pragma once

// Called once the FUSE host serves, in the process that stays, after the host has installed its
// own signal handlers (ours run before them) and before the first request is answered.
// `detached`: the host has left the terminal, and the log goes to the system log from now on.
void running_serve(bool detached);
// Whether SIGTERM or SIGINT ended the mount: the ordinary way to end one, which the host reports
// as a failure of its loop.
bool running_stopped_by_signal();
