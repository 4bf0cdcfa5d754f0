// main.cc: start-up and shutdown. Turns the process arguments and the configuration file into
// CONFIG and into the short argument vector of the FUSE host, checks the URL and the mount
// point, starts the network and link systems and hands over to the FUSE host. Owns the two
// counted argument vectors; everything runs on the main thread.
#include "main.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cache/cache.h"
#include "config.h"
#include "fuse_local.h"
#include "link/link.h"
#include "log.h"
#include "network.h"
#include "sonic.h"
#include "url.h"
#include "util.h"

// What one option is handed when it is met: where the FUSE host's options go, and whether
// help was asked for.
struct OptionRun {
    char ***fuse_argv;
    int *fuse_argc;
    int *help;
    const char *prog;
};

// One option of the program: its names, its argument, what it does, and its lines of the help
// text. The getopt table, the short option string, the -o items and the help text are all made
// from OPTIONS, and the manual page is checked against it (tests/integration/install_test.cc).
struct OptionRow {
    const char *name; // the long name; null for -f, -s and -o, which have a letter only
    int letter;       // the short letter, or 0
    int has_arg;      // no_argument or required_argument
    // What it does: one of these. A text replaces a string setting, a flag sets one to 1, an
    // action does anything else and returns 1 when help or version end the option loop.
    char *ConfigStruct::*text;
    int32_t ConfigStruct::*flag;
    int (*action)(const char *value, OptionRun *run);
    const char *help; // its lines of the help text as they stand there; null: none
};

// A row of the help text that is no option (a section's heading).
#define HELP_LINES(text)                                                                                     \
    {                                                                                                        \
        nullptr, 0, no_argument, nullptr, nullptr, nullptr, text                                             \
    }
#define TEXT_OPTION(name, field, help)                                                                       \
    {                                                                                                        \
        name, 0, required_argument, &ConfigStruct::field, nullptr, nullptr, help                             \
    }
#define FLAG_OPTION(name, field, help)                                                                       \
    {                                                                                                        \
        name, 0, no_argument, nullptr, &ConfigStruct::field, nullptr, help                                   \
    }
#define ACTION_OPTION(name, letter, arg, action, help)                                                       \
    {                                                                                                        \
        name, letter, arg, nullptr, nullptr, action, help                                                    \
    }

static void replace_string(char *&field, const char *value)
{
    checked_free(field);
    field = checked_strdup(value, HERE);
}

// strtol with base 10 and no validation, reduced to 32 bits.
static int32_t parse_int(const char *text)
{
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

// A file offset of 0 or more, else the option's error and exit status 1.
static int64_t parse_size(const char *text, const char *option)
{
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno == ERANGE || end == text || *end != '\0' || value < 0) {
        fprintf(stderr, "Error: %s requires a non-negative integer within off_t range\n", option);
        exit(EXIT_FAILURE);
    }
    return value;
}

// Whole seconds from `least` up, else the option's error and exit status 1.
static int32_t parse_seconds(const char *text, const char *option, long least = 1)
{
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    while (end && isspace(static_cast<unsigned char>(*end)))
        end++;
    if (errno == ERANGE || end == text || *end != '\0' || value < least || value > INT32_MAX) {
        fprintf(stderr, "Error: %s requires a whole number of seconds from %ld to 2147483647\n", option, least);
        exit(EXIT_FAILURE);
    }
    return static_cast<int32_t>(value);
}

// Segment sizes are whole MiB whose byte count fits a positive 32-bit number.
static int32_t parse_segment_size(const char *text)
{
    long mib = strtol(text, nullptr, 10);
    if (mib < 1 || mib > 2047) {
        fprintf(stderr, "Error: --dl-seg-size requires a whole number of MiB from 1 to 2047\n");
        exit(EXIT_FAILURE);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(mib) << 20);
}

// A positive byte count, or one with a K, M, G or T suffix (powers of 1024), else the option's
// error and exit status 1.
static int64_t parse_byte_size(const char *text, const char *option)
{
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    int shift = 0;
    if (end != text && *end && !end[1]) {
        const char *units = "KMGT";
        const char *unit = strchr(units, toupper(static_cast<unsigned char>(*end)));
        if (unit) {
            shift = 10 * static_cast<int>(unit - units + 1);
            end++;
        }
    }
    if (errno == ERANGE || end == text || *end != '\0' || value <= 0 || value > (INT64_MAX >> shift)) {
        fprintf(stderr, "Error: %s requires a positive number of bytes, or one with a K, M, G or T suffix\n",
                option);
        exit(EXIT_FAILURE);
    }
    return static_cast<int64_t>(value) << shift;
}

// The cache location as an absolute path: the FUSE host changes to "/" when it detaches, and a
// relative location would then name another directory.
static void set_cache_location(const char *value)
{
    std::string location = value;
    if (!location.empty() && location[0] != '/') {
        std::string cwd(4096, '\0');
        if (!getcwd(cwd.data(), cwd.size())) {
            fprintf(stderr, "Error: cannot resolve --cache-location %s: %s\n", value, strerror(errno));
            exit(EXIT_FAILURE);
        }
        location = path_join(cwd.c_str(), value);
    }
    replace_string(CONFIG.cache_location, location.c_str());
}

static int take_mount_options(const char *list, OptionRun *run);

// The option table, in the order of the help text.
static const OptionRow OPTIONS[] = {
    HELP_LINES("general options:\n"),
    // Handled by the pre-scan of the command line.
    ACTION_OPTION(
        "config", 0, required_argument, [](const char *, OptionRun *) { return 0; },
        "        --config            Specify a configuration file \n"),
    ACTION_OPTION(
        nullptr, 'o', required_argument,
        [](const char *value, OptionRun *run) { return take_mount_options(value, run); },
        "    -o opt,[opt...]         Mount options\n"),
    ACTION_OPTION(
        "help", 'h', no_argument,
        [](const char *, OptionRun *run) {
            *run->help = 1;
            add_arg(run->fuse_argv, run->fuse_argc, "-h");
            return 1;
        },
        "    -h  --help              Print help\n"),
    ACTION_OPTION(
        "version", 'V', no_argument,
        [](const char *, OptionRun *run) {
            print_version();
            add_arg(run->fuse_argv, run->fuse_argc, "-V");
            return 1;
        },
        "    -V  --version           Print version\n"),
    ACTION_OPTION(
        nullptr, 'f', no_argument,
        [](const char *, OptionRun *run) {
            add_arg(run->fuse_argv, run->fuse_argc, "-f");
            return 0;
        },
        "    -f                      Foreground operation\n"),
    ACTION_OPTION(
        nullptr, 's', no_argument,
        [](const char *, OptionRun *run) {
            add_arg(run->fuse_argv, run->fuse_argc, "-s");
            return 0;
        },
        "    -s                      Disable multi-threaded operation\n"),
    ACTION_OPTION(
        "debug", 'd', no_argument,
        [](const char *, OptionRun *run) {
            add_arg(run->fuse_argv, run->fuse_argc, "-d");
            CONFIG.log_level |= LOG_DEBUG;
            return 0;
        },
        "    -d  --debug             Enable debug output (implies -f)\n"),
    HELP_LINES("\nTarnwick options:\n"),
    {"username", 'u', required_argument, &ConfigStruct::username, nullptr, nullptr,
     "    -u  --username          HTTP authentication username\n"},
    {"password", 'p', required_argument, &ConfigStruct::password, nullptr, nullptr,
     "    -p  --password          HTTP authentication password\n"},
    {"proxy", 'P', required_argument, &ConfigStruct::proxy, nullptr, nullptr,
     "    -P  --proxy             Proxy for libcurl, for more details refer to\n"
     "                            https://curl.se/libcurl/c/CURLOPT_PROXY.html\n"},
    TEXT_OPTION("proxy-username", proxy_username, "        --proxy-username    Username for the proxy\n"),
    TEXT_OPTION("proxy-password", proxy_password, "        --proxy-password    Password for the proxy\n"),
    TEXT_OPTION("proxy-cacert", proxy_cacert,
                "        --proxy-cacert      Certificate authority for the proxy\n"),
    TEXT_OPTION("proxy-capath", proxy_capath,
                "        --proxy-capath      Certificate authority directory for the proxy\n"),
    FLAG_OPTION("cache", cache_enabled, "        --cache             Enable cache (default: off)\n"),
    ACTION_OPTION(
        "cache-location", 0, required_argument,
        [](const char *value, OptionRun *) {
            set_cache_location(value);
            return 0;
        },
        "        --cache-location    Set a custom cache location\n"
        "                            (default: \"${XDG_CACHE_HOME}/tarnwick\")\n"),
    ACTION_OPTION(
        "cache-clear", 0, no_argument,
        [](const char *, OptionRun *) -> int {
            CacheSystem_clear(); // ends the process
        },
        "        --cache-clear       Delete the cache directory or the custom location\n"
        "                            specified with `--cache-location`, if the option is\n"
        "                            seen first. Then exit in either case.\n"),
    ACTION_OPTION(
        "cache-min-size", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.cache_min_size = parse_size(value, "--cache-min-size");
            return 0;
        },
        "        --cache-min-size    Set minimum file size threshold for caching, in bytes\n"
        "                            (default: none)\n"),
    ACTION_OPTION(
        "cache-max-size", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.cache_max_size = parse_size(value, "--cache-max-size");
            return 0;
        },
        "        --cache-max-size    Set maximum file size threshold for caching, in bytes\n"
        "                            (default: none)\n"),
    ACTION_OPTION(
        "cache-limit", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.cache_limit = parse_byte_size(value, "--cache-limit");
            return 0;
        },
        "        --cache-limit       Bound the disk space of the cache, in bytes or with\n"
        "                            a K, M, G or T suffix (default: none)\n"),
    ACTION_OPTION(
        "cache-max-age", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.cache_max_age = parse_size(value, "--cache-max-age");
            if (CONFIG.cache_max_age == 0) {
                fprintf(stderr, "Error: --cache-max-age requires a positive number of seconds\n");
                exit(EXIT_FAILURE);
            }
            return 0;
        },
        "        --cache-max-age     Remove cached files not read for this many seconds\n"
        "                            (default: none)\n"),
    TEXT_OPTION("cacert", cacert, "        --cacert            Certificate authority for the server\n"),
    TEXT_OPTION("capath", capath,
                "        --capath            Certificate authority directory for the server\n"),
    ACTION_OPTION(
        "dl-seg-size", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.data_blksz = parse_segment_size(value);
            return 0;
        },
        "        --dl-seg-size       Set cache download segment size, in MB (default: 8)\n"
        "                            Note: this setting is ignored if previously\n"
        "                            cached data is found for the requested file.\n"),
    ACTION_OPTION(
        "http-header", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.http_headers = curl_slist_append(CONFIG.http_headers, value);
            return 0;
        },
        "        --http-header       Set one or more HTTP headers\n"),
    ACTION_OPTION(
        "max-conns", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.max_conns = parse_int(value);
            return 0;
        },
        "        --max-conns         Set maximum number of network connections that\n"
        "                            libcurl is allowed to make. (default: 6)\n"),
    ACTION_OPTION(
        "refresh-timeout", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.refresh_timeout = parse_int(value);
            return 0;
        },
        "        --refresh-timeout   The directories are refreshed after the specified\n"
        "                            time, in seconds (default: 3600)\n"),
    ACTION_OPTION(
        "dir-cache-time", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.dir_cache_time = parse_seconds(value, "--dir-cache-time", 0);
            return 0;
        },
        "        --dir-cache-time    Answer from a directory's listing for this long, in\n"
        "                            seconds, then list it again in the background\n"
        "                            (default: 60; 0: list it again at every open)\n"),
    ACTION_OPTION(
        "retry-wait", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.retry_wait = parse_int(value);
            return 0;
        },
        "        --retry-wait        Set delay in seconds before retrying an HTTP request\n"
        "                            after encountering an error. (default: 5)\n"),
    FLAG_OPTION("invalid-refresh", invalid_refresh,
                "        --invalid-refresh   Try refreshing invalid links when reading a directory.\n"),
    ACTION_OPTION(
        "user-agent", 0, required_argument,
        [](const char *value, OptionRun *) {
            if (CONFIG.user_agent != default_user_agent)
                checked_free(CONFIG.user_agent);
            CONFIG.user_agent = checked_strdup(value, HERE);
            return 0;
        },
        "        --user-agent        Set user agent string (default: \"Tarnwick-1.3.3\")\n"),
    FLAG_OPTION("no-range-check", no_range_check,
                "        --no-range-check    Disable the built-in check for the server's support\n"
                "                            for HTTP range requests\n"),
    FLAG_OPTION("zero-len-is-dir", zero_len_is_dir,
                "        --zero-len-is-dir   If a file has a zero length, treat it as a directory\n"),
    FLAG_OPTION("insecure-tls", insecure_tls,
                "        --insecure-tls      Disable libcurl TLS certificate verification by\n"
                "                            setting CURLOPT_SSL_VERIFYHOST to 0\n"),
    FLAG_OPTION("external-links", external_links,
                "        --external-links    Include external (cross-origin) links from\n"
                "                            directory listings (default: off)\n"),
    ACTION_OPTION(
        "single-file-mode", 0, no_argument,
        [](const char *, OptionRun *) {
            CONFIG.mode = MODE_SINGLE_FILE;
            return 0;
        },
        "        --single-file-mode  Single file mode - rather than mounting a whole\n"
        "                            directory, present a single file inside a virtual\n"
        "                            directory.\n"),
    // Logging and time-outs.
    TEXT_OPTION("log-file", log_file,
                "        --log-file          Append log lines, each after its UTC time, to this\n"
                "                            file (default: standard error, or the system log\n"
                "                            once in the background)\n"),
    ACTION_OPTION(
        "connect-timeout", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.connect_timeout = parse_seconds(value, "--connect-timeout");
            return 0;
        },
        "        --connect-timeout   Seconds to wait for a connection to a server\n"
        "                            (default: 15)\n"),
    ACTION_OPTION(
        "stall-timeout", 0, required_argument,
        [](const char *value, OptionRun *) {
            CONFIG.stall_timeout = parse_seconds(value, "--stall-timeout");
            return 0;
        },
        "        --stall-timeout     Seconds a transfer may stay below 1 KiB/s before it\n"
        "                            is given up and asked again (default: 30)\n"),
    HELP_LINES("\n    For mounting a Airsonic / Subsonic server:\n"),
    TEXT_OPTION("sonic-username", sonic_username,
                "        --sonic-username    The username for your Airsonic / Subsonic server\n"),
    TEXT_OPTION("sonic-password", sonic_password,
                "        --sonic-password    The password for your Airsonic / Subsonic server\n"),
    FLAG_OPTION("sonic-id3", sonic_id3,
                "        --sonic-id3         Enable ID3 mode - this present the server content in\n"
                "                            Artist/Album/Song layout \n"),
    FLAG_OPTION("sonic-insecure", sonic_insecure,
                "        --sonic-insecure    Authenticate against your Airsonic / Subsonic server\n"
                "                            using the insecure username / hex encoded password\n"
                "                            scheme\n"),
};

// What getopt returns for an option: its letter, or 256 and its place in OPTIONS.
static int option_code(const OptionRow &o)
{
    return o.letter ? o.letter : 256 + static_cast<int>(&o - OPTIONS);
}

static const OptionRow *option_of_code(int code)
{
    for (const OptionRow &o : OPTIONS) {
        if ((o.name || o.letter) && option_code(o) == code)
            return &o;
    }
    return nullptr;
}

// getopt's table of the long options, made once from OPTIONS.
static const struct option *long_options()
{
    static const std::vector<struct option> table = [] {
        std::vector<struct option> made;
        for (const OptionRow &o : OPTIONS) {
            if (o.name)
                made.push_back({o.name, o.has_arg, nullptr, option_code(o)});
        }
        made.push_back({nullptr, 0, nullptr, 0});
        return made;
    }();
    return table.data();
}

// getopt's short options ("o:hVdfsp:u:P:"), made once from OPTIONS.
static const char *short_options()
{
    static const std::string letters = [] {
        std::string made;
        for (const OptionRow &o : OPTIONS) {
            if (o.letter) {
                made.push_back(static_cast<char>(o.letter));
                if (o.has_arg == required_argument)
                    made.push_back(':');
            }
        }
        return made;
    }();
    return letters.c_str();
}

std::string help_text()
{
    std::string text;
    for (const OptionRow &o : OPTIONS) {
        if (o.help)
            text += o.help;
    }
    return text;
}

std::vector<std::string> option_names()
{
    std::vector<std::string> names;
    for (const OptionRow &o : OPTIONS) {
        if (o.letter)
            names.push_back(std::string("-") + static_cast<char>(o.letter));
        if (o.name)
            names.push_back(std::string("--") + o.name);
    }
    return names;
}

void add_arg(char ***vector, int *count, const char *text)
{
    *vector = static_cast<char **>(
        checked_realloc(*vector, (static_cast<size_t>(*count) + 1) * sizeof(char *), HERE));
    (*vector)[*count] = checked_strdup(text, HERE);
    (*count)++;
}

void free_args(char **vector, int count)
{
    for (int i = 0; i < count; i++)
        checked_free(vector[i]);
    checked_free(vector);
}

void print_usage(const char *prog)
{
    fprintf(stderr, "usage: %s [options] URL mountpoint\n", prog);
}

void print_version()
{
    fprintf(stderr, "Tarnwick version " TARNWICK_VERSION "\n");
    const char *ssl = curl_version_info(CURLVERSION_NOW)->ssl_version;
    fprintf(stderr, "libcurl SSL engine: %s\n", ssl ? ssl : "none");
}

void print_help()
{
    fprintf(stderr, "\n%s\n", help_text().c_str());
}

// The items of a -o list, as places in it: split at every comma that no backslash escapes.
struct ListItem {
    size_t start, len;
};

static std::vector<ListItem> split_mount_options(const char *list)
{
    std::vector<ListItem> items;
    size_t start = 0, i = 0;
    for (;; i++) {
        if (list[i] == '\\' && list[i + 1]) {
            i++;
        } else if (list[i] == ',' || list[i] == '\0') {
            items.push_back({start, i - start});
            if (list[i] == '\0')
                return items;
            start = i + 1;
        }
    }
}

// An item's text with its backslash escapes undone, as the FUSE host reads its own items.
static std::string unescape_mount_option(const char *text, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '\\' && i + 1 < len)
            i++;
        out += text[i];
    }
    return out;
}

// The long option whose name is exactly the item's name (its text up to "="), or null.
static const OptionRow *long_option_named(const char *item, size_t len)
{
    size_t name_len = 0;
    while (name_len < len && item[name_len] != '=')
        name_len++;
    for (const OptionRow &o : OPTIONS) {
        if (o.name && strlen(o.name) == name_len && strncmp(o.name, item, name_len) == 0)
            return &o;
    }
    return nullptr;
}

static int apply_option(const OptionRow &o, const char *value, OptionRun *run);

// A -o list: every item named exactly like a long option is that option ("name" for a flag,
// "name=value" otherwise), handled in its place in the list; the other items go on to the FUSE
// host as one -o list, unchanged, and none at all when every item was the program's own. So
// mount(8) and fstab can hand over the program's options the way they hand over the host's.
static int take_mount_options(const char *list, OptionRun *run)
{
    std::string rest;
    bool own = false;
    for (const ListItem &item : split_mount_options(list)) {
        const char *text = list + item.start;
        const OptionRow *o = long_option_named(text, item.len);
        if (!o) {
            if (item.len > 0)
                rest += (rest.empty() ? "" : ",") + std::string(text, item.len);
            continue;
        }
        own = true;
        const char *equals = static_cast<const char *>(memchr(text, '=', item.len));
        if (o->has_arg == no_argument && equals) {
            fprintf(stderr, "%s: option '-o %s' doesn't allow an argument\n", run->prog, o->name);
        } else if (o->has_arg != no_argument && !equals) {
            fprintf(stderr, "%s: option '-o %s' requires an argument\n", run->prog, o->name);
        } else {
            std::string value = equals ? unescape_mount_option(equals + 1, text + item.len - equals - 1) : "";
            if (apply_option(*o, equals ? value.c_str() : nullptr, run))
                return 1;
            continue;
        }
        fprintf(stderr, "see tarnwick -h for usage\n");
        exit(EXIT_FAILURE);
    }
    // A list without any item of the program's goes on exactly as it was given.
    if (!own || !rest.empty()) {
        add_arg(run->fuse_argv, run->fuse_argc, "-o");
        add_arg(run->fuse_argv, run->fuse_argc, own ? rest.c_str() : list);
    }
    return 0;
}

// What one option does, with `value` its argument (null for a flag). Returns 1 when help or
// version ends the option loop, 0 otherwise.
static int apply_option(const OptionRow &o, const char *value, OptionRun *run)
{
    if (o.text) {
        replace_string(CONFIG.*o.text, value);
        return 0;
    }
    if (o.flag) {
        CONFIG.*o.flag = 1;
        return 0;
    }
    return o.action(value, run);
}

int parse_arg_list(int argc, char **argv, char ***fuse_argv, int *fuse_argc, int *help)
{
    optind = 1;
    OptionRun run{fuse_argv, fuse_argc, help, argv[0]};
    int c;
    while ((c = getopt_long(argc, argv, short_options(), long_options(), nullptr)) != -1) {
        const OptionRow *o = option_of_code(c);
        if (!o) {
            fprintf(stderr, "see tarnwick -h for usage\n");
            exit(EXIT_FAILURE);
        }
        if (apply_option(*o, optarg, &run))
            return 1;
    }
    return 0;
}

char *get_XDG_CONFIG_HOME()
{
    char *base = xdg_base_dir("XDG_CONFIG_HOME", "/.config", HERE);
    if (!base)
        log_printf(LOG_WARNING, HERE, "Could not get config directory\n");
    return base;
}

void parse_config_file(char ***vector, int *count)
{
    char *path = config_path;
    if (!path) {
        char *base = get_XDG_CONFIG_HOME();
        // Without a base directory there is no default file to read.
        if (!base)
            return;
        path = path_append(base, "/tarnwick/config");
        checked_free(base);
    }
    // A named file that cannot be read is the user's to mend: its message ends start-up, without
    // a crash report.
    FILE *file = fopen(path, "r");
    if (!file) {
        if (config_path)
            log_exit(HERE, "Could not open config file %s: %s\n", path, strerror(errno));
        checked_free(path);
        return;
    }
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t len;
    int line_number = 0;
    while ((len = getline(&line, &capacity, file)) != -1) {
        line_number++;
        // A NUL ends the line: its words are C strings, and the blanks before it are its end.
        len = static_cast<ssize_t>(strnlen(line, static_cast<size_t>(len)));
        while (len > 0 && isspace(static_cast<unsigned char>(line[len - 1])))
            line[--len] = '\0';
        char *start = line;
        while (*start && isspace(static_cast<unsigned char>(*start)))
            start++;
        // Only "#" and ";" start comments; any other line that is no option (such as
        // "username=alice") is most likely a mistake. Its text may hold a secret and is not shown.
        if (*start != '-') {
            if (*start && *start != '#' && *start != ';')
                log_printf(LOG_WARNING, HERE,
                           "%s:%d: not an option, ignored (an option starts with \"-\", a comment with "
                           "\"#\" or \";\")\n",
                           path, line_number);
            continue;
        }
        char *sep = start + strcspn(start, " \t");
        if (*sep == '\0') {
            add_arg(vector, count, start);
            continue;
        }
        *sep = '\0';
        add_arg(vector, count, start);
        char *value = sep + 1;
        while (*value && isspace(static_cast<unsigned char>(*value)))
            value++;
        if (*value)
            add_arg(vector, count, value);
    }
    // A named file that opens but cannot be read (a directory) ends start-up as a missing one does.
    if (ferror(file) && config_path)
        log_exit(HERE, "Could not open config file %s: %s\n", path, strerror(errno));
    free(line);
    fclose(file);
    if (path != config_path)
        checked_free(path);
}

// Selects `path` as the configuration file; a missing or empty one ends start-up with the error
// at the caller's site.
static void select_config(const char *path, const char *file, const char *func, int line)
{
    if (!path || *path == '\0') {
        log_printf(LOG_ERROR, file, func, line, "--config requires a path\n");
        exit(EXIT_FAILURE);
    }
    checked_free(config_path);
    config_path = checked_strdup(path, HERE);
}

void prescan_config(int argc, char **argv, char ***vector, int *count)
{
    for (int i = 1; i < argc; i++) {
        add_arg(vector, count, argv[i]);
        const char *list = nullptr;
        if (strncmp(argv[i], "--config=", 9) == 0) {
            select_config(argv[i] + 9, HERE);
        } else if (strcmp(argv[i], "--config") == 0) {
            if (i + 1 < argc && argv[i + 1][0] != '\0' && argv[i + 1][0] != '-') {
                add_arg(vector, count, argv[i + 1]);
                select_config(argv[++i], HERE);
            } else {
                select_config(nullptr, HERE);
            }
        } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            add_arg(vector, count, argv[i + 1]);
            list = argv[++i];
        } else if (strncmp(argv[i], "-o", 2) == 0 && argv[i][2] != '\0') {
            list = argv[i] + 2;
        }
        // "config=PATH" in a -o list selects the file too: fstab has no other way to name it.
        for (const ListItem &item : list ? split_mount_options(list) : std::vector<ListItem>{}) {
            if (item.len >= 7 && strncmp(list + item.start, "config=", 7) == 0)
                select_config(unescape_mount_option(list + item.start + 7, item.len - 7).c_str(), HERE);
        }
    }
}

// The options whose values are passwords.
static bool secret_option(const OptionRow &o)
{
    return o.text == &ConfigStruct::password || o.text == &ConfigStruct::proxy_password ||
           o.text == &ConfigStruct::sonic_password;
}

// Overwrites a secret in place with '*', so that no other user reads it in the process list.
static void blot(char *text, size_t len)
{
    memset(text, '*', len);
}

void hide_secrets(int argc, char **argv)
{
    // getopt permutes the vector it is given: it gets a copy of the pointers, so argv keeps its
    // order, while optarg points into argv's own strings.
    std::vector<char *> view(argv, argv + argc);
    view.push_back(nullptr);
    int saved_opterr = opterr;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, view.data(), short_options(), long_options(), nullptr)) != -1) {
        const OptionRow *o = option_of_code(c);
        if (o && secret_option(*o)) {
            blot(optarg, strlen(optarg));
        } else if (c == 'o') {
            for (const ListItem &item : split_mount_options(optarg)) {
                char *text = optarg + item.start;
                const OptionRow *named = long_option_named(text, item.len);
                char *equals = static_cast<char *>(memchr(text, '=', item.len));
                if (named && equals && secret_option(*named))
                    blot(equals + 1, static_cast<size_t>(text + item.len - equals - 1));
            }
        }
    }
    opterr = saved_opterr;
}

// The type of the file system mounted on top at `path` ("fuse.tarnwick", say), or "" when none
// is: the last line of /proc/self/mounts for it, whose paths escape blanks and the like in octal.
static std::string mounted_type(const char *path)
{
    FILE *mounts = fopen("/proc/self/mounts", "r");
    if (!mounts)
        return "";
    std::string type;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, mounts) != -1) {
        char point[4096], fstype[256];
        if (sscanf(line, "%*s %4095s %255s", point, fstype) != 2)
            continue;
        std::string unescaped;
        for (size_t i = 0; point[i]; i++) {
            if (point[i] == '\\' && isdigit(static_cast<unsigned char>(point[i + 1])) && point[i + 2] &&
                point[i + 3]) {
                unescaped += static_cast<char>(strtol(std::string(point + i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                unescaped += point[i];
            }
        }
        if (unescaped == path)
            type = fstype;
    }
    free(line);
    fclose(mounts);
    return type;
}

// The one place that asks what is mounted: it chooses the listing source, and with it what
// else the mode wants (a store for the tables of listing pages, credentials kept out of logged
// URLs for a Sonic server), and starts the network, cache and link systems in that order.
static bool start_systems(const char *url)
{
    NetworkSystem_start(url);
    const ListingSource *source;
    switch (CONFIG.mode) {
    case MODE_SINGLE_FILE:
        source = &SINGLE_FILE;
        break;
    case MODE_SONIC:
        source = CONFIG.sonic_id3 ? &SONIC_ID3 : &SONIC_INDEX;
        url_mask_credentials(true);
        break;
    case MODE_LISTING:
        source = &HTML_LISTING;
        break;
    default:
        log_fatal(HERE, "Invalid CONFIG.mode\n");
    }
    const TableStore *store = nullptr;
    if (CONFIG.cache_enabled) {
        bool started = CONFIG.cache_location ? CacheSystem_init(CONFIG.cache_location, 0, CONFIG.mode == MODE_SONIC)
                                             : CacheSystem_init(url, 1, CONFIG.mode == MODE_SONIC);
        if (started)
            CacheSpace_init();
        // Tables of Sonic replies and of one file are never kept.
        if (started && CONFIG.mode == MODE_LISTING) {
            store = CacheSystem_table_store();
            LinkTable_disk_sweep();
        }
    }
    return LinkSystem_init(url, source, store) != nullptr;
}

int check_and_start(int argc, char **argv, char ***fuse_argv, int *fuse_argc)
{
    if (CONFIG.cache_min_size >= 0 && CONFIG.cache_max_size >= 0 &&
        CONFIG.cache_min_size > CONFIG.cache_max_size) {
        fprintf(stderr, "Error: --cache-min-size cannot be greater than --cache-max-size\n");
        return 1;
    }
    if (argc - optind != 2) {
        fprintf(stderr, "Error: You must provide exactly one URL and one mountpoint.\n");
        print_usage(argv[0]);
        return 1;
    }
    const char *url = argv[optind];
    const char *mountpoint = argv[optind + 1];
    if (access("/dev/fuse", F_OK)) {
        fprintf(stderr, "Error: FUSE kernel module is not loaded.\n");
        return 1;
    }
    char *resolved = checked_realpath(mountpoint, nullptr, HERE);
    if (!resolved) {
        fprintf(stderr, "Error: Invalid mountpoint %s: %s\n", mountpoint, strerror(errno));
        print_usage(argv[0]);
        return 1;
    }
    struct stat st;
    if (stat(resolved, &st)) {
        fprintf(stderr, "Error: Could not stat mountpoint %s: %s\n", resolved, strerror(errno));
        checked_free(resolved);
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "Error: Mountpoint %s is not a directory.\n", resolved);
        checked_free(resolved);
        return 1;
    }
    // A second mount would stack on the first one and hide it until both are unmounted.
    if (mounted_type(resolved) == "fuse.tarnwick") {
        fprintf(stderr, "Error: %s is already a Tarnwick mount; unmount it first (fusermount3 -u %s).\n",
                resolved, resolved);
        checked_free(resolved);
        return 1;
    }
    add_arg(fuse_argv, fuse_argc, resolved);
    checked_free(resolved);
    if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) {
        fprintf(stderr, "Error: Please supply a valid URL.\n");
        print_usage(argv[0]);
        return 1;
    }
    if (CONFIG.sonic_username && CONFIG.sonic_password) {
        CONFIG.mode = MODE_SONIC;
    } else if (CONFIG.sonic_username || CONFIG.sonic_password) {
        fprintf(stderr, "Error: You have to supply both username and password to activate Sonic "
                        "mode.\n");
        return 1;
    }
    // From here the log file has every line, those of the start of the systems included.
    if (CONFIG.log_file) {
        int err = log_to_file(CONFIG.log_file);
        if (err) {
            fprintf(stderr, "Error: Could not open the log file %s: %s\n", CONFIG.log_file, strerror(err));
            return 1;
        }
    }
    if (!start_systems(url)) {
        fprintf(stderr, "Network initialisation failed.\n");
        return 1;
    }
    return 0;
}

#ifndef TARNWICK_NO_MAIN
int main(int argc, char **argv)
{
    // Running out of heap in std::string ends the process as in checked_calloc.
    std::set_new_handler([] { log_fatal(HERE, "%s!\n", strerror(ENOMEM)); });
    if (argc < 2) {
        print_usage(argv[0]);
        fprintf(stderr, "For more information, run \"%s --help.\"\n", argv[0]);
        return EXIT_FAILURE;
    }
    char **opt_argv = nullptr;
    int opt_argc = 0;
    char **fuse_argv = nullptr;
    int fuse_argc = 0;
    add_arg(&opt_argv, &opt_argc, argv[0]);
    add_arg(&fuse_argv, &fuse_argc, argv[0]);

    Config_init();
    NetworkSystem_init();
    prescan_config(argc, argv, &opt_argv, &opt_argc);
    hide_secrets(argc, argv);
    parse_config_file(&opt_argv, &opt_argc);

    int help = 0;
    if (!parse_arg_list(opt_argc, opt_argv, &fuse_argv, &fuse_argc, &help)) {
        if (check_and_start(opt_argc, opt_argv, &fuse_argv, &fuse_argc))
            exit(EXIT_FAILURE);
    }

    int status = fuse_local_init(fuse_argc, fuse_argv);

    free_args(opt_argv, opt_argc);
    free_args(fuse_argv, fuse_argc);
    checked_free(config_path);
    config_path = nullptr;
    if (help)
        print_help();
    return status;
}
#endif
