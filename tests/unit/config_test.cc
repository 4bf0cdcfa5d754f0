// The settings record, the --config pre-scan, the configuration file and the option loop that
// reads both sources.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "main.h"
#include "util.h"

namespace
{

const char *const SAVED_VARIABLES[] = {"TARNWICK_LOG_LEVEL", "XDG_CONFIG_HOME", "HOME",
                                       "TARNWICK_STALL_TIMEOUT"};

// Starts each test from the defaults with a private temporary directory and the variables the
// configuration depends on unset; puts the environment and the working directory back after.
class Config : public testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char *name : SAVED_VARIABLES) {
            const char *value = getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        cwd_ = std::filesystem::current_path();
        char pattern[] = "/tmp/tarnwick-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // No default configuration file unless a test writes one.
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        Config_init();
    }

    void TearDown() override
    {
        std::filesystem::current_path(cwd_);
        std::filesystem::remove_all(dir_);
        for (size_t i = 0; i < saved_.size(); i++) {
            if (saved_[i])
                setenv(SAVED_VARIABLES[i], saved_[i]->c_str(), 1);
            else
                unsetenv(SAVED_VARIABLES[i]);
        }
        free_args(vector_, count_);
        checked_free(config_path);
        config_path = nullptr;
        curl_slist_free_all(CONFIG.http_headers);
        CONFIG.http_headers = nullptr;
        Config_cleanup();
    }

    // Writes `text` to a file below the temporary directory, making its parents.
    std::string write_file(const std::string &relative, const std::string &text)
    {
        std::filesystem::path path = dir_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The arguments in vector_, as a command line gives them: the program name, then `args`.
    void seed(const std::vector<std::string> &args)
    {
        free_args(vector_, count_);
        vector_ = nullptr;
        count_ = 0;
        add_arg(&vector_, &count_, "tarnwick");
        for (const auto &arg : args)
            add_arg(&vector_, &count_, arg.c_str());
    }

    // What read_options made of a command line (the program name put in front), and the command
    // line as it stands afterwards, its passwords blotted.
    struct Parsed {
        int result = 0;
        int help = 0;
        std::vector<std::string> fuse; // after the program name
        std::vector<std::string> operands;
        std::vector<std::string> argv; // after the program name
    };
    Parsed read(std::vector<std::string> args)
    {
        args.insert(args.begin(), "tarnwick");
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        StartArgs start;
        add_arg(&start.fuse_argv, &start.fuse_argc, "tarnwick");
        Parsed parsed;
        parsed.result = read_options(static_cast<int>(args.size()), argv.data(), &start);
        parsed.help = start.help;
        parsed.fuse.assign(start.fuse_argv + 1, start.fuse_argv + start.fuse_argc);
        parsed.operands = start.operands;
        parsed.argv.assign(args.begin() + 1, args.end());
        free_args(start.fuse_argv, start.fuse_argc);
        return parsed;
    }

    std::vector<std::string> arguments(int from = 1) const
    {
        return std::vector<std::string>(vector_ + from, vector_ + count_);
    }

    std::filesystem::path dir_;
    char **vector_ = nullptr;
    int count_ = 0;

  private:
    std::vector<std::optional<std::string>> saved_;
    std::filesystem::path cwd_;
};

using ConfigDeathTest = Config;

std::string take(char *heap)
{
    std::string text = heap ? heap : "(null)";
    free(heap);
    return text;
}

std::vector<std::string> header_list()
{
    std::vector<std::string> headers;
    for (curl_slist *entry = CONFIG.http_headers; entry; entry = entry->next)
        headers.push_back(entry->data);
    return headers;
}

// The option as a user writes it.
std::string spelled(const OptionRow &row)
{
    return row.name ? std::string("--") + row.name : std::string("-") + row.letter;
}

bool is_number(const OptionRow &row)
{
    return row.kind == OPT_COUNT || row.kind == OPT_SIZE || row.kind == OPT_DURATION;
}

int64_t number_field(const OptionRow &row)
{
    return row.int32_field ? CONFIG.*row.int32_field : CONFIG.*row.int64_field;
}

} // namespace

// Every setting of the table starts at the default its help text gives (read as the option
// reads it), whatever an earlier run left in the record; the fields outside the table too.
TEST_F(Config, InitSetsTheDefaultsTheTableGives)
{
    // Literals, because Config_init frees nothing.
    for (const OptionRow &row : OPTIONS) {
        if (row.text_field)
            CONFIG.*row.text_field = const_cast<char *>("left over");
        else if (row.int32_field)
            CONFIG.*row.int32_field = 12345;
        else if (row.int64_field)
            CONFIG.*row.int64_field = 12345;
    }
    CONFIG.mode = MODE_SONIC;
    Config_init();

    for (const OptionRow &row : OPTIONS) {
        std::string option = spelled(row);
        if (row.text_field) {
            if (row.default_is_value) {
                EXPECT_STREQ(CONFIG.*row.text_field, row.default_text) << option;
            } else {
                EXPECT_EQ(CONFIG.*row.text_field, nullptr) << option;
            }
        } else if (row.kind == OPT_FLAG) {
            EXPECT_EQ(CONFIG.*row.int32_field, 0) << option;
        } else if (is_number(row)) {
            int64_t value = row.unset;
            if (row.default_text && !option_number(row, row.default_text, &value))
                value = row.unset;
            EXPECT_EQ(number_field(row), value) << option << " (" << row.default_text << ")";
        }
    }
    EXPECT_EQ(CONFIG.mode, MODE_LISTING);
    EXPECT_EQ(CONFIG.log_level, LOG_DEFAULT_MASK);
    EXPECT_EQ(CONFIG.http_headers, nullptr);
}

// The table every other piece is made from: each row complete, and its help lines in the shape
// of the help text (option at 4 or 8 blanks, text and continuations at 28).
TEST(Options, EveryRowIsWhole)
{
    std::set<std::string> names;
    for (const OptionRow &row : OPTIONS) {
        std::string option = spelled(row);
        EXPECT_TRUE(names.insert(option).second) << option << " twice";
        if (row.letter && row.name) {
            EXPECT_TRUE(names.insert(std::string("-") + row.letter).second) << option;
        }
        EXPECT_EQ(row.kind == OPT_ACTION, row.action != ACT_NONE) << option;
        EXPECT_TRUE(row.kind != OPT_FLAG || (row.int32_field && !row.int64_field && !row.text_field))
            << option;
        EXPECT_EQ(row.kind == OPT_TEXT || row.kind == OPT_PATH, row.text_field != nullptr) << option;
        if (is_number(row)) {
            EXPECT_NE(!row.int32_field, !row.int64_field) << option << ": one field";
            EXPECT_LE(row.least, row.most) << option;
            EXPECT_GE(row.least, 0) << option;
            if (row.int32_field) {
                EXPECT_LE(row.most, INT32_MAX) << option;
            }
            // The default is a value of the option, or the word "none" for a value outside it.
            int64_t value;
            if (!option_number(row, row.default_text, &value)) {
                EXPECT_STREQ(row.default_text, "none") << option;
                EXPECT_LT(row.unset, row.least) << option;
            }
        }
        EXPECT_TRUE(!row.secret || row.kind == OPT_TEXT) << option;
        EXPECT_TRUE(!row.env || is_number(row)) << option;
        EXPECT_TRUE(!row.default_is_value || row.text_field) << option;

        ASSERT_NE(row.help, nullptr) << option;
        std::string help = row.help;
        ASSERT_TRUE(help.ends_with("\n")) << option;
        std::string first = help.substr(0, help.find('\n'));
        std::string want = row.name && row.letter ? std::string("    -") + row.letter + "  --" + row.name
                           : row.name             ? "        --" + std::string(row.name)
                                                  : std::string("    -") + row.letter;
        EXPECT_TRUE(first.starts_with(want + " ")) << first;
        EXPECT_GE(first.size(), 29u) << first;
        if (row.letter != 'o') { // "-o opt,[opt...]" names its value
            EXPECT_EQ(first.find_first_not_of(' ', want.size()), 28u) << first;
        }
        for (size_t at = first.size() + 1; at < help.size(); at = help.find('\n', at) + 1)
            EXPECT_EQ(help.find_first_not_of(' ', at) - at, 28u) << option << ": " << help.substr(at);
    }
}

TEST_F(Config, CleanupReleasesTheStringsOnly)
{
    char **strings[] = {&CONFIG.username,       &CONFIG.password,       &CONFIG.proxy,
                        &CONFIG.proxy_username, &CONFIG.proxy_password, &CONFIG.proxy_cacert,
                        &CONFIG.proxy_capath,   &CONFIG.cacert,         &CONFIG.capath,
                        &CONFIG.cache_location, &CONFIG.sonic_username, &CONFIG.sonic_password};
    for (char **field : strings)
        *field = checked_strdup("value", HERE);
    CONFIG.user_agent = checked_strdup("agent/2", HERE);
    curl_slist *headers = curl_slist_append(nullptr, "X-A: 1");
    CONFIG.http_headers = headers;
    CONFIG.retry_wait = 9;
    CONFIG.cache_min_size = 10;
    CONFIG.cache_enabled = 1;

    Config_cleanup();
    for (char **field : strings)
        EXPECT_EQ(*field, nullptr);
    EXPECT_EQ(CONFIG.user_agent, nullptr);
    EXPECT_EQ(CONFIG.http_headers, headers); // the exit handler's, not cleanup's
    EXPECT_EQ(CONFIG.retry_wait, 9);
    EXPECT_EQ(CONFIG.cache_min_size, 10);
    EXPECT_EQ(CONFIG.cache_enabled, 1);
    curl_slist_free_all(CONFIG.http_headers);
    CONFIG.http_headers = nullptr;

    // Twice in a row, and on the default user agent, which is a constant and must not be freed
    // (the sanitizer build reports a bad free otherwise).
    Config_cleanup();
    Config_init();
    Config_cleanup();
    EXPECT_EQ(CONFIG.user_agent, nullptr);
}

TEST_F(Config, CleanupReleasesACopyThatHoldsTheDefaultText)
{
    // The copy from "--user-agent Tarnwick-1.3.3" is the record's to free like any other; the
    // sanitizer build's leak check reports it otherwise.
    CONFIG.user_agent = checked_strdup("Tarnwick-1.3.3", HERE);
    Config_cleanup();
    EXPECT_EQ(CONFIG.user_agent, nullptr);
}

// Registered before Config_init, so it runs after the record's own exit handler.
static void report_headers_at_exit()
{
    fputs(CONFIG.http_headers ? "headers kept\n" : "headers released\n", stderr);
}

TEST_F(ConfigDeathTest, ExitHandlerReleasesTheHeaderList)
{
    EXPECT_EXIT(
        {
            atexit(report_headers_at_exit);
            Config_init();
            CONFIG.http_headers = curl_slist_append(nullptr, "X-A: 1");
            exit(0);
        },
        testing::ExitedWithCode(0), "^headers released\n$");
    // The fatal path ends through exit() and runs it as well.
    EXPECT_EXIT(
        {
            atexit(report_headers_at_exit);
            Config_init();
            CONFIG.http_headers = curl_slist_append(nullptr, "X-A: 1");
            log_fatal(HERE, "stop\n");
        },
        testing::ExitedWithCode(1), "Oops! Tarnwick crashed!.*headers released\n$");
}

TEST_F(Config, CommandLineSelectsTheConfigurationFile)
{
    write_file("etc/a b", "--retry-wait 11\n");
    write_file("etc/b", "--retry-wait 12\n");
    write_file("etc/c", "--retry-wait 13\n");
    std::string etc = (dir_ / "etc").string();
    struct {
        std::vector<std::string> args;
        const char *file; // below etc/, null for none
        int32_t retry_wait;
    } cases[] = {
        {{"--config=" + etc + "/a b", "http://h/", "/m"}, "a b", 11},
        {{"-f", "--config", etc + "/b", "http://h/"}, "b", 12},
        {{"--config=" + etc + "/a b", "--config", etc + "/b"}, "b", 12},
        {{"--config", etc + "/b", "--config=" + etc + "/a b"}, "a b", 11},
        // An abbreviation is the option, as for every other long option.
        {{"--conf", etc + "/c"}, "c", 13},
        {{"-o", "ro,config=" + etc + "/b,cache"}, "b", 12},
        {{"-oconfig=" + etc + "/a\\ b"}, "a b", 11},
        {{"http://h/", "/m"}, nullptr, 5},
    };
    for (const auto &c : cases) {
        Config_cleanup();
        Config_init();
        checked_free(config_path);
        config_path = nullptr;
        EXPECT_EQ(read(c.args).result, 0);
        EXPECT_EQ(config_path ? std::string(config_path) : "(null)", c.file ? etc + "/" + c.file : "(null)");
        EXPECT_EQ(CONFIG.retry_wait, c.retry_wait) << c.args[0];
    }
}

TEST_F(Config, FileLineGrammar)
{
    std::string long_value(5000, 'v');
    std::string path = write_file("named.conf", "   --user-agent    my  agent v1  \t \n"
                                                "# --retry-wait 9\n"
                                                "  ; -d a comment that names an option\n"
                                                "\n"
                                                " \t \n"
                                                "-f\n"
                                                "--cache-location=/var/cache/x\n"
                                                "--cache-location=/some where\n"
                                                "--http-header\tX-Trace:  on\n"
                                                "--no-range-check   \n"
                                                "--retry-wait 7\r\n"
                                                "--refresh-timeout \t \n"
                                                "--cacert \"/a b\"\n"
                                                "\t--proxy-username " +
                                                    long_value +
                                                    "\n"
                                                    "--sonic-id3");
    config_path = checked_strdup(path.c_str(), HERE);
    seed({"--user-agent", "cmd"});
    parse_config_file(&vector_, &count_);
    std::vector<std::string> expected = {
        "--user-agent",
        "cmd",
        "--user-agent",
        "my  agent v1",
        "-f",
        "--cache-location=/var/cache/x",
        "--cache-location=/some",
        "where",
        "--http-header",
        "X-Trace:  on",
        "--no-range-check",
        "--retry-wait",
        "7",
        "--refresh-timeout",
        "--cacert",
        "\"/a b\"",
        "--proxy-username",
        long_value,
        "--sonic-id3",
    };
    EXPECT_EQ(arguments(), expected);
    EXPECT_STREQ(config_path, path.c_str()); // main releases it, not the reader
}

TEST_F(Config, FileLineEndsAtANul)
{
    // What follows a NUL is not read, and the blanks before it are the end of the line.
    using namespace std::string_literals;
    std::string text = "--user-agent my agent \t\0 junk\n--retry-wait\0 7\n  \0--cache\n-f"s;
    config_path = checked_strdup(write_file("nul.conf", text).c_str(), HERE);
    parse_config_file(&vector_, &count_);
    std::vector<std::string> expected = {"--user-agent", "my agent", "--retry-wait", "-f"};
    EXPECT_EQ(arguments(0), expected);
}

TEST_F(Config, FileArgumentsStandBehindTheCommandLine)
{
    std::string path = write_file("named.conf", "--user-agent file agent\n"
                                                "--http-header B: 2\n"
                                                "--retry-wait 9\n"
                                                "--insecure-tls\n"
                                                // Read from the file, this has no effect.
                                                "--config /nonexistent/other.conf\n");
    std::string config_arg = "--config=" + path;
    Parsed parsed = read({"--user-agent", "cmd agent", "--retry-wait", "3", "--http-header", "A: 1",
                          "http://h/", config_arg, "/mnt", "--cache"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_STREQ(CONFIG.user_agent, "file agent");
    EXPECT_EQ(CONFIG.retry_wait, 9);
    EXPECT_EQ(header_list(), (std::vector<std::string>{"A: 1", "B: 2"}));
    EXPECT_EQ(CONFIG.insecure_tls, 1);
    EXPECT_EQ(CONFIG.cache_enabled, 1);
    EXPECT_STREQ(config_path, path.c_str());
    EXPECT_EQ(parsed.operands, (std::vector<std::string>{"http://h/", "/mnt"}));
}

TEST_F(Config, DefaultFileLocation)
{
    struct {
        const char *xdg, *home; // null: unset
        const char *file;       // below the temporary directory
    } cases[] = {
        {"xdg", "home", "xdg/tarnwick/config"},
        {nullptr, "home", "home/.config/tarnwick/config"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove_all(dir_ / "xdg");
        std::filesystem::remove_all(dir_ / "home");
        std::filesystem::create_directories(dir_ / "xdg");
        std::filesystem::create_directories(dir_ / "home");
        if (c.xdg)
            setenv("XDG_CONFIG_HOME", (dir_ / c.xdg).c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        setenv("HOME", (dir_ / c.home).c_str(), 1);

        // A missing default file is no error and adds nothing.
        seed({"-f"});
        testing::internal::CaptureStderr();
        parse_config_file(&vector_, &count_);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(arguments(), std::vector<std::string>{"-f"}) << c.file;

        write_file(c.file, "--cache\n");
        parse_config_file(&vector_, &count_);
        EXPECT_EQ(arguments(), (std::vector<std::string>{"-f", "--cache"})) << c.file;
    }
}

TEST_F(Config, ConfigurationBaseDirectory)
{
    std::string long_xdg(1500, 'x');
    struct {
        const char *xdg, *home;
        std::string base;
    } cases[] = {
        {"/x/y", "/h", "/x/y"},
        // Set but empty still counts: the file is then "/tarnwick/config".
        {"", "/h", ""},
        {long_xdg.c_str(), nullptr, std::string(1024, 'x')},
        {nullptr, "/h", "/h/.config"},
        {nullptr, "/h/", "/h/.config"},
        {nullptr, "", "/.config"},
    };
    for (const auto &c : cases) {
        if (c.xdg)
            setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        char *base = get_XDG_CONFIG_HOME();
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(take(path_append(base, "/tarnwick/config")), c.base + "/tarnwick/config");
        EXPECT_EQ(take(base), c.base);
    }
}

TEST_F(Config, WithoutHomeTheCurrentDirectoryStandsIn)
{
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::path work = std::filesystem::canonical(dir_);
    std::filesystem::current_path(work);
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(get_XDG_CONFIG_HOME()), (work / ".config").string());
    EXPECT_TRUE(std::regex_match(testing::internal::GetCapturedStderr(),
                                 std::regex("Warning: \\$HOME is unset\n")));

    write_file(".config/tarnwick/config", "--sonic-id3\n");
    testing::internal::CaptureStderr();
    parse_config_file(&vector_, &count_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(arguments(0), std::vector<std::string>{"--sonic-id3"});
}

TEST_F(Config, WithoutAnyConfigurationDirectoryNothingIsRead)
{
    unsetenv("XDG_CONFIG_HOME");
    // A working directory that no longer exists cannot be resolved.
    std::filesystem::path gone = dir_ / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_XDG_CONFIG_HOME(), nullptr);
    parse_config_file(&vector_, &count_);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_, 0);
    const std::regex lines("(Warning: \\$HOME is unset\n"
                           "Warning: Could not get config directory\n){2}");
    EXPECT_TRUE(std::regex_match(err, lines)) << err;
}

TEST_F(ConfigDeathTest, NamedFileThatCannotBeOpenedEndsStartUp)
{
    // The user's to mend: the one line and status 1, without "Fatal:" or a crash report.
    config_path = checked_strdup((dir_ / "missing.conf").c_str(), HERE);
    std::string message = "^Error: Could not open config file " + dir_.string() +
                          "/missing\\.conf: No such file or directory\n$";
    EXPECT_EXIT(parse_config_file(&vector_, &count_), testing::ExitedWithCode(1), message);
}

TEST_F(Config, MountOptionsOfTheProgramAreTakenOut)
{
    struct {
        std::vector<std::string> args;
        std::vector<std::string> fuse; // after the program name
    } cases[] = {
        // A list without an item of the program's goes on exactly as given, empty items included.
        {{"-o", "ro,,allow_other"}, {"-o", "ro,,allow_other"}},
        {{"-o", "fsname=a\\,b"}, {"-o", "fsname=a\\,b"}},
        {{"-o", "ro,cache,allow_other,max-conns=3"}, {"-o", "ro,allow_other"}},
        {{"-ocache,fsname=x\\,y,,user-agent=a\\,b"}, {"-o", "fsname=x\\,y"}},
        // Nothing left: no -o at all.
        {{"-o", "cache", "-f", "-o", "max-conns=3,"}, {"-f"}},
        // "debug" is the program's --debug, which hands -d to the host.
        {{"-o", "debug,ro"}, {"-d", "-o", "ro"}},
    };
    for (const auto &c : cases) {
        Config_cleanup();
        Config_init();
        Parsed parsed = read(c.args);
        EXPECT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.fuse, c.fuse) << c.args.back();
    }
    // The items set what their options set, unescaped, in their place among the others.
    Config_cleanup();
    Config_init();
    EXPECT_EQ(
        read({"--user-agent=first", "-ouser-agent=a\\,b\\\\c,cache-location=/x y,cache", "--retry-wait=2",
              "-o", "retry-wait=9,http-header=X: 1,max-conns=3", "--http-header=Y: 2"})
            .result,
        0);
    EXPECT_STREQ(CONFIG.user_agent, "a,b\\c");
    EXPECT_STREQ(CONFIG.cache_location, "/x y");
    EXPECT_EQ(CONFIG.retry_wait, 9);
    EXPECT_EQ(CONFIG.max_conns, 3);
    EXPECT_EQ(CONFIG.cache_enabled, 1);
    EXPECT_EQ(header_list(), (std::vector<std::string>{"X: 1", "Y: 2"}));
}

TEST_F(Config, PasswordsAreBlottedOutOfTheProcessArguments)
{
    struct {
        std::vector<std::string> args, hidden; // argv after the program name, before and after
        const char *password;                  // CONFIG.password afterwards
    } cases[] = {
        {{"-p", "s3cret", "-u", "alice"}, {"-p", "******", "-u", "alice"}, "s3cret"},
        {{"-ps3cret", "-fps3cret"}, {"-p******", "-fp******"}, "s3cret"},
        {{"--password=s3cret", "--pass", "s3cret", "http://h/", "/m"},
         {"--password=******", "--pass", "******", "http://h/", "/m"},
         "s3cret"},
        {{"--proxy-password", "pw", "--sonic-password=pw2", "--proxy-username", "pw"},
         {"--proxy-password", "**", "--sonic-password=***", "--proxy-username", "pw"},
         nullptr},
        {{"-o", "ro,password=a\\,b,sonic-password=x,user-agent=password=y", "-oproxy-password=z"},
         {"-o", "ro,password=****,sonic-password=*,user-agent=password=y", "-oproxy-password=*"},
         "a,b"},
        // A value that only looks like an option is still the option's value; after "--" nothing
        // is an option.
        {{"-p", "--cache", "--", "-p", "x"}, {"-p", "*******", "--", "-p", "x"}, "--cache"},
    };
    for (const auto &c : cases) {
        Config_cleanup();
        Config_init();
        Parsed parsed = read(c.args);
        EXPECT_EQ(parsed.argv, c.hidden) << c.args[0];
        // The setting keeps the value the argument held.
        EXPECT_EQ(CONFIG.password ? std::string(CONFIG.password) : "(null)",
                  c.password ? c.password : "(null)");
    }
}

TEST_F(Config, OptionLoopFillsTheRecordAndTheFuseVector)
{
    Parsed parsed = read({"-o",
                          "ro,allow_other",
                          "http://h/",
                          "-u",
                          "first",
                          "--username=second",
                          "--user-ag",
                          "abbreviated",
                          "-f",
                          "--max-conns",
                          "12",
                          "--retry-wait",
                          " 2m",
                          "--refresh-timeout",
                          "1.5h",
                          "--dl-seg-size=3",
                          "--cache-min-size",
                          "+0",
                          "--cache-max-size",
                          " 1k ",
                          "-s",
                          "--http-header",
                          "A: 1",
                          "--http-header",
                          "A: 2",
                          "-d",
                          "--single-file-mode",
                          "/mnt",
                          "--zero-len-is-dir",
                          "--external-links"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.help, 0);
    EXPECT_STREQ(CONFIG.username, "second");
    EXPECT_STREQ(CONFIG.user_agent, "abbreviated");
    EXPECT_EQ(CONFIG.max_conns, 12);
    EXPECT_EQ(CONFIG.retry_wait, 120);
    EXPECT_EQ(CONFIG.refresh_timeout, 5400);
    EXPECT_EQ(CONFIG.data_blksz, 3 << 20);
    EXPECT_EQ(CONFIG.cache_min_size, 0);
    EXPECT_EQ(CONFIG.cache_max_size, 1024);
    EXPECT_EQ(header_list(), (std::vector<std::string>{"A: 1", "A: 2"}));
    EXPECT_EQ(CONFIG.log_level, LOG_DEFAULT_MASK | LOG_INFO | LOG_DEBUG);
    EXPECT_EQ(CONFIG.mode, MODE_SINGLE_FILE);
    EXPECT_EQ(CONFIG.zero_len_is_dir, 1);
    EXPECT_EQ(CONFIG.external_links, 1);
    EXPECT_EQ(parsed.fuse, (std::vector<std::string>{"-o", "ro,allow_other", "-f", "-s", "-d"}));
    EXPECT_EQ(parsed.operands, (std::vector<std::string>{"http://h/", "/mnt"}));
}

// Every number option of the table: plain numbers count its unit, sizes take K, M, G and T
// (powers of 1024, "B" or "iB" after them allowed, a fraction too), times s, m, h and d;
// anything else, and a value outside the bounds, is refused with the one line that names the
// option and the value, and leaves the setting as it was.
TEST_F(Config, EveryNumberOptionTakesUnitsWithinItsBounds)
{
    struct Case {
        std::string text;
        std::optional<int64_t> value; // bytes or seconds; none: no value of this kind
        bool plain = false;           // the value counts the option's unit
    };
    const std::vector<Case> any = {{"7", 7, true},
                                   {" +3 ", 3, true},
                                   {"-1", -1, true},
                                   {"0", 0, true},
                                   {"abc", {}},
                                   {"", {}},
                                   {" ", {}},
                                   {"5x", {}},
                                   {"0x10", {}},
                                   {"1e3", {}},
                                   {"5 K", {}},
                                   {"1.", {}},
                                   {".5", {}},
                                   {"--5", {}},
                                   {"5KK", {}},
                                   {"1hm", {}},
                                   {"99999999999999999999", {}}};
    const std::vector<Case> counts = {{"1001", 1001, true}, {"2K", {}}, {"1.5", {}}, {"3s", {}}};
    const std::vector<Case> sizes = {{"4K", 4096},
                                     {"3M", 3 << 20},
                                     {"1.5G", 3LL << 29},
                                     {"10GB", 10LL << 30},
                                     {"2KiB", 2048},
                                     {"1t", 1LL << 40},
                                     {"100B", 100},
                                     {" +8m ", 8 << 20},
                                     {"0.5K", 512},
                                     {"1.3K", 1331},
                                     {"2047M", 2047 << 20},
                                     {"2048M", 2048LL << 20},
                                     {"7.9", 7},
                                     {"5s", {}},
                                     {"8E", {}},
                                     {"9223372036854775807K", {}},
                                     {"8388607T", 8388607LL << 40}};
    const std::vector<Case> durations = {{"90", 90},
                                         {"2m", 120},
                                         {"1.5h", 5400},
                                         {"7d", 604800},
                                         {"30S", 30},
                                         {"0.5", 0},
                                         {"2147483647", 2147483647},
                                         {"2147483648", 2147483648LL},
                                         {"5K", {}},
                                         {"1w", {}},
                                         {"1ms", {}}};
    int checked = 0;
    for (const OptionRow &row : OPTIONS) {
        if (!is_number(row))
            continue;
        std::vector<Case> cases = any;
        const auto &own = row.kind == OPT_COUNT ? counts : row.kind == OPT_SIZE ? sizes : durations;
        cases.insert(cases.end(), own.begin(), own.end());
        // Just outside the bounds, as a plain number.
        if (row.most != INT64_MAX)
            cases.push_back({std::to_string(row.most / row.unit + 1), row.most / row.unit + 1, true});
        if (row.least > 0)
            cases.push_back({std::to_string(row.least / row.unit - 1), row.least / row.unit - 1, true});
        for (const Case &c : cases) {
            Config_init();
            int64_t before = number_field(row);
            std::optional<int64_t> value = c.value;
            if (value && c.plain)
                value = *value * row.unit;
            bool valid = value && *value >= row.least && *value <= row.most && *value % row.unit == 0;
            std::string error;
            bool set = option_set(row, c.text.c_str(), &error);
            std::string label = spelled(row) + " \"" + c.text + "\"";
            EXPECT_EQ(set, valid) << label;
            if (valid) {
                EXPECT_EQ(number_field(row), *value) << label;
            } else {
                EXPECT_EQ(number_field(row), before) << label;
                EXPECT_EQ(error,
                          spelled(row) + " requires " + option_requirement(row) + ", not \"" + c.text + "\"");
            }
            checked++;
        }
    }
    EXPECT_GT(checked, 9 * 20);

    // The lines as a user reads them.
    struct {
        const char *name, *text, *line;
    } lines[] = {
        {"max-conns", "0", "--max-conns requires a whole number from 1 to 1000, not \"0\""},
        {"dl-seg-size", "1.5",
         "--dl-seg-size requires a whole number of MiB from 1 to 2047, or a size with a K, M, G or T suffix, "
         "not "
         "\"1.5\""},
        {"cache-limit", "10XB",
         "--cache-limit requires a number of bytes from 1 up, or a size with a K, M, G or T suffix, not "
         "\"10XB\""},
        {"refresh-timeout", "-5",
         "--refresh-timeout requires a number of seconds from 0 to 2147483647, or a time with an s, m, h or "
         "d "
         "suffix, not \"-5\""},
    };
    for (const auto &l : lines) {
        const OptionRow *row = nullptr;
        for (const OptionRow &r : OPTIONS)
            if (r.name && strcmp(r.name, l.name) == 0)
                row = &r;
        ASSERT_NE(row, nullptr) << l.name;
        std::string error;
        EXPECT_FALSE(option_set(*row, l.text, &error));
        EXPECT_EQ(error, l.line);
    }
}

// Every option of the table is also a -o item of its name, read as the option itself is.
TEST_F(Config, EveryLongOptionIsAMountOptionItem)
{
    for (const OptionRow &row : OPTIONS) {
        // Those that end the reading, leave the process or choose the file are tested apart.
        if (!row.name || row.action == ACT_HELP || row.action == ACT_VERSION ||
            row.action == ACT_CACHE_CLEAR || row.action == ACT_CONFIG)
            continue;
        Config_cleanup();
        Config_init();
        std::string item = row.name;
        if (is_number(row))
            item += "=1" + std::string(row.kind == OPT_SIZE ? "G" : row.kind == OPT_DURATION ? "h" : "");
        else if (row.action == ACT_LISTING)
            item += "=s3"; // one of its words
        else if (option_takes_value(row))
            item += "=/a\\,b";
        Parsed parsed = read({"-o", "ro," + item});
        EXPECT_EQ(parsed.result, 0) << item;
        EXPECT_EQ(parsed.fuse.back(), "ro") << item;
        if (is_number(row)) {
            EXPECT_EQ(number_field(row), row.kind == OPT_SIZE       ? 1LL << 30
                                         : row.kind == OPT_DURATION ? 3600
                                                                    : 1)
                << item;
        } else if (row.text_field) {
            EXPECT_STREQ(CONFIG.*row.text_field, "/a,b") << item;
        } else if (row.int32_field) {
            EXPECT_EQ(CONFIG.*row.int32_field, 1) << item;
        } else if (row.action == ACT_HTTP_HEADER) {
            EXPECT_EQ(header_list(), std::vector<std::string>{"/a,b"});
            curl_slist_free_all(CONFIG.http_headers);
            CONFIG.http_headers = nullptr;
        } else if (row.action == ACT_SINGLE_FILE) {
            EXPECT_EQ(CONFIG.mode, MODE_SINGLE_FILE);
        } else if (row.action == ACT_LISTING) {
            EXPECT_EQ(CONFIG.listing, KIND_S3);
        }
    }
}

// A variable that stands for an option's default is read like the option; one that holds no
// valid value is named in a warning and leaves the default.
TEST_F(Config, VariablesReplaceTheDefault)
{
    const std::pair<const char *, int32_t> cases[] = {{"2m", 120}, {"7", 7}, {"0", 30}, {"x", 30}};
    for (const auto &[value, seconds] : cases) {
        setenv("TARNWICK_STALL_TIMEOUT", value, 1);
        testing::internal::CaptureStderr();
        Config_init();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(CONFIG.stall_timeout, seconds) << value;
        EXPECT_EQ(err.find(std::string("TARNWICK_STALL_TIMEOUT requires a number of seconds from 1 to "
                                       "2147483647, or a time with an s, m, h or d suffix, not \"") +
                           value + "\": the default 30 stays\n") != std::string::npos,
                  seconds == 30)
            << err;
        // The option still wins.
        read({"--stall-timeout=4"});
        EXPECT_EQ(CONFIG.stall_timeout, 4);
    }
    unsetenv("TARNWICK_STALL_TIMEOUT");
}

// Files and directories are made absolute at once: the FUSE host changes to "/" when it
// detaches, and a relative path would then name another file.
TEST_F(Config, PathsAreMadeAbsolute)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(read({"--cache-location", "rel/cache", "--cacert=ca.pem", "--capath", "./certs",
                    "--proxy-cacert", "/abs/p.pem", "-o", "log-file=t.log,proxy-capath=/x"})
                  .result,
              0);
    EXPECT_EQ(CONFIG.cache_location, std::string(cwd) + "/rel/cache");
    EXPECT_EQ(CONFIG.cacert, std::string(cwd) + "/ca.pem");
    EXPECT_EQ(CONFIG.capath, std::string(cwd) + "/./certs");
    EXPECT_STREQ(CONFIG.proxy_cacert, "/abs/p.pem");
    EXPECT_STREQ(CONFIG.proxy_capath, "/x");
    EXPECT_EQ(CONFIG.log_file, std::string(cwd) + "/t.log");
}

TEST_F(Config, HelpAndVersionEndTheOptionLoop)
{
    struct {
        std::vector<std::string> args;
        const char *fuse_arg;
        int help;
    } cases[] = {
        {{"-f", "--help", "--retry-wait", "9", "--bogus"}, "-h", 1},
        {{"-f", "-V", "--retry-wait", "9", "--bogus"}, "-V", 0},
        {{"-f", "-o", "ro,version,retry-wait=9"}, "-V", 0},
    };
    for (const auto &c : cases) {
        Config_init();
        testing::internal::CaptureStdout();
        Parsed parsed = read(c.args);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(parsed.result, 1);
        EXPECT_EQ(parsed.help, c.help);
        EXPECT_EQ(CONFIG.retry_wait, 5) << "an option after " << c.fuse_arg << " was handled";
        EXPECT_EQ(parsed.fuse, (std::vector<std::string>{"-f", c.fuse_arg}));
        // The version goes to standard output, first of all.
        EXPECT_EQ(out.rfind("Tarnwick version 1.3.3\n", 0) == 0, c.help == 0) << out;
    }
}

// The mount's source: the URL without its user information, which everybody could read.
TEST(MountSource, IsTheUrlWithoutCredentials)
{
    struct {
        const char *url, *source;
    } cases[] = {
        {"http://h/pub/", "http://h/pub/"},
        {"https://alice:s3cret@h:8443/pub/", "https://h:8443/pub/"},
        {"http://alice@h/", "http://h/"},
        {"http://h/a@b/", "http://h/a@b/"}, // an "@" of the path is no user information
        {"http://a:b@c@h/x?y=@z", "http://h/x?y=@z"},
        {"http://h/a,b c/", "http://h/a,b c/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mount_source(c.url), c.source);
    std::string long_url = "http://h/" + std::string(3000, 'x');
    EXPECT_EQ(mount_source(long_url.c_str()), long_url.substr(0, 1024));
}
