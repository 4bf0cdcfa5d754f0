// A mount as it runs for days: where its log lines go and at which level, what the kernel and
// tools see of it (read-only, block counts, extended attributes), the counters SIGUSR1 writes,
// one line for a failure that every entry of a listing shares, its log file through rotations,
// the signals that end it, and a second mount on the same directory.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "integration/support/harness.h"
#include "integration/support/system.h"
#include "servers/fault_server.h"

namespace fs = std::filesystem;

namespace
{

const size_t A_SIZE = 300000;
// A line of a log file: its UTC time in front.
const std::string STAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ";

// Every line of `text` that matches `pattern` whole.
std::vector<std::string> lines_matching(const std::string &text, const std::string &pattern)
{
    std::vector<std::string> found;
    std::regex re(pattern);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, re))
            found.push_back(line);
    return found;
}

// An extended attribute's value; *err is the errno of a failing call (0 otherwise).
std::string xattr(const std::string &path, const char *name, int *err)
{
    char value[4096];
    ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    *err = n < 0 ? errno : 0;
    return n < 0 ? "" : std::string(value, static_cast<size_t>(n));
}

std::vector<std::string> xattr_names(const std::string &path)
{
    char list[4096];
    ssize_t n = listxattr(path.c_str(), list, sizeof list);
    std::vector<std::string> names;
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(list + at)) + 1)
        names.emplace_back(list + at);
    return names;
}

// A served tree and a test process that adopts detached daemons.
class RunningMount : public testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_FUSE();
        ASSERT_TRUE(adopt_orphans()) << strerror(errno);
        ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(A_SIZE)}, {"sub/b.txt", "bee\n"}}));
        ASSERT_TRUE(nginx.start()) << nginx.error();
    }
    void TearDown() override { reap_children({nginx.pid()}, 10000); }

    TempDir tree{"served"};
    Nginx nginx{tree.path(), true};
    TempDir work{"running"};
};

} // namespace

// Where the lines go and which are written, as the options and the environment say at start-up.
TEST_F(RunningMount, StartUpCases)
{
    const std::string log = work.at("tarnwick.log");
    // The mount's notice: at the default level and the info level, not at the warning level.
    const std::string OPEN_LINE = "Mounted " + nginx.url() + " on ";
    const std::string NO_SYSLOG = "Warning: The system log cannot be reached: in the background this mount's log "
                                  "lines go nowhere; --log-file FILE keeps them";
    struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool background;
        std::vector<std::string> err_lines; // patterns of lines standard error must have
        bool info_on_stderr;                // the mount's notice is on standard error
        bool info_in_file;                  // ... in the log file, after its time
    } cases[] = {
        {"log file, foreground", {"--log-file", log}, {}, false, {}, false, true},
        {"log file as a -o item, background", {"-o", "log-file=" + log}, {}, true, {}, false, true},
        {"named level that leaves notices out", {}, {"TARNWICK_LOG_LEVEL=warning"}, false, {}, false, false},
        {"named level in capitals", {}, {"TARNWICK_LOG_LEVEL=INFO"}, false, {}, true, false},
        {"unreadable level: a warning, and the default",
         {},
         {"TARNWICK_LOG_LEVEL=loud"},
         false,
         {"Warning: TARNWICK_LOG_LEVEL=loud is neither a number nor error, warning, notice, info or debug: the "
          "default \\(notice, 0x207\\) stays"},
         true,
         false},
        {"background, no system log", {}, {"TARNWICK_SYSLOG_SOCKET=" + work.at("nobody.sock")}, true, {NO_SYSLOG}, false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        std::string err;
        if (!c.background) {
            ProgramOptions opts;
            opts.env = c.env;
            Mount m(nginx.url(), c.args, opts);
            ASSERT_TRUE(m.start()) << m.error();
            EXPECT_EQ(read_file(m.path() + "/a.bin"), pattern_bytes(A_SIZE));
            EXPECT_EQ(m.stop(), 0);
            err = m.stderr_text();
        } else {
            const std::string mnt = work.at("mnt");
            fs::create_directories(mnt);
            std::vector<std::string> argv = {TARNWICK_BINARY};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.insert(argv.end(), {nginx.url(), mnt});
            std::vector<std::string> env = {"TARNWICK_LOG_LEVEL", "XDG_CONFIG_HOME=" + work.at("no-config"),
                                            "XDG_CACHE_HOME=" + work.at("no-cache")};
            env.insert(env.end(), c.env.begin(), c.env.end());
            std::string why;
            fs::remove(work.at("stderr"));
            pid_t parent = spawn(argv, child_environment(env), work.at("stdout"), work.at("stderr"), work.path(), &why);
            ASSERT_NE(parent, 0) << why;
            int status = -1;
            // The program returns once the filesystem is mounted, leaving its daemon behind.
            ASSERT_TRUE(wait_exit(parent, 20000, &status));
            err = file_text(work.at("stderr"));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
            EXPECT_EQ(read_file(mnt + "/a.bin"), pattern_bytes(A_SIZE));
            EXPECT_EQ(run_command({"fusermount3", "-u", mnt}).exit_code, 0);
            EXPECT_TRUE(reap_children({nginx.pid()}, 10000));
        }
        for (const auto &pattern : c.err_lines)
            EXPECT_EQ(lines_matching(err, pattern).size(), 1u) << pattern << "\n" << err;
        if (c.err_lines.empty() && c.args.empty()) {
            EXPECT_EQ(lines_matching(err, "Warning:.*").size(), 0u) << err;
        }
        EXPECT_EQ(err.find(OPEN_LINE) != std::string::npos, c.info_on_stderr) << err;
        std::string logged = file_text(log);
        EXPECT_EQ(lines_matching(logged, STAMP + OPEN_LINE + ".*").size(), c.info_in_file ? 1u : 0u) << logged;
        if (c.info_in_file) {
            EXPECT_EQ(lines_matching(logged, STAMP + ".*").size(), lines_matching(logged, ".*").size()) << logged;
        }
        EXPECT_EQ(stderr_fault(err), "") << err;
    }
}

// The kernel refuses every change, and says the mount is read-only.
TEST_F(RunningMount, ReadOnlyToTheKernel)
{
    Mount m(nginx.url());
    ASSERT_TRUE(m.start()) << m.error();
    const std::string a = m.path() + "/a.bin", sub = m.path() + "/sub";
    ASSERT_EQ(read_file(m.path() + "/sub/b.txt"), "bee\n");
    auto opened = [](const std::string &path, int flags) {
        int fd = open(path.c_str(), flags, 0644);
        if (fd >= 0)
            close(fd);
        return fd >= 0 ? 0 : errno;
    };
    struct {
        const char *name;
        std::function<int()> change; // 0, or the errno of the refusal
    } changes[] = {
        {"touch a new file", [&] { return opened(m.path() + "/new", O_WRONLY | O_CREAT); }},
        {"open for writing", [&] { return opened(a, O_WRONLY); }},
        {"open for reading and writing", [&] { return opened(a, O_RDWR); }},
        {"truncate", [&] { return truncate(a.c_str(), 0) ? errno : 0; }},
        {"touch a file's times", [&] { return utimes(a.c_str(), nullptr) ? errno : 0; }},
        {"chmod", [&] { return chmod(a.c_str(), 0644) ? errno : 0; }},
        {"mkdir", [&] { return mkdir((m.path() + "/d").c_str(), 0755) ? errno : 0; }},
        {"rm", [&] { return unlink(a.c_str()) ? errno : 0; }},
        {"rmdir", [&] { return rmdir(sub.c_str()) ? errno : 0; }},
        {"rename", [&] { return rename(a.c_str(), (m.path() + "/c.bin").c_str()) ? errno : 0; }},
        {"symlink", [&] { return symlink("a.bin", (m.path() + "/l").c_str()) ? errno : 0; }},
        {"setxattr", [&] { return setxattr(a.c_str(), "user.x", "1", 1, 0) ? errno : 0; }},
    };
    for (const auto &c : changes)
        EXPECT_EQ(c.change(), EROFS) << c.name;
    std::string mounts = file_text("/proc/self/mounts");
    EXPECT_TRUE(std::regex_search(mounts, std::regex(" " + m.path() + " fuse\\.tarnwick ro,"))) << mounts;
    EXPECT_EQ(read_file(a), pattern_bytes(A_SIZE));
    EXPECT_EQ(m.stop(), 0);
}

// du of a tree is the sum of its files, each rounded up to whole blocks of 512 bytes;
// directories count nothing.
TEST(MountedTree, DuIsTheSumOfTheFilesInBlocks)
{
    REQUIRE_FUSE();
    TempDir tree("served");
    const size_t sizes[] = {0, 1, 511, 512, 513, 100000, 1048577};
    std::vector<TreeEntry> entries = {{"empty/"}};
    long long expected = 0;
    for (size_t i = 0; i < std::size(sizes); i++) {
        entries.push_back({(i % 2 ? "d/f" : "f") + std::to_string(i), pattern_bytes(sizes[i])});
        expected += static_cast<long long>((sizes[i] + 511) / 512 * 512);
    }
    ASSERT_TRUE(make_tree(tree.path(), entries));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    Mount m(nginx.url());
    ASSERT_TRUE(m.start()) << m.error();
    RunResult du = run_command({"du", "-s", "-B1", m.path()});
    EXPECT_EQ(du.exit_code, 0) << du.err;
    EXPECT_EQ(du.out, std::to_string(expected) + "\t" + m.path() + "\n");
    // Tools take the directories for directories that hold entries.
    RunResult find = run_command({"find", m.path(), "-type", "f"});
    EXPECT_EQ(find.exit_code, 0) << find.err;
    EXPECT_EQ(std::count(find.out.begin(), find.out.end(), '\n'), static_cast<long>(std::size(sizes))) << find.out;
    EXPECT_EQ(m.stop(), 0);
}

// The URL of every entry and the bytes of a file the cache holds, before and after reading it,
// with no request made to list or read them; credentials of the URL never show.
TEST(MountedTree, AttributesBeforeAndAfterReadingWithTheCache)
{
    REQUIRE_FUSE();
    const size_t MIB = 1 << 20;
    const size_t BIG = 2 * MIB + 1000; // three segments of 1 MiB, the last one partial
    TempDir tree("served");
    ASSERT_TRUE(make_tree(tree.path(), {{"big.bin", pattern_bytes(BIG)}, {"sub/b.txt", "bee\n"}}));
    Nginx nginx(tree.path(), NginxOptions{.access_log = true, .user = "alice", .password = "s3cret"});
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string with_user = nginx.url();
    with_user.replace(with_user.find("://") + 3, 0, "alice:s3cret@");
    const std::string shown = std::regex_replace(with_user, std::regex("s3cret"), "***");
    Mount m(with_user, {"--cache", "--dl-seg-size=1"});
    ASSERT_TRUE(m.start()) << m.error();
    const std::string big = m.path() + "/big.bin";
    int err = 0;
    ASSERT_EQ(read_file(m.path() + "/sub/b.txt"), "bee\n");
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);

    size_t requests = nginx.count();
    EXPECT_EQ(xattr_names(big), (std::vector<std::string>{"user.tarnwick.url", "user.tarnwick.cached"}));
    EXPECT_EQ(xattr_names(m.path()), std::vector<std::string>{"user.tarnwick.url"});
    EXPECT_EQ(xattr(big, "user.tarnwick.url", &err), shown + "big.bin");
    EXPECT_EQ(xattr(m.path(), "user.tarnwick.url", &err), shown);
    EXPECT_EQ(xattr(m.path() + "/sub", "user.tarnwick.url", &err), shown + "sub/");
    EXPECT_EQ(xattr(big, "user.tarnwick.cached", &err), "0");
    xattr(m.path() + "/sub", "user.tarnwick.cached", &err);
    EXPECT_EQ(err, ENODATA);
    xattr(big, "user.other", &err);
    EXPECT_EQ(err, ENODATA);
    // Other namespaces are not supported, which tools like ls -l take as "stop asking here".
    xattr(big, "security.selinux", &err);
    EXPECT_EQ(err, EOPNOTSUPP);
    EXPECT_EQ(nginx.count(), requests);

    // The last segment (a read away from the start fetches nothing ahead), then the whole
    // file: each shows once the file is closed.
    EXPECT_EQ(direct_read(big, 4096, 2 * MIB, &err), pattern_bytes(BIG).substr(2 * MIB));
    EXPECT_TRUE(eventually([&] { return xattr(big, "user.tarnwick.cached", &err) == "1000"; }))
        << xattr(big, "user.tarnwick.cached", &err);
    EXPECT_EQ(read_file(big), pattern_bytes(BIG));
    EXPECT_TRUE(eventually([&] { return xattr(big, "user.tarnwick.cached", &err) == std::to_string(BIG); }))
        << xattr(big, "user.tarnwick.cached", &err);
    EXPECT_EQ(m.stop(), 0);
    EXPECT_EQ(m.stderr_text().find("s3cret"), std::string::npos) << m.stderr_text();

    // Without the cache nothing is held.
    Mount plain(with_user);
    ASSERT_TRUE(plain.start()) << plain.error();
    EXPECT_EQ(read_file(plain.path() + "/big.bin"), pattern_bytes(BIG));
    EXPECT_EQ(xattr(plain.path() + "/big.bin", "user.tarnwick.cached", &err), "0");
    EXPECT_EQ(plain.stop(), 0);
}

// SIGUSR1 writes the counters, after a known number of reads: the file comes from the network
// once, the second read from the cache.
TEST_F(RunningMount, CountersAfterKnownReads)
{
    Mount m(nginx.url(), {"--cache", "--log-file", work.at("counters.log")});
    ASSERT_TRUE(m.start()) << m.error();
    for (int i = 0; i < 2; i++) {
        int err = 0;
        EXPECT_EQ(direct_read(m.path() + "/a.bin", A_SIZE, 0, &err), pattern_bytes(A_SIZE));
        EXPECT_EQ(err, 0);
        // The second read is of the stored segment: the first one's release has stored it.
        if (i == 0) {
            EXPECT_TRUE(eventually([&] { return xattr(m.path() + "/a.bin", "user.tarnwick.cached", &err) ==
                                                std::to_string(A_SIZE); }));
        }
    }
    // A release comes after its close: ask until the line shows none open (5 s at most).
    const std::string COUNTERS = STAMP + "requests: ([0-9]+) pages, ([0-9]+) heads, ([0-9]+) ranges; "
                                         "received: ([0-9]+) bytes; retries: ([0-9]+); failures: ([0-9]+); served: "
                                         "([0-9]+) bytes from the cache, ([0-9]+) from the network; files open: "
                                         "([0-9]+); directory tables held: ([0-9]+)";
    std::smatch last;
    std::string line;
    ASSERT_TRUE(eventually([&] {
        size_t before = lines_matching(file_text(work.at("counters.log")), COUNTERS).size();
        kill(m.pid(), SIGUSR1);
        if (!eventually([&] { return lines_matching(file_text(work.at("counters.log")), COUNTERS).size() > before; }))
            return false;
        line = lines_matching(file_text(work.at("counters.log")), COUNTERS).back();
        return std::regex_match(line, last, std::regex(COUNTERS)) && last[9] == "0";
    })) << file_text(work.at("counters.log"));
    auto n = [&](int i) { return std::stoll(last[i]); };
    EXPECT_EQ(n(1), 1) << line;            // the root's page
    EXPECT_EQ(n(2), 1) << line;            // a.bin (sub/ is known from the page)
    EXPECT_EQ(n(3), 1) << line;            // the one segment
    EXPECT_GE(n(4), static_cast<long long>(A_SIZE)) << line;
    EXPECT_EQ(n(5), 0) << line;
    EXPECT_EQ(n(6), 0) << line;
    // The second read is served from the data file; the first one's bytes came from the network
    // (the open of a file of one segment fetches it, and the first read takes its bytes from the
    // download, or from the data file once it is there).
    EXPECT_GE(n(7), static_cast<long long>(A_SIZE)) << line;
    EXPECT_EQ(n(7) + n(8), static_cast<long long>(2 * A_SIZE)) << line;
    EXPECT_EQ(n(10), 1) << line;           // the root's table
    EXPECT_EQ(m.stop(), 0);
}

// Every path below `root`, each looked at as `ls -lR` does (a listing, then a stat per entry);
// how many directories there were, the root's included.
size_t walk_like_ls(const std::string &root)
{
    size_t dirs = 1;
    std::error_code err;
    for (auto it = fs::recursive_directory_iterator(root, err); !err && it != fs::recursive_directory_iterator();
         it.increment(err)) {
        struct stat st;
        EXPECT_EQ(lstat(it->path().c_str(), &st), 0) << it->path();
        dirs += S_ISDIR(st.st_mode);
    }
    EXPECT_FALSE(err) << err.message();
    return dirs;
}

// At the default level a mount says what a user acts on and nothing more: through a listing of
// a whole tree, a read, a SIGHUP with the tree listed again and the counters, its lines are the
// mount, the SIGHUP taken in, the counters and the unmount, none with a source file or a
// pointer. At the info level each directory built adds one line of its own, and listing it
// again after the SIGHUP adds none: the log grows with what happens, not with the time.
TEST(QuietLog, AMountSaysWhatAUserActsOn)
{
    REQUIRE_FUSE();
    TempDir tree("quiet");
    const size_t BIG = 8u << 20;
    std::vector<TreeEntry> entries = {{"big.bin", pattern_bytes(BIG)}};
    for (int d = 0; d < 12; d++) {
        std::string dir = "d" + std::to_string(d) + "/";
        entries.push_back({dir + "sub/leaf.txt", "leaf"});
        for (int f = 0; f < 3; f++)
            entries.push_back({dir + "f" + std::to_string(f) + ".txt", std::string(static_cast<size_t>(f + 1), 'x')});
    }
    ASSERT_TRUE(make_tree(tree.path(), entries));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const size_t DIRS = 1 + 12 * 2;
    const std::string URL = nginx.url();
    const std::string LISTED = "Listed " + URL + "[^ ]*: [0-9]+ entries, [0-9]+ requests, [0-9.]+ s";
    const std::string COUNTERS = "requests: [0-9]+ pages, [0-9]+ heads, [0-9]+ ranges; .*";

    struct {
        const char *level; // TARNWICK_LOG_LEVEL, "" for the default
        bool listed;       // a "Listed" line for each directory built
    } cases[] = {{"", false}, {"info", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(*c.level ? c.level : "default");
        ProgramOptions opts;
        if (*c.level)
            opts.env = {std::string("TARNWICK_LOG_LEVEL=") + c.level};
        Mount m(URL, {}, opts);
        ASSERT_TRUE(m.start()) << m.error();
        auto lines = [&](const std::string &pattern) { return lines_matching(m.stderr_text(), pattern); };
        auto listed_dirs = [&] {
            std::set<std::string> dirs;
            for (const std::string &line : lines(LISTED))
                dirs.insert(line.substr(0, line.find(": ")));
            return dirs.size();
        };
        EXPECT_EQ(walk_like_ls(m.path()), DIRS);
        EXPECT_EQ(pattern_check(read_file(m.path() + "/big.bin"), 0), "");
        // The tables' lines come once their entries are answered, in the background.
        EXPECT_TRUE(eventually([&] { return listed_dirs() == (c.listed ? DIRS : 0); })) << m.stderr_text();
        size_t built = lines(LISTED).size();
        ASSERT_TRUE(m.refresh_signal());
        EXPECT_EQ(walk_like_ls(m.path()), DIRS);
        ASSERT_EQ(kill(m.pid(), SIGUSR1), 0);
        EXPECT_TRUE(eventually([&] { return lines(COUNTERS).size() == 1; })) << m.stderr_text();
        EXPECT_EQ(m.stop(), 0);

        // Listed again, the directories said nothing more.
        EXPECT_EQ(lines(LISTED).size(), built) << m.stderr_text();
        std::vector<std::string> rest;
        for (const std::string &line : lines(".*"))
            if (!std::regex_match(line, std::regex(LISTED)))
                rest.push_back(line);
        const std::vector<std::string> expected = {"Mounted " + URL + " on " + m.path(),
                                                   "SIGHUP: every directory is listed again at its next use",
                                                   COUNTERS, "Unmounted " + m.path() + "; " + COUNTERS};
        ASSERT_EQ(rest.size(), expected.size()) << m.stderr_text();
        for (size_t i = 0; i < rest.size(); i++)
            EXPECT_TRUE(std::regex_match(rest[i], std::regex(expected[i]))) << rest[i];
        EXPECT_EQ(lines(".*(src/|0x[0-9a-f]{6,}).*").size(), 0u) << m.stderr_text();
    }
}

// A listing whose server refuses every entry: one line for the cause, not one per entry.
TEST(RepeatedFailures, EntriesThatAllFailTheSameWayGiveOneLine)
{
    REQUIRE_FUSE();
    TempDir tree("served");
    std::vector<TreeEntry> entries;
    for (int i = 0; i < 300; i++)
        entries.push_back({"f" + std::to_string(i) + ".bin", "x"});
    entries.push_back({"ok.txt", "fine\n"});
    ASSERT_TRUE(make_tree(tree.path(), entries));
    Nginx nginx(tree.path(), NginxOptions{.locations = {"location ~ \\.bin$ { return 403; }"}});
    ASSERT_TRUE(nginx.start()) << nginx.error();
    Mount m(nginx.url());
    ASSERT_TRUE(m.start()) << m.error();
    int err = 0;
    EXPECT_EQ(list_dir_confirmed(m.path(), &err), std::set<std::string>{"ok.txt"});
    EXPECT_EQ(m.stop(), 0);
    std::string text = m.stderr_text();
    EXPECT_EQ(lines_matching(text, "Warning: " + nginx.url() + "f[0-9]+\\.bin: HTTP 403")
                  .size(),
              1u)
        << text;
    // At the end of the mount, the count of the others, with the directory and the status: the
    // 299 other entries, and the look-ups of those the listing showed, each of which asked again
    // (a refusal is no absence).
    EXPECT_EQ(lines_matching(text, "Warning: repeated [0-9]+ times in the last [0-9]+ s: "
                                   "\"" + nginx.url() + "f[0-9]+\\.bin: HTTP 403\" for " + nginx.url() + ": HTTP 403")
                  .size(),
              1u)
        << text;
}

// SIGTERM and SIGINT unmount and end the program with status 0. A SIGINT the program was started
// with ignored (a shell's background job) leaves the mount serving.
// A log file that logrotate moves away is followed by a mount in the background, given as a
// path relative to where it started: after "create" (a new file in its place) lines go to the
// new file within a second, after a postrotate SIGHUP (no new file) at the next line, and after
// the file is removed to a new one; no line is lost on the way, and no deleted file is kept open.
TEST_F(RunningMount, ALogFileMovedAwayIsFollowed)
{
    const std::string mnt = work.at("mnt"), log = work.at("t.log");
    fs::create_directories(mnt);
    // Opens are logged at the debug level.
    std::vector<std::string> env = {"TARNWICK_LOG_LEVEL=debug", "XDG_CONFIG_HOME=" + work.at("no-config"),
                                    "XDG_CACHE_HOME=" + work.at("no-cache")};
    std::string why;
    pid_t parent = spawn({TARNWICK_BINARY, "--log-file", "t.log", nginx.url(), mnt}, child_environment(env),
                         work.at("stdout"), work.at("stderr"), work.path(), &why);
    ASSERT_NE(parent, 0) << why;
    struct Unmount {
        std::string mnt;
        ~Unmount()
        {
            if (run_command({"fusermount3", "-u", mnt}).exit_code != 0)
                run_command({"fusermount3", "-uz", mnt});
        }
    } unmount{mnt};
    int status = -1;
    ASSERT_TRUE(wait_exit(parent, 20000, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(work.at("stderr"));
    std::vector<pid_t> daemon = children({nginx.pid()});
    ASSERT_EQ(daemon.size(), 1u);

    // Each open of b.txt writes one line; how many of them a file holds.
    const std::string OPEN = STAMP + "Debug:[^:]*fuse_local\\.cc:[0-9]+:fs_open: /sub/b\\.txt";
    size_t opens = 0;
    auto open_once = [&] {
        EXPECT_EQ(read_file(mnt + "/sub/b.txt"), "bee\n");
        opens++;
    };
    auto opens_in = [&](const std::string &path) { return lines_matching(file_text(path), OPEN).size(); };
    open_once();
    EXPECT_EQ(opens_in(log), 1u);

    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_TRUE(write_file(log, ""));
    EXPECT_TRUE(eventually([&] {
        open_once();
        return opens_in(log) > 0;
    }));
    ASSERT_EQ(rename(log.c_str(), (log + ".2").c_str()), 0);
    ASSERT_EQ(kill(daemon[0], SIGHUP), 0);
    EXPECT_TRUE(eventually([&] {
        open_once();
        return opens_in(log) > 0;
    }));
    EXPECT_EQ(opens_in(log + ".1") + opens_in(log + ".2") + opens_in(log), opens);

    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        open_once();
        return opens_in(log) > 0;
    }));
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(daemon[0]) + "/fd")) {
        std::error_code ignored;
        EXPECT_FALSE(contains(fs::read_symlink(fd.path(), ignored).string(), "(deleted)")) << fd.path();
    }
    EXPECT_EQ(run_command({"fusermount3", "-u", mnt}).exit_code, 0);
    EXPECT_TRUE(reap_children({nginx.pid()}, 10000));
    EXPECT_EQ(stderr_fault(file_text(work.at("stderr"))), "");
    EXPECT_EQ(stderr_fault(file_text(log)), "") << file_text(log);
}

TEST_F(RunningMount, SignalsEndTheMountWithStatusZero)
{
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        Mount m(nginx.url());
        ASSERT_TRUE(m.start()) << m.error();
        // The mount serves (its handlers are in place once it answers).
        EXPECT_EQ(read_file(m.path() + "/sub/b.txt"), "bee\n");
        ASSERT_EQ(kill(m.pid(), signo), 0);
        EXPECT_TRUE(eventually([&] { return !m.mounted(); }));
        EXPECT_EQ(m.stop(), 0);
        EXPECT_EQ(m.exit_signal(), 0);
    }

    const std::string wrapper = work.at("ignoring-sigint");
    ASSERT_TRUE(write_file(wrapper, "#!/bin/sh\ntrap '' INT\nexec '" + std::string(TARNWICK_BINARY) + "' \"$@\"\n"));
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    ProgramOptions opts;
    opts.binary = wrapper;
    Mount m(nginx.url(), {}, opts);
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(read_file(m.path() + "/sub/b.txt"), "bee\n");
    ASSERT_EQ(kill(m.pid(), SIGINT), 0);
    sleep_ms(200);
    EXPECT_TRUE(m.mounted());
    // Its transfers were not ended: a file not read before is read now.
    EXPECT_EQ(read_file(m.path() + "/a.bin"), pattern_bytes(A_SIZE));
    EXPECT_EQ(m.stop(), 0);
}

// A second mount on a directory that already is a Tarnwick mount is refused: it would stack on
// the first and hide it.
TEST_F(RunningMount, ASecondMountOnTheSameDirectoryIsRefused)
{
    Mount m(nginx.url());
    ASSERT_TRUE(m.start()) << m.error();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-f", nginx.url("/sub/"), m.path()}, {nginx.url(), m.path() + "/sub/.."}}) {
        RunResult r = run_program(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err, "Error: " + m.path() + " is already a Tarnwick mount; unmount it first (fusermount3 -u " +
                             m.path() + ").\n");
    }
    std::string mounts = file_text("/proc/self/mounts");
    EXPECT_EQ(lines_matching(mounts, ".* " + m.path() + " .*").size(), 1u) << mounts;
    EXPECT_EQ(read_file(m.path() + "/sub/b.txt"), "bee\n");
    EXPECT_EQ(m.stop(), 0);
}
