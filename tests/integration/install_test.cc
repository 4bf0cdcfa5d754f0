// What `make install` puts where, what `make uninstall` takes away, and the documents of the
// options: the manual page lints clean, and it, the README and the help text list exactly the
// options of the table (config.h), each in its group and with its default.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "integration/support/harness.h"
#include "integration/support/system.h"
#include "main.h"

namespace fs = std::filesystem;

namespace
{

const std::string MAN_PAGE = std::string(TARNWICK_SOURCE_DIR) + "/doc/tarnwick.1";
const std::string README = std::string(TARNWICK_SOURCE_DIR) + "/README.md";

// The title of each group's section, in the manual page and in the README alike.
const std::map<OptionGroup, std::string> GROUP_TITLES = {
    {GROUP_GENERAL, "General options"},
    {GROUP_CONNECTION, "Connection and TLS"},
    {GROUP_AUTH, "Authentication"},
    {GROUP_LISTING, "Listing"},
    {GROUP_CACHE, "Cache"},
    {GROUP_LOGGING, "Logging"},
    {GROUP_SONIC, "Sonic"},
};

// Every file and link below `root` (not the directories), as paths relative to it.
std::set<std::string> files_below(const std::string &root)
{
    std::set<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory() || entry.is_symlink())
            found.insert(entry.path().lexically_relative(root).string());
    return found;
}

// The option names (such as "-u" and "--username") in `text`.
std::set<std::string> option_names(const std::string &text)
{
    std::set<std::string> names;
    static const std::regex option("(^|[ ,])(--?[A-Za-z][A-Za-z0-9-]*)");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        names.insert((*it)[2]);
    return names;
}

// The manual page as mandoc renders it for a terminal, with the overstrikes of bold and
// underline taken out; every paragraph one line.
std::string rendered_man_page()
{
    RunResult r = run_command({"mandoc", "-T", "ascii", "-O", "width=1000", MAN_PAGE});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string plain;
    for (char c : r.out) {
        if (c == '\b' && !plain.empty())
            plain.pop_back();
        else
            plain += c;
    }
    return plain;
}

} // namespace

TEST(Install, TreeBelowPrefixAndDestdirThenUninstall)
{
    for (const std::string prefix : {"/usr/local", "/opt/tarnwick"}) {
        TempDir dest("install");
        ASSERT_EQ(install_build(dest.path(), prefix), "");
        const std::string root = dest.path() + prefix;
        EXPECT_EQ(files_below(dest.path()),
                  (std::set<std::string>{prefix.substr(1) + "/bin/tarnwick",
                                         prefix.substr(1) + "/sbin/mount.fuse.tarnwick",
                                         prefix.substr(1) + "/share/man/man1/tarnwick.1"}))
            << prefix;
        struct stat st;
        ASSERT_EQ(stat((root + "/bin/tarnwick").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(sha256_file(root + "/bin/tarnwick"), sha256_file(TARNWICK_BINARY));
        EXPECT_EQ(sha256_file(root + "/share/man/man1/tarnwick.1"), sha256_file(MAN_PAGE));
        // The helper is Debian's mount.fuse3 under the name that mount(8) looks for.
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(root + "/sbin/mount.fuse.tarnwick", ec), "/sbin/mount.fuse3")
            << ec.message();

        // Uninstalling takes exactly these away, leaves the directories, and is no error twice.
        for (int round = 0; round < 2; round++) {
            RunResult r = run_command({"cmake", "-DPREFIX=" + prefix, "-P",
                                       std::string(TARNWICK_SOURCE_DIR) + "/cmake/uninstall.cmake"},
                                      {"DESTDIR=" + dest.path()});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_EQ(files_below(dest.path()), std::set<std::string>{}) << prefix;
            EXPECT_TRUE(fs::is_directory(root + "/share/man/man1"));
        }
    }
}

TEST(ManPage, LintsClean)
{
    // Errors and warnings; style notes depend on which other manual pages are installed.
    RunResult r = run_command({"mandoc", "-T", "lint", "-W", "warning", MAN_PAGE});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
}

namespace
{

// What a document says of one option: the title of its section, its text (in the README its
// default's cell) and, in the README, its meaning.
struct Documented {
    std::string group, text, meaning;
};

// The text with every run of blanks one blank, and without blanks at its ends.
std::string squeezed(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c)) || (!out.empty() && out.back() != ' '))
            out += isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Holds the documents to the table: every option is documented once under its names, in its
// group's section, saying its default ("Default: 6" in the page, a cell of the README) and the
// variable that replaces it; and nothing else is documented as an option.
void expect_documents_table(const std::map<std::string, Documented> &doc, const std::string &what, bool cell)
{
    std::set<std::string> in_table;
    for (const OptionRow &row : OPTIONS) {
        std::vector<std::string> names;
        if (row.letter)
            names.push_back(std::string("-") + row.letter);
        if (row.name)
            names.push_back(std::string("--") + row.name);
        for (const std::string &name : names) {
            in_table.insert(name);
            auto it = doc.find(name);
            if (it == doc.end()) {
                ADD_FAILURE() << what << " does not document " << name;
                continue;
            }
            const Documented &d = it->second;
            EXPECT_EQ(d.group, GROUP_TITLES.at(row.group)) << what << ": " << name;
            if (cell) {
                EXPECT_EQ(d.text, row.default_text ? row.default_text : "")
                    << what << ": the default of " << name;
            } else if (row.default_text) {
                std::string said = "Default: " + std::string(row.default_text);
                size_t at = d.text.find(said);
                char after = at == std::string::npos || at + said.size() >= d.text.size()
                                 ? '.'
                                 : d.text[at + said.size()];
                EXPECT_TRUE(at != std::string::npos && !isalnum(static_cast<unsigned char>(after)))
                    << what << ": " << name << " does not say \"" << said << "\": " << d.text;
            } else {
                EXPECT_EQ(d.text.find("Default:"), std::string::npos)
                    << what << ": " << name << ": " << d.text;
            }
            if (row.env) {
                EXPECT_NE((cell ? d.meaning : d.text).find(row.env), std::string::npos)
                    << what << ": " << name << " does not name " << row.env;
            }
        }
    }
    std::set<std::string> documented;
    for (const auto &[name, d] : doc)
        documented.insert(name);
    EXPECT_EQ(documented, in_table) << what;
}

} // namespace

TEST(Options, HelpTextListsEveryOptionOfTheTable)
{
    std::set<std::string> in_table;
    for (const std::string &name : option_names())
        in_table.insert(name);
    RunResult help = run_program({"-h"});
    ASSERT_EQ(help.exit_code, 0) << help.err;
    size_t start = help.out.find("general options:\n");
    ASSERT_NE(start, std::string::npos) << help.out;
    // The first column of the help text: options start at column 4 or 8, descriptions at 28.
    std::set<std::string> in_help;
    std::istringstream lines(help.out.substr(start));
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 28 && line.compare(0, 4, "    ") == 0 && line.find_first_not_of(' ') < 28)
            for (const auto &name : option_names(line.substr(0, 28)))
                in_help.insert(name);
    ASSERT_GT(in_help.size(), 35u);
    EXPECT_EQ(in_help, in_table);
}

TEST(ManPage, DocumentsEveryOptionOfTheTable)
{
    // The OPTIONS section: a group's title at 3 blanks, an item's head at 5 ("-u user,
    // --username=user"), its text after it, on the same line when the head is short.
    std::string page = rendered_man_page();
    size_t from = page.find("\nOPTIONS\n");
    ASSERT_NE(from, std::string::npos);
    size_t to = page.find("\nCONFIGURATION FILE\n", from);
    std::map<std::string, Documented> doc;
    std::string group;
    std::vector<std::string> current;
    std::istringstream section(page.substr(from, to - from));
    for (std::string line; std::getline(section, line);) {
        if (line.size() > 3 && line.compare(0, 3, "   ") == 0 && line[3] != ' ') {
            group = squeezed(line);
            current.clear();
        } else if (line.compare(0, 6, "     -") == 0) {
            size_t end = line.find("  ", 5);
            std::string head = line.substr(5, end == std::string::npos ? std::string::npos : end - 5);
            current.clear();
            for (const auto &name : option_names(head)) {
                EXPECT_EQ(doc.count(name), 0u) << name << " twice in the manual page";
                current.push_back(name);
                doc[name] = {group, end == std::string::npos ? "" : squeezed(line.substr(end)), ""};
            }
        } else {
            for (const auto &name : current)
                doc[name].text = squeezed(doc[name].text + " " + line);
        }
    }
    expect_documents_table(doc, "the manual page", false);
}

TEST(Readme, ListsEveryOptionOfTheTable)
{
    // The tables of the Usage section, one per group, "### Title" over each: the first cell
    // names the option, the last gives its default.
    std::string readme = file_text(README);
    size_t from = readme.find("\n## Usage\n");
    ASSERT_NE(from, std::string::npos);
    size_t to = readme.find("\n## ", from + 1);
    std::map<std::string, Documented> doc;
    std::string group;
    std::istringstream section(readme.substr(from, to - from));
    for (std::string line; std::getline(section, line);) {
        if (line.starts_with("### ")) {
            group = line.substr(4);
        } else if (line.starts_with("| ") && !line.starts_with("| Option |")) {
            std::vector<std::string> cells;
            for (size_t at = 1, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2)
                cells.push_back(squeezed(line.substr(at, bar - at)));
            ASSERT_EQ(cells.size(), 3u) << line;
            std::erase(cells[0], '`');
            std::erase(cells[2], '`');
            for (const auto &name : option_names(cells[0])) {
                EXPECT_EQ(doc.count(name), 0u) << name << " twice in the README";
                doc[name] = {group, cells[2], cells[1]};
            }
        }
    }
    expect_documents_table(doc, "the README", true);
}
