// dirs.cc: where the cache lives. Chooses the cache root, makes the program's tree with its
// tag file, the per-server directory with meta/, data/, sums/ and a tag file of its own (which
// with sums/ tells a cache of a build that keeps sums, see sums.cc), the directories of listed
// directories on demand, and clears a cache for --cache-clear. A directory is taken as a cache
// only when it is one already (its tag file says so, or it holds what a cache of an earlier
// build left: meta/ and data/ and nothing else but sums/) or when it is empty: a mount leaves
// any other directory untouched and runs without the cache, and --cache-clear removes only what
// a cache is made of (meta/, data/, sums/ and the tag), and then the directory when nothing else
// is left in it, naming whatever it leaves, and says on standard output what it removed from each
// cache directory. A mount holds a lock on its cache directory, and a cache a mount uses is not
// cleared.
// What start-up cannot make ends the process tidily (log_exit: the location is the user's to
// mend); a directory of a listed directory that cannot be made while serving takes the fatal
// path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cache/cache.h"
#include "config.h"
#include "log.h"
#include "util.h"

int cache_system_enabled;
int64_t sums_began;
char *meta_dir;
char *data_dir;
char *sums_dir;
char *cache_dir;
Mutex cf_lock;

// The cache directory in use, locked for as long as the process runs (flock, so that a
// detached mount keeps it across the FUSE host's fork, and a crash lets it go).
static int cache_dir_fd = -1;

static const char TAG_NAME[] = "CACHEDIR.TAG";
static const char CACHEDIR_TAG[] = "Signature: 8a477f597d28d172789f06886806bc55\n"
                                   "# This file is a cache directory tag created by tarnwick.\n"
                                   "# For information about cache directory tags, see:\n"
                                   "#\thttps://bford.info/cachedir/\n";

// mkdir of one level; an existing directory is success, anything else in its place is not
// (ENOTDIR).
static int make_dir(const char *path)
{
    if (mkdir(path, 0755) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    errno = ENOTDIR;
    return -1;
}

char *CacheSystem_get_cache_dir()
{
    if (CONFIG.cache_location)
        return checked_strdup(CONFIG.cache_location, HERE);
    char *root = xdg_base_dir("XDG_CACHE_HOME", "/.cache", HERE);
    if (!root)
        log_exit(HERE, "Could not create cache directory\n");
    return root;
}

// Writes the tag file into `dir`: a tree that holds it is the program's cache, which backup
// tools leave out and --cache-clear may remove.
static void write_tag(const char *dir)
{
    char *tag_path = path_append(dir, "/CACHEDIR.TAG");
    FILE *tag = fopen(tag_path, "w");
    if (!tag)
        log_exit(HERE, "fopen(%s): %s", tag_path, strerror(errno));
    fwrite(CACHEDIR_TAG, sizeof(CACHEDIR_TAG) - 1, 1, tag);
    if (ferror(tag))
        log_exit(HERE, "fwrite(): encountered error!\n");
    if (fclose(tag))
        log_exit(HERE, "fclose(%s): %s\n", tag_path, strerror(errno));
    checked_free(tag_path);
}

// Whether `dir` holds the program's tag file: its signature line and the line that names the
// program.
static bool has_tag(const char *dir)
{
    char *tag_path = path_append(dir, "/CACHEDIR.TAG");
    FILE *tag = fopen(tag_path, "r");
    checked_free(tag_path);
    if (!tag)
        return false;
    static const char *const LINES = CACHEDIR_TAG;
    size_t want = strchr(strchr(LINES, '\n') + 1, '\n') + 1 - LINES;
    std::string head(want, '\0');
    bool ours = fread(head.data(), 1, want, tag) == want && head.compare(0, want, LINES, want) == 0;
    fclose(tag);
    return ours;
}

static bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in the directory `dir`, without "." and ".."; false when it cannot be read.
static bool dir_names(const char *dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir);
    if (!d)
        return false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names->push_back(e->d_name);
    }
    closedir(d);
    return true;
}

// The trees of a cache directory, each the cache's from top to bottom.
static bool is_cache_tree(const std::string &name)
{
    return name == "meta" || name == "data" || name == "sums";
}

// Whether the directory `dir` is a cache already, or empty and so free to become one: it holds
// the program's tag file, or nothing, or what a cache location of an earlier build holds
// (which wrote no tag there): meta/ and data/, beside nothing but sums/. Any other directory
// is someone else's, and the cache neither tags it nor removes anything from it.
static bool is_cache_or_empty(const char *dir)
{
    if (has_tag(dir))
        return true;
    std::vector<std::string> names;
    if (!dir_names(dir, &names))
        return false;
    bool meta = false, data = false;
    for (const std::string &name : names) {
        if (!is_cache_tree(name) || !is_dir(path_join(dir, name.c_str())))
            return false;
        meta |= name == "meta";
        data |= name == "data";
    }
    return names.empty() || (meta && data);
}

// An open descriptor of the directory `dir` with its lock taken, or -1: errno EWOULDBLOCK when a
// mount holds it.
static int lock_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB)) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The per-server directory below R/tarnwick/, named by the escaped root URL; null, with a
// warning, when R/tarnwick/ is a directory of someone else's.
static char *CacheSystem_calc_dir(const char *url)
{
    char *root = CacheSystem_get_cache_dir();
    if (make_dir(root))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));
    char *tree = path_append(root, "/tarnwick/");
    if (make_dir(tree))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));
    checked_free(root);
    if (!is_cache_or_empty(tree)) {
        log_printf(LOG_WARNING, HERE, "%s is neither empty nor a cache: files are read without the cache\n",
                   tree);
        checked_free(tree);
        return nullptr;
    }
    write_tag(tree);

    CURL *curl = curl_easy_init();
    char *escaped = curl_easy_escape(curl, url, 0);
    if (!escaped)
        log_fatal(HERE, "%s!\n", strerror(ENOMEM));
    char *server_dir = path_append(tree, escaped);
    if (make_dir(server_dir))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));

    checked_free(tree);
    curl_free(escaped);
    curl_easy_cleanup(curl);
    return server_dir;
}

bool CacheSystem_init(const char *path, int calc_dir, bool rest_dirs)
{
    log_printf(LOG_CACHE_DEBUG, HERE, "thread %lx: initialise cf_lock;\n", thread_id());
    checked_mutex_init(&cf_lock, nullptr, HERE);

    char *server_dir;
    if (calc_dir) {
        server_dir = CacheSystem_calc_dir(path);
        if (!server_dir)
            return false;
    } else {
        server_dir = checked_strdup(path, HERE);
        if (make_dir(server_dir))
            log_exit(HERE, "mkdir(): %s\n", strerror(errno));
        if (!is_cache_or_empty(server_dir)) {
            log_printf(LOG_WARNING, HERE,
                       "The cache location %s is neither empty nor a cache: files are read without the "
                       "cache\n",
                       server_dir);
            checked_free(server_dir);
            return false;
        }
    }
    // Two mounts on one cache would each remove files the other has open.
    cache_dir_fd = lock_dir(server_dir);
    if (cache_dir_fd < 0) {
        if (errno != EWOULDBLOCK)
            log_exit(HERE, "cannot lock the cache directory %s: %s\n", server_dir, strerror(errno));
        log_printf(LOG_WARNING, HERE, "The cache directory %s is in use by another mount: files are read "
                   "without the cache.\n", server_dir);
        checked_free(server_dir);
        return false;
    }
    cache_dir = path_append(server_dir, "/");
    meta_dir = path_append(server_dir, "meta/");
    data_dir = path_append(server_dir, "data/");
    sums_dir = path_append(server_dir, "sums/");
    // Every build that keeps sums leaves both sums/ and the tag in each cache directory: one
    // with neither was last used by a build that kept none (sums.cc).
    bool earlier_build = !is_dir(sums_dir) && !has_tag(server_dir);
    write_tag(server_dir);
    checked_free(server_dir);
    if (make_dir(meta_dir) || make_dir(data_dir) || make_dir(sums_dir))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));
    struct stat st;
    if (earlier_build && stat(sums_dir, &st) == 0)
        sums_began = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    if (rest_dirs) {
        for (const char *base : {meta_dir, data_dir, sums_dir}) {
            char *rest = path_append(base, "rest/");
            if (make_dir(rest))
                log_exit(HERE, "mkdir(): %s\n", strerror(errno));
            checked_free(rest);
        }
    }
    cache_system_enabled = 1;
    return true;
}

void CacheSystem_cleanup()
{
    if (!cache_system_enabled)
        return;
    for (char **dir : {&meta_dir, &data_dir, &sums_dir, &cache_dir}) {
        checked_free(*dir);
        *dir = nullptr;
    }
    if (cache_dir_fd >= 0)
        close(cache_dir_fd);
    cache_dir_fd = -1;
    sums_began = 0;
    checked_mutex_destroy(&cf_lock, HERE);
    cache_system_enabled = 0;
}

// The first path the removal of a tree could not remove, and why.
static std::string remove_failed;
static int remove_errno;
// What the removals took away: files (and links), and the disk space of all they removed.
static int64_t removed_files;
static int64_t removed_bytes;

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (remove(path) == 0) {
        removed_files += type == FTW_F || type == FTW_SL || type == FTW_SLN;
        removed_bytes += static_cast<int64_t>(st->st_blocks) * 512;
        return 0;
    }
    remove_failed = path;
    remove_errno = errno;
    return 1;
}

// A count of bytes for people: "512 bytes", "3.4 KiB", "12.0 MiB", "1.5 GiB".
static std::string size_text(int64_t bytes)
{
    static const char *const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    for (; value >= 1024 && unit + 1 < sizeof UNITS / sizeof UNITS[0]; unit++)
        value /= 1024;
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

// Removes the tree `path`, depth first, not following links nor leaving its file system; false
// after the first path that cannot be removed, with a line that names it.
static bool remove_tree(const std::string &path)
{
    remove_failed.clear();
    int result = nftw(path.c_str(), remove_entry, 64, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
    if (result == 0)
        return true;
    if (remove_failed.empty()) {
        remove_failed = path;
        remove_errno = errno;
    }
    fprintf(stderr, "Error: cannot remove %s: %s\n", remove_failed.c_str(), strerror(remove_errno));
    return false;
}

// Removes the directory `dir` when nothing is left in it; false, with a line, when it cannot.
static bool remove_if_empty(const std::string &dir)
{
    if (rmdir(dir.c_str()) == 0 || errno == ENOTEMPTY || errno == EEXIST)
        return true;
    fprintf(stderr, "Error: cannot remove %s: %s\n", dir.c_str(), strerror(errno));
    return false;
}

// Clears one cache directory: its trees, then its tag (so that a clear that stops half-way
// leaves a directory still known as a cache), then the directory itself unless something of
// someone else's is left in it, which is named. False when some of the cache is left.
static bool clear_cache_dir(const std::string &dir)
{
    removed_files = 0;
    removed_bytes = 0;
    std::vector<std::string> names;
    if (!dir_names(dir.c_str(), &names)) {
        fprintf(stderr, "Error: cannot read %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    bool cleared = true;
    bool tag = false;
    std::vector<std::string> foreign;
    for (const std::string &name : names) {
        std::string path = path_join(dir.c_str(), name.c_str());
        if (is_cache_tree(name) && is_dir(path))
            cleared = remove_tree(path) && cleared;
        else if (name == TAG_NAME)
            tag = true;
        else
            foreign.push_back(path);
    }
    if (cleared && tag && has_tag(dir.c_str()))
        cleared = remove_tree(path_join(dir.c_str(), TAG_NAME));
    else if (tag)
        foreign.push_back(path_join(dir.c_str(), TAG_NAME));
    for (const std::string &path : foreign)
        fprintf(stderr, "%s is not part of the cache: left in place.\n", path.c_str());
    cleared = cleared && remove_if_empty(dir);
    printf("Removed from the cache %s: %lld files, %s on disk%s\n", dir.c_str(),
           static_cast<long long>(removed_files), size_text(removed_bytes).c_str(),
           cleared ? "" : " (not all of it)");
    return cleared;
}

void CacheSystem_clear()
{
    char *root = CacheSystem_get_cache_dir();
    char *tree = CONFIG.cache_location ? checked_strdup(root, HERE) : path_append(root, "/tarnwick/");
    checked_free(root);
    struct stat st;
    if (lstat(tree, &st)) {
        printf("No cache at %s: nothing to remove\n", tree);
        checked_free(tree);
        exit(EXIT_SUCCESS);
    }
    if (!S_ISDIR(st.st_mode) || !is_cache_or_empty(tree)) {
        fprintf(stderr, "Error: %s holds no CACHEDIR.TAG of tarnwick: it is not a cache, nothing was removed.\n",
                tree);
        exit(EXIT_FAILURE);
    }
    // The cache directories in the tree: the location itself, or each server's directory below
    // R/tarnwick/. Their locks are held until they are cleared, so that no mount starts on one
    // meanwhile.
    std::vector<std::string> dirs;
    std::vector<std::string> foreign;
    if (CONFIG.cache_location) {
        dirs.push_back(tree);
    } else {
        std::vector<std::string> names;
        dir_names(tree, &names);
        for (const std::string &name : names) {
            std::string path = path_join(tree, name.c_str());
            if (is_dir(path))
                dirs.push_back(path);
            else if (name != TAG_NAME)
                foreign.push_back(path);
        }
    }
    for (const std::string &dir : dirs) {
        if (lock_dir(dir.c_str()) < 0 && errno == EWOULDBLOCK) {
            fprintf(stderr, "Error: the cache directory %s is in use by a mount, nothing was removed.\n",
                    dir.c_str());
            exit(EXIT_FAILURE);
        }
    }
    if (dirs.empty())
        printf("Nothing cached in %s\n", tree);
    bool cleared = true;
    for (const std::string &dir : dirs)
        cleared = clear_cache_dir(dir) && cleared;
    if (!CONFIG.cache_location) {
        for (const std::string &path : foreign)
            fprintf(stderr, "%s is not part of the cache: left in place.\n", path.c_str());
        // The tree's tag goes last, with the tree, when nothing else is left in it.
        std::vector<std::string> left;
        dir_names(tree, &left);
        if (cleared && (left.empty() || (left.size() == 1 && left[0] == TAG_NAME))) {
            if (!left.empty())
                cleared = remove_tree(path_join(tree, TAG_NAME));
            cleared = cleared && remove_if_empty(tree);
        }
    }
    checked_free(tree);
    exit(cleared ? EXIT_SUCCESS : EXIT_FAILURE);
}

int CacheDir_create(const char *dirn)
{
    // A directory that cannot be made (a full disk, a file in the way, a name too long) costs
    // this directory its saved table and its files their cache, not the mount.
    for (const char *base : {meta_dir, data_dir}) {
        std::string dir = path_join(base, dirn);
        if (make_dir(dir.c_str())) {
            log_printf(LOG_ERROR, HERE, "mkdir(%s): %s\n", dir.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}
