// fuzz_support.cc: the shared start-up, files and invariant checks of the fuzz targets.
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <sanitizer/allocator_interface.h>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "config.h"
#include "link/link.h"
#include "util.h"

// Every directory made by fuzz_temp_dir, so that remove_temp_dirs can delete them all when the
// process exits.
static std::vector<std::string> temp_dirs;

static void remove_temp_dirs()
{
    // The error_code form of remove_all reports failures instead of throwing, so an error while
    // the process exits is dropped rather than ending it abnormally.
    std::error_code ignored;
    for (const std::string &dir : temp_dirs)
        std::filesystem::remove_all(dir, ignored);
}

void fuzz_quiet_config()
{
    Config_init();
    CONFIG.log_level = 0;
}

void fuzz_mount_root(const char *url)
{
    root_link_table = LinkTable_alloc(url);
    root_url_len = static_cast<int32_t>(strlen(url)) - 1;
}

std::string fuzz_temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnwick-fuzz-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX of the pattern in place, so the string then holds the
    // real directory name.
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        abort();
    }
    // The exit handler is registered only with the first directory, so it runs once however many
    // directories are made.
    if (temp_dirs.empty())
        atexit(remove_temp_dirs);
    temp_dirs.push_back(pattern);
    return pattern;
}

void fuzz_start_cache()
{
    CacheSystem_init(fuzz_temp_dir().c_str(), 0);
}

void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *fp = fopen(path.c_str(), "wb");
    // fwrite of one item of `size` bytes returns 1 only when the whole buffer was written. An
    // empty input skips the call, since fwrite of zero bytes returns 0 and would look like a
    // failure.
    bool ok = fp && (size == 0 || fwrite(data, size, 1, fp) == 1);
    // fclose runs whenever the file opened, and a failing close, which can be a failed flush of
    // buffered bytes, also aborts.
    if (fp && fclose(fp))
        ok = false;
    if (!ok) {
        perror(path.c_str());
        abort();
    }
}

static int64_t heap_now;
static int64_t heap_peak;

static void on_malloc(const volatile void *, size_t size)
{
    // heap_now can go below zero after a watch, when a block allocated before fuzz_heap_watch is
    // released.
    heap_now += static_cast<int64_t>(size);
    heap_peak = std::max(heap_peak, heap_now);
}

// Called before the block is released, while its size can still be asked.
static void on_free(const volatile void *block)
{
    if (block)
        heap_now -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void *>(block)));
}

void fuzz_heap_watch()
{
    static bool hooked = false;
    // The hooks are installed once per process, and a zero return is taken as failure. Each later
    // watch only resets the counters.
    if (!hooked && __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) {
        fprintf(stderr, "the allocation hooks cannot be installed\n");
        abort();
    }
    hooked = true;
    // After the reset, peak minus now is what the watched call held only for a while. For example,
    // allocating 100 bytes, freeing them and then allocating 30 leaves now 30 and peak 100, a cost
    // of 70.
    heap_now = 0;
    heap_peak = 0;
}

int64_t fuzz_heap_now()
{
    return heap_now;
}

int64_t fuzz_heap_peak()
{
    return heap_peak;
}

void fuzz_require(bool ok, const char *what, const std::string &detail)
{
    if (ok)
        return;
    fprintf(stderr, "invariant broken: %s: %s\n", what, detail.c_str());
    abort();
}

void fuzz_require_entry_name(const char *name, const char *where)
{
    std::string shown = std::string(where) + ": \"" + (name ? name : "(null)") + "\"";
    fuzz_require(name != nullptr, "a link has a name", shown);
    // fuzz_require has already aborted on a null name, so name is never dereferenced when null.
    fuzz_require(name[0] != '\0', "no entry name is empty", shown);
    fuzz_require(strcmp(name, ".") != 0 && strcmp(name, "..") != 0, "no entry is named . or ..", shown);
    fuzz_require(strchr(name, '/') == nullptr, "no entry name holds /", shown);
}

void fuzz_require_contained_key(const char *key, const char *where)
{
    std::string shown = std::string(where) + ": \"" + (key ? key : "(null)") + "\"";
    fuzz_require(key != nullptr, "a URL has a cache key", shown);
    std::string_view rest(key);
    // Each "/"-separated segment is checked, including the last one: "a/../b" fails, while "a/..b"
    // and "a/" pass.
    while (true) {
        size_t slash = rest.find('/');
        fuzz_require(rest.substr(0, slash) != "..", "no cache key climbs out with ..", shown);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
}

void fuzz_require_listed_entry(const Link *link, const char *dir_url, const std::string &query)
{
    const char *name = link->linkname;
    std::string url = link->f_url;
    const size_t dir_len = strlen(dir_url);
    fuzz_require_entry_name(name, "a listed entry");
    fuzz_require(url.compare(0, dir_len, dir_url) == 0, "an entry's URL is below its directory's", url);
    LinkType type = Link_type(link);
    bool directory = type == LINK_DIR || type == LINK_UNINITIALISED_DIR;
    // For a file with query "sv=1", a URL ending in "f%20x?sv=1" is cut back to "f%20x" before the
    // segment checks.
    if (!directory && !query.empty()) {
        fuzz_require(url.ends_with("?" + query), "a file's URL keeps the query", url);
        url.resize(url.size() - query.size() - 1);
    }
    std::string segment = url.substr(std::min(dir_len, url.size()));
    // Only printable ASCII other than space is allowed, so a raw space, control byte or byte of
    // 0x80 and above marks a segment that was left unencoded.
    for (char c : segment)
        fuzz_require(c > 0x20 && c < 0x7F, "an entry's URL is encoded", url);
    if (directory) {
        fuzz_require(!segment.empty() && segment.back() == '/', "a directory's URL ends in /", url);
        // The directory's trailing "/" is dropped so that the one-segment check and the
        // decoded-name comparison apply to the name alone.
        segment.pop_back();
    }
    fuzz_require(segment.find('/') == std::string::npos, "an entry's URL is one segment below", url);
    char *decoded = curl_easy_unescape(nullptr, segment.c_str(), static_cast<int>(segment.size()), nullptr);
    // The segment decoded through %XX must equal the link's name exactly.
    fuzz_require(decoded && std::string(decoded) == name, "an entry's URL names it", url);
    curl_free(decoded);
    fuzz_require(link->content_length.load() >= 0, "no size is negative", name);
    fuzz_require(link->content_length.load() <= FILE_SIZE_MAX, "no size is past what a file can have", name);
    // For a file the key is made from the URL with its query already removed.
    char *key = url_to_cache_path(url.c_str());
    fuzz_require_contained_key(key, url.c_str());
    checked_free(key);
}

void fuzz_require_listed_entries(const LinkTable *linktbl, const char *dir_url)
{
    for (int32_t i = 1; i < linktbl->size; i++)
        fuzz_require_listed_entry(linktbl->links[i], dir_url);
}

void fuzz_require_tables_equal(const LinkTable *a, const LinkTable *b, const char *where)
{
    fuzz_require(a->size == b->size, "a reloaded table has as many links",
                 std::string(where) + ": " + std::to_string(a->size) + " then " + std::to_string(b->size));
    fuzz_require(a->index_time == b->index_time, "a reloaded table keeps its listing time", where);
    // Index 0, the table's own entry, is compared as well.
    for (int32_t i = 0; i < a->size; i++) {
        const Link *x = a->links[i];
        const Link *y = b->links[i];
        std::string shown = std::string(where) + ", link " + std::to_string(i);
        const char *name_x = x->linkname;
        const char *name_y = y->linkname;
        const char *url_x = x->f_url;
        const char *url_y = y->f_url;
        fuzz_require(strcmp(name_x, name_y) == 0, "a reloaded link keeps its name",
                     shown + ": \"" + name_x + "\" then \"" + name_y + "\"");
        fuzz_require(strcmp(url_x, url_y) == 0, "a reloaded link keeps its URL",
                     shown + ": \"" + url_x + "\" then \"" + url_y + "\"");
        fuzz_require(Link_type(x) == Link_type(y), "a reloaded link keeps its type", shown);
        fuzz_require(x->content_length == y->content_length, "a reloaded link keeps its size", shown);
        fuzz_require(x->time == y->time, "a reloaded link keeps its time", shown);
    }
}
