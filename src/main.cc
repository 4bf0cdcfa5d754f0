// main.cc: start-up and shutdown. Reads the process arguments once, then the configuration
// file, by the option table of config.h, into CONFIG and into the short argument vector of the
// FUSE host; checks the URL and the mount point, starts the network and link systems and hands
// over to the FUSE host. Owns that vector; everything runs on the main thread.
#include "main.h"

#include <algorithm>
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
#include "mounts.h"
#include "network.h"
#include "running.h"
#include "sonic.h"
#include "url.h"
#include "util.h"

// What an option is handed when it is met: where the FUSE host's options go, and whether it
// comes from the configuration file.
struct OptionRun {
    StartArgs *start;
    bool from_file;
};

// What getopt returns for an option: its letter, or 256 and its place in OPTIONS.
static int option_code(const OptionRow &row)
{
    return row.letter ? row.letter : 256 + static_cast<int>(&row - OPTIONS.data());
}

static const OptionRow *option_of_code(int code)
{
    for (const OptionRow &row : OPTIONS) {
        if (option_code(row) == code)
            return &row;
    }
    return nullptr;
}

// getopt's table of the long options, made once from OPTIONS.
static const struct option *long_options()
{
    static const std::vector<struct option> table = [] {
        std::vector<struct option> made;
        for (const OptionRow &row : OPTIONS) {
            if (row.name)
                made.push_back({row.name, option_takes_value(row) ? required_argument : no_argument, nullptr,
                                option_code(row)});
        }
        made.push_back({nullptr, 0, nullptr, 0});
        return made;
    }();
    return table.data();
}

// getopt's short options ("o:hVfsdu:p:P:"), made once from OPTIONS.
static const char *short_options()
{
    static const std::string letters = [] {
        std::string made;
        for (const OptionRow &row : OPTIONS) {
            if (row.letter) {
                made.push_back(row.letter);
                if (option_takes_value(row))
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
    for (const OptionRow &row : OPTIONS) {
        if (row.heading)
            text += row.heading;
        text += row.help;
    }
    return text;
}

std::vector<std::string> option_names()
{
    std::vector<std::string> names;
    for (const OptionRow &row : OPTIONS) {
        if (row.letter)
            names.push_back(std::string("-") + row.letter);
        if (row.name)
            names.push_back(std::string("--") + row.name);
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

void print_usage(const char *prog, FILE *to)
{
    fprintf(to, "usage: %s [options] URL mountpoint\n", prog);
}

void print_version()
{
    printf("Tarnwick version " TARNWICK_VERSION "\n");
    const char *ssl = curl_version_info(CURLVERSION_NOW)->ssl_version;
    printf("libcurl SSL engine: %s\n", ssl ? ssl : "none");
}

void print_help()
{
    printf("\n%s\n", help_text().c_str());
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

// `text` as the value of a -o item: a comma or a backslash escaped, as the FUSE host reads them.
static std::string escape_mount_option(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// The long option whose name is exactly the item's name (its text up to "="), or null.
static const OptionRow *long_option_named(const char *item, size_t len)
{
    size_t name_len = 0;
    while (name_len < len && item[name_len] != '=')
        name_len++;
    for (const OptionRow &row : OPTIONS) {
        if (row.name && strlen(row.name) == name_len && strncmp(row.name, item, name_len) == 0)
            return &row;
    }
    return nullptr;
}

// Overwrites a password in place with '*', so that no other user reads it in the process list.
static void blot(char *text, size_t len)
{
    memset(text, '*', len);
}

static int apply_option(const OptionRow &row, const char *value, OptionRun *run);

// A -o list: every item named exactly like a long option is that option ("name" for a flag,
// "name=value" otherwise), handled in its place in the list (and a password's value blotted in
// `list`); the other items go on to the FUSE host as one -o list, unchanged, and none at all
// when every item was the program's own. So mount(8) and fstab can hand over the program's
// options the way they hand over the host's.
static int take_mount_options(char *list, OptionRun *run)
{
    std::string rest;
    bool own = false;
    const char *prog = run->start->fuse_argv[0];
    for (const ListItem &item : split_mount_options(list)) {
        char *text = list + item.start;
        const OptionRow *row = long_option_named(text, item.len);
        if (!row) {
            if (item.len > 0)
                rest += (rest.empty() ? "" : ",") + std::string(text, item.len);
            continue;
        }
        own = true;
        char *equals = static_cast<char *>(memchr(text, '=', item.len));
        if (!option_takes_value(*row) && equals) {
            fprintf(stderr, "%s: option '-o %s' doesn't allow an argument\n", prog, row->name);
        } else if (option_takes_value(*row) && !equals) {
            fprintf(stderr, "%s: option '-o %s' requires an argument\n", prog, row->name);
        } else {
            size_t value_len = equals ? static_cast<size_t>(text + item.len - equals - 1) : 0;
            std::string value = equals ? unescape_mount_option(equals + 1, value_len) : "";
            if (apply_option(*row, equals ? value.c_str() : nullptr, run))
                return 1;
            if (row->secret)
                blot(equals + 1, value_len);
            continue;
        }
        fprintf(stderr, "see tarnwick -h for usage\n");
        exit(EXIT_FAILURE);
    }
    // A list without any item of the program's goes on exactly as it was given.
    if (!own || !rest.empty()) {
        add_arg(&run->start->fuse_argv, &run->start->fuse_argc, "-o");
        add_arg(&run->start->fuse_argv, &run->start->fuse_argc, own ? rest.c_str() : list);
    }
    return 0;
}

// The options that start-up itself carries out. Returns 1 when help or version ends the
// reading of options.
static int run_action(const OptionRow &row, const char *value, OptionRun *run)
{
    StartArgs *start = run->start;
    switch (row.action) {
    case ACT_CONFIG:
        // Read from the file itself, it selects nothing: the file is chosen by then.
        if (run->from_file)
            return 0;
        if (!value || *value == '\0' || *value == '-') {
            fprintf(stderr, "Error: --config requires a path\n");
            exit(EXIT_FAILURE);
        }
        checked_free(config_path);
        config_path = checked_strdup(value, HERE);
        return 0;
    case ACT_MOUNT_OPTIONS:
        return take_mount_options(const_cast<char *>(value), run);
    case ACT_HELP:
        start->help = 1;
        add_arg(&start->fuse_argv, &start->fuse_argc, "-h");
        return 1;
    case ACT_VERSION:
        print_version();
        add_arg(&start->fuse_argv, &start->fuse_argc, "-V");
        return 1;
    case ACT_HOST_FLAG:
        add_arg(&start->fuse_argv, &start->fuse_argc, (std::string("-") + row.letter).c_str());
        return 0;
    case ACT_DEBUG:
        add_arg(&start->fuse_argv, &start->fuse_argc, "-d");
        CONFIG.log_level |= LOG_INFO | LOG_DEBUG;
        return 0;
    case ACT_CACHE_CLEAR:
        CacheSystem_clear(); // ends the process
    case ACT_HTTP_HEADER:
        CONFIG.http_headers = curl_slist_append(CONFIG.http_headers, value);
        return 0;
    case ACT_SINGLE_FILE:
        CONFIG.mode = MODE_SINGLE_FILE;
        return 0;
    case ACT_LISTING: {
        ListingKind kind;
        if (!ListingKind_parse(value, &kind)) {
            fprintf(stderr, "Error: --listing requires auto, html, json, xml, s3, azure or dav, not \"%s\"\n",
                    value ? value : "");
            exit(EXIT_FAILURE);
        }
        CONFIG.listing = kind;
        return 0;
    }
    default:
        log_fatal(HERE, "--%s has no action\n", row.name ? row.name : "?");
    }
}

// What one option does, with `value` its argument (null for one without). A value that is not
// valid ends start-up with the one line that names the option and the value, and status 1.
static int apply_option(const OptionRow &row, const char *value, OptionRun *run)
{
    if (row.kind == OPT_ACTION)
        return run_action(row, value, run);
    std::string error;
    if (!option_set(row, value, &error)) {
        fprintf(stderr, "Error: %s\n", error.c_str());
        exit(EXIT_FAILURE);
    }
    return 0;
}

int parse_arg_list(int argc, char **argv, bool from_file, StartArgs *start)
{
    // getopt permutes the vector it is given: it gets a copy of the pointers, so argv keeps its
    // order, while optarg points into argv's own strings, where a password is blotted.
    std::vector<char *> view(argv, argv + argc);
    view.push_back(nullptr);
    OptionRun run{start, from_file};
    optind = 0;
    int c;
    while ((c = getopt_long(argc, view.data(), short_options(), long_options(), nullptr)) != -1) {
        const OptionRow *row = option_of_code(c);
        if (!row) {
            fprintf(stderr, "see tarnwick -h for usage\n");
            exit(EXIT_FAILURE);
        }
        if (apply_option(*row, optarg, &run))
            return 1;
        if (row->secret)
            blot(optarg, strlen(optarg));
    }
    // The file names no URL or mount point: a word there is a value given to an option that
    // takes none ("--cache yes"), or a stray one.
    if (from_file && optind < argc) {
        fprintf(stderr, "Error: \"%s\" in the configuration file is no option and no option's value\n",
                view[static_cast<size_t>(optind)]);
        exit(EXIT_FAILURE);
    }
    for (int i = optind; i < argc; i++)
        start->operands.push_back(view[static_cast<size_t>(i)]);
    return 0;
}

int read_options(int argc, char **argv, StartArgs *start)
{
    if (parse_arg_list(argc, argv, false, start))
        return 1;
    char **file_args = nullptr;
    int file_count = 0;
    add_arg(&file_args, &file_count, argv[0]);
    parse_config_file(&file_args, &file_count);
    int ended = parse_arg_list(file_count, file_args, true, start);
    free_args(file_args, file_count);
    return ended;
}

char *get_XDG_CONFIG_HOME()
{
    char *base = xdg_base_dir("XDG_CONFIG_HOME", "/.config", HERE);
    if (!base)
        log_printf(LOG_WARNING, HERE, "Could not get config directory\n");
    return base;
}

// A named configuration file that cannot be read is the user's to mend: its one line ends
// start-up, with status 1.
[[noreturn]] static void config_file_unreadable(const char *path)
{
    fprintf(stderr, "Error: Could not open config file %s: %s\n", path, strerror(errno));
    exit(EXIT_FAILURE);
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
    FILE *file = fopen(path, "r");
    if (!file) {
        if (config_path)
            config_file_unreadable(path);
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
        config_file_unreadable(path);
    free(line);
    fclose(file);
    if (path != config_path)
        checked_free(path);
}

// Signed requests (--aws-sigv4) take their key and secret from -u and -p, else from the
// environment, where a session's token comes from too. S3 wants the payload's hash named in a
// header that is signed with the rest; a read-only client sends no payload.
static bool sigv4_credentials()
{
    if (!CONFIG.aws_sigv4)
        return true;
    const char *key = getenv("AWS_ACCESS_KEY_ID");
    const char *secret = getenv("AWS_SECRET_ACCESS_KEY");
    if (!CONFIG.username && key && *key)
        CONFIG.username = checked_strdup(key, HERE);
    if (!CONFIG.password && secret && *secret)
        CONFIG.password = checked_strdup(secret, HERE);
    if (!CONFIG.username || !CONFIG.password) {
        fprintf(stderr, "Error: --aws-sigv4 needs a key and a secret: -u and -p, or AWS_ACCESS_KEY_ID and "
                        "AWS_SECRET_ACCESS_KEY\n");
        return false;
    }
    CONFIG.http_headers = curl_slist_append(CONFIG.http_headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    const char *token = getenv("AWS_SESSION_TOKEN");
    if (token && *token)
        CONFIG.http_headers =
            curl_slist_append(CONFIG.http_headers, (std::string("x-amz-security-token: ") + token).c_str());
    return true;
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
        source = &CHOSEN_LISTING;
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

// The mount point, resolved, after its checks; null after the failure's message.
static char *resolve_mountpoint(const char *prog, const char *mountpoint)
{
    char *resolved = checked_realpath(mountpoint, nullptr, HERE);
    if (!resolved) {
        fprintf(stderr, "Error: Invalid mountpoint %s: %s\n", mountpoint, strerror(errno));
        print_usage(prog, stderr);
        return nullptr;
    }
    struct stat st;
    if (stat(resolved, &st)) {
        fprintf(stderr, "Error: Could not stat mountpoint %s: %s\n", resolved, strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "Error: Mountpoint %s is not a directory.\n", resolved);
    } else if (MountEntry top; mount_at(resolved, &top) && top.type == "fuse.tarnwick") {
        // A second mount would stack on the first one and hide it until both are unmounted.
        fprintf(stderr, "Error: %s is already a Tarnwick mount; unmount it first (fusermount3 -u %s).\n",
                resolved, resolved);
    } else {
        return resolved;
    }
    checked_free(resolved);
    return nullptr;
}

// The longest source a mount shows: the kernel takes no more than a page, and it is a label.
static const size_t SOURCE_MAX = 1024;

std::string mount_source(const char *url)
{
    std::string source = url;
    // The user information ("user:password@") of the authority goes: everybody reads the mounts.
    size_t host = source.find("://");
    host = host == std::string::npos ? 0 : host + 3;
    size_t authority_end = source.find_first_of("/?#", host);
    size_t at = source.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
    if (at != std::string::npos && at >= host && (authority_end == std::string::npos || at < authority_end))
        source.erase(host, at + 1 - host);
    source.resize(utf8_prefix(source.data(), source.size(), SOURCE_MAX));
    return source;
}

// The mount's source in /proc/mounts, findmnt and df is its URL, so that mounts can be told
// apart. It stands before the user's own -o items, so that an fsname of theirs still wins.
static void add_mount_source(StartArgs *start, const char *url)
{
    add_arg(&start->fuse_argv, &start->fuse_argc, "-o");
    add_arg(&start->fuse_argv, &start->fuse_argc,
            ("fsname=" + escape_mount_option(mount_source(url))).c_str());
    std::rotate(start->fuse_argv + 1, start->fuse_argv + start->fuse_argc - 2,
                start->fuse_argv + start->fuse_argc);
}

// The certificate files and directories given must be there before anything is asked: libcurl
// would fail every TLS request with words about certificates in general. False after the line
// that names the option and the path.
static bool tls_paths_usable()
{
    const struct {
        const char *option;
        const char *path;
        bool directory;
    } paths[] = {
        {"--cacert", CONFIG.cacert, false},
        {"--capath", CONFIG.capath, true},
        {"--proxy-cacert", CONFIG.proxy_cacert, false},
        {"--proxy-capath", CONFIG.proxy_capath, true},
    };
    for (const auto &p : paths) {
        if (!p.path)
            continue;
        struct stat st;
        if (stat(p.path, &st) != 0) {
            fprintf(stderr, "Error: %s %s: %s\n", p.option, p.path, strerror(errno));
            return false;
        }
        if (p.directory && !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "Error: %s %s is not a directory\n", p.option, p.path);
            return false;
        }
        if (!p.directory && S_ISDIR(st.st_mode)) {
            fprintf(stderr, "Error: %s %s is a directory, not a file of certificates\n", p.option, p.path);
            return false;
        }
    }
    return true;
}

int check_and_start(StartArgs *start)
{
    const char *prog = start->fuse_argv[0];
    if (CONFIG.cache_min_size >= 0 && CONFIG.cache_max_size >= 0 &&
        CONFIG.cache_min_size > CONFIG.cache_max_size) {
        fprintf(stderr, "Error: --cache-min-size cannot be greater than --cache-max-size\n");
        return 1;
    }
    if (start->operands.size() != 2) {
        fprintf(stderr, "Error: You must provide exactly one URL and one mountpoint.\n");
        print_usage(prog, stderr);
        return 1;
    }
    const char *url = start->operands[0].c_str();
    if (access("/dev/fuse", F_OK)) {
        fprintf(stderr, "Error: FUSE kernel module is not loaded.\n");
        return 1;
    }
    char *resolved = resolve_mountpoint(prog, start->operands[1].c_str());
    if (!resolved)
        return 1;
    add_arg(&start->fuse_argv, &start->fuse_argc, resolved);
    checked_free(resolved);
    if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) {
        fprintf(stderr, "Error: Please supply a valid URL.\n");
        print_usage(prog, stderr);
        return 1;
    }
    add_mount_source(start, url);
    if (CONFIG.sonic_username && CONFIG.sonic_password) {
        CONFIG.mode = MODE_SONIC;
    } else if (CONFIG.sonic_username || CONFIG.sonic_password) {
        fprintf(stderr, "Error: You have to supply both username and password to activate Sonic "
                        "mode.\n");
        return 1;
    }
    if (!sigv4_credentials() || !tls_paths_usable())
        return 1;
    // From here the log file has every line, those of the start of the systems included.
    if (CONFIG.log_file) {
        int err = log_to_file(CONFIG.log_file);
        if (err) {
            fprintf(stderr, "Error: Could not open the log file %s: %s\n", CONFIG.log_file, strerror(err));
            return 1;
        }
    }
    // The layer that met the failure says why, in one line; only when none did is it said here.
    uint64_t said = log_errors_written();
    if (!start_systems(url)) {
        if (log_errors_written() == said)
            fprintf(stderr, "Error: %s could not be mounted: the server gave no listing there\n",
                    url_for_log(url).c_str());
        return 1;
    }
    return 0;
}

#ifndef TARNWICK_NO_MAIN
int main(int argc, char **argv)
{
    // Running out of heap in std::string ends the process as in checked_calloc.
    std::set_new_handler([] { log_fatal(HERE, "%s!\n", strerror(ENOMEM)); });
    // Help and version share standard output with the FUSE host and the fusermount3 it starts:
    // a line at a time keeps them in order through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        print_usage(argv[0], stderr);
        fprintf(stderr, "For more information, run \"%s --help.\"\n", argv[0]);
        return EXIT_FAILURE;
    }
    StartArgs start;
    add_arg(&start.fuse_argv, &start.fuse_argc, argv[0]);

    Config_init();
    NetworkSystem_init();
    if (!read_options(argc, argv, &start)) {
        if (check_and_start(&start))
            exit(EXIT_FAILURE);
    } else if (start.help) {
        // The usage line is the program's, with the URL; an empty program name keeps the host
        // from printing its own, which names a mount point only.
        print_usage(argv[0], stdout);
        printf("\n");
        checked_free(start.fuse_argv[0]);
        start.fuse_argv[0] = checked_strdup("", HERE);
    }

    int status = fuse_local_init(start.fuse_argc, start.fuse_argv, running_serve);
    // SIGTERM and SIGINT unmount on purpose: that is a clean end.
    if (running_stopped_by_signal())
        status = 0;

    free_args(start.fuse_argv, start.fuse_argc);
    checked_free(config_path);
    config_path = nullptr;
    if (start.help)
        print_help();
    return status;
}
#endif
