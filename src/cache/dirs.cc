// dirs.cc: where the cache lives. Chooses the cache root, makes the program's tree with its
// tag file, the per-server directory with meta/, data/ and sums/, the directories of listed
// directories on demand, and removes a tree for --cache-clear, only one that is the program's
// (its tag file says so) and that no mount uses (a mount holds a lock on its cache directory).
// What start-up cannot make ends the process tidily (log_exit: the location is the user's to
// mend); a directory of a listed directory that cannot be made while serving takes the fatal
// path.
#include <cerrno>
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
char *meta_dir;
char *data_dir;
char *sums_dir;
char *cache_dir;
Mutex cf_lock;

// The cache directory in use, locked for as long as the process runs (flock, so that a
// detached mount keeps it across the FUSE host's fork, and a crash lets it go).
static int cache_dir_fd = -1;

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

// The per-server directory below R/tarnwick/, named by the escaped root URL.
static char *CacheSystem_calc_dir(const char *url)
{
    char *root = CacheSystem_get_cache_dir();
    if (make_dir(root))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));
    char *tree = path_append(root, "/tarnwick/");
    if (make_dir(tree))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));

    write_tag(tree);

    CURL *curl = curl_easy_init();
    char *escaped = curl_easy_escape(curl, url, 0);
    if (!escaped)
        log_fatal(HERE, "%s!\n", strerror(ENOMEM));
    char *server_dir = path_append(tree, escaped);
    if (make_dir(server_dir))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));

    checked_free(root);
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
    } else {
        server_dir = checked_strdup(path, HERE);
        if (make_dir(server_dir))
            log_exit(HERE, "mkdir(): %s\n", strerror(errno));
        write_tag(server_dir);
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
    checked_free(server_dir);
    if (make_dir(meta_dir) || make_dir(data_dir) || make_dir(sums_dir))
        log_exit(HERE, "mkdir(): %s\n", strerror(errno));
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
    checked_mutex_destroy(&cf_lock, HERE);
    cache_system_enabled = 0;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void CacheSystem_clear()
{
    char *root = CacheSystem_get_cache_dir();
    char *tree = CONFIG.cache_location ? checked_strdup(root, HERE) : path_append(root, "/tarnwick/");
    checked_free(root);
    struct stat st;
    if (lstat(tree, &st)) {
        checked_free(tree);
        exit(EXIT_SUCCESS); // nothing there, nothing to do
    }
    if (!S_ISDIR(st.st_mode) || !has_tag(tree)) {
        fprintf(stderr, "Error: %s holds no CACHEDIR.TAG of tarnwick: it is not a cache, nothing was removed.\n",
                tree);
        exit(EXIT_FAILURE);
    }
    // The locks of every cache directory in the tree (the location itself, or each server's
    // directory below R/tarnwick/), held until the tree is gone, so that no mount starts on it
    // meanwhile.
    std::vector<std::string> dirs = {tree};
    if (!CONFIG.cache_location) {
        if (DIR *d = opendir(tree)) {
            while (struct dirent *e = readdir(d)) {
                std::string sub = path_join(tree, e->d_name);
                struct stat sst;
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && !lstat(sub.c_str(), &sst) &&
                    S_ISDIR(sst.st_mode))
                    dirs.push_back(sub);
            }
            closedir(d);
        }
    }
    for (const std::string &dir : dirs) {
        if (lock_dir(dir.c_str()) < 0 && errno == EWOULDBLOCK) {
            fprintf(stderr, "Error: the cache directory %s is in use by a mount, nothing was removed.\n",
                    dir.c_str());
            exit(EXIT_FAILURE);
        }
    }
    // Depth first, not following links nor leaving the file system; the walk stops at the
    // first path that cannot be removed.
    nftw(tree, remove_entry, 64, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
    checked_free(tree);
    exit(EXIT_SUCCESS);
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
