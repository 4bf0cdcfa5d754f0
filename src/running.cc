// running.cc: the front end of a mount that serves. Once the FUSE host serves (running_serve,
// handed to the adapter), it takes the signals that end the mount, list it again and ask for
// its counters, sends the log to the system log when the host has detached, starts the
// counters thread and lets the directory model and the cache start their own threads. Signal
// handlers only set flags, end transfers (NetworkSystem_shutdown is safe there) and write a byte
// to the counters thread's pipe; that thread does everything that formats or allocates.
#include "running.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "cache/cache.h"
#include "link/link.h"
#include "log.h"
#include "network.h"
#include "stats.h"
#include "util.h"

// The FUSE host's own handlers of the signals that end a mount, which it installed before it
// serves: ours runs first.
static struct sigaction host_term, host_int;

// A signal ended the mount: the ordinary way to end one, which the host reports as a failure of
// its loop (status 8).
static volatile sig_atomic_t stopped_by_signal;

// A signal that ends the mount also ends every transfer and every wait on one at once (only a
// flag is set here), so that no reader keeps the host from ending. Then the host's handler.
static void on_stop_signal(int signo)
{
    stopped_by_signal = 1;
    NetworkSystem_shutdown();
    const struct sigaction &host = signo == SIGTERM ? host_term : host_int;
    if (host.sa_handler != SIG_DFL && host.sa_handler != SIG_IGN && !(host.sa_flags & SA_SIGINFO))
        host.sa_handler(signo);
}

static int stats_pipe[2] = {-1, -1};

// SIGHUP lists every directory again at its next use (the host's own handler would end the
// mount), and opens the log file again at the next line. Only atomic stores happen here, and a
// byte to the thread that says so in the log.
static void on_refresh_signal(int)
{
    int saved = errno;
    LinkSystem_refresh_all();
    log_reopen();
    ssize_t n = write(stats_pipe[1], "h", 1);
    (void)n;
    errno = saved;
}

// Puts on_stop_signal before the host's handler of `signo`, which is kept in *host. A signal
// the host does not handle is left as it was: a shell starts a background job with SIGINT
// ignored, and such a SIGINT must not end the transfers of a mount that goes on serving.
static void take_stop_signal(int signo, struct sigaction *host)
{
    struct sigaction stop {
    };
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(signo, &stop, host);
    if (host->sa_handler == SIG_IGN || host->sa_handler == SIG_DFL || (host->sa_flags & SA_SIGINFO))
        sigaction(signo, host, nullptr);
}

// SIGUSR1 asks for the counters. Its handler only writes a byte to a pipe; a thread of its own
// writes the line, since nothing that formats or allocates may run in a handler. The same thread
// says that a SIGHUP was taken in (its handler writes "h"), and sums up repeated failures once a
// minute (log_repeats_flush), so that a flood that stopped is still counted in the log.

static void on_stats_signal(int)
{
    int saved = errno;
    ssize_t n = write(stats_pipe[1], "", 1); // a full pipe has a line on its way already
    (void)n;
    errno = saved;
}

static void *stats_thread(void *) noexcept
{
    for (;;) {
        struct pollfd ready = {stats_pipe[0], POLLIN, 0};
        if (poll(&ready, 1, 60 * 1000) > 0) {
            char drained[64];
            bool stats = false, refresh = false;
            for (ssize_t n; (n = read(stats_pipe[0], drained, sizeof drained)) > 0;) {
                for (ssize_t i = 0; i < n; i++)
                    (drained[i] == 'h' ? refresh : stats) = true;
            }
            if (refresh)
                log_printf(LOG_NOTICE, HERE, "SIGHUP: every directory is listed again at its next use\n");
            if (stats)
                Stats_log();
        }
        log_repeats_flush(false);
    }
    return nullptr;
}

// Started where the mount serves, in the process that stays after the host has detached.
static void start_stats_thread()
{
    if (pipe2(stats_pipe, O_CLOEXEC | O_NONBLOCK)) {
        log_printf(LOG_ERROR, HERE, "pipe2(): %s; SIGUSR1 writes no counters\n", strerror(errno));
        return;
    }
    int err = start_detached_thread(stats_thread, nullptr);
    if (err) {
        log_printf(LOG_ERROR, HERE, "pthread_create(): %d, %s; SIGUSR1 writes no counters\n", err,
                   strerror(err));
        return;
    }
    struct sigaction stats {
    };
    stats.sa_handler = on_stats_signal;
    stats.sa_flags = SA_RESTART;
    sigemptyset(&stats.sa_mask);
    sigaction(SIGUSR1, &stats, nullptr);
}

// Puts the mount's handlers of SIGTERM, SIGINT and SIGHUP in place, after the host's own.
static void take_signals()
{
    take_stop_signal(SIGTERM, &host_term);
    take_stop_signal(SIGINT, &host_int);
    struct sigaction refresh {
    };
    refresh.sa_handler = on_refresh_signal;
    sigemptyset(&refresh.sa_mask);
    refresh.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &refresh, nullptr);
}

void running_serve(bool detached)
{
    take_signals();
    // The host has detached before it serves (standard error is /dev/null from then on), and
    // this runs once it serves: from here on lines go to the system log.
    if (detached)
        log_to_syslog();
    start_stats_thread();
    // No fork is to come: the root's entries are confirmed in a thread of their own from now.
    LinkSystem_serve();
    CacheSpace_serve();
}

bool running_stopped_by_signal()
{
    return stopped_by_signal != 0;
}
