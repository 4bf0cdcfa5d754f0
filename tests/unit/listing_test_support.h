// listing_test_support.h: what the tests of the listing parsers share: an entry as a test writes
// it, the entries a parse left in a table, their comparison, and the recorded replies of
// tests/fixtures.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/link.h"

struct Entry {
    std::string name;
    std::string url;
    LinkType type;
    int64_t size;
    int64_t time;
    bool operator<(const Entry &o) const { return name < o.name; }
};

// The file `name` of tests/fixtures/`dir`; a URL file (".url") without its line end.
inline std::string listing_fixture(const std::string &dir, const std::string &name)
{
    std::ifstream in(std::string(TARNWICK_FIXTURES_DIR) + "/" + dir + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << dir << "/" << name;
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (name.ends_with(".url")) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
    }
    return s;
}

// The entries of `linktbl` in its order, each URL without `below`, with which it must begin.
inline std::vector<Entry> table_entries(const LinkTable *linktbl, const std::string &below = "")
{
    std::vector<Entry> entries;
    for (int32_t i = 1; i < linktbl->size; i++) {
        const Link *l = linktbl->links[i];
        std::string url = l->f_url;
        EXPECT_TRUE(url.starts_with(below)) << url;
        entries.push_back({l->linkname, url.substr(std::min(below.size(), url.size())), Link_type(l),
                           l->content_length.load(), l->time.load()});
    }
    return entries;
}

inline void expect_entries(const std::vector<Entry> &got, const std::vector<Entry> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].url, want[i].url);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].time, want[i].time);
    }
}
