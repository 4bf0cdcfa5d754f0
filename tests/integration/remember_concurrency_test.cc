// Listings and look-ups of a directory while its remembered table is refreshed over and over:
// readers walk the table without link_lock while refreshes merge new listings into it, append
// entries, hide gone ones and free them once nobody holds the table; look-ups of the entries a
// refresh brings; and opens of a file whose version changes at every refresh. Run under TSan.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network_support.h"
#include "servers/fault_server.h"

static testing::Environment *const network_env = testing::AddGlobalTestEnvironment(new NetworkEnvironment);

namespace
{

// The names of a listing of the table, as a directory listing shows them.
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

std::vector<std::string> round_names(int round)
{
    std::vector<std::string> names;
    for (int k = 0; k < 5; k++)
        names.push_back("keep" + std::to_string(k));
    // Each round drops the last round's passing names and lists new ones.
    for (int k = 0; k < 20; k++)
        names.push_back("pass" + std::to_string(round) + "-" + std::to_string(k));
    return names;
}

} // namespace

TEST(RememberConcurrency, ListingsAndLookUpsWhileTheTableIsRefreshed)
{
    reset_config();
    CONFIG.dir_cache_time = 60;
    FaultServer server;
    server.add_page("/", listing_page("/", {"dir/"}));
    server.add_page("/dir/", listing_page("/dir/", round_names(0)));
    for (int round = 0; round < 8; round++) {
        for (const std::string &name : round_names(round))
            server.add_file("/dir/" + name, name);
    }
    ASSERT_TRUE(server.start());
    ASSERT_NE(LinkSystem_init(server.url("/").c_str(), &HTML_LISTING, nullptr), nullptr);
    LinkSystem_serve();

    std::atomic<bool> done{false};
    std::atomic<int> listings{0}, lookups{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&] {
            while (!done.load()) {
                int err = 0;
                LinkTable *dir = path_to_LinkTable("/dir", &err);
                ASSERT_NE(dir, nullptr) << err;
                std::set<std::string> names = shown(dir);
                for (int k = 0; k < 5; k++)
                    EXPECT_EQ(names.count("keep" + std::to_string(k)), 1u);
                for (int32_t i = 1; i < dir->size; i++)
                    (void)dir->links[i]->content_length.load();
                LinkTable_unref(dir);
                listings++;
            }
        });
        threads.emplace_back([&, t] {
            for (int i = 0; !done.load(); i++) {
                std::string name = i % 2 ? "keep" + std::to_string((i + t) % 5) : "pass0-" + std::to_string(i % 20);
                int err = 0;
                Link *link = path_to_Link(("/dir/" + name).c_str(), &err);
                if (name.starts_with("keep")) {
                    ASSERT_NE(link, nullptr) << name << " " << err;
                }
                if (link) {
                    EXPECT_EQ(std::string(link->linkname), name);
                    LinkTable_unref(link->linktbl);
                }
                lookups++;
            }
        });
    }
    for (int round = 1; round < 8; round++) {
        server.add_page("/dir/", listing_page("/dir/", round_names(round)));
        size_t asked = server.count("GET", "/dir/");
        LinkSystem_refresh_all();
        // The round is seen through: its listing asked for, and the readers at work on it (a few
        // listings and look-ups since). Counted from the listings before it, not from the round's
        // number: the readers' first listing may come before the first round or in it.
        EXPECT_TRUE(server.wait_for(asked + 1, "GET", "/dir/", 60000)) << round;
        int listed = listings.load(), looked = lookups.load();
        for (int i = 0; i < 1000 && (listings.load() < listed + 3 || lookups.load() < looked + 3); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    for (auto &th : threads)
        th.join();
    EXPECT_GT(listings.load(), 0);
    EXPECT_GT(lookups.load(), 0);

    // The last listing is what the table shows once its entries are confirmed.
    LinkSystem_refresh_all();
    LinkTable *dir = path_to_LinkTable("/dir");
    ASSERT_NE(dir, nullptr);
    LinkTable_wait_confirmed(dir);
    std::vector<std::string> last = round_names(7);
    EXPECT_EQ(shown(dir), std::set<std::string>(last.begin(), last.end()));
    Link *keep = path_to_Link("/dir/keep3");
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->content_length.load(), 5);
    LinkTable_unref(keep->linktbl);
    LinkTable_unref(dir);
    // The work the last refresh left in the background ends before the process does.
    EXPECT_TRUE(LinkSystem_wait_threads(30));
}

// Look-ups of the names each refresh brings, made the moment the table shows them: a refresh
// attaches the check of its new entries before it publishes them, so a name the table shows is
// found, confirmed, and never missing.
TEST(RememberConcurrency, ANameTheTableShowsIsFoundAtOnce)
{
    reset_config();
    CONFIG.dir_cache_time = 60;
    const int ROUNDS = 12;
    FaultServer server;
    auto listing = [](int round) {
        std::vector<std::string> names = {"keep"};
        for (int k = 0; k < 4; k++)
            names.push_back("new" + std::to_string(round) + "-" + std::to_string(k));
        return names;
    };
    server.add_page("/", listing_page("/", {"dir/"}));
    server.add_page("/dir/", listing_page("/dir/", listing(0)));
    for (int round = 0; round < ROUNDS; round++) {
        for (const std::string &name : listing(round))
            server.add_file("/dir/" + name, name);
    }
    ASSERT_TRUE(server.start());
    ASSERT_NE(LinkSystem_init(server.url("/").c_str(), &HTML_LISTING, nullptr), nullptr);
    LinkSystem_serve();
    LinkTable *dir = path_to_LinkTable("/dir");
    ASSERT_NE(dir, nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 3; t++) {
        lookers.emplace_back([&] {
            while (!done.load()) {
                // The newest names the table shows, looked up at once.
                std::vector<std::string> newest;
                for (int32_t i = dir->size - 1; i >= 1 && newest.size() < 4; i--) {
                    Link *link = dir->links[i];
                    if (!link->gone && std::string(link->linkname) != "keep")
                        newest.push_back(link->linkname);
                }
                for (const std::string &name : newest) {
                    int err = 0;
                    Link *link = path_to_Link(("/dir/" + name).c_str(), &err);
                    if (!link) {
                        // Gone by a later refresh meanwhile is the only way to miss it.
                        EXPECT_EQ(err, -ENOENT) << name;
                        continue;
                    }
                    EXPECT_TRUE(Link_type(link) == LINK_FILE || link->gone.load())
                        << name << " is " << static_cast<char>(Link_type(link));
                    found++;
                    LinkTable_unref(link->linktbl);
                }
            }
        });
    }
    for (int round = 1; round < ROUNDS; round++) {
        server.add_page("/dir/", listing_page("/dir/", listing(round)));
        LinkSystem_refresh_all();
        // The next look-up lists the directory again, waited for.
        Link *keep = path_to_Link("/dir/keep");
        ASSERT_NE(keep, nullptr);
        LinkTable_unref(keep->linktbl);
    }
    done = true;
    for (auto &th : lookers)
        th.join();
    EXPECT_GT(found.load(), 0);
    LinkTable_unref(dir);
    EXPECT_TRUE(LinkSystem_wait_threads(30));
}

// Opens of a file that changes on the server at every refresh, read whole from several threads:
// each open reads one version of it (its bytes name it), follows a change it meets before its
// first byte, and otherwise ends with an error; never a byte of another version.
TEST(RememberConcurrency, EveryOpenReadsOneVersion)
{
    reset_config();
    CONFIG.dir_cache_time = 60;
    const time_t BASE = 1600000000;
    const int ROUNDS = 10;
    // Round r: a file of its own size, time and bytes (its seed).
    auto size_of = [](int round) { return static_cast<size_t>(300000 + 4096 * round); };
    FaultServer server;
    server.add_page("/", listing_page("/", {"f.bin"}));
    server.add_file("/f.bin", pattern_bytes(size_of(0), 0), BASE);
    ASSERT_TRUE(server.start());
    ASSERT_NE(LinkSystem_init(server.url("/").c_str(), &HTML_LISTING, nullptr), nullptr);
    LinkSystem_serve();

    std::atomic<bool> done{false};
    std::atomic<int> whole{0}, opens{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            std::string buf;
            while (!done.load()) {
                Link *link = path_to_Link("/f.bin");
                ASSERT_NE(link, nullptr);
                Prefetch *pf = Prefetch_new(link, file_version(link));
                Prefetch_check(pf);
                FileVersion v = Prefetch_version(pf);
                int round = static_cast<int>(v.time - BASE);
                buf.assign(static_cast<size_t>(v.size), '\0');
                int64_t got = 0, r = 0;
                for (int64_t run = 0; got < v.size && r >= 0; run += r) {
                    r = Prefetch_read(pf, buf.data() + got, 65536, got, run);
                    got += r > 0 ? r : 0;
                    if (r == 0)
                        break;
                }
                if (r >= 0) {
                    EXPECT_EQ(got, v.size);
                    EXPECT_EQ(pattern_check(buf, 0, static_cast<uint32_t>(round)), "") << "round " << round;
                    whole++;
                } else {
                    EXPECT_EQ(r, -EIO);
                    EXPECT_EQ(pattern_check(buf.substr(0, static_cast<size_t>(got)), 0, static_cast<uint32_t>(round)),
                              "");
                }
                Prefetch_free(pf);
                LinkTable_unref(link->linktbl);
                opens++;
            }
        });
    }
    for (int round = 1; round < ROUNDS; round++) {
        server.add_file("/f.bin", pattern_bytes(size_of(round), static_cast<uint32_t>(round)), BASE + round);
        LinkSystem_refresh_all();
        Link *link = path_to_Link("/f.bin");
        ASSERT_NE(link, nullptr);
        LinkTable_unref(link->linktbl);
        // The readers open and read a few times between two changes (5 s at most).
        int before = opens.load();
        for (int i = 0; i < 500 && opens.load() < before + 3; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    for (auto &th : readers)
        th.join();
    EXPECT_GT(whole.load(), 0);
    EXPECT_TRUE(LinkSystem_wait_threads(30));
}
