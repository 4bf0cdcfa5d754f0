// log.h: the log line, the fatal path and the crash report, and where they go. The level mask
// is the one log_use_mask names (CONFIG.log_level, from Config_init), read without a lock
// because start-up writes it before any other thread exists. The lowest module: it includes
// none of the others. Every line is built whole and written with one write(2) to standard
// error or to the log file (log_to_file, each line with its UTC time in front), or sent as one
// datagram to the system log once a background mount without a log file has detached
// (log_to_syslog), so lines of concurrent threads never interleave inside a line; no lock is
// taken for a line. That destination is switched at start-up and read by every thread.
// The default level is what a user acts on: failures, warnings and the notices (the mount and
// its end, a signal taken in, the counters). A line names its call site (file, line, function)
// only where a developer reads it: a fatal or debug line, or any line once the mask has the
// debug bit; otherwise it is its level word and its message.
// Failures that come again and again (log_repeated) are logged once and then counted, in a
// table of its own under repeat_lock, a leaf: nothing is written while it is held.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum LogLevel {
    LOG_FATAL = 0x01,
    LOG_ERROR = 0x02,
    LOG_WARNING = 0x04,
    LOG_INFO = 0x08,
    LOG_DEBUG = 0x10,
    LOG_LINK_LOCK_DEBUG = 0x20,
    LOG_TRANSFER_LOCK_DEBUG = 0x40,
    LOG_CACHE_DEBUG = 0x80,
    LOG_LIBCURL_DEBUG = 0x100,
    // What a user reads at the default level that is no failure: the mount and its end, a
    // signal taken in, the counters. Written when the mask has this bit or LOG_INFO (the info
    // level takes the levels above it), without a level word, like an info line.
    LOG_NOTICE = 0x200,
};

// The default mask: fatal, error, warning and notice lines (0x207).
static const int LOG_DEFAULT_MASK = LOG_FATAL | LOG_ERROR | LOG_WARNING | LOG_NOTICE;

// The call site every log line and every checked helper names: file, function, line.
// Not std::source_location, because GCC names the whole signature there.
#define HERE __FILE__, __func__, __LINE__

// Prints one line when the mask takes `level` (it shares a bit with the mask; a notice also
// with LOG_INFO); otherwise formats nothing.
void log_printf(int level, const char *file, const char *func, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Writes the line whatever the mask says.
void log_vprintf(int level, const char *file, const char *func, int line, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));
// A "Fatal:" line, then the crash report; never returns.
[[noreturn]] void log_fatal(const char *file, const char *func, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The same "Fatal:" line (ended by a line feed even when the message has none), then exit(1)
// without a crash report: for start-up failures that are the user's to mend, such as a
// configuration file that cannot be read or a cache directory that cannot be made.
[[noreturn]] void log_exit(const char *file, const char *func, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The crash report: banner, backtrace, exit(1) through the exit handlers. Once lines go to the
// system log, the report goes there as well, a line per datagram.
[[noreturn]] void exit_failure();
// From now on every line goes to the system log instead of standard error: a datagram socket
// ("/dev/log", or the path in TARNWICK_SYSLOG_SOCKET), facility daemon, identifier "tarnwick"
// with the process id, severity by level (fatal: crit, error: err, warning: warning, info:
// info, notice: notice, any debug class: debug), the line as on standard error without its line feed. Called
// once the FUSE host has detached, when standard error has become /dev/null; lines the system
// log does not take are lost. A socket path too long for an address leaves standard error, and
// lines that go to a log file stay there.
void log_to_syslog();
// The length of the longest start of `text` (of `len` bytes) that is at most `max` bytes long
// and splits no UTF-8 character: where a text is cut, for a log line or a name.
size_t utf8_prefix(const char *text, size_t len, size_t max);
// Lines are filtered by the mask at `mask` from now on (LOG_DEFAULT_MASK until then).
void log_use_mask(const int32_t *mask);
// The mask to start from: TARNWICK_LOG_LEVEL, else LOG_DEFAULT_MASK. The variable holds a number
// (decimal, or hexadecimal after "0x"; blanks around it are fine) or a level's name, which takes
// the levels above it too: "error" 3, "warning" 7, "notice" 0x207, "info" 15, "debug" 31 (in
// any case). Anything else gets a warning, whatever the mask, and the default.
int log_level_init();
// How many error and fatal lines have been written so far: start-up says why it failed only
// when no line on the way did.
uint64_t log_errors_written();

// From now on every line is appended to `path` (opened O_APPEND, so that a log rotation that
// truncates the file in place finds the next line at its start), with its time in front as
// "2025-01-31T12:34:56.789Z ", and the crash report as well; standard error and the system log
// get none. Returns 0, or the errno of the failed open (the destination is then unchanged).
// A regular file is followed through rotations that move it away: the path is opened again
// when log_reopen asked for it, and when a line finds (looking once a second at most) that the
// path names another file or none; an open that fails is said once and the lines go on to the
// file that is open.
int log_to_file(const char *path);
// The log file is opened again at the next line (SIGHUP, as logrotate's postrotate sends it).
// Only sets a flag: safe in a signal handler.
void log_reopen();
// How often a line looks whether the log file's path still names the open file, in
// milliseconds (a second; tests shorten it).
void log_file_check_every(int64_t ms);
// Whether lines go to a log file.
bool log_has_file();
// Whether the system log log_to_syslog would send to takes datagrams now.
bool log_syslog_reachable();

// A failure that may come again and again (every segment of a full cache disk, every entry of a
// listing whose server refuses them): logged like log_printf the first time for its cause (the
// call site and `reason`, the system's words: an errno text, an HTTP status) and `subject` (the
// file or URL it concerns); after that only counted, and at most once a minute a summary line
// at the same level and site: 'repeated N times in the last S s: "FIRST LINE" for SUBJECT:
// REASON'. A cause that has been quiet for ten minutes is forgotten, and logged again when it
// comes back. Returns true when the line itself was written (the first of its cause), so that
// lines that belong to it follow it only then.
bool log_repeated(int level, const char *file, const char *func, int line, const char *subject,
                  const char *reason, const char *format, ...) __attribute__((format(printf, 7, 8)));
// Writes the summary of every cause counted since its last line: all of them with `all` (the
// mount ends), else those whose last line is a minute old or more. Called by a timer, so that a
// flood that stops is still summed up.
void log_repeats_flush(bool all);
// The time between summaries, in milliseconds (a minute; tests shorten it).
void log_repeats_window(int64_t ms);
