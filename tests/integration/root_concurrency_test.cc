// The root's own link read by code that holds no reference on the root (a cache key worked out
// by an open, the root's attributes) while refreshes of the root replace its array of links and
// free the old ones. Run under TSan.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "network_support.h"
#include "servers/fault_server.h"

static testing::Environment *const network_env = testing::AddGlobalTestEnvironment(new NetworkEnvironment);

namespace
{

// Each round keeps one file and lists twenty new ones, so that every refresh appends (a new
// array) and hides the last round's (freed once nobody holds the root).
std::vector<std::string> round_names(int round)
{
    std::vector<std::string> names = {"keep"};
    for (int k = 0; k < 20; k++)
        names.push_back("pass" + std::to_string(round) + "-" + std::to_string(k));
    return names;
}

} // namespace

TEST(RootConcurrency, CacheKeysAndTheRootWhileTheRootIsRefreshed)
{
    reset_config();
    CONFIG.dir_cache_time = 60;
    const int ROUNDS = 8;
    FaultServer server;
    server.add_page("/", listing_page("/", round_names(0)));
    for (int round = 0; round < ROUNDS; round++) {
        for (const std::string &name : round_names(round))
            server.add_file("/" + name, name);
    }
    ASSERT_TRUE(server.start());
    ASSERT_NE(LinkSystem_init(server.url("/").c_str(), &HTML_LISTING, nullptr), nullptr);
    LinkSystem_serve();
    const std::string root_url = server.url("/");
    const std::string file_url = server.url("/keep");

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // What an open does before it takes any reference: the file's cache key.
                char *key = url_to_cache_path(file_url.c_str());
                EXPECT_STREQ(key, "/keep");
                checked_free(key);
                // What the root's getattr and its attributes read.
                Link *head = LinkSystem_root_head();
                ASSERT_NE(head, nullptr);
                EXPECT_EQ(std::string(head->f_url), root_url);
                (void)head->time.load();
                reads++;
            }
        });
    }
    for (int spins = 0; reads.load() < 2 && spins < 1000000; spins++)
        std::this_thread::yield();
    for (int round = 1; round < ROUNDS; round++) {
        server.add_page("/", listing_page("/", round_names(round)));
        LinkSystem_refresh_all();
        // The first use after the refresh waits for the new listing; letting go of the root
        // frees what the refresh replaced once nobody else holds it.
        LinkTable *root = path_to_LinkTable("/");
        ASSERT_NE(root, nullptr);
        LinkTable_wait_confirmed(root);
        LinkTable_unref(root);
    }
    done = true;
    for (auto &th : readers)
        th.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(LinkSystem_wait_threads(30));
}
