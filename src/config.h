// config.h: the one record of run-time settings, CONFIG, the table of the options that set it,
// and the --config path; a base module (it calls log and util only). Start-up (main.cc) writes
// the record and the path on the main thread before the FUSE host or any worker thread exists;
// afterwards every thread reads them without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <span>
#include <string>

#define TARNWICK_VERSION "1.3.3"
#define DEFAULT_USER_AGENT "Tarnwick-" TARNWICK_VERSION

enum Mode {
    MODE_LISTING = 1,
    MODE_SONIC = 2,
    MODE_SINGLE_FILE = 3,
};

// What a listing-mode URL is (--listing): found from its first reply (KIND_AUTO), or forced.
enum ListingKind : int32_t {
    KIND_AUTO,
    KIND_HTML,
    KIND_JSON,
    KIND_XML,
    KIND_S3,
    KIND_AZURE,
    KIND_DAV,
};
// The word --listing takes for a kind ("auto", "s3"), and the kind of a word (false: none).
const char *ListingKind_name(ListingKind kind);
bool ListingKind_parse(const char *word, ListingKind *kind);

struct ConfigStruct {
    int32_t mode;
    int32_t log_level;
    char *username;
    char *password;
    char *proxy;
    char *proxy_username;
    char *proxy_password;
    char *proxy_cacert;
    char *proxy_capath;
    int64_t max_conns;
    // Either the constant DEFAULT_USER_AGENT or a heap copy owned by the record.
    char *user_agent;
    int32_t retry_wait;
    curl_slist *http_headers;
    int32_t no_range_check;
    int32_t zero_len_is_dir;
    int32_t insecure_tls;
    char *cacert;
    char *capath;
    int32_t refresh_timeout;
    int32_t dir_cache_time;
    int32_t invalid_refresh;
    int32_t external_links;
    int32_t cache_enabled;
    char *cache_location;
    int32_t data_blksz;
    int64_t cache_min_size;
    int64_t cache_max_size;
    char *sonic_username;
    char *sonic_password;
    int32_t sonic_id3;
    int32_t sonic_insecure;
    // Where log lines go instead of standard error and the system log (--log-file), or null.
    char *log_file;
    // Seconds to wait for a connection (--connect-timeout), and that a transfer may go at less
    // than 1 KiB/s before it counts as stalled (--stall-timeout, else TARNWICK_STALL_TIMEOUT).
    int32_t connect_timeout;
    int32_t stall_timeout;
    // The cache's bounds: the bytes on disk of this mount's cache directory (0: none), and the
    // seconds a cached file is kept once nobody reads it (0: for ever).
    int64_t cache_limit;
    int64_t cache_max_age;
    // The bytes all read-ahead of uncached reads may hold at once (--read-ahead-memory).
    int64_t read_ahead_memory;
    // What the mounted URL lists (--listing), KIND_AUTO by default.
    int32_t listing;
    // curl's --aws-sigv4 value "PROVIDER[:PROVIDER2[:REGION[:SERVICE]]]": every request to the
    // mounted origin is signed with it (the key and secret are username and password); or null.
    char *aws_sigv4;
};

extern ConfigStruct CONFIG;
// The default user agent; CONFIG.user_agent points here unless --user-agent gave a heap copy.
extern const char default_user_agent[];
// The file named with --config, or null; main releases it at the end.
extern char *config_path;

// How an option's value is read.
enum OptionKind {
    OPT_FLAG,     // no value: sets its field to 1
    OPT_TEXT,     // a text: replaces its field with a copy
    OPT_PATH,     // a file or directory: a text, made absolute at once
    OPT_COUNT,    // a whole number
    OPT_SIZE,     // bytes, or with a K, M, G or T suffix (powers of 1024), a fraction allowed
    OPT_DURATION, // seconds, or with an s, m, h or d suffix, a fraction allowed
    OPT_ACTION,   // anything else: start-up does it (main.cc), by the row's action
};

// What start-up does for an OPT_ACTION row.
enum OptionAction {
    ACT_NONE,
    ACT_CONFIG,        // selects the configuration file
    ACT_MOUNT_OPTIONS, // -o: the program's items are its options, the rest go to the FUSE host
    ACT_HELP,
    ACT_VERSION,
    ACT_HOST_FLAG, // -f and -s: to the FUSE host
    ACT_DEBUG,
    ACT_CACHE_CLEAR,
    ACT_HTTP_HEADER,
    ACT_SINGLE_FILE,
    ACT_LISTING,
};

// What an option is about: its section of the manual page and of the README.
enum OptionGroup {
    GROUP_GENERAL,
    GROUP_CONNECTION, // connection and TLS
    GROUP_AUTH,
    GROUP_LISTING,
    GROUP_CACHE,
    GROUP_LOGGING,
    GROUP_SONIC,
};

// One option of the program: everything that follows from it (the getopt table, the -o items,
// the checks of its value, the hiding of a password, the defaults of CONFIG, the help text, and
// the tests that hold the manual page and the README to it) is made from its row in OPTIONS.
// Numbers are kept in bytes or seconds; their bounds are in those terms.
struct OptionRow {
    const char *name = nullptr; // the long name; null for -f, -s and -o, which have a letter only
    char letter = 0;            // the short letter, or 0
    OptionKind kind = OPT_FLAG;
    OptionAction action = ACT_NONE;
    bool takes_value = false; // for OPT_ACTION; every other kind but OPT_FLAG takes one
    OptionGroup group = GROUP_GENERAL;
    // The field it sets: a flag or a 32-bit number, a 64-bit number, or a string.
    int32_t ConfigStruct::*int32_field = nullptr;
    int64_t ConfigStruct::*int64_field = nullptr;
    char *ConfigStruct::*text_field = nullptr;
    int64_t unit = 1; // what a plain number counts, in bytes or seconds; a size must be whole units
    int64_t least = 0, most = INT32_MAX;
    // The default as the help text, the manual page and the README give it. A number's default
    // is this text read as a value, or `unset` when it is a word ("none"); a text's is null,
    // or this text itself with default_is_value.
    const char *default_text = nullptr;
    int64_t unset = 0;
    bool default_is_value = false;
    const char *env = nullptr;     // a variable whose value replaces the default, or null
    bool secret = false;           // a password: overwritten in the process's arguments once read
    const char *heading = nullptr; // lines of the help text before this option's: a section's title
    const char *help = nullptr;    // its lines of the help text, exactly
};

// Every option, in the order of the help text.
extern const std::span<const OptionRow> OPTIONS;

// Sets every default (from OPTIONS, and their variables) and registers the exit handler that
// frees CONFIG.http_headers. A variable that holds no valid value is named in a warning and
// leaves the default.
void Config_init();
// Releases the string settings (never a default constant); leaves http_headers alone.
void Config_cleanup();
// Whether the row takes a value.
bool option_takes_value(const OptionRow &row);
// What the row's value must be, as "requires ..." ends a sentence: "a whole number from 1 to
// 1000".
std::string option_requirement(const OptionRow &row);
// Reads `text` as the number row's value, in bytes or seconds: false when it is not a number,
// has an unknown unit, is not whole where it must be, or lies outside the row's bounds.
bool option_number(const OptionRow &row, const char *text, int64_t *value);
// Sets the field of a row that is no OPT_ACTION from `value` (null for a flag). False, with the
// one line that names the option and the value in *error, when the value is not valid.
bool option_set(const OptionRow &row, const char *value, std::string *error);
