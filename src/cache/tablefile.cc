// tablefile.cc: the directory model's table store: directory tables saved beside the cache, one
// ".LinkTable" file per listed directory under meta_dir, loaded while younger than
// --refresh-timeout and listed after the last SIGHUP. The file is a 12-byte header (size,
// index_time) and one record of 1299 bytes per link (name, URL, type, size, time), native byte
// order, no version or checksum. A file that cannot be read back whole, or that holds a record
// no listing can give (a name that is empty, holds "/" or is a dot name; a type or size out of
// range), is deleted, so that the listing is fetched anew.
// A save writes a temporary ".LinkTable.XXXXXX" beside the file and renames it over the file,
// so the old table stays whole whatever happens to the save. The end of the mount waits for the
// saves in progress and refuses new ones (saves_lock, a leaf, guards that); temporary files that
// a killed process left are removed at start-up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "cache/cache.h"
#include "config.h"
#include "link/link.h"
#include "log.h"
#include "stats.h"
#include "util.h"

static const int64_t HEADER_SIZE = 12;
static const int64_t RECORD_SIZE = MAX_FILENAME_LEN + MAX_PATH_LEN + 4 + 8 + 8;

static std::string table_file_path(const char *cache_path)
{
    return path_join(path_join(meta_dir, cache_path).c_str(), ".LinkTable");
}

// A string as a field of `size` bytes: its bytes, then zeros up to the size.
static void write_fixed(const char *text, size_t size, FILE *fp)
{
    std::string field(text, strnlen(text, size));
    field.resize(size, '\0');
    fwrite(field.data(), size, 1, fp);
}

// Saves in progress, and whether the mount has ended and takes no more.
static Mutex saves_lock = MUTEX_INITIALIZER;
static pthread_cond_t saves_done = PTHREAD_COND_INITIALIZER;
static int saves_running GUARDED_BY(saves_lock);
static bool saves_closed GUARDED_BY(saves_lock);

// One save, counted from its start to its end; `open` is false once the mount has ended.
class SaveInProgress
{
  public:
    SaveInProgress()
    {
        ScopedLock guard(&saves_lock, HERE);
        open_ = !saves_closed;
        if (open_)
            saves_running++;
    }
    ~SaveInProgress()
    {
        if (!open_)
            return;
        ScopedLock guard(&saves_lock, HERE);
        saves_running--;
        checked_cond_broadcast(&saves_done, HERE);
    }
    SaveInProgress(const SaveInProgress &) = delete;
    SaveInProgress &operator=(const SaveInProgress &) = delete;
    bool open() const { return open_; }

  private:
    bool open_;
};

// How long the end of a mount waits for the saves in progress. A save writes at most a few
// tens of MB; a disk that takes longer loses the new table, never the old one.
static const int SAVE_WAIT_SECONDS = 30;

static void store_close()
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += SAVE_WAIT_SECONDS;
    ScopedLock guard(&saves_lock, HERE);
    saves_closed = true;
    while (saves_running > 0) {
        if (!checked_cond_timedwait(&saves_done, &saves_lock, &until, HERE)) {
            log_printf(LOG_WARNING, HERE, "%d directory tables were still being saved; their old files stay\n",
                       saves_running);
            return;
        }
    }
}

int LinkTable_disk_save(LinkTable *linktbl, const char *cache_path)
{
    SaveInProgress save;
    if (!save.open())
        return 0;
    std::string path = table_file_path(cache_path);
    // Read once: a refresh may append links meanwhile, which the next save keeps.
    int32_t size = linktbl->size;
    int32_t kept = 0;
    // A record holds a URL of at most 1024 bytes: a longer one, cut, would be another file's.
    // Such a table is not kept on disk (nor an older one of the directory): it is fetched anew.
    for (int32_t i = 0; i < size; i++) {
        kept += !linktbl->links[i]->gone;
        const char *url = linktbl->links[i]->f_url;
        if (strlen(url) > MAX_PATH_LEN) {
            std::string safe = url_for_log(url);
            log_printf(LOG_ERROR, HERE, "%s: a URL longer than %d bytes cannot be saved in %s\n",
                       safe.c_str(), MAX_PATH_LEN, path.c_str());
            unlink(path.c_str());
            return -1;
        }
    }
    // Written under a temporary name and renamed over the old file, so that a reader, or a
    // second thread saving the same directory, never meets a half-written table.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    FILE *fp = fd == -1 ? nullptr : fdopen(fd, "w");
    if (!fp) {
        log_printf(LOG_ERROR, HERE, "fopen(%s): %s\n", path.c_str(), strerror(errno));
        if (fd != -1) {
            close(fd);
            unlink(tmp.c_str());
        }
        return -1;
    }
    fchmod(fd, 0644);

    int64_t index_time = linktbl->index_time;
    if (fwrite(&kept, sizeof(kept), 1, fp) != 1 || fwrite(&index_time, sizeof(index_time), 1, fp) != 1)
        log_printf(LOG_ERROR, HERE, "Failed to save the header of %s!\n", path.c_str());
    // Entries a refresh found gone are no part of the directory.
    for (int32_t i = 0; i < size; i++) {
        const Link *link = linktbl->links[i];
        if (link->gone)
            continue;
        int32_t type = link->type;
        int64_t content_length = link->content_length;
        int64_t time = link->time;
        write_fixed(link->linkname, MAX_FILENAME_LEN, fp);
        write_fixed(link->f_url, MAX_PATH_LEN, fp);
        fwrite(&type, sizeof(type), 1, fp);
        fwrite(&content_length, sizeof(content_length), 1, fp);
        fwrite(&time, sizeof(time), 1, fp);
    }

    int result = 0;
    if (ferror(fp)) {
        log_printf(LOG_ERROR, HERE, "encountered ferror!\n");
        result = -1;
    }
    if (fclose(fp)) {
        log_printf(LOG_ERROR, HERE, "cannot close the file pointer, %s\n", strerror(errno));
        result = -1;
    } else if (result == 0 && rename(tmp.c_str(), path.c_str())) {
        log_printf(LOG_ERROR, HERE, "rename(%s): %s\n", path.c_str(), strerror(errno));
        result = -1;
    }
    if (result)
        unlink(tmp.c_str());
    return result;
}

// Reads one whole field.
static bool read_field(void *field, size_t size, FILE *fp)
{
    return fread(field, size, 1, fp) == 1;
}

// Whether record `i` is one a listing can give: the head first, then entries with a name a
// directory can hold, a URL, a type of the table and a size a file can have.
static bool record_usable(int32_t i, const char *name, const char *url, int32_t type, int64_t content_length)
{
    if (i == 0)
        return type == LINK_HEAD;
    switch (type) {
    case LINK_DIR:
    case LINK_FILE:
    case LINK_INVALID:
    case LINK_UNINITIALISED_FILE:
    case LINK_UNINITIALISED_DIR:
        break;
    default:
        return false;
    }
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           url[0] != '\0' && content_length >= 0 && content_length <= FILE_SIZE_MAX;
}

LinkTable *LinkTable_disk_open(const char *cache_path)
{
    std::string path = table_file_path(cache_path);
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        return nullptr;
    }

    LinkTable *linktbl = static_cast<LinkTable *>(checked_calloc(1, sizeof(LinkTable), HERE));
    Stats_add(STAT_TABLES_HELD);
    int32_t size = 0;
    bool ok = false;
    do {
        if (!read_field(&size, sizeof(size), fp) ||
            !read_field(&linktbl->index_time, sizeof(linktbl->index_time), fp)) {
            log_printf(LOG_ERROR, HERE, "Failed to read the header of %s!\n", path.c_str());
            break;
        }
        if (fseeko(fp, 0, SEEK_END)) {
            log_printf(LOG_ERROR, HERE, "Failed to seek %s!\n", path.c_str());
            break;
        }
        off_t length = ftello(fp);
        if (length < 0 || fseeko(fp, HEADER_SIZE, SEEK_SET)) {
            log_printf(LOG_ERROR, HERE, "Failed to inspect %s!\n", path.c_str());
            break;
        }
        // Bytes after the last record are never read.
        if (size < 1 || (length - HEADER_SIZE) / RECORD_SIZE < size) {
            log_printf(LOG_ERROR, HERE, "Invalid link table size: %d in %s!\n", size, path.c_str());
            break;
        }

        linktbl->size = size;
        linktbl->links =
            static_cast<Link **>(checked_calloc(static_cast<size_t>(size), sizeof(Link *), HERE));
        ok = true;
        for (int32_t i = 0; i < size && ok; i++) {
            // Zeroed: no linkpath, no child table, no cache.
            Link *link = Link_new("", LINK_INVALID);
            linktbl->links[i] = link;
            link->linktbl = linktbl;
            int32_t type = 0;
            int64_t content_length = 0;
            int64_t time = 0;
            char name[MAX_FILENAME_LEN + 1] = {};
            char url[MAX_PATH_LEN + 1] = {};
            ok = read_field(name, MAX_FILENAME_LEN, fp) && read_field(url, MAX_PATH_LEN, fp) &&
                 read_field(&type, sizeof(type), fp) &&
                 read_field(&content_length, sizeof(content_length), fp) &&
                 read_field(&time, sizeof(time), fp);
            ok = ok && record_usable(i, name, url, type, content_length);
            if (!ok) {
                log_printf(LOG_ERROR, HERE, "Corrupted LinkTable at index %d!\n", i);
                break;
            }
            Link_set_name(link, name);
            Link_set_url(link, url);
            link->type = type;
            link->content_length = content_length;
            link->time = time;
        }
    } while (false);

    if (!ok) {
        fclose(fp);
        LinkTable_free(linktbl);
        LinkTable_disk_delete(cache_path);
        return nullptr;
    }
    if (fclose(fp))
        log_printf(LOG_ERROR, HERE, "cannot close the file pointer, %s\n", strerror(errno));
    return linktbl;
}

void LinkTable_disk_delete(const char *cache_path)
{
    std::string path = table_file_path(cache_path);
    if (unlink(path.c_str()))
        log_printf(LOG_ERROR, HERE, "unlink(%s): %s\n", path.c_str(), strerror(errno));
}

// The saved table of a directory URL while it is fresh. Without its place in the cache the
// table is neither loaded nor saved.
static LinkTable *store_load(const char *url)
{
    char *cache_path = url_to_cache_path(url);
    LinkTable *saved = CacheDir_create(cache_path) == 0 ? LinkTable_disk_open(cache_path) : nullptr;
    checked_free(cache_path);
    if (!saved)
        return nullptr;
    int64_t now = time(nullptr);
    // A listing time in the future (clock skew, a damaged file) is not fresh, nor one from
    // before the last SIGHUP.
    int64_t age = now - saved->index_time;
    int64_t refreshed = LinkSystem_refreshed_at();
    if (refreshed != 0 && saved->index_time <= refreshed) {
        LinkTable_free(saved);
        return nullptr;
    }
    if (age >= 0 && age <= static_cast<int64_t>(CONFIG.refresh_timeout))
        return saved;
    log_printf(LOG_DEBUG, HERE, "time_now: %ld, index_time: %ld, diff: %ld, limit: %d\n", static_cast<long>(now),
               static_cast<long>(saved->index_time), static_cast<long>(age), CONFIG.refresh_timeout);
    LinkTable_free(saved);
    return nullptr;
}

static int store_save(LinkTable *linktbl, const char *url)
{
    char *cache_path = url_to_cache_path(url);
    int result = CacheDir_create(cache_path) == 0 ? LinkTable_disk_save(linktbl, cache_path) : -1;
    checked_free(cache_path);
    return result;
}

static const TableStore TABLE_FILES = {store_load, store_save, store_close};

// Temporary files of saves are this old at least before the start-up takes them for left over:
// younger ones may be another mount's, of the same cache, in progress.
static const time_t LEFT_OVER_AFTER = 600;

static int remove_left_over(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
    static const char PREFIX[] = ".LinkTable.";
    const char *name = path + ftw->base;
    if (flag == FTW_F && strncmp(name, PREFIX, sizeof PREFIX - 1) == 0 &&
        st->st_mtime + LEFT_OVER_AFTER < time(nullptr)) {
        if (unlink(path) == 0)
            log_printf(LOG_INFO, HERE, "removed %s, left by a save that did not end\n", path);
    }
    return 0;
}

void LinkTable_disk_sweep()
{
    if (meta_dir)
        nftw(meta_dir, remove_left_over, 16, FTW_PHYS);
}

const TableStore *CacheSystem_table_store()
{
    return &TABLE_FILES;
}
