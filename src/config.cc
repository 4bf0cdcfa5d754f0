// config.cc: the defaults of CONFIG, the table of the options that set it, how their values are
// read, and the release of its parts.
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "log.h"
#include "util.h"

// The one settings record of the program. Config_init resets it and fills it from the rows below,
// and option_set writes each field through the member pointer of its row, so a row's int32_field,
// int64_field or text_field names the field it sets.
ConfigStruct CONFIG;
char *config_path;

// The one default user agent. Release decisions compare against this address, not its text,
// so a heap copy that happens to hold the default text is still released.
const char default_user_agent[] = DEFAULT_USER_AGENT;

// 1048576 bytes, the unit of the segment size row: a plain "8" there is 8 × 1048576 bytes, and
// unit_name spells this unit "MiB".
static constexpr int64_t MIB = 1 << 20;

// The options, in the order of the help text. The help lines of the options that were there
// first stay exactly as they are; a new option's lines keep their shape: the option at 8 blanks,
// its text and every continuation at 28.
static const OptionRow OPTION_TABLE[] = {
    {.name = "config",
     .kind = OPT_ACTION,
     .action = ACT_CONFIG,
     .takes_value = true,
     .heading = "general options:\n",
     .help = "        --config            Specify a configuration file \n"},
    {.letter = 'o',
     .kind = OPT_ACTION,
     .action = ACT_MOUNT_OPTIONS,
     .takes_value = true,
     .help = "    -o opt,[opt...]         Mount options\n"},
    {.name = "help",
     .letter = 'h',
     .kind = OPT_ACTION,
     .action = ACT_HELP,
     .help = "    -h  --help              Print help\n"},
    {.name = "version",
     .letter = 'V',
     .kind = OPT_ACTION,
     .action = ACT_VERSION,
     .help = "    -V  --version           Print version\n"},
    {.letter = 'f',
     .kind = OPT_ACTION,
     .action = ACT_HOST_FLAG,
     .help = "    -f                      Foreground operation\n"},
    {.letter = 's',
     .kind = OPT_ACTION,
     .action = ACT_HOST_FLAG,
     .help = "    -s                      Disable multi-threaded operation\n"},
    {.name = "debug",
     .letter = 'd',
     .kind = OPT_ACTION,
     .action = ACT_DEBUG,
     .group = GROUP_LOGGING,
     .default_text = "off",
     .help = "    -d  --debug             Enable debug output (implies -f)\n"},
    {.name = "username",
     .letter = 'u',
     .kind = OPT_TEXT,
     .group = GROUP_AUTH,
     .text_field = &ConfigStruct::username,
     .default_text = "none",
     .heading = "\nTarnwick options:\n",
     .help = "    -u  --username          HTTP authentication username\n"},
    {.name = "password",
     .letter = 'p',
     .kind = OPT_TEXT,
     .group = GROUP_AUTH,
     .text_field = &ConfigStruct::password,
     .default_text = "none",
     .secret = true,
     .help = "    -p  --password          HTTP authentication password\n"},
    {.name = "aws-sigv4",
     .kind = OPT_TEXT,
     .group = GROUP_AUTH,
     .text_field = &ConfigStruct::aws_sigv4,
     .default_text = "none",
     .help = "        --aws-sigv4         Sign requests with AWS Signature Version 4, as\n"
             "                            PROVIDER[:PROVIDER2[:REGION[:SERVICE]]]; the key\n"
             "                            and secret are -u and -p, else AWS_ACCESS_KEY_ID\n"
             "                            and AWS_SECRET_ACCESS_KEY (default: none)\n"},
    {.name = "proxy",
     .letter = 'P',
     .kind = OPT_TEXT,
     .group = GROUP_CONNECTION,
     .text_field = &ConfigStruct::proxy,
     .default_text = "none",
     .help = "    -P  --proxy             Proxy for libcurl, for more details refer to\n"
             "                            https://curl.se/libcurl/c/CURLOPT_PROXY.html\n"},
    {.name = "proxy-username",
     .kind = OPT_TEXT,
     .group = GROUP_AUTH,
     .text_field = &ConfigStruct::proxy_username,
     .default_text = "none",
     .help = "        --proxy-username    Username for the proxy\n"},
    {.name = "proxy-password",
     .kind = OPT_TEXT,
     .group = GROUP_AUTH,
     .text_field = &ConfigStruct::proxy_password,
     .default_text = "none",
     .secret = true,
     .help = "        --proxy-password    Password for the proxy\n"},
    {.name = "proxy-cacert",
     .kind = OPT_PATH,
     .group = GROUP_CONNECTION,
     .text_field = &ConfigStruct::proxy_cacert,
     .default_text = "libcurl's",
     .help = "        --proxy-cacert      Certificate authority for the proxy\n"},
    {.name = "proxy-capath",
     .kind = OPT_PATH,
     .group = GROUP_CONNECTION,
     .text_field = &ConfigStruct::proxy_capath,
     .default_text = "libcurl's",
     .help = "        --proxy-capath      Certificate authority directory for the proxy\n"},
    {.name = "cache",
     .kind = OPT_FLAG,
     .group = GROUP_CACHE,
     .int32_field = &ConfigStruct::cache_enabled,
     .default_text = "off",
     .help = "        --cache             Enable cache (default: off)\n"},
    {.name = "cache-location",
     .kind = OPT_PATH,
     .group = GROUP_CACHE,
     .text_field = &ConfigStruct::cache_location,
     .default_text = "$XDG_CACHE_HOME/tarnwick/escaped-URL",
     .help = "        --cache-location    Set a custom cache location\n"
             "                            (default: \"${XDG_CACHE_HOME}/tarnwick\")\n"},
    {.name = "cache-clear",
     .kind = OPT_ACTION,
     .action = ACT_CACHE_CLEAR,
     .group = GROUP_CACHE,
     .help = "        --cache-clear       Delete the cache directory or the custom location\n"
             "                            specified with `--cache-location`, if the option is\n"
             "                            seen first. Then exit in either case.\n"},
    {.name = "cache-min-size",
     .kind = OPT_SIZE,
     .group = GROUP_CACHE,
     .int64_field = &ConfigStruct::cache_min_size,
     .most = INT64_MAX,
     .default_text = "none",
     .unset = -1,
     .help = "        --cache-min-size    Set minimum file size threshold for caching, in bytes\n"
             "                            (default: none)\n"},
    {.name = "cache-max-size",
     .kind = OPT_SIZE,
     .group = GROUP_CACHE,
     .int64_field = &ConfigStruct::cache_max_size,
     .most = INT64_MAX,
     .default_text = "none",
     .unset = -1,
     .help = "        --cache-max-size    Set maximum file size threshold for caching, in bytes\n"
             "                            (default: none)\n"},
    {.name = "cache-limit",
     .kind = OPT_SIZE,
     .group = GROUP_CACHE,
     .int64_field = &ConfigStruct::cache_limit,
     .least = 1,
     .most = INT64_MAX,
     .default_text = "none",
     .help = "        --cache-limit       Bound the disk space of the cache, in bytes or with\n"
             "                            a K, M, G or T suffix (default: none)\n"},
    {.name = "cache-max-age",
     .kind = OPT_DURATION,
     .group = GROUP_CACHE,
     .int64_field = &ConfigStruct::cache_max_age,
     .least = 1,
     .default_text = "none",
     .help = "        --cache-max-age     Remove cached files not read for this many seconds\n"
             "                            (default: none)\n"},
    {.name = "cacert",
     .kind = OPT_PATH,
     .group = GROUP_CONNECTION,
     .text_field = &ConfigStruct::cacert,
     .default_text = "libcurl's",
     .help = "        --cacert            Certificate authority for the server\n"},
    {.name = "capath",
     .kind = OPT_PATH,
     .group = GROUP_CONNECTION,
     .text_field = &ConfigStruct::capath,
     .default_text = "libcurl's",
     .help = "        --capath            Certificate authority directory for the server\n"},
    // The segment size in bytes must be a positive 32-bit number.
    {.name = "dl-seg-size",
     .kind = OPT_SIZE,
     .group = GROUP_CACHE,
     .int32_field = &ConfigStruct::data_blksz,
     .unit = MIB,
     .least = MIB,
     .most = 2047 * MIB,
     .default_text = "8",
     .help = "        --dl-seg-size       Set cache download segment size, in MB (default: 8)\n"
             "                            Note: this setting is ignored if previously\n"
             "                            cached data is found for the requested file.\n"},
    {.name = "http-header",
     .kind = OPT_ACTION,
     .action = ACT_HTTP_HEADER,
     .takes_value = true,
     .group = GROUP_CONNECTION,
     .default_text = "none",
     .help = "        --http-header       Set one or more HTTP headers\n"},
    {.name = "max-conns",
     .kind = OPT_COUNT,
     .group = GROUP_CONNECTION,
     .int64_field = &ConfigStruct::max_conns,
     .least = 1,
     .most = 1000,
     .default_text = "6",
     .help = "        --max-conns         Set maximum number of network connections that\n"
             "                            libcurl is allowed to make. (default: 6)\n"},
    // Enough for four files read at full speed over the default connections (five parts of
    // 8 MiB in flight, the one being read and one behind: 56 MiB each), or eight at half that;
    // past it windows shrink, so more readers share the same bound.
    {.name = "read-ahead-memory",
     .kind = OPT_SIZE,
     .group = GROUP_CONNECTION,
     .int64_field = &ConfigStruct::read_ahead_memory,
     .least = 1,
     .most = INT64_MAX,
     .default_text = "256M",
     .help = "        --read-ahead-memory Bound the memory of the read-ahead of uncached\n"
             "                            reads, in bytes or with a K, M, G or T suffix\n"
             "                            (default: 256M)\n"},
    {.name = "refresh-timeout",
     .kind = OPT_DURATION,
     .group = GROUP_CACHE,
     .int32_field = &ConfigStruct::refresh_timeout,
     .default_text = "3600",
     .help = "        --refresh-timeout   The directories are refreshed after the specified\n"
             "                            time, in seconds (default: 3600)\n"},
    {.name = "dir-cache-time",
     .kind = OPT_DURATION,
     .group = GROUP_LISTING,
     .int32_field = &ConfigStruct::dir_cache_time,
     .default_text = "60",
     .help = "        --dir-cache-time    Answer from a directory's listing for this long, in\n"
             "                            seconds, then list it again in the background\n"
             "                            (default: 60; 0: list it again at every open)\n"},
    {.name = "retry-wait",
     .kind = OPT_DURATION,
     .group = GROUP_CONNECTION,
     .int32_field = &ConfigStruct::retry_wait,
     .default_text = "5",
     .help = "        --retry-wait        Set delay in seconds before retrying an HTTP request\n"
             "                            after encountering an error. (default: 5)\n"},
    {.name = "invalid-refresh",
     .kind = OPT_FLAG,
     .group = GROUP_LISTING,
     .int32_field = &ConfigStruct::invalid_refresh,
     .default_text = "off",
     .help = "        --invalid-refresh   Try refreshing invalid links when reading a directory.\n"},
    {.name = "user-agent",
     .kind = OPT_TEXT,
     .group = GROUP_CONNECTION,
     .text_field = &ConfigStruct::user_agent,
     .default_text = default_user_agent,
     .default_is_value = true,
     .help = "        --user-agent        Set user agent string (default: \"Tarnwick-1.3.3\")\n"},
    {.name = "no-range-check",
     .kind = OPT_FLAG,
     .group = GROUP_CONNECTION,
     .int32_field = &ConfigStruct::no_range_check,
     .default_text = "off",
     .help = "        --no-range-check    Disable the built-in check for the server's support\n"
             "                            for HTTP range requests\n"},
    {.name = "zero-len-is-dir",
     .kind = OPT_FLAG,
     .group = GROUP_LISTING,
     .int32_field = &ConfigStruct::zero_len_is_dir,
     .default_text = "off",
     .help = "        --zero-len-is-dir   If a file has a zero length, treat it as a directory\n"},
    {.name = "insecure-tls",
     .kind = OPT_FLAG,
     .group = GROUP_CONNECTION,
     .int32_field = &ConfigStruct::insecure_tls,
     .default_text = "off",
     .help = "        --insecure-tls      Disable libcurl TLS certificate verification by\n"
             "                            setting CURLOPT_SSL_VERIFYHOST to 0\n"},
    {.name = "external-links",
     .kind = OPT_FLAG,
     .group = GROUP_LISTING,
     .int32_field = &ConfigStruct::external_links,
     .default_text = "off",
     .help = "        --external-links    Include external (cross-origin) links from\n"
             "                            directory listings (default: off)\n"},
    {.name = "single-file-mode",
     .kind = OPT_ACTION,
     .action = ACT_SINGLE_FILE,
     .group = GROUP_LISTING,
     .default_text = "off",
     .help = "        --single-file-mode  Single file mode - rather than mounting a whole\n"
             "                            directory, present a single file inside a virtual\n"
             "                            directory.\n"},
    {.name = "listing",
     .kind = OPT_ACTION,
     .action = ACT_LISTING,
     .takes_value = true,
     .group = GROUP_LISTING,
     .default_text = "auto",
     .help = "        --listing           What the URL lists: auto, html, json, xml, s3,\n"
             "                            azure or dav (default: auto, from its first reply)\n"},
    {.name = "log-file",
     .kind = OPT_PATH,
     .group = GROUP_LOGGING,
     .text_field = &ConfigStruct::log_file,
     .default_text = "none",
     .help = "        --log-file          Append log lines, each after its UTC time, to this\n"
             "                            file (default: standard error, or the system log\n"
             "                            once in the background)\n"},
    {.name = "connect-timeout",
     .kind = OPT_DURATION,
     .group = GROUP_CONNECTION,
     .int32_field = &ConfigStruct::connect_timeout,
     .least = 1,
     .default_text = "15",
     .help = "        --connect-timeout   Seconds to wait for a connection to a server\n"
             "                            (default: 15)\n"},
    {.name = "stall-timeout",
     .kind = OPT_DURATION,
     .group = GROUP_CONNECTION,
     .int32_field = &ConfigStruct::stall_timeout,
     .least = 1,
     .default_text = "30",
     .env = "TARNWICK_STALL_TIMEOUT",
     .help = "        --stall-timeout     Seconds a transfer may stay below 1 KiB/s before it\n"
             "                            is given up and asked again (default: 30)\n"},
    {.name = "sonic-username",
     .kind = OPT_TEXT,
     .group = GROUP_SONIC,
     .text_field = &ConfigStruct::sonic_username,
     .default_text = "none",
     .heading = "\n    For mounting a Airsonic / Subsonic server:\n",
     .help = "        --sonic-username    The username for your Airsonic / Subsonic server\n"},
    {.name = "sonic-password",
     .kind = OPT_TEXT,
     .group = GROUP_SONIC,
     .text_field = &ConfigStruct::sonic_password,
     .default_text = "none",
     .secret = true,
     .help = "        --sonic-password    The password for your Airsonic / Subsonic server\n"},
    {.name = "sonic-id3",
     .kind = OPT_FLAG,
     .group = GROUP_SONIC,
     .int32_field = &ConfigStruct::sonic_id3,
     .default_text = "off",
     .help = "        --sonic-id3         Enable ID3 mode - this present the server content in\n"
             "                            Artist/Album/Song layout \n"},
    {.name = "sonic-insecure",
     .kind = OPT_FLAG,
     .group = GROUP_SONIC,
     .int32_field = &ConfigStruct::sonic_insecure,
     .default_text = "off",
     .help = "        --sonic-insecure    Authenticate against your Airsonic / Subsonic server\n"
             "                            using the insecure username / hex encoded password\n"
             "                            scheme\n"},
};

// Config_init and Config_cleanup walk this span, so defaults are set and texts released in the
// order of the help text.
const std::span<const OptionRow> OPTIONS{OPTION_TABLE};

// Indexed by the kind's value, so the names follow the values from KIND_AUTO to KIND_DAV and the
// seven entries must keep that order.
static const char *const LISTING_KIND_NAMES[] = {"auto", "html", "json", "xml", "s3", "azure", "dav"};

const char *ListingKind_name(ListingKind kind)
{
    // A value outside the enum's range gives "?" rather than an index past the seven names.
    return kind >= KIND_AUTO && kind <= KIND_DAV ? LISTING_KIND_NAMES[kind] : "?";
}

bool ListingKind_parse(const char *word, ListingKind *kind)
{
    // Compared without case, so "JSON" or "Dav" match. On no match, or a null word, *kind is left
    // as it was and false tells the caller.
    for (int32_t k = KIND_AUTO; k <= KIND_DAV; k++) {
        if (word && strcasecmp(word, LISTING_KIND_NAMES[k]) == 0) {
            *kind = static_cast<ListingKind>(k);
            return true;
        }
    }
    return false;
}

// Registered with atexit by Config_init; the pointer is set to null afterwards, so a second run,
// as each call of Config_init registers it again, finds nothing to free.
static void Config_free_http_headers()
{
    if (CONFIG.http_headers) {
        curl_slist_free_all(CONFIG.http_headers);
        CONFIG.http_headers = nullptr;
    }
}

bool option_takes_value(const OptionRow &row)
{
    // Action rows say for themselves whether they take a value; flags never take one; text, path,
    // count, size and duration rows always do.
    return row.kind == OPT_ACTION ? row.takes_value : row.kind != OPT_FLAG;
}

// The option as a user writes it: "--max-conns", "-o".
static std::string option_spelling(const OptionRow &row)
{
    // The long name is preferred: "-o" comes only from a row that has just a letter, as the mount
    // options row.
    return row.name ? std::string("--") + row.name : std::string("-") + row.letter;
}

static std::string unit_name(int64_t unit)
{
    // Only the two units that rows can carry are named; any other unit, including 1, reads as
    // plain bytes.
    return unit == MIB ? "MiB" : unit == 1024 ? "KiB" : "bytes";
}

std::string option_requirement(const OptionRow &row)
{
    // Bounds are shown in the row's unit. For the segment size (unit 1 MiB, 1 MiB to 2047 MiB)
    // this gives " from 1 to 2047"; a row whose most is INT64_MAX, such as --cache-limit with
    // least 1, reads " from 1 up".
    int64_t unit = row.unit > 0 ? row.unit : 1;
    std::string range = " from " + std::to_string(row.least / unit);
    range += row.most == INT64_MAX ? " up" : " to " + std::to_string(row.most / unit);
    switch (row.kind) {
    case OPT_COUNT:
        return "a whole number" + range;
    case OPT_SIZE:
        // For --dl-seg-size this reads "a whole number of MiB from 1 to 2047, or a size with a K,
        // M, G or T suffix"; for --read-ahead-memory "a number of bytes from 1 up, …".
        return (unit == 1 ? "a number of bytes" : "a whole number of " + unit_name(unit)) + range +
               ", or a size with a K, M, G or T suffix";
    case OPT_DURATION:
        return "a number of seconds" + range + ", or a time with an s, m, h or d suffix";
    case OPT_PATH:
        return "a file or directory";
    default:
        return "a value";
    }
}

static bool same_letters(std::string_view a, const char *b)
{
    // Equal length first, so strncasecmp compares the whole view and "B" does not match "BB"; the
    // view need not end in a terminator.
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// What the unit after a number multiplies it by, or 0 when it is none of the row's kind: a size
// takes B, K, M, G or T, the letter optionally followed by B or iB (all powers of 1024, so "GB"
// is a GiB); a time takes s, m, h or d; a plain number counts the row's unit. Case is free.
static int64_t unit_factor(const OptionRow &row, std::string_view unit)
{
    // No unit counts the row's own unit: "8" for the segment size is 8 MiB, for the other rows a
    // plain number of bytes or seconds.
    if (unit.empty())
        return row.unit > 0 ? row.unit : 1;
    if (row.kind == OPT_SIZE) {
        if (same_letters(unit, "B"))
            return 1;
        const char *letters = "KMGT";
        // The letter's place in "KMGT" gives the power. The test of *letter keeps strchr's match
        // of the string's terminator from counting as a unit.
        const char *letter = strchr(letters, toupper(static_cast<unsigned char>(unit[0])));
        std::string_view rest = unit.substr(1);
        if (!letter || !*letter || !(rest.empty() || same_letters(rest, "B") || same_letters(rest, "iB")))
            return 0;
        // K is 1 << 10, M 1 << 20, G 1 << 30, T 1 << 40; so "2G", "2GB" and "2GiB" all give
        // 2147483648.
        return int64_t{1} << (10 * (letter - letters + 1));
    }
    // Durations take one letter only: "10m" is 600 seconds, "1d" 86400; "10min" falls through to
    // 0.
    if (row.kind == OPT_DURATION && unit.size() == 1) {
        switch (tolower(static_cast<unsigned char>(unit[0]))) {
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        }
    }
    // Count rows take no unit at all, and a wrong unit for its kind gives 0, which read_number
    // refuses.
    return 0;
}

// Reads "[blanks][+|-]DIGITS[.DIGITS][UNIT][blanks]" into a whole number of bytes or seconds (a
// fraction rounded down). False for anything else and for a value beyond 64 bits.
static bool read_number(const OptionRow &row, const char *text, int64_t *value)
{
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    // The sign is only remembered here; whether a negative result is allowed is left to the bounds
    // in option_number.
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t whole = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        // Checked before each digit so that whole × 10 + 9 still fits in 64 bits; a longer number
        // fails rather than wrapping.
        if (whole > (UINT64_MAX - 9) / 10)
            return false;
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
    }
    long double fraction = 0, place = 1;
    // Count rows take no fraction: "2.5" for --max-conns leaves ".5" as the unit, which
    // unit_factor refuses.
    if (*p == '.' && row.kind != OPT_COUNT) {
        p++;
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        for (; isdigit(static_cast<unsigned char>(*p)); p++)
            fraction += (place /= 10) * (*p - '0');
    }
    const char *unit = p;
    // The unit runs to the first blank, so "8 M" leaves an empty unit followed by "M", which the
    // end check below refuses; the unit must touch the number.
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        p++;
    int64_t factor = unit_factor(row, std::string_view(unit, static_cast<size_t>(p - unit)));
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    // The whole part times the factor must fit in int64: "9000000T" fails here.
    if (factor <= 0 || *p != '\0' || whole > static_cast<uint64_t>(INT64_MAX / factor))
        return false;
    int64_t result = static_cast<int64_t>(whole) * factor;
    // The fraction is scaled by the factor and rounded down: "1.5K" gives 1024 + 512 = 1536 bytes,
    // "0.5m" gives 30 seconds.
    int64_t part = static_cast<int64_t>(floorl(fraction * static_cast<long double>(factor)));
    if (part > INT64_MAX - result)
        return false;
    *value = negative ? -(result + part) : result + part;
    return true;
}

bool option_number(const OptionRow &row, const char *text, int64_t *value)
{
    int64_t number;
    // A null text, as a row without a default value, reads as no number, and *value keeps what it
    // held.
    if (!text || !read_number(row, text, &number))
        return false;
    // A size in a unit of its own (the segment size in MiB) is a whole number of it.
    if (row.kind == OPT_SIZE && row.unit > 1 && number % row.unit != 0)
        return false;
    // The row's bounds, in bytes or seconds after scaling: 0 fails for --max-conns (1 to 1000), as
    // does 1001.
    if (number < row.least || number > row.most)
        return false;
    *value = number;
    return true;
}

static void store_number(const OptionRow &row, int64_t value)
{
    // The row sets one of its two number fields. Narrowing to 32 bits relies on the row's bounds:
    // the segment size at most 2047 MiB is 2146435072, below 2^31.
    if (row.int32_field)
        CONFIG.*row.int32_field = static_cast<int32_t>(value);
    else if (row.int64_field)
        CONFIG.*row.int64_field = value;
}

static void release_text(const OptionRow &row)
{
    // A reference, so that setting null below changes the field in CONFIG itself.
    char *&field = CONFIG.*row.text_field;
    // The user agent's default is the shared default_user_agent array, recognised by its address
    // and never freed; any other value in a text field is a copy that checked_strdup made.
    if (field != row.default_text)
        checked_free(field);
    field = nullptr;
}

bool option_set(const OptionRow &row, const char *value, std::string *error)
{
    switch (row.kind) {
    case OPT_FLAG:
        // A flag takes no value: being named turns it on.
        CONFIG.*row.int32_field = 1;
        return true;
    case OPT_TEXT:
        // The previous text is released before the copy, so an option given twice keeps its last
        // value.
        release_text(row);
        CONFIG.*row.text_field = checked_strdup(value, HERE);
        return true;
    case OPT_PATH: {
        // The FUSE host changes to "/" when it detaches: a relative path would then name
        // another file.
        std::string path = value;
        // An empty path is refused with the row's requirement, as: --log-file requires a file or
        // directory, not "".
        if (path.empty()) {
            *error = option_spelling(row) + " requires " + option_requirement(row) + ", not \"\"";
            return false;
        }
        // A relative path is joined to the current directory now, while that is still the
        // directory it was given in.
        if (path[0] != '/') {
            std::string cwd(4096, '\0');
            // The directory name must fit in 4096 bytes; deeper, getcwd fails and the option is
            // refused with its error.
            if (!getcwd(cwd.data(), cwd.size())) {
                *error = "cannot resolve " + option_spelling(row) + " " + path + ": " + strerror(errno);
                return false;
            }
            path = path_join(cwd.c_str(), value);
        }
        release_text(row);
        CONFIG.*row.text_field = checked_strdup(path.c_str(), HERE);
        return true;
    }
    case OPT_COUNT:
    case OPT_SIZE:
    case OPT_DURATION: {
        int64_t number;
        // The message carries the rule and the value, as: --max-conns requires a whole number from
        // 1 to 1000, not "0".
        if (!option_number(row, value, &number)) {
            *error =
                option_spelling(row) + " requires " + option_requirement(row) + ", not \"" + value + "\"";
            return false;
        }
        store_number(row, number);
        return true;
    }
    default:
        // The remaining kind, an action, has no field to set; reaching here ends the program.
        log_fatal(HERE, "%s is no setting\n", option_spelling(row).c_str());
    }
}

// The row's default, or the value of its variable when that holds a valid one.
static void set_default(const OptionRow &row)
{
    if (row.text_field) {
        // Text rows start null, except one whose default is its value: the user agent then points
        // at the shared default text, which release_text recognises and does not free.
        CONFIG.*row.text_field = row.default_is_value ? const_cast<char *>(row.default_text) : nullptr;
        return;
    }
    // Flags and actions are left at 0 from the reset in Config_init.
    if (row.kind != OPT_COUNT && row.kind != OPT_SIZE && row.kind != OPT_DURATION)
        return; // flags are off
    // The row's default text sets the start when it reads as a number: "8" for the segment size
    // gives 8388608, "256M" gives 268435456. A text such as "none" leaves the row's unset value,
    // as -1 for the cache size thresholds.
    int64_t value = row.unset;
    option_number(row, row.default_text, &value);
    const char *env = row.env ? getenv(row.env) : nullptr;
    // A variable that does not read as a valid value, or falls outside the bounds, leaves the
    // default with a warning; TARNWICK_STALL_TIMEOUT=2m gives 120 seconds.
    if (env && !option_number(row, env, &value))
        log_printf(LOG_WARNING, HERE, "%s requires %s, not \"%s\": the default %s stays\n", row.env,
                   option_requirement(row).c_str(), env, row.default_text);
    store_number(row, value);
}

void Config_init()
{
    // Every field goes back to its zero value before the rows set their defaults; texts held from
    // before are not freed here.
    CONFIG = ConfigStruct{};
    CONFIG.mode = MODE_LISTING;
    CONFIG.log_level = log_level_init();
    // The logger is given the address of CONFIG.log_level, so a later change of the level in
    // CONFIG reaches it.
    log_use_mask(&CONFIG.log_level);
    // Each row sets its own field in table order; a field is written by its row alone.
    for (const OptionRow &row : OPTIONS)
        set_default(row);
    atexit(Config_free_http_headers);
}

void Config_cleanup()
{
    // Only text fields hold heap memory; numbers and flags need no release, and the header list is
    // left to the function registered with atexit.
    for (const OptionRow &row : OPTIONS) {
        if (row.text_field)
            release_text(row);
    }
}
