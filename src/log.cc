// log.cc: log lines, the fatal path and the crash report.
#include "log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "io.h"

// The system log's socket, a datagram socket, unless TARNWICK_SYSLOG_SOCKET names another.
static const char DEFAULT_SYSLOG_SOCKET[] = "/dev/log";
// Facility "daemon" (3) shifted into place, as the system log's priority numbers want it.
static const int SYSLOG_FACILITY = 3 << 3;
// Room before the line for the system log's header "<PRI>Mmm dd hh:mm:ss tarnwick[PID]: ".
static const size_t SYSLOG_HEAD_MAX = 64;
// The longest line sent to the system log (rsyslog's default message size).
static const size_t SYSLOG_LINE_MAX = 8000;

// -1 while lines go to standard error; the socket once log_to_syslog has switched. The address
// is written before the socket is published (release) and read after it is loaded (acquire).
static std::atomic<int> syslog_fd{-1};
static struct sockaddr_un syslog_addr;
static socklen_t syslog_addr_len;
static int syslog_pid;
// The log file once log_to_file has opened it, else -1; it wins over the other two. The
// descriptor stays the same for the life of the process: a reopen puts the new file in its
// place (dup2), so that a thread writing a line meanwhile writes it whole to one of the two.
static std::atomic<int> file_fd{-1};
// What the log file follows: its path, absolute, whether it is a regular file (only such a file
// is rotated), and which file the path named when it was opened. Written by log_to_file before
// other threads exist; the identity is then read and written only by the thread that holds
// file_following.
static std::string *file_path;
static bool file_regular;
static dev_t file_dev;
static ino_t file_ino;
// A reopen SIGHUP asked for; when the path was last looked at (monotonic milliseconds) and how
// often it is looked at; held by the one thread looking.
static std::atomic<bool> file_reopen_asked{false};
static std::atomic<int64_t> file_checked_ms{0};
static std::atomic<int64_t> file_check_ms{1000};
static std::atomic<bool> file_following{false};
static bool file_reopen_failed; // said, until a reopen works again (file_following's)
// "2025-01-31T12:34:56.789Z ": the time in front of a line of the log file.
static const size_t STAMP_LEN = 25;

// The system log's severity of a level: fatal is critical, every debug class is debug.
static int syslog_severity(int level)
{
    switch (level) {
    case LOG_FATAL:
        return 2;
    case LOG_ERROR:
        return 3;
    case LOG_WARNING:
        return 4;
    case LOG_NOTICE:
        return 5;
    case LOG_INFO:
        return 6;
    default:
        return 7;
    }
}

// All of `len` bytes to `fd`, in as few writes as the descriptor allows (one for any line a
// pipe or a file takes whole); errors are ignored.
static void write_all(int fd, const char *text, size_t len)
{
    pwrite_full(fd, text, static_cast<int64_t>(len), -1);
}

static void write_stderr(const char *text, size_t len)
{
    write_all(2, text, len);
}

// The line at `line` to the log file, its time written into the STAMP_LEN bytes before it,
// which the caller reserved: one write, so that lines of concurrent threads never mix.
static void write_stamped(int fd, char *line, size_t len)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {
    };
    gmtime_r(&now.tv_sec, &utc);
    char stamp[STAMP_LEN + 8];
    int n = snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000));
    if (n != static_cast<int>(STAMP_LEN)) {
        write_all(fd, line, len);
        return;
    }
    memcpy(line - STAMP_LEN, stamp, STAMP_LEN);
    write_all(fd, line - STAMP_LEN, STAMP_LEN + len);
}

// One piece of the crash report or a line's end where the lines go now: the log file or
// standard error (the system log takes whole lines only).
static void write_raw(const char *text, size_t len)
{
    int fd = file_fd.load(std::memory_order_acquire);
    write_all(fd >= 0 ? fd : 2, text, len);
}

static int64_t coarse_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Puts the file the log's path names now in the place of the open one when SIGHUP asked for
// it, or when the path names another file or none (looked at once a check time at most), so
// that after a rotation lines go to the new file, not to the old one or to a deleted one. The
// path is followed only to a regular file or to none (then made): never to a pipe or a device,
// whose open could block. Returns the errno of a reopen that failed, the first time since the
// last that worked (lines then go on to the open file); else 0.
static int log_file_follow()
{
    if (!file_regular)
        return 0;
    bool asked = file_reopen_asked.load(std::memory_order_relaxed);
    int64_t now = coarse_ms();
    if (!asked &&
        now - file_checked_ms.load(std::memory_order_relaxed) < file_check_ms.load(std::memory_order_relaxed))
        return 0;
    if (file_following.exchange(true, std::memory_order_acquire))
        return 0;
    file_checked_ms.store(now, std::memory_order_relaxed);
    file_reopen_asked.store(false, std::memory_order_relaxed);
    struct stat st;
    bool named = stat(file_path->c_str(), &st) == 0;
    bool followed = named ? S_ISREG(st.st_mode) : errno == ENOENT;
    bool moved = !named || st.st_dev != file_dev || st.st_ino != file_ino;
    int err = 0;
    if (followed && (asked || moved)) {
        int fd = open(file_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            err = errno;
        } else {
            if (fstat(fd, &st) != 0)
                err = errno;
            else if (!S_ISREG(st.st_mode))
                err = EINVAL; // the path changed again, to something else than a file
            else if (fcntl(fd, F_SETFL, O_APPEND) != 0 ||
                     dup2(fd, file_fd.load(std::memory_order_acquire)) < 0)
                err = errno;
            if (err == 0) {
                file_dev = st.st_dev;
                file_ino = st.st_ino;
            }
            close(fd);
        }
    }
    bool say = err != 0 && !file_reopen_failed;
    file_reopen_failed = err != 0;
    file_following.store(false, std::memory_order_release);
    return say ? err : 0;
}

// One datagram to the system log: the header written into the SYSLOG_HEAD_MAX bytes before
// `line`, which the caller reserved, then the line without its line feed.
static void send_syslog(int fd, int level, char *line, size_t len)
{
    static const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    while (len > 0 && line[len - 1] == '\n')
        len--;
    // A datagram longer than the system log takes would be lost whole.
    len = utf8_prefix(line, len, SYSLOG_LINE_MAX);
    time_t now = time(nullptr);
    struct tm local {
    };
    localtime_r(&now, &local);
    char head[SYSLOG_HEAD_MAX + 1];
    int head_len = snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d tarnwick[%d]: ",
                            SYSLOG_FACILITY | syslog_severity(level), MONTHS[local.tm_mon % 12],
                            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, syslog_pid);
    if (head_len < 0 || static_cast<size_t>(head_len) > SYSLOG_HEAD_MAX)
        return;
    char *start = line - head_len;
    memcpy(start, head, static_cast<size_t>(head_len));
    // Never waits: a system log that does not keep up loses lines, rather than stopping the
    // thread that logs, which may be serving the filesystem.
    sendto(fd, start, static_cast<size_t>(head_len) + len, MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const struct sockaddr *>(&syslog_addr), syslog_addr_len);
}

// The mask lines are filtered by: the record's field once log_use_mask has named it, else the
// default. Written on the main thread before any other exists.
static const int32_t *log_mask;
// Error and fatal lines written so far.
static std::atomic<uint64_t> errors_written{0};

void log_use_mask(const int32_t *mask)
{
    log_mask = mask;
}

static int mask_now()
{
    return log_mask ? *log_mask : LOG_DEFAULT_MASK;
}

// Whether the mask takes a line of `level`: a notice also goes with the info level.
static bool wanted(int level)
{
    int mask = mask_now();
    if (level == LOG_NOTICE)
        return mask & (LOG_NOTICE | LOG_INFO);
    return level & mask;
}

uint64_t log_errors_written()
{
    return errors_written.load(std::memory_order_relaxed);
}

void log_printf(int level, const char *file, const char *func, int line, const char *format, ...)
{
    if (!wanted(level))
        return;
    va_list args;
    va_start(args, format);
    log_vprintf(level, file, func, line, format, args);
    va_end(args);
}

// A line whatever the mask.
static void log_line(int level, const char *file, const char *func, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// A built line to where lines go now: the log file (stamped in the room its caller left before
// `text`), the system log, or standard error. The error of a failed reopen of the log file, or 0.
static int write_line(int level, char *text, size_t len)
{
    int fd = file_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        int reopen_error = log_file_follow();
        write_stamped(fd, text, len);
        return reopen_error;
    }
    fd = syslog_fd.load(std::memory_order_acquire);
    if (fd >= 0)
        send_syslog(fd, level, text, len);
    else
        write_stderr(text, len);
    return 0;
}

// A line's level word: "" for an info line or a notice, "Debug(80):" for a debug class.
static const char *level_word(int level, char *debug_word, size_t size)
{
    switch (level) {
    case LOG_FATAL:
        return "Fatal:";
    case LOG_ERROR:
        return "Error:";
    case LOG_WARNING:
        return "Warning:";
    case LOG_INFO:
    case LOG_NOTICE:
        return "";
    case LOG_DEBUG:
        return "Debug:";
    default:
        snprintf(debug_word, size, "Debug(%x):", level);
        return debug_word;
    }
}

void log_vprintf(int level, const char *file, const char *func, int line, const char *format, va_list args)
{
    char debug_word[32];
    const char *word = level_word(level, debug_word, sizeof debug_word);
    if (level == LOG_ERROR || level == LOG_FATAL)
        errors_written.fetch_add(1, std::memory_order_relaxed);
    // The call site is for a developer: a fatal line (a crash to report) and a debug line name
    // it, and so does every line once the mask has the debug bit. A user reads the level word
    // and the message; an info line or a notice is the message alone.
    bool plain = word[0] == '\0';
    bool sited = level == LOG_FATAL || word[0] == 'D' || (mask_now() & LOG_DEBUG);
    char site[32] = "";
    if (sited && !plain)
        snprintf(site, sizeof site, ":%d:", line);
    const char *file_part = sited && !plain ? file : "";
    const char *func_part = sited ? func : "";
    const char *func_end = sited ? ": " : plain ? "" : " ";

    // The whole line is built in one buffer and written at once, so lines of concurrent threads
    // never interleave inside a line.
    va_list measure;
    va_copy(measure, args);
    int body_len = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (body_len < 0)
        body_len = 0;
    size_t len = strlen(word) + strlen(file_part) + strlen(site) + strlen(func_part) + strlen(func_end) +
                 static_cast<size_t>(body_len);

    char small[SYSLOG_HEAD_MAX + 1024];
    char *block = small;
    size_t room = sizeof small - SYSLOG_HEAD_MAX;
    if (len + 1 > room) {
        // Out of memory, a long line is cut to what the stack buffer holds.
        char *big = static_cast<char *>(malloc(SYSLOG_HEAD_MAX + len + 1));
        if (big) {
            block = big;
            room = len + 1;
        }
    }
    char *text = block + SYSLOG_HEAD_MAX;
    int head_len = snprintf(text, room, "%s%s%s%s%s", word, file_part, site, func_part, func_end);
    size_t used = head_len < 0 ? 0 : std::min(static_cast<size_t>(head_len), room - 1);
    vsnprintf(text + used, room - used, format, args);
    used = std::min(len, room - 1);
    if (used < len && used > 0) {
        // Cut short: at a character's start, and still one line.
        used = utf8_prefix(text, used, used - 1);
        text[used++] = '\n';
    }

    int reopen_error = write_line(level, text, used);
    if (block != small)
        free(block);
    if (reopen_error)
        log_line(LOG_ERROR, HERE,
                 "Could not open the log file %s again: %s; lines go on to the file it named\n",
                 file_path->c_str(), strerror(reopen_error));
}

static void log_line(int level, const char *file, const char *func, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vprintf(level, file, func, line, format, args);
    va_end(args);
}

void log_fatal(const char *file, const char *func, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vprintf(LOG_FATAL, file, func, line, format, args);
    va_end(args);
    exit_failure();
}

void log_exit(const char *file, const char *func, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vprintf(LOG_FATAL, file, func, line, format, args);
    va_end(args);
    // Some messages end without a line feed; the crash report used to supply it.
    size_t len = strlen(format);
    if ((len == 0 || format[len - 1] != '\n') &&
        (file_fd.load(std::memory_order_acquire) >= 0 || syslog_fd.load(std::memory_order_acquire) < 0))
        write_raw("\n", 1);
    exit(EXIT_FAILURE);
}

void exit_failure()
{
    void *addresses[100];
    int count = backtrace(addresses, 100);
    char counted[80];
    snprintf(counted, sizeof counted, "backtrace() returned the following %d addresses:\n", count);
    int fd = syslog_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        // Detached, standard error goes nowhere: the report goes to the system log, a line each.
        char line[SYSLOG_HEAD_MAX + 256];
        snprintf(line + SYSLOG_HEAD_MAX, sizeof line - SYSLOG_HEAD_MAX, "Oops! Tarnwick crashed! :(");
        send_syslog(fd, LOG_FATAL, line + SYSLOG_HEAD_MAX, strlen(line + SYSLOG_HEAD_MAX));
        snprintf(line + SYSLOG_HEAD_MAX, sizeof line - SYSLOG_HEAD_MAX, "%s", counted);
        send_syslog(fd, LOG_FATAL, line + SYSLOG_HEAD_MAX, strlen(line + SYSLOG_HEAD_MAX));
        char **symbols = backtrace_symbols(addresses, count);
        for (int i = 0; symbols && i < count; i++) {
            snprintf(line + SYSLOG_HEAD_MAX, sizeof line - SYSLOG_HEAD_MAX, "%s", symbols[i]);
            send_syslog(fd, LOG_FATAL, line + SYSLOG_HEAD_MAX, strlen(line + SYSLOG_HEAD_MAX));
        }
        free(symbols);
    }
    static const char BANNER[] = "\nOops! Tarnwick crashed! :(\n";
    int file = file_fd.load(std::memory_order_acquire);
    if (file >= 0) {
        // The report goes to the log file too, where the lines before it went.
        write_all(file, BANNER, sizeof BANNER - 1);
        write_all(file, counted, strlen(counted));
        backtrace_symbols_fd(addresses, count, file);
    }
    write_stderr(BANNER, sizeof BANNER - 1);
    write_stderr(counted, strlen(counted));
    backtrace_symbols_fd(addresses, count, 2);
    exit(EXIT_FAILURE);
}

// The system log's socket path: TARNWICK_SYSLOG_SOCKET, else /dev/log.
static const char *syslog_path()
{
    const char *path = getenv("TARNWICK_SYSLOG_SOCKET");
    return path && *path ? path : DEFAULT_SYSLOG_SOCKET;
}

void log_to_syslog()
{
    if (syslog_fd.load(std::memory_order_acquire) >= 0 || file_fd.load(std::memory_order_acquire) >= 0)
        return;
    const char *path = syslog_path();
    size_t path_len = strlen(path);
    if (path_len >= sizeof syslog_addr.sun_path)
        return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    syslog_addr = {};
    syslog_addr.sun_family = AF_UNIX;
    memcpy(syslog_addr.sun_path, path, path_len + 1);
    syslog_addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path_len + 1);
    syslog_pid = static_cast<int>(getpid());
    syslog_fd.store(fd, std::memory_order_release);
}

size_t utf8_prefix(const char *text, size_t len, size_t max)
{
    if (len <= max)
        return len;
    size_t n = max;
    // Back over the continuation bytes of a character the cut would split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

bool log_syslog_reachable()
{
    const char *path = syslog_path();
    struct sockaddr_un addr {
    };
    size_t path_len = strlen(path);
    if (path_len >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, path_len + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A datagram socket connects only where a system log listens.
    bool reached = connect(fd, reinterpret_cast<const struct sockaddr *>(&addr),
                           static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path_len + 1)) == 0;
    close(fd);
    return reached;
}

int log_to_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    // Followed by its absolute path: the host's detaching changes the directory to "/".
    std::string absolute = path;
    char cwd[4096];
    if (path[0] != '/')
        absolute = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : "";
    struct stat st;
    file_regular = !absolute.empty() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (file_regular) {
        file_dev = st.st_dev;
        file_ino = st.st_ino;
    }
    delete file_path;
    file_path = new std::string(absolute);
    int old = file_fd.exchange(fd, std::memory_order_acq_rel);
    if (old >= 0)
        close(old);
    return 0;
}

void log_reopen()
{
    file_reopen_asked.store(true, std::memory_order_relaxed);
}

void log_file_check_every(int64_t ms)
{
    file_check_ms.store(ms, std::memory_order_relaxed);
}

bool log_has_file()
{
    return file_fd.load(std::memory_order_acquire) >= 0;
}

// TARNWICK_LOG_LEVEL's mask: a number, or a level's name with the levels above it.
static bool parse_level(const char *text, int *mask)
{
    static const struct {
        const char *name;
        int mask;
    } NAMES[] = {
        {"error", LOG_FATAL | LOG_ERROR},
        {"warning", LOG_FATAL | LOG_ERROR | LOG_WARNING},
        {"notice", LOG_DEFAULT_MASK},
        {"info", LOG_FATAL | LOG_ERROR | LOG_WARNING | LOG_INFO},
        {"debug", LOG_FATAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG},
    };
    std::string value(text);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    if (first == std::string::npos)
        return false;
    value = value.substr(first, last - first + 1);
    for (const auto &n : NAMES) {
        if (strcasecmp(value.c_str(), n.name) == 0) {
            *mask = n.mask;
            return true;
        }
    }
    bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const char *digits = value.c_str() + (hex ? 2 : 0);
    // strtol alone would take blanks and a sign after "0x", and make nothing of an empty text.
    size_t sign = !hex && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
    if (!(hex ? isxdigit : isdigit)(static_cast<unsigned char>(digits[sign])))
        return false;
    errno = 0;
    char *end = nullptr;
    long number = strtol(digits, &end, hex ? 16 : 10);
    if (errno == ERANGE || *end != '\0')
        return false;
    // As wide as the record's field: higher bits are dropped.
    *mask = static_cast<int>(static_cast<uint32_t>(number));
    return true;
}

int log_level_init()
{
    const char *env = getenv("TARNWICK_LOG_LEVEL");
    if (!env)
        return LOG_DEFAULT_MASK;
    int mask;
    if (parse_level(env, &mask))
        return mask;
    // Said whatever the mask: the mask is what could not be read.
    log_line(LOG_WARNING, HERE,
             "TARNWICK_LOG_LEVEL=%.64s is neither a number nor error, warning, notice, info or debug: the "
             "default (notice, 0x207) stays\n",
             env);
    return LOG_DEFAULT_MASK;
}

// ---- repeated failures ----

// One cause of a repeated failure: where it is logged, what it concerns, and how often it came
// since its last line.
struct Repeat {
    int level;
    const char *file;
    const char *func;
    int line;
    std::string subject;
    std::string reason;
    std::string first; // the first line's message, without its line feed
    int64_t count = 0; // occurrences since the last line
    int64_t last_line_ms = 0;
    int64_t last_seen_ms = 0;
};

// Causes quiet this long are forgotten; at most this many are kept (the quietest go first).
static const int64_t REPEAT_FORGET_MS = 10 * 60 * 1000;
static const size_t REPEAT_MAX = 4096;

static pthread_mutex_t repeat_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
// Made on first use and never freed: threads may still log while the process ends.
static std::unordered_map<std::string, Repeat> *repeats;
static int64_t repeat_window_ms = 60 * 1000;

static int64_t monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The summary of a cause's count, to be written once repeat_lock is let go; the count restarts.
static std::string summary(Repeat &r, int64_t now)
{
    char head[96];
    long long seconds = std::max<long long>(1, (now - r.last_line_ms + 999) / 1000);
    snprintf(head, sizeof head, "repeated %lld times in the last %lld s: \"", static_cast<long long>(r.count),
             seconds);
    r.count = 0;
    r.last_line_ms = now;
    return head + r.first + "\" for " + r.subject + ": " + r.reason + "\n";
}

static void lock_repeats()
{
    int err = pthread_mutex_lock(&repeat_lock);
    if (err)
        log_fatal(HERE, "%lx pthread_mutex_lock: %d, %s\n", static_cast<unsigned long>(pthread_self()), err,
                  strerror(err));
}

static void unlock_repeats()
{
    int err = pthread_mutex_unlock(&repeat_lock);
    if (err)
        log_fatal(HERE, "%lx pthread_mutex_unlock: %d, %s\n", static_cast<unsigned long>(pthread_self()), err,
                  strerror(err));
}

// Makes room for one more cause: the forgotten ones go, and, should that not be enough, the
// quietest of those with nothing counted. Called with repeat_lock held.
static bool repeats_room(int64_t now)
{
    for (auto it = repeats->begin(); it != repeats->end();) {
        if (it->second.count == 0 && now - it->second.last_seen_ms >= REPEAT_FORGET_MS)
            it = repeats->erase(it);
        else
            ++it;
    }
    if (repeats->size() < REPEAT_MAX)
        return true;
    auto quietest = repeats->end();
    for (auto it = repeats->begin(); it != repeats->end(); ++it) {
        if (it->second.count == 0 &&
            (quietest == repeats->end() || it->second.last_seen_ms < quietest->second.last_seen_ms))
            quietest = it;
    }
    if (quietest == repeats->end())
        return false;
    repeats->erase(quietest);
    return true;
}

bool log_repeated(int level, const char *file, const char *func, int line, const char *subject,
                  const char *reason, const char *format, ...)
{
    if (!wanted(level))
        return false;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string message(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0)
        vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);

    std::string key = std::string(file) + ":" + std::to_string(line) + "\n" + subject + "\n" + reason;
    int64_t now = monotonic_ms();
    std::string out;
    bool first = false;
    lock_repeats();
    if (!repeats)
        repeats = new std::unordered_map<std::string, Repeat>;
    auto it = repeats->find(key);
    if (it == repeats->end()) {
        first = true;
        if (repeats_room(now)) {
            Repeat &r = (*repeats)[key];
            r.level = level;
            r.file = file;
            r.func = func;
            r.line = line;
            r.subject = subject;
            r.reason = reason;
            r.first = message.substr(0, message.find_last_not_of('\n') + 1);
            r.last_line_ms = now;
            r.last_seen_ms = now;
        }
    } else {
        Repeat &r = it->second;
        r.count++;
        r.last_seen_ms = now;
        if (now - r.last_line_ms >= repeat_window_ms)
            out = summary(r, now);
    }
    unlock_repeats();
    if (first)
        log_line(level, file, func, line, "%s", message.c_str());
    else if (!out.empty())
        log_line(level, file, func, line, "%s", out.c_str());
    return first;
}

void log_repeats_flush(bool all)
{
    struct Due {
        int level;
        const char *file, *func;
        int line;
        std::string text;
    };
    std::vector<Due> due;
    int64_t now = monotonic_ms();
    lock_repeats();
    if (repeats) {
        for (auto &[key, r] : *repeats) {
            if (r.count > 0 && (all || now - r.last_line_ms >= repeat_window_ms))
                due.push_back({r.level, r.file, r.func, r.line, summary(r, now)});
        }
    }
    unlock_repeats();
    for (const Due &d : due)
        log_line(d.level, d.file, d.func, d.line, "%s", d.text.c_str());
}

void log_repeats_window(int64_t ms)
{
    lock_repeats();
    repeat_window_ms = ms;
    unlock_repeats();
}
