// Directory tables saved beside the cache: the bytes of a ".LinkTable" file, loading it back,
// rejecting (and deleting) damaged files, and saves that race with loads and with each other.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache_test_support.h"
#include "config.h"
#include "link/link.h"
#include "util.h"

namespace fs = std::filesystem;
using cache_test::CacheDirTest;
using cache_test::fixture;
using cache_test::read_file;
using testing::HasSubstr;

namespace
{

// Fixed time used for index_time and every link time, so the saved bytes never depend on the clock
// and can match the fixture exactly.
const int64_t MTIME = 1700000000;

// Builds one link from the given fields and appends it to the table with LinkTable_add. It returns
// the link so that a test can damage or mark it afterwards.
Link *add(LinkTable *linktbl, const std::string &name, const std::string &url, LinkType type, int64_t size,
          int64_t time)
{
    Link *link = Link_new(name.c_str(), type);
    Link_set_url(link, url.c_str());
    link->content_length = size;
    link->time = time;
    LinkTable_add(linktbl, link);
    return link;
}

// The table of the two_links.LinkTable fixture.
LinkTable *two_links()
{
    // LinkTable_alloc already gives the table a head entry at index 0, so this table holds two
    // links and "a file.bin" sits at index 1.
    LinkTable *linktbl = LinkTable_alloc("http://127.0.0.1/pub/");
    linktbl->index_time = MTIME;
    // The URL keeps its percent-encoding while the name is the decoded form; the file stores each
    // as given.
    add(linktbl, "a file.bin", "http://127.0.0.1/pub/a%20file.bin", LINK_FILE, 10, MTIME);
    return linktbl;
}

// A table of n links whose names and sizes tell them apart.
LinkTable *numbered(int n)
{
    LinkTable *linktbl = LinkTable_alloc("http://127.0.0.1/pub/many/");
    linktbl->index_time = n;
    // Starting at 1 makes n count the head too. For example, numbered(4) holds the head and entry1
    // to entry3, four links in all. Odd entries are files and even ones directories, with sizes of
    // i*1000 and times of MTIME+i.
    for (int i = 1; i < n; i++)
        add(linktbl, "entry" + std::to_string(i), "http://127.0.0.1/pub/many/entry" + std::to_string(i),
            i % 2 ? LINK_FILE : LINK_DIR, i * 1000, MTIME + i);
    return linktbl;
}

// Field for field, as the file keeps them; a loaded table is unattached and has no linkpaths.
void expect_loaded_as(const LinkTable *loaded, const LinkTable *saved)
{
    // ASSERT in a void helper returns only from this helper. Sizes are checked first because the
    // loop below indexes both arrays by saved->size.
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->size, saved->size);
    EXPECT_EQ(loaded->index_time, saved->index_time);
    EXPECT_EQ(loaded->refcount, 0);
    EXPECT_EQ(loaded->orphaned, 0);
    EXPECT_EQ(loaded->parent, nullptr);
    for (int32_t i = 0; i < saved->size; i++) {
        const Link *a = loaded->links[i];
        const Link *b = saved->links[i];
        SCOPED_TRACE(i);
        // A record holds 255 bytes of name and 1024 of URL, so longer values come back cut to
        // those widths.
        EXPECT_EQ(std::string(a->linkname), std::string(b->linkname).substr(0, 255));
        EXPECT_EQ(std::string(a->f_url), std::string(b->f_url).substr(0, 1024));
        EXPECT_EQ(a->type.load(), b->type.load());
        EXPECT_EQ(a->content_length.load(), b->content_length.load());
        EXPECT_EQ(a->time.load(), b->time.load());
        // Every loaded link points back to the table it was loaded into, not to the saved one.
        EXPECT_EQ(a->linktbl, loaded);
        EXPECT_STREQ(a->linkpath, "");
        EXPECT_EQ(a->next, nullptr);
    }
}

class TableFile : public CacheDirTest
{
  protected:
    // An empty dir gives the root table, meta_dir/.LinkTable, and "many" gives
    // meta_dir/many/.LinkTable. meta_dir comes from CacheDirTest.
    static fs::path table_path(const std::string &dir) { return fs::path(meta_dir) / dir / ".LinkTable"; }
};

} // namespace

TEST_F(TableFile, BytesArePinnedAndLoadBackFieldForField)
{
    LinkTable *saved = two_links();
    // A save returns 0 on success; the saved table stays owned by the test and is freed after the
    // comparison.
    ASSERT_EQ(LinkTable_disk_save(saved, "/"), 0);
    EXPECT_EQ(read_file(table_path("")), fixture("two_links.LinkTable"));
    LinkTable *loaded = LinkTable_disk_open("/");
    expect_loaded_as(loaded, saved);
    LinkTable_free(loaded);
    LinkTable_free(saved);
}

TEST_F(TableFile, TableOfNLinksTakesTwelvePlus1299PerLink)
{
    // Without this directory the save's fopen fails, as MissingFileOrDirectory shows.
    CacheDir_create("/many/");
    LinkTable *saved = numbered(7);
    // Names and URLs at their full width carry no terminating NUL in the file.
    add(saved, std::string(255, 'n'), "http://127.0.0.1/" + std::string(1007, 'u'), LINK_FILE, 1, 2);
    ASSERT_EQ(strlen(saved->links[7]->f_url), 1024u);
    ASSERT_EQ(LinkTable_disk_save(saved, "/many/"), 0);
    // Eight links, the head, entry1 to entry6 and the long one, give 12 + 1299 * 8 = 10404 bytes.
    EXPECT_EQ(fs::file_size(table_path("many")), 12u + 1299u * 8u);
    LinkTable *loaded = LinkTable_disk_open("/many/");
    expect_loaded_as(loaded, saved);
    LinkTable_free(loaded);

    // Saving again replaces the file whole, also with a smaller table.
    LinkTable *smaller = numbered(2);
    // numbered(2) has two links, so the file must shrink to 12 + 2598 = 2610 bytes rather than
    // keep the tail of the larger one.
    ASSERT_EQ(LinkTable_disk_save(smaller, "/many/"), 0);
    EXPECT_EQ(fs::file_size(table_path("many")), 12u + 1299u * 2u);
    LinkTable_free(smaller);
    LinkTable_free(saved);
    // One directory entry means only .LinkTable remains after both saves.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(meta_dir) / "many"), fs::directory_iterator()), 1)
        << "no temporary file is left behind";
}

TEST_F(TableFile, ATableWithAUrlLongerThanARecordHoldsIsNotSaved)
{
    // Cut to 1024 bytes, the URL would be another file's: the table is fetched anew next time,
    // and an older file of the directory goes, so that it does not stand in for this table.
    CacheDir_create("/long/");
    // A valid file is saved first so that the check after the failed save shows the old file was
    // removed.
    LinkTable *older = numbered(3);
    ASSERT_EQ(LinkTable_disk_save(older, "/long/"), 0);
    LinkTable *saved = numbered(3);
    // 17 + 1008 = 1025 bytes, one byte more than a record holds, so the save returns -1.
    add(saved, "x", "http://127.0.0.1/" + std::string(1008, 'u'), LINK_FILE, 1, 2);
    EXPECT_EQ(LinkTable_disk_save(saved, "/long/"), -1);
    EXPECT_FALSE(fs::exists(table_path("long")));
    EXPECT_EQ(LinkTable_disk_open("/long/"), nullptr);
    LinkTable_free(saved);
    LinkTable_free(older);
}

TEST_F(TableFile, DamagedFilesAreRejectedAndDeleted)
{
    // Each fixture is paired with the stderr line expected when it is loaded, with %s standing for
    // the table's path.
    struct {
        const char *file;
        const char *message; // null: the table loads
    } cases[] = {
        {"short.LinkTable", "Failed to read the header of %s!\n"},
        {"size_zero.LinkTable", "Invalid link table size: 0 in %s!\n"},
        {"size_negative.LinkTable", "Invalid link table size: -1 in %s!\n"},
        {"size_too_large.LinkTable", "Invalid link table size: 3 in %s!\n"},
        {"extra_bytes.LinkTable", nullptr}, // bytes after the records are never read
    };
    // Every case copies its fixture over the root table path. overwrite_existing is needed because
    // the loading case keeps its file.
    const std::string path = table_path("").string();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        fs::copy_file(fs::path(TARNWICK_FIXTURES_DIR) / "cache" / c.file, path,
                      fs::copy_options::overwrite_existing);
        testing::internal::CaptureStderr();
        LinkTable *loaded = LinkTable_disk_open("/");
        std::string log = testing::internal::GetCapturedStderr();
        // The extra_bytes fixture must load as the two_links table and stay on disk.
        if (!c.message) {
            LinkTable *expected = two_links();
            expect_loaded_as(loaded, expected);
            LinkTable_free(expected);
            LinkTable_free(loaded);
            EXPECT_TRUE(fs::exists(path));
            continue;
        }
        EXPECT_EQ(loaded, nullptr);
        std::string message = c.message;
        // The path is substituted for %s so the whole message, path included, must appear in the
        // log.
        message.replace(message.find("%s"), 2, path);
        EXPECT_THAT(log, HasSubstr(message));
        EXPECT_FALSE(fs::exists(path)) << "a damaged file is deleted so that the listing is fetched";
    }
}

TEST_F(TableFile, MissingFileOrDirectory)
{
    testing::internal::CaptureStderr();
    // A missing table file is a plain miss: it returns nullptr and writes nothing to stderr.
    EXPECT_EQ(LinkTable_disk_open("/"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    LinkTable *linktbl = two_links();
    testing::internal::CaptureStderr();
    // /nowhere/ has no cache directory, so the save fails at fopen and reports the table path with
    // errno's text.
    EXPECT_EQ(LinkTable_disk_save(linktbl, "/nowhere/"), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("fopen(" + table_path("nowhere").string() + "): No such file or directory\n"));
    LinkTable_free(linktbl);
}

// Two threads keep saving a 2-link and a 40-link table to the same path while this thread loads.
// Every load must find one of the two tables whole.
TEST_F(TableFile, ConcurrentSavesLeaveOneWholeTableForEveryLoad)
{
    LinkTable *small = numbered(2);
    LinkTable *big = numbered(40);
    ASSERT_EQ(LinkTable_disk_save(small, "/"), 0);
    // stop lets the writers quit early once the loads are over; each writer saves at most 200
    // times.
    std::atomic<bool> stop{false};
    auto writer = [&](LinkTable *linktbl) {
        for (int i = 0; i < 200 && !stop; i++)
            EXPECT_EQ(LinkTable_disk_save(linktbl, "/"), 0);
    };
    std::thread a(writer, small);
    std::thread b(writer, big);
    std::string fault;
    // The first fault ends the loop, so a broken run reports one message and not hundreds of
    // failures.
    for (int load = 0; load < 400 && fault.empty(); load++) {
        LinkTable *loaded = LinkTable_disk_open("/");
        // A nullptr means the load met a file it rejected, such as one cut short mid-write.
        if (!loaded) {
            fault = "load " + std::to_string(load) + " met a partial table";
            break;
        }
        // Only size 2 is taken as the small table. Any other size is compared with the big one, so
        // a size that is neither 2 nor 40 is reported.
        const LinkTable *expected = loaded->size == 2 ? small : big;
        if (loaded->size != expected->size)
            fault = "a table of " + std::to_string(loaded->size) + " links";
        // Names are compared link by link to catch a file holding records of both tables.
        for (int32_t i = 0; fault.empty() && i < loaded->size; i++)
            if (strcmp(loaded->links[i]->linkname, expected->links[i]->linkname) != 0)
                fault = "a mixed table at link " + std::to_string(i);
        LinkTable_free(loaded);
    }
    // stop is set before joining so that writers still looping end promptly.
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(fault, "");
    LinkTable_free(small);
    LinkTable_free(big);
}

TEST_F(TableFile, RecordsNoListingCanGiveAreRejectedAndDeleted)
{
    // Each case damages the one entry of a saved table (or its head) in one way; every such
    // file made `ls` fail until it went, so it is deleted and the listing fetched anew.
    struct {
        const char *what;
        // Capture-less lambdas convert to this plain function pointer.
        void (*damage)(LinkTable *);
    } cases[] = {
        {"a name holding /", [](LinkTable *t) { Link_set_name(t->links[1], "a/b"); }},
        {"an empty name", [](LinkTable *t) { Link_set_name(t->links[1], ""); }},
        {"a dot name", [](LinkTable *t) { Link_set_name(t->links[1], ".."); }},
        {"no URL", [](LinkTable *t) { Link_set_url(t->links[1], ""); }},
        {"an unknown type", [](LinkTable *t) { t->links[1]->type = 'X'; }},
        {"a head that is a file", [](LinkTable *t) { t->links[0]->type = LINK_FILE; }},
        {"a negative size", [](LinkTable *t) { t->links[1]->content_length = -5; }},
        {"a size no file can have", [](LinkTable *t) { t->links[1]->content_length = FILE_SIZE_MAX + 1; }},
    };
    const std::string path = table_path("").string();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LinkTable *linktbl = two_links();
        c.damage(linktbl);
        // The save writes these records as they are; only the load rejects them.
        ASSERT_EQ(LinkTable_disk_save(linktbl, "/"), 0);
        LinkTable_free(linktbl);
        testing::internal::CaptureStderr();
        EXPECT_EQ(LinkTable_disk_open("/"), nullptr);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Corrupted LinkTable at index"));
        EXPECT_FALSE(fs::exists(path));
    }
}

// links[2] is entry2, since index 0 is the head. Skipping it leaves three links, with entry3
// moving to index 2.
TEST_F(TableFile, GoneEntriesAreNotSaved)
{
    LinkTable *linktbl = numbered(4);
    linktbl->links[2]->gone = true;
    ASSERT_EQ(LinkTable_disk_save(linktbl, "/"), 0);
    LinkTable *loaded = LinkTable_disk_open("/");
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->size, 3);
    EXPECT_STREQ(loaded->links[1]->linkname, "entry1");
    EXPECT_STREQ(loaded->links[2]->linkname, "entry3");
    LinkTable_free(loaded);
    LinkTable_free(linktbl);
}

TEST_F(TableFile, StartUpRemovesTheTemporaryFilesOfSavesThatNeverEnded)
{
    // The old temporary file sits in a subdirectory, so its removal shows the sweep reaches
    // subdirectories.
    fs::create_directories(fs::path(meta_dir) / "sub");
    const fs::path old_tmp = fs::path(meta_dir) / "sub" / ".LinkTable.Ab12Cd";
    const fs::path young_tmp = fs::path(meta_dir) / ".LinkTable.Ef34Gh";
    const fs::path table = fs::path(meta_dir) / "sub" / ".LinkTable";
    for (const fs::path &p : {old_tmp, young_tmp, table})
        cache_test::write_file(p, "x");
    // Left by a process killed an hour ago; the young one may be another mount's save.
    fs::last_write_time(old_tmp, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The table is aged as well, so its survival shows the sweep removes only the temporary files
    // and not every old file.
    fs::last_write_time(table, fs::file_time_type::clock::now() - std::chrono::hours(1));
    LinkTable_disk_sweep();
    EXPECT_FALSE(fs::exists(old_tmp));
    EXPECT_TRUE(fs::exists(young_tmp));
    EXPECT_TRUE(fs::exists(table));
}
