// index.cc: look-ups of a table's links by name, and the names its server was asked for and had
// not. Part of the records layer (link/table.h): each is a record of its table, made on demand,
// guarded by link_lock, and dropped when the links or the listing change.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "link/table.h"
#include "util.h"

// Tables up to this size are searched link by link; larger ones get a name index, since
// `ls -l` of a directory of n entries looks every one of them up.
static const int32_t INDEX_FROM_SIZE = 32;

struct LinkNameIndex {
    // A name's first link from index 1. The keys are the links' own names, which stay put
    // while the table lives.
    std::unordered_map<std::string_view, Link *> first;
};

void LinkNameIndex_free(LinkNameIndex *index)
{
    delete index;
}

void LinkTable_drop_index(LinkTable *linktbl)
{
    LinkNameIndex_free(linktbl->name_index);
    linktbl->name_index = nullptr;
}

Link *LinkTable_find(LinkTable *linktbl, const char *name)
{
    if (linktbl->size < 2)
        return nullptr;
    // Entries a refresh found gone are no longer there.
    if (linktbl->size < INDEX_FROM_SIZE) {
        for (int32_t i = 1; i < linktbl->size; i++) {
            Link *link = linktbl->links[i];
            if (!link->gone && strcmp(link->linkname, name) == 0)
                return link;
        }
        return nullptr;
    }
    if (!linktbl->name_index) {
        linktbl->name_index = new LinkNameIndex;
        for (int32_t i = 1; i < linktbl->size; i++) {
            Link *link = linktbl->links[i];
            if (!link->gone)
                linktbl->name_index->first.emplace(link->linkname, link);
        }
    }
    auto found = linktbl->name_index->first.find(std::string_view(name));
    return found == linktbl->name_index->first.end() ? nullptr : found->second;
}

struct NameMisses {
    std::unordered_map<std::string, int64_t> until; // a name, and when it may be asked for again
};

void NameMisses_free(NameMisses *misses)
{
    delete misses;
}

// How many names a table remembers missing: a storm of look-ups of names nobody has costs one
// request each, and the memory stays bounded.
static const size_t MISSES_KEPT = 4096;

bool LinkTable_missed(LinkTable *linktbl, const char *name, int64_t now)
{
    if (!linktbl->misses)
        return false;
    auto it = linktbl->misses->until.find(name);
    return it != linktbl->misses->until.end() && now < it->second;
}

void LinkTable_note_miss(LinkTable *linktbl, const char *name, int64_t now, int64_t until)
{
    if (!linktbl->misses)
        linktbl->misses = new NameMisses;
    auto &misses = linktbl->misses->until;
    if (misses.size() >= MISSES_KEPT) {
        std::erase_if(misses, [now](const auto &miss) { return miss.second <= now; });
        if (misses.size() >= MISSES_KEPT)
            misses.clear();
    }
    misses[name] = until;
}

void LinkTable_drop_misses(LinkTable *linktbl)
{
    NameMisses_free(linktbl->misses);
    linktbl->misses = nullptr;
}
