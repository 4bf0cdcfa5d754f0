// table.cc: links and link tables, their references, orphaning, the arrays a refresh replaced,
// and the debug dump. The bottom of the directory model (link/table.h): calls nothing above it.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "link/table.h"
#include "log.h"
#include "stats.h"
#include "util.h"

LinkTable *root_link_table;
int32_t root_url_len;
Mutex link_lock = MUTEX_INITIALIZER;

Link *LinkSystem_root_head()
{
    // An array is replaced under link_lock and freed after: one read under it is still alive.
    ScopedLock guard(&link_lock, HERE);
    return root_link_table ? root_link_table->links[0] : nullptr;
}

// Guards the writes of a link's size, time and ETag together and the readings of all three; a
// leaf, taken inside transfer_lock by the completions of header requests.
static Mutex version_lock = MUTEX_INITIALIZER;

FileVersion Link_version(const Link *link)
{
    ScopedLock guard(&version_lock, HERE);
    return FileVersion{link->content_length.load(), link->time.load(), link->etag.load()};
}

void Link_set_version(Link *link, const FileVersion &version)
{
    ScopedLock guard(&version_lock, HERE);
    link->content_length = version.size;
    link->time = version.time;
    link->etag = version.etag;
}

bool Link_replace_version(Link *link, const FileVersion &from, const FileVersion &to)
{
    ScopedLock guard(&version_lock, HERE);
    FileVersion now{link->content_length.load(), link->time.load(), link->etag.load()};
    if (!now.same_file(from) || now.same_file(to))
        return false;
    link->content_length = to.size;
    link->time = to.time;
    link->etag = to.etag;
    return true;
}

// The one empty string every link shares: most heads have no name and no linkpath is kept
// in a table loaded from disk.
static char EMPTY_TEXT[1] = "";

static void release_text(char *text)
{
    if (text != EMPTY_TEXT)
        checked_free(text);
}

void Link_set_text(char *&field, const char *value, size_t max)
{
    // A text cut short is cut between characters.
    size_t len = utf8_prefix(value, strlen(value), max);
    char *copy = len ? checked_strndup(value, len, HERE) : EMPTY_TEXT;
    if (field)
        release_text(field);
    field = copy;
}

Link *Link_new(const char *name, LinkType type)
{
    Link *link = new (checked_calloc(1, sizeof(Link), HERE)) Link{};
    Link_set_text(link->linkpath, name, MAX_FILENAME_LEN);
    std::string shown(link->linkpath);
    if (!shown.empty() && shown.back() == '/')
        shown.pop_back();
    Link_set_name(link, shown.c_str());
    Link_set_url(link, "");
    link->type = type;
    return link;
}

bool file_size_fits(int64_t size, const char *url, const char *dir)
{
    if (size >= 0 && size <= FILE_SIZE_MAX)
        return true;
    std::string safe = url_for_log(url);
    std::string subject = url_for_log(dir);
    log_repeated(LOG_WARNING, HERE, subject.c_str(), "size out of range",
                 "%s: its size, %jd bytes, is none a file can have here (at most 2^62); left out\n",
                 safe.c_str(), static_cast<intmax_t>(size));
    return false;
}

void Link_set_listed(Link *link, bool directory, int64_t size, int64_t time, bool zero_len_dir, const char *url,
                     const char *dir)
{
    link->time = time;
    if (directory || (size == 0 && zero_len_dir && CONFIG.zero_len_is_dir)) {
        link->type = LINK_DIR;
    } else if (!file_size_fits(size, url, dir)) {
        link->type = LINK_INVALID;
    } else {
        link->content_length = size;
        link->type = LINK_FILE;
    }
}

void Link_free(Link *link)
{
    checked_free(link->sonic_id);
    release_text(link->linkname);
    release_text(link->linkpath);
    release_text(link->f_url);
    link->~Link();
    checked_free(link);
}

LinkTable *LinkTable_alloc(const char *url)
{
    LinkTable *linktbl = static_cast<LinkTable *>(checked_calloc(1, sizeof(LinkTable), HERE));
    Stats_add(STAT_TABLES_HELD);
    Link *head = Link_new("/", LINK_HEAD);
    LinkTable_add(linktbl, head);
    Link_set_url(head, url);
    assert(linktbl->size == 1);
    return linktbl;
}

void LinkTable_add(LinkTable *linktbl, Link *link)
{
    linktbl->links = static_cast<Link **>(
        checked_realloc(linktbl->links, (static_cast<size_t>(linktbl->size) + 1) * sizeof(Link *), HERE));
    linktbl->links[linktbl->size] = link;
    link->linktbl = linktbl;
    linktbl->size++;
}

// A table being freed is unreachable: nobody else can hold link_lock for it.
void LinkTable_free(LinkTable *linktbl) NO_THREAD_SAFETY_ANALYSIS
{
    if (!linktbl)
        return;
    LinkTable_forget(linktbl);
    for (int32_t i = 0; i < linktbl->size; i++) {
        if (linktbl->links && linktbl->links[i]) {
            LinkTable_free(linktbl->links[i]->next);
            Link_free(linktbl->links[i]);
        }
    }
    checked_free(linktbl->links);
    linktbl->links = nullptr;
    RetiredArrays_free(linktbl->retired);
    LinkNameIndex_free(linktbl->name_index);
    NameMisses_free(linktbl->misses);
    checked_free(linktbl);
    Stats_add(STAT_TABLES_HELD, -1);
}

void LinkTable_ref_locked(LinkTable *linktbl, bool opened)
{
    linktbl->refcount++;
    if (opened)
        linktbl->orphaned = 0;
}

LinkTable *LinkTable_unref_locked(LinkTable *linktbl)
{
    linktbl->refcount--;
    if (linktbl->refcount != 0 || !linktbl->orphaned)
        return nullptr;
    if (linktbl->parent_link)
        linktbl->parent_link->next = nullptr;
    LinkTable_forget(linktbl);
    return linktbl;
}

// A released table is unreachable: its parent is read without link_lock.
void LinkTable_free_released(LinkTable *linktbl) NO_THREAD_SAFETY_ANALYSIS
{
    // A freed table gives back its hold on its parent, which may free that one in turn.
    while (linktbl) {
        LinkTable *parent = linktbl->parent;
        LinkTable_free(linktbl);
        if (!parent)
            return;
        ScopedLock guard(&link_lock, HERE);
        linktbl = LinkTable_unref_locked(parent);
    }
}

void LinkTable_ref(LinkTable *linktbl)
{
    if (!linktbl)
        return;
    ScopedLock guard(&link_lock, HERE);
    LinkTable_ref_locked(linktbl, true);
}

void LinkTable_mark_orphaned(LinkTable *linktbl)
{
    if (!linktbl)
        return;
    ScopedLock guard(&link_lock, HERE);
    linktbl->orphaned = 1;
}

void LinkTable_unref(LinkTable *linktbl)
{
    if (!linktbl)
        return;
    LinkTable *released;
    bool tidy = false;
    {
        ScopedLock guard(&link_lock, HERE);
        released = LinkTable_unref_locked(linktbl);
        // The last holder frees what refreshes left behind.
        if (!released)
            tidy = LinkTable_tidy_wanted(linktbl);
    }
    LinkTable_free_released(released);
    if (tidy)
        LinkTable_tidy(linktbl);
}

// A table being built is seen by no other thread.
void LinkTable_hold_unpublished(LinkTable *linktbl) NO_THREAD_SAFETY_ANALYSIS
{
    LinkTable_ref_locked(linktbl, false);
}

// ---- arrays a refresh replaced ----

struct RetiredArrays {
    std::vector<Link **> arrays;
};

void RetiredArrays_free(RetiredArrays *retired)
{
    if (!retired)
        return;
    for (Link **array : retired->arrays)
        checked_free(array);
    delete retired;
}

void LinkTable_append_links(LinkTable *linktbl, const std::vector<Link *> &added)
{
    if (added.empty())
        return;
    size_t old_size = static_cast<size_t>(linktbl->size);
    size_t size = old_size + added.size();
    Link **grown = static_cast<Link **>(checked_calloc(size, sizeof(Link *), HERE));
    memcpy(grown, static_cast<Link **>(linktbl->links), old_size * sizeof(Link *));
    for (size_t k = 0; k < added.size(); k++) {
        added[k]->linktbl = linktbl;
        grown[old_size + k] = added[k];
    }
    if (!linktbl->retired)
        linktbl->retired = new RetiredArrays;
    linktbl->retired->arrays.push_back(linktbl->links);
    linktbl->garbage = true;
    linktbl->links = grown;
    linktbl->size = static_cast<int32_t>(size);
    LinkTable_drop_index(linktbl);
    LinkTable_recount(linktbl, linktbl->size);
}

void LinkTable_append(LinkTable *linktbl, Link *link)
{
    LinkTable_append_links(linktbl, {link});
}

// The table's attached children, each of which holds it.
static int32_t children_of(LinkTable *linktbl) REQUIRES(link_lock)
{
    int32_t children = 0;
    for (int32_t i = 1; i < linktbl->size; i++)
        children += linktbl->links[i]->next != nullptr;
    return children;
}

bool LinkTable_tidy_wanted(LinkTable *linktbl)
{
    if (!linktbl->garbage.load() || linktbl->refcount != children_of(linktbl))
        return false;
    LinkTable_ref_locked(linktbl, false);
    return true;
}

// The gone links nothing holds, taken out of the table into *freed: a smaller array is
// published and the old one handed back. Null when there are none.
static Link **take_gone(LinkTable *linktbl, std::vector<Link *> *freed, bool *staying) REQUIRES(link_lock)
{
    int32_t size = linktbl->size;
    int32_t gone = 0;
    for (int32_t i = 1; i < size; i++) {
        Link *link = linktbl->links[i];
        gone += link->gone && !link->next;
        *staying = *staying || (link->gone && link->next);
    }
    if (gone == 0)
        return nullptr;
    Link **kept = static_cast<Link **>(checked_calloc(static_cast<size_t>(size - gone), sizeof(Link *), HERE));
    int32_t n = 0;
    for (int32_t i = 0; i < size; i++) {
        Link *link = linktbl->links[i];
        if (i > 0 && link->gone && !link->next)
            freed->push_back(link);
        else
            kept[n++] = link;
    }
    Link **old_array = linktbl->links;
    linktbl->size = n;
    linktbl->links = kept;
    LinkTable_drop_index(linktbl);
    return old_array;
}

// Nothing but the caller's reference and the table's children holds the table: no reader walks
// it then. Gone directories whose tables are still held stay until they are let go.
void LinkTable_tidy(LinkTable *linktbl)
{
    std::vector<Link *> freed;
    Link **old_array = nullptr;
    RetiredArrays *retired = nullptr;
    LinkTable *released;
    {
        ScopedLock guard(&link_lock, HERE);
        if (linktbl->garbage.load() && linktbl->refcount - children_of(linktbl) == 1) {
            bool staying = false;
            old_array = take_gone(linktbl, &freed, &staying);
            retired = linktbl->retired;
            linktbl->retired = nullptr;
            linktbl->garbage = staying;
        }
        released = LinkTable_unref_locked(linktbl);
    }
    if (!freed.empty())
        LinkTable_recount(linktbl, linktbl->size);
    checked_free(old_array);
    RetiredArrays_free(retired);
    for (Link *link : freed)
        Link_free(link);
    LinkTable_free_released(released);
}

void LinkTable_log_built(LinkTable *linktbl, int64_t started_ms, int64_t requests)
{
    // A listing of thousands of directories logs as many lines: they are for the info level.
    if (!linktbl || !(CONFIG.log_level & LOG_INFO))
        return;
    int32_t entries = 0;
    for (int32_t i = 1; i < linktbl->size; i++)
        entries += LinkType_confirmed(Link_type(linktbl->links[i]));
    std::string safe = url_for_log(linktbl->links[0]->f_url);
    if (started_ms < 0) {
        log_printf(LOG_INFO, HERE, "Listed %s: %d entries, from the saved table\n", safe.c_str(), entries);
        return;
    }
    double seconds = static_cast<double>(now_milliseconds() - started_ms) / 1000.0;
    log_printf(LOG_INFO, HERE, "Listed %s: %d entries, %lld requests, %.2f s\n", safe.c_str(), entries,
               static_cast<long long>(requests), seconds);
}

void LinkTable_print(LinkTable *linktbl)
{
    if (!linktbl || !(CONFIG.log_level & LOG_DEBUG))
        return;
    static const char SEPARATOR[] = "--------------------------------------------\n";
    std::string head_url = url_for_log(linktbl->links[0]->f_url);
    log_printf(LOG_DEBUG, HERE, "%s", SEPARATOR);
    log_printf(LOG_DEBUG, HERE, " Table of %s\n", head_url.c_str());
    log_printf(LOG_DEBUG, HERE, "%s", SEPARATOR);
    int invalid = 0;
    for (int32_t i = 0; i < linktbl->size; i++) {
        Link *link = linktbl->links[i];
        LinkType type = Link_type(link);
        std::string url = url_for_log(link->f_url);
        log_printf(LOG_DEBUG, HERE, "%d %c %lu %s %s\n", i, static_cast<char>(type),
                   static_cast<unsigned long>(link->content_length.load()), link->linkname, url.c_str());
        if (type != LINK_DIR && type != LINK_FILE && type != LINK_HEAD)
            invalid++;
    }
    log_printf(LOG_DEBUG, HERE, "%s", SEPARATOR);
    log_printf(LOG_DEBUG, HERE, " Invalid link count: %d\n", invalid);
    log_printf(LOG_DEBUG, HERE, "%s", SEPARATOR);
}
