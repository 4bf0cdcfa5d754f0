// Log lines, the level mask and the fatal path.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "log.h"

namespace
{

// Each test starts from the record's defaults with the environment's mask left out.
class Log : public testing::Test
{
  protected:
    void SetUp() override
    {
        const char *saved = getenv("TARNWICK_LOG_LEVEL");
        had_level_ = saved != nullptr;
        if (saved)
            saved_level_ = saved;
        unsetenv("TARNWICK_LOG_LEVEL");
        Config_init();
    }
    void TearDown() override
    {
        if (had_level_)
            setenv("TARNWICK_LOG_LEVEL", saved_level_.c_str(), 1);
        else
            unsetenv("TARNWICK_LOG_LEVEL");
    }

  private:
    bool had_level_ = false;
    std::string saved_level_;
};

using LogDeathTest = Log;

// What one log_printf call at `level` writes to standard error under the current mask.
std::string line_at(int level)
{
    testing::internal::CaptureStderr();
    log_printf(level, "src/cache/file.cc", "Cache_open", 73, "opened %s (%d)\n", "a/b", 5);
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST_F(Log, LineLayoutOfEachLevel)
{
    CONFIG.log_level = 0x1ff;
    struct {
        int level;
        const char *line;
    } cases[] = {
        {LOG_FATAL, "Fatal:src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_ERROR, "Error:src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_WARNING, "Warning:src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_INFO, "Cache_open: opened a/b (5)\n"},
        {LOG_NOTICE, "Cache_open: opened a/b (5)\n"},
        {LOG_DEBUG, "Debug:src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_LINK_LOCK_DEBUG, "Debug(20):src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_TRANSFER_LOCK_DEBUG, "Debug(40):src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_CACHE_DEBUG, "Debug(80):src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        // Levels beyond the named ones keep the lower-case hexadecimal form.
        {0xab, "Debug(ab):src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line_at(c.level), c.line) << std::hex << c.level;
}

// Below the debug level a line is for its user: its level word and its message, no call site,
// except on the fatal path (a crash to report) and in a debug class's own lines.
TEST_F(Log, LinesAUserReadsNameNoSite)
{
    struct {
        int mask;
        int level;
        const char *line; // "" when the mask leaves it out
    } cases[] = {
        {LOG_DEFAULT_MASK, LOG_FATAL, "Fatal:src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_DEFAULT_MASK, LOG_ERROR, "Error: opened a/b (5)\n"},
        {LOG_DEFAULT_MASK, LOG_WARNING, "Warning: opened a/b (5)\n"},
        {LOG_DEFAULT_MASK, LOG_NOTICE, "opened a/b (5)\n"},
        {LOG_DEFAULT_MASK, LOG_INFO, ""},
        {LOG_DEFAULT_MASK, LOG_DEBUG, ""},
        // The info level takes the notices; masks written before they existed keep them.
        {15, LOG_NOTICE, "opened a/b (5)\n"},
        {15, LOG_INFO, "opened a/b (5)\n"},
        {7, LOG_NOTICE, ""},
        {LOG_ERROR | LOG_CACHE_DEBUG, LOG_CACHE_DEBUG, "Debug(80):src/cache/file.cc:73:Cache_open: opened a/b (5)\n"},
        {LOG_ERROR | LOG_CACHE_DEBUG, LOG_ERROR, "Error: opened a/b (5)\n"},
    };
    for (const auto &c : cases) {
        CONFIG.log_level = c.mask;
        EXPECT_EQ(line_at(c.level), c.line) << std::hex << c.mask << " " << c.level;
    }
}

TEST_F(Log, SiteIsTheCallersFileFunctionAndLine)
{
    CONFIG.log_level = LOG_WARNING | LOG_DEBUG; // lines name their site
    testing::internal::CaptureStderr();
    int line = __LINE__ + 1;
    log_printf(LOG_WARNING, HERE, "x\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning:tests/unit/log_test.cc:" + std::to_string(line) + ":TestBody: x\n");
}

TEST_F(Log, MaskFromTheEnvironment)
{
    struct {
        const char *value; // null: unset
        int mask;
        bool warned; // not readable: a warning, and the default
    } cases[] = {
        {nullptr, LOG_DEFAULT_MASK, false},
        {"0", 0, false},
        {"255", 255, false},
        {"256", 256, false},
        {" 31 ", 31, false},
        {"0x1f", 31, false},
        {"-1", -1, false},
        {"4294967311", 15, false}, // as wide as the record's field
        {"error", 3, false},
        {"warning", 7, false},
        {"notice", 0x207, false},
        {"Info", 15, false},
        {"DEBUG", 31, false},
        // Neither a number nor a name: never 0, which would silence every line.
        {"abc", LOG_DEFAULT_MASK, true},
        {"31 trailing", LOG_DEFAULT_MASK, true},
        {"", LOG_DEFAULT_MASK, true},
        {"0x", LOG_DEFAULT_MASK, true},
        {"0x-1", LOG_DEFAULT_MASK, true},
        {"verbose", LOG_DEFAULT_MASK, true},
        {"99999999999999999999", LOG_DEFAULT_MASK, true},
    };
    for (const auto &c : cases) {
        if (c.value)
            setenv("TARNWICK_LOG_LEVEL", c.value, 1);
        else
            unsetenv("TARNWICK_LOG_LEVEL");
        CONFIG.log_level = LOG_DEFAULT_MASK; // as at start-up, which has read no mask yet
        testing::internal::CaptureStderr();
        EXPECT_EQ(log_level_init(), c.mask) << (c.value ? c.value : "(unset)");
        std::string said = testing::internal::GetCapturedStderr();
        if (c.warned)
            EXPECT_TRUE(std::regex_match(said, std::regex("Warning: TARNWICK_LOG_LEVEL=.* is neither a number nor "
                                                          "error, warning, notice, info or debug: the default "
                                                          "\\(notice, 0x207\\) stays\n")))
                << said;
        else
            EXPECT_EQ(said, "") << c.value;
        // Whatever mask was in force before: a bad value is said even under a mask of 0.
        CONFIG.log_level = 0;
        testing::internal::CaptureStderr();
        Config_init();
        EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), !c.warned) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(CONFIG.log_level, c.mask) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(Log, MaskDecidesWhichLinesArePrinted)
{
    const int levels[] = {LOG_ERROR,      LOG_WARNING,         LOG_NOTICE,          LOG_INFO,
                          LOG_DEBUG,      LOG_LINK_LOCK_DEBUG, LOG_TRANSFER_LOCK_DEBUG, LOG_CACHE_DEBUG};
    struct {
        const char *value;
        int printed; // the levels of `levels` that print
    } cases[] = {
        {"0", 0},
        {"not a number", LOG_ERROR | LOG_WARNING | LOG_NOTICE},
        {"warning", LOG_ERROR | LOG_WARNING},
        {"notice", LOG_ERROR | LOG_WARNING | LOG_NOTICE},
        {"255", 0xfe | LOG_NOTICE},
        // The libcurl bit alone prints no log line at all.
        {"256", 0},
        // The info level takes the notices.
        {"15", LOG_ERROR | LOG_WARNING | LOG_NOTICE | LOG_INFO},
        {"136", LOG_NOTICE | LOG_INFO | LOG_CACHE_DEBUG},
        {"512", LOG_NOTICE},
    };
    for (const auto &c : cases) {
        setenv("TARNWICK_LOG_LEVEL", c.value, 1);
        testing::internal::CaptureStderr();
        Config_init();
        testing::internal::GetCapturedStderr();
        for (int level : levels)
            EXPECT_EQ(!line_at(level).empty(), (c.printed & level) != 0)
                << "TARNWICK_LOG_LEVEL=" << c.value << " level " << std::hex << level;
    }
}

TEST_F(LogDeathTest, FatalLineThenCrashReportThenStatus1)
{
    // The fatal path ignores the mask: a mask of 0 still shows it.
    setenv("TARNWICK_LOG_LEVEL", "0", 1);
    Config_init();
    EXPECT_EXIT(log_fatal("src/network.cc", "transfer_blocking", 211, "Could not %s: %d\n", "start", -3),
                testing::ExitedWithCode(1),
                "^Fatal:src/network\\.cc:211:transfer_blocking: Could not start: -3\n"
                "\n"
                "Oops! Tarnwick crashed! :\\(\n"
                "backtrace\\(\\) returned the following [1-9][0-9]* addresses:\n");
    EXPECT_EXIT(
        exit_failure(), testing::ExitedWithCode(1),
        "^\nOops! Tarnwick crashed! :\\(\nbacktrace\\(\\) returned the following [1-9][0-9]* addresses:\n");
}

TEST_F(Log, ConcurrentLinesAreNeverTorn)
{
    // Each thread writes lines of its own letter, long enough (up to 5000 bytes) that a line
    // written in pieces would be cut into by the others. Standard error is a file opened for
    // appending, so every write lands whole at its end.
    char path[] = "/tmp/tarnwick-log-test-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    int append = open(path, O_WRONLY | O_APPEND);
    ASSERT_GE(append, 0);
    int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(append, 2), 2);
    CONFIG.log_level = LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_CACHE_DEBUG | LOG_DEBUG; // lines name their site
    const int THREADS = 6, LINES = 200;
    const int levels[] = {LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_CACHE_DEBUG};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t, &levels] {
            for (int i = 0; i < LINES; i++) {
                std::string body(static_cast<size_t>(1 + (i * 997 + t * 131) % 5000),
                                 static_cast<char>('a' + t));
                log_printf(levels[(i + t) % 4], "src/x.cc", "worker", t, "%d %s\n", i, body.c_str());
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    dup2(saved, 2);
    close(saved);
    close(append);
    close(file);
    std::ifstream in(path);
    std::string line;
    std::map<int, int> seen; // lines of each thread
    // The head is short; the letters are checked by hand (a regular expression over thousands of
    // characters would recurse too deep).
    const std::regex head("(?:(?:Error:|Warning:|Debug\\(80\\):)src/x\\.cc:([0-9]):)?worker: ([0-9]+) ");
    while (std::getline(in, line)) {
        size_t cut = line.find(' ', line.find("worker: ") + 8);
        std::smatch m;
        std::string front = line.substr(0, cut == std::string::npos ? 0 : cut + 1);
        ASSERT_TRUE(std::regex_match(front, m, head)) << "torn line: " << line.substr(0, 120);
        std::string letters = line.substr(cut + 1);
        ASSERT_FALSE(letters.empty()) << "torn line: " << line.substr(0, 120);
        int t = letters[0] - 'a';
        int i = std::stoi(m[2]);
        ASSERT_TRUE(t >= 0 && t < THREADS) << "torn line: " << line.substr(0, 120);
        EXPECT_EQ(letters.find_first_not_of(letters[0]), std::string::npos) << "letters of two threads mixed";
        EXPECT_EQ(letters.size(), static_cast<size_t>(1 + (i * 997 + t * 131) % 5000)) << front;
        if (m[1].matched) {
            EXPECT_EQ(std::stoi(m[1]), t) << front;
        }
        seen[t]++;
    }
    unlink(path);
    for (int t = 0; t < THREADS; t++)
        EXPECT_EQ(seen[t], LINES) << "thread " << t;
}

TEST(LogText, CutsFallBetweenCharacters)
{
    std::string text = "ab\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"; // a, b, 2-, 3- and 4-byte characters
    struct {
        size_t max, length;
    } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 7}, {8, 7}, {10, 7}, {11, 11}, {50, 11}};
    for (const auto &c : cases)
        EXPECT_EQ(utf8_prefix(text.c_str(), text.size(), c.max), c.length) << c.max;
}

namespace
{

// Logs a line of 5000 two-byte characters to a datagram socket standing in for the system log,
// and ends with 0 when the datagram that came is cut between two characters and is a line a
// system log takes.
[[noreturn]] void log_long_line_to_syslog()
{
    std::string path = "/tmp/tarnwick-log-syslog-" + std::to_string(getpid());
    int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    unlink(path.c_str());
    if (server < 0 || bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr))
        exit(3);
    setenv("TARNWICK_SYSLOG_SOCKET", path.c_str(), 1);
    log_to_syslog();
    std::string name;
    for (int i = 0; i < 5000; i++)
        name += "\xc3\xa9";
    CONFIG.log_level = LOG_ERROR | LOG_DEBUG; // lines name their site
    log_use_mask(&CONFIG.log_level);
    log_printf(LOG_ERROR, "src/x.cc", "f", 1, "%s\n", name.c_str());
    std::vector<char> datagram(65536);
    ssize_t n = recv(server, datagram.data(), datagram.size(), MSG_DONTWAIT);
    unlink(path.c_str());
    if (n <= 0)
        exit(4);
    std::string got(datagram.data(), static_cast<size_t>(n));
    size_t body = got.find("f: ");
    if (body == std::string::npos || got.size() > 8100)
        exit(5);
    std::string letters = got.substr(body + 3);
    exit(letters.size() % 2 == 0 && letters.size() >= 7000 &&
                 letters.find_first_not_of("\xc3\xa9") == std::string::npos
             ? 0
             : 6);
}

} // namespace

TEST(LogTextDeathTest, ALongSystemLogLineIsCutBetweenCharacters)
{
    EXPECT_EXIT(log_long_line_to_syslog(), testing::ExitedWithCode(0), "");
}

namespace
{

std::string file_contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A line of the log file: its UTC time, then the line as standard error would have it.
const char STAMP[] = "[0-9]{4}-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z ";

// Seconds between the time in front of a log file line and now.
long long stamp_age(const std::string &line)
{
    struct tm t {
    };
    if (!strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &t))
        return -1;
    return static_cast<long long>(time(nullptr) - timegm(&t));
}

// In a child (the destination is the process's for good): lines to the file at `path`, which
// already holds a line of its own; a rotation that truncates the file in place between two
// lines. Standard error must stay empty. Ends with 0, or the number of the check that failed.
[[noreturn]] void log_to_a_file(const std::string &path)
{
    char err_path[] = "/tmp/tarnwick-log-stderr-XXXXXX";
    int err = mkstemp(err_path);
    if (err < 0 || dup2(err, 2) != 2)
        exit(2);
    if (log_to_file((path + ".missing/x").c_str()) != ENOENT || log_has_file())
        exit(3);
    if (log_to_file(path.c_str()) != 0 || !log_has_file())
        exit(4);
    CONFIG.log_level = LOG_ERROR | LOG_INFO | LOG_DEBUG; // lines name their site
    log_use_mask(&CONFIG.log_level);
    log_printf(LOG_ERROR, "src/x.cc", "f", 3, "one %d\n", 1);
    log_printf(LOG_INFO, "src/x.cc", "g", 4, "two\n");
    log_printf(LOG_WARNING, "src/x.cc", "h", 5, "masked\n");
    // logrotate's copytruncate: the file is emptied under the writer, who goes on at its start.
    if (truncate(path.c_str(), 0))
        exit(5);
    log_printf(LOG_ERROR, "src/x.cc", "f", 6, "after the rotation\n");
    struct stat st;
    if (fstat(2, &st) || st.st_size != 0)
        exit(6);
    unlink(err_path);
    exit(0);
}

// In a child: two lines to the file at `path`, then the fatal path.
[[noreturn]] void log_to_a_file_then_fail(const std::string &path)
{
    log_to_file(path.c_str());
    CONFIG.log_level = LOG_ERROR | LOG_INFO | LOG_DEBUG; // lines name their site
    log_use_mask(&CONFIG.log_level);
    log_printf(LOG_ERROR, "src/x.cc", "f", 3, "one %d\n", 1);
    log_printf(LOG_INFO, "src/x.cc", "g", 4, "two\n");
    log_fatal("src/x.cc", "k", 7, "gone\n");
}

// In a child: a log file at `dir`/log followed through the rotations that move it away, each
// followed by a line. Ends with 0, or the number of the step that failed; the parent reads where
// the lines went (`dir` is `dir`-moved at the end, beside a new `dir`).
[[noreturn]] void log_through_rotations(const std::string &dir)
{
    const std::string path = dir + "/log";
    auto line = [](const char *text) { log_printf(LOG_ERROR, "src/x.cc", "f", 1, "%s\n", text); };
    CONFIG.log_level = LOG_ERROR | LOG_DEBUG; // lines name their site
    log_use_mask(&CONFIG.log_level);
    if (log_to_file(path.c_str()))
        exit(2);
    line("one");
    // Moved away, then SIGHUP: the next line goes to a new file at the path.
    if (rename(path.c_str(), (path + ".1").c_str()))
        exit(3);
    log_reopen();
    line("two");
    // Moved away and a new file made in its place: found by the next line that looks.
    if (rename(path.c_str(), (path + ".2").c_str()) || !(std::ofstream(path) << ""))
        exit(4);
    log_file_check_every(0);
    line("three");
    // A pipe in its place is not followed: opening it could block.
    if (rename(path.c_str(), (path + ".3").c_str()) || mkfifo(path.c_str(), 0600))
        exit(5);
    line("four");
    // Its directory gone: the lines go on to the open file, with one line that says so, until
    // the path can be opened again.
    if (rename(dir.c_str(), (dir + "-moved").c_str()))
        exit(6);
    line("five");
    line("six");
    if (mkdir(dir.c_str(), 0700))
        exit(7);
    line("seven");
    exit(0);
}

} // namespace

TEST(LogFileDeathTest, AFileMovedAwayIsFollowed)
{
    char made[] = "/tmp/tarnwick-log-rotation-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made, moved = dir + "-moved";
    EXPECT_EXIT(log_through_rotations(dir), testing::ExitedWithCode(0), "");
    // Each file's lines, without their times (which log_to_a_file checks).
    auto lines = [](const std::string &path) {
        return std::regex_replace(file_contents(path),
                                  std::regex(std::string(STAMP) + "Error:src/x\\.cc:1:f: "), "");
    };
    EXPECT_EQ(lines(moved + "/log.1"), "one\n");
    EXPECT_EQ(lines(moved + "/log.2"), "two\n");
    EXPECT_TRUE(std::regex_match(
        lines(moved + "/log.3"),
        std::regex("three\nfour\nfive\n" + std::string(STAMP) +
                   "Error:src/log\\.cc:[0-9]+:log_vprintf: Could not open the log file " + dir +
                   "/log again: No such file or directory; lines go on to the file it "
                   "named\nsix\n")))
        << lines(moved + "/log.3");
    EXPECT_EQ(lines(dir + "/log"), "seven\n");
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(moved);
}

TEST(LogFileDeathTest, LinesAppendedAfterTheirTimeAndAfterARotation)
{
    char path[] = "/tmp/tarnwick-log-file-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "kept\n", 5), 5);
    close(fd);
    EXPECT_EXIT(log_to_a_file(path), testing::ExitedWithCode(0), "");
    std::string text = file_contents(path);
    // Only the line after the truncation is left, at the file's start: no hole in front of it.
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string(STAMP) + "Error:src/x\\.cc:6:f: after the rotation\n")))
        << text;
    EXPECT_LT(std::abs(stamp_age(text)), 120) << text;

    // Without a rotation every line is kept, after what the file held.
    ASSERT_EQ(truncate(path, 0), 0);
    ASSERT_TRUE(std::ofstream(path) << "kept\n");
    EXPECT_EXIT(log_to_a_file_then_fail(path), testing::ExitedWithCode(1), "Oops! Tarnwick crashed!");
    text = file_contents(path);
    std::string s = STAMP;
    EXPECT_TRUE(std::regex_search(text, std::regex("^kept\n" + s + "Error:src/x\\.cc:3:f: one 1\n" + s + "g: two\n" + s +
                                                   "Fatal:src/x\\.cc:7:k: gone\n\nOops! Tarnwick crashed! :\\(\n"
                                                   "backtrace\\(\\) returned the following [0-9]+ addresses:\n")))
        << text;
    unlink(path);
}

TEST_F(Log, ARepeatedFailureIsLoggedOnceThenCounted)
{
    CONFIG.log_level = LOG_ERROR | LOG_DEBUG; // lines name their site
    log_repeats_window(60 * 1000);
    const char *FULL = "No space left on device";
    testing::internal::CaptureStderr();
    int written = 0;
    for (int i = 0; i < 1000; i++)
        written += log_repeated(LOG_ERROR, "src/cache/format.cc", "Data_write", 290, "/c/data/f", FULL,
                                "fwrite(): requested %d, returned 0! (/c/data/f: %s)\n", 8, FULL);
    // Another file, another reason, another site: each a cause of its own.
    written += log_repeated(LOG_ERROR, "src/cache/format.cc", "Data_write", 290, "/c/data/g", FULL, "g %s\n", FULL);
    written += log_repeated(LOG_ERROR, "src/cache/format.cc", "Data_write", 290, "/c/data/f", "Input/output error",
                            "f again\n");
    written += log_repeated(LOG_ERROR, "src/cache/format.cc", "Data_write", 291, "/c/data/f", FULL, "next line\n");
    // A level the mask leaves out is neither written nor counted.
    written += log_repeated(LOG_WARNING, "src/cache/format.cc", "Data_write", 292, "/c/data/f", FULL, "masked\n");
    // Within the minute nothing more; at the end of the mount, the counts.
    log_repeats_flush(false);
    std::string before_flush = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    log_repeats_flush(true);
    log_repeats_flush(true);
    std::string flushed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, 4);
    EXPECT_EQ(before_flush, "Error:src/cache/format.cc:290:Data_write: fwrite(): requested 8, returned 0! "
                            "(/c/data/f: No space left on device)\n"
                            "Error:src/cache/format.cc:290:Data_write: g No space left on device\n"
                            "Error:src/cache/format.cc:290:Data_write: f again\n"
                            "Error:src/cache/format.cc:291:Data_write: next line\n");
    EXPECT_EQ(flushed, "Error:src/cache/format.cc:290:Data_write: repeated 999 times in the last 1 s: \"fwrite(): "
                       "requested 8, returned 0! (/c/data/f: No space left on device)\" for /c/data/f: No space "
                       "left on device\n");
}

TEST_F(Log, ARepeatAfterTheWindowWritesTheCountSoFar)
{
    CONFIG.log_level = LOG_WARNING | LOG_DEBUG; // lines name their site
    // A window of 0: every repeat is at least a window after the line before it.
    log_repeats_window(0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        log_repeated(LOG_WARNING, "src/network.cc", "head_ended", 9, "http://h/d/", "HTTP 403", "http://h/d/%d: HTTP 403\n",
                     i);
    std::string got = testing::internal::GetCapturedStderr();
    log_repeats_window(60 * 1000);
    const std::string SUMMARY = "Warning:src/network.cc:9:head_ended: repeated 1 times in the last 1 s: "
                                "\"http://h/d/0: HTTP 403\" for http://h/d/: HTTP 403\n";
    EXPECT_EQ(got, "Warning:src/network.cc:9:head_ended: http://h/d/0: HTTP 403\n" + SUMMARY + SUMMARY);
}
