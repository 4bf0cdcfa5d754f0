// listing_fuzz.cc: the JSON and XML listing parsers on arbitrary replies, each input parsed as
// both. Every entry must be listable (a name not empty, not "." or "..", without "/", of at most
// 255 bytes), its URL the directory's and one segment, all of it encoded, that names the entry
// once decoded; an entry the listing confirmed has no negative size; every cache key stays
// inside the cache directories.
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <string>

#include "config.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "util.h"

static const char ROOT_URL[] = "http://127.0.0.1:8080/";
static const char DIR_URL[] = "http://127.0.0.1:8080/pub/dir/";

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_config();
    fuzz_mount_root(ROOT_URL);
    return 0;
}

static void check_table(const LinkTable *linktbl)
{
    const size_t dir_len = strlen(DIR_URL);
    for (int32_t i = 1; i < linktbl->size; i++) {
        const Link *link = linktbl->links[i];
        const char *name = link->linkname;
        const char *url = link->f_url;
        fuzz_require_entry_name(name, "a listed link");
        fuzz_require(strncmp(url, DIR_URL, dir_len) == 0, "an entry's URL is below its directory's", url);
        std::string segment(url + dir_len);
        for (char c : segment)
            fuzz_require(c > 0x20 && c < 0x7F, "an entry's URL is encoded", url);
        LinkType type = Link_type(link);
        if (type == LINK_DIR || type == LINK_UNINITIALISED_DIR) {
            fuzz_require(!segment.empty() && segment.back() == '/', "a directory's URL ends in /", url);
            segment.pop_back();
        }
        fuzz_require(segment.find('/') == std::string::npos, "an entry's URL is one segment below", url);
        char *decoded = curl_easy_unescape(nullptr, segment.c_str(), static_cast<int>(segment.size()), nullptr);
        fuzz_require(decoded && std::string(decoded) == name, "an entry's URL names it", url);
        curl_free(decoded);
        fuzz_require(link->content_length.load() >= 0, "no size is negative", name);
        char *key = url_to_cache_path(url);
        fuzz_require_contained_key(key, url);
        checked_free(key);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    for (int xml = 0; xml < 2; xml++) {
        LinkTable *linktbl = LinkTable_alloc(DIR_URL);
        if (xml)
            LinkTable_parse_xml(linktbl, DIR_URL, body);
        else
            LinkTable_parse_json(linktbl, DIR_URL, body);
        LinkTable_fill(linktbl);
        check_table(linktbl);
        LinkTable_free(linktbl);
    }
    (void)listing_format("", body);
    return 0;
}
