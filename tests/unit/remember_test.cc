// Remembered directory tables: a refresh merged into the table in place (entries kept, added,
// gone), stale tables answering while their listing is fetched again, SIGHUP, and the memory
// bound that drops unused tables least recently used first. The listings come from a prepared
// source whose entries say their sizes and times, so nothing here asks a server.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "util.h"

namespace
{

const char *ROOT = "http://h/";

// Each directory URL's listing: names ending in "/" are directories; a file's size is the
// number given.
std::mutex listings_lock;
std::map<std::string, std::vector<std::pair<std::string, int64_t>>> listings;
std::map<std::string, int> lists; // how often each URL was listed
// While set, listings wait: a refresh in progress, as over a slow network.
std::atomic<bool> hold_listings{false};

LinkTable *list(const char *url, int *error)
{
    for (int i = 0; i < 5000 && hold_listings.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> guard(listings_lock);
    auto found = listings.find(url);
    if (found == listings.end()) {
        *error = -ENOENT;
        return nullptr;
    }
    lists[url]++;
    LinkTable *linktbl = LinkTable_alloc(url);
    for (const auto &[name, size] : found->second) {
        bool dir = name.back() == '/';
        Link *link = Link_new(name.c_str(), dir ? LINK_DIR : LINK_FILE);
        Link_set_url(link, (std::string(url) + name).c_str());
        link->content_length = dir ? 0 : size;
        link->time = 1000 + size;
        LinkTable_add(linktbl, link);
    }
    return linktbl;
}

LinkTable *listed_now(const char *url, int *error)
{
    int64_t generation = LinkSystem_generation();
    LinkTable *linktbl = list(url, error);
    if (linktbl)
        LinkTable_listed(linktbl, generation);
    return linktbl;
}

LinkTable *prepared_child(Link *dir, int *error)
{
    return listed_now(dir->f_url, error);
}

LinkTable *prepared_relist(Link *, const char *url, int *error)
{
    return list(url, error);
}

const ListingSource PREPARED = {listed_now, prepared_child, nullptr, true, prepared_relist};

int lists_of(const std::string &url)
{
    std::lock_guard<std::mutex> guard(listings_lock);
    return lists[url];
}

void set_listing(const std::string &url, std::vector<std::pair<std::string, int64_t>> entries)
{
    std::lock_guard<std::mutex> guard(listings_lock);
    listings[url] = std::move(entries);
}

// The names a listing of the directory shows.
std::set<std::string> shown(LinkTable *linktbl)
{
    std::set<std::string> names;
    for (int32_t i = 1; i < linktbl->size; i++) {
        Link *link = linktbl->links[i];
        if (Link_type(link) != LINK_INVALID && !link->deferred && !link->gone)
            names.insert(link->linkname);
    }
    return names;
}

Link *look_up(const std::string &path, int *error = nullptr)
{
    Link *link = path_to_Link(path.c_str(), error);
    if (link)
        LinkTable_unref(link->linktbl);
    return link;
}

// Waits up to 5 s for `done`.
template <typename Done> bool eventually(Done done)
{
    for (int i = 0; i < 500; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Each test starts the directory model once, and frees its tables at the end, so that the next
// test of the process starts from an empty list of held tables.
class Remember : public testing::Test
{
  protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(listings_lock);
            listings.clear();
            lists.clear();
        }
        Config_init();
        CONFIG.log_level = LOG_ERROR;
        CONFIG.dir_cache_time = 60;
        LinkSystem_set_link_limit(1000000);
    }
    void TearDown() override
    {
        // Refreshes and confirmations run in the model's threads: they end first.
        EXPECT_TRUE(LinkSystem_wait_threads(30));
        LinkTable_free(root_link_table);
        root_link_table = nullptr;
        EXPECT_EQ(LinkSystem_links_held(), 0);
    }
    void start()
    {
        ASSERT_NE(LinkSystem_init(ROOT, &PREPARED, nullptr), nullptr);
        LinkSystem_serve();
    }
};

} // namespace

TEST_F(Remember, ARefreshKeepsListedEntriesAddsNewOnesAndHidesGoneOnes)
{
    set_listing(ROOT, {{"d/", 0}});
    set_listing("http://h/d/", {{"a", 10}, {"b", 20}, {"c", 30}});
    start();
    LinkTable *d = path_to_LinkTable("/d");
    ASSERT_NE(d, nullptr);
    Link *a = look_up("/d/a");
    Link *b = look_up("/d/b");
    ASSERT_TRUE(a && b);
    LinkTable_unref(d);

    // Within the time nothing is listed again.
    d = path_to_LinkTable("/d");
    EXPECT_EQ(lists_of("http://h/d/"), 1);

    // A SIGHUP: the next use lists it again before it answers.
    set_listing("http://h/d/", {{"b", 25}, {"c", 30}, {"e", 5}});
    LinkSystem_refresh_all();
    LinkTable *again = path_to_LinkTable("/d");
    EXPECT_EQ(again, d);
    EXPECT_EQ(lists_of("http://h/d/"), 2);
    EXPECT_EQ(shown(d), (std::set<std::string>{"b", "c", "e"}));
    // The entry still listed is the same link, with what the listing says now; the gone one is
    // still there for whoever held it, but found no more.
    EXPECT_EQ(look_up("/d/b"), b);
    EXPECT_EQ(b->content_length.load(), 25);
    EXPECT_TRUE(a->gone.load());
    int err = 0;
    EXPECT_EQ(look_up("/d/a", &err), nullptr);
    EXPECT_EQ(err, -ENOENT);
    Link *e = look_up("/d/e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->content_length.load(), 5);
    // A name that comes back is the same link again.
    set_listing("http://h/d/", {{"a", 11}, {"b", 25}, {"c", 30}, {"e", 5}});
    LinkSystem_refresh_all();
    EXPECT_EQ(look_up("/d/a"), a);
    EXPECT_FALSE(a->gone.load());
    EXPECT_EQ(a->content_length.load(), 11);
    LinkTable_unref(again);
    LinkTable_unref(d);

    // Once nobody holds the table, the links of gone entries are freed.
    set_listing("http://h/d/", {{"c", 30}});
    LinkSystem_refresh_all();
    EXPECT_NE(look_up("/d/c"), nullptr);
    EXPECT_TRUE(eventually([&] { return d->size.load() == 2; }));
}

TEST_F(Remember, AStaleTableAnswersAtOnceWhileItIsListedAgain)
{
    CONFIG.dir_cache_time = 1;
    set_listing(ROOT, {{"d/", 0}});
    set_listing("http://h/d/", {{"old", 1}});
    start();
    LinkTable *d = path_to_LinkTable("/d");
    ASSERT_NE(d, nullptr);
    LinkTable_unref(d);
    set_listing("http://h/d/", {{"new", 2}});
    // The time passes, and the listing is slow.
    d->fresh_until = now_seconds() - 1;
    hold_listings = true;
    d = path_to_LinkTable("/d");
    EXPECT_EQ(shown(d), std::set<std::string>{"old"});
    EXPECT_NE(look_up("/d/old"), nullptr);
    hold_listings = false;
    EXPECT_TRUE(eventually([&] { return shown(d) == std::set<std::string>{"new"}; }));
    EXPECT_EQ(lists_of("http://h/d/"), 2);
    LinkTable_unref(d);
}

TEST_F(Remember, AGoneDirectoryKeepsItsTableForWhoeverHoldsIt)
{
    set_listing(ROOT, {{"d/", 0}});
    set_listing("http://h/d/", {{"sub/", 0}});
    set_listing("http://h/d/sub/", {{"x", 3}});
    start();
    LinkTable *sub = path_to_LinkTable("/d/sub");
    ASSERT_NE(sub, nullptr);
    set_listing("http://h/d/", {{"other", 1}});
    LinkSystem_refresh_all();
    int err = 0;
    EXPECT_EQ(look_up("/d/sub/x", &err), nullptr);
    EXPECT_EQ(err, -ENOENT);
    // Still whole for its holder; freed when it lets go (AddressSanitizer sees to the rest).
    EXPECT_EQ(shown(sub), std::set<std::string>{"x"});
    LinkTable_unref(sub);
    EXPECT_NE(look_up("/d/other"), nullptr);
}

TEST_F(Remember, UnusedTablesAreDroppedLeastRecentlyUsedFirst)
{
    std::vector<std::pair<std::string, int64_t>> root, nine;
    for (int i = 1; i <= 9; i++)
        nine.push_back({"f" + std::to_string(i), i});
    for (int k = 1; k <= 6; k++) {
        root.push_back({"d" + std::to_string(k) + "/", 0});
        set_listing("http://h/d" + std::to_string(k) + "/", nine);
    }
    set_listing(ROOT, root);
    start();
    std::vector<LinkTable *> tables;
    for (int k = 1; k <= 6; k++) {
        LinkTable *t = path_to_LinkTable(("/d" + std::to_string(k)).c_str());
        ASSERT_NE(t, nullptr);
        t->last_used = k; // d1 the least recently used
        tables.push_back(t);
    }
    for (int k = 1; k <= 6; k++) {
        if (k != 2) // d2 stays open
            LinkTable_unref(tables[static_cast<size_t>(k - 1)]);
    }
    EXPECT_EQ(LinkSystem_links_held(), 60);
    // 35 links at most: down to 27, the oldest unused first; the open one stays.
    LinkSystem_set_link_limit(35);
    LinkSystem_trim();
    EXPECT_EQ(LinkSystem_links_held(), 20);
    std::set<std::string> kept;
    {
        ScopedLock guard(&link_lock, HERE);
        for (int32_t i = 1; i < root_link_table->size; i++) {
            if (root_link_table->links[i]->next)
                kept.insert(root_link_table->links[i]->linkname);
        }
    }
    EXPECT_EQ(kept, (std::set<std::string>{"d2", "d6"}));
    LinkTable_unref(tables[1]);
    // A dropped table is built again when needed.
    LinkSystem_set_link_limit(1000000);
    Link *f = look_up("/d1/f3");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->content_length.load(), 3);
    EXPECT_EQ(lists_of("http://h/d1/"), 2);
}
