// listing_fuzz.cc: the JSON and XML listing parsers on arbitrary replies, each input parsed as
// both. Every entry must be listable (a name not empty, not "." or "..", without "/", of at most
// 255 bytes), its URL the directory's and one segment, all of it encoded, that names the entry
// once decoded; an entry the listing confirmed has a size from 0 to FILE_SIZE_MAX; every cache
// key stays inside the cache directories. A JSON reply costs its parse at most json_cost_max
// beyond the links it keeps; one that is UTF-8 throughout lists its entries under the names its
// JSON gives, and an ASCII reply that is no JSON document is a failed listing.
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "config.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "util.h"

static const char ROOT_URL[] = "http://127.0.0.1:8080/";
static const char DIR_URL[] = "http://127.0.0.1:8080/pub/dir/";

using json = nlohmann::json;

// What a JSON reply of `size` bytes may cost its parse beyond the links it keeps: its scraps
// (the string being read, the nesting, the links array grown, the links of a listing found to
// be none at its end) stay within a small multiple of the reply.
static int64_t json_cost_max(size_t size)
{
    return 16 * static_cast<int64_t>(size) + (256 << 10);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_config();
    fuzz_mount_root(ROOT_URL);
    return 0;
}

// The names the JSON gives its entries: nginx's and caddy's "name"s, serve's "base"s.
static std::set<std::string> json_names(const json &doc)
{
    std::set<std::string> names;
    const json *entries = doc.is_array() ? &doc : nullptr;
    if (doc.is_object() && doc.contains("files") && doc["files"].is_array())
        entries = &doc["files"];
    for (size_t i = 0; entries && i < entries->size(); i++) {
        const json &entry = (*entries)[i];
        for (const char *key : {"name", "base"}) {
            if (entry.is_object() && entry.contains(key) && entry[key].is_string())
                names.insert(entry[key].get<std::string>());
        }
    }
    return names;
}

// An ASCII reply that is no JSON document is a failed listing; a reply that is JSON as it stands
// (UTF-8 throughout) lists its entries under the names it gives them.
static void check_json(const std::string &body, ListingParse result, const LinkTable *linktbl)
{
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        bool ascii = true;
        for (unsigned char c : body)
            ascii = ascii && c < 0x80;
        if (ascii)
            fuzz_require(result == LISTING_BROKEN, "a reply that is no JSON is a failed listing",
                         body.substr(0, 200));
        return;
    }
    std::set<std::string> names = json_names(doc);
    for (int32_t i = 1; i < linktbl->size; i++) {
        std::string name = linktbl->links[i]->linkname;
        fuzz_require(names.count(name) || names.count(name + "/"), "an entry has the name its JSON gives",
                     name);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    for (int xml = 0; xml < 2; xml++) {
        LinkTable *linktbl = LinkTable_alloc(DIR_URL);
        if (xml) {
            LinkTable_parse_xml(linktbl, DIR_URL, body);
        } else {
            fuzz_heap_watch();
            ListingParse result = LinkTable_parse_json(linktbl, DIR_URL, body);
            int64_t cost = fuzz_heap_peak() - fuzz_heap_now();
            fuzz_require(cost <= json_cost_max(size),
                         "a JSON listing's parse costs its entries and little more",
                         std::to_string(cost) + " bytes for a reply of " + std::to_string(size));
            fuzz_require(result == LISTING_PARSED || linktbl->size == 1, "a failed listing lists nothing");
            check_json(body, result, linktbl);
        }
        LinkTable_fill(linktbl);
        fuzz_require_listed_entries(linktbl, DIR_URL);
        LinkTable_free(linktbl);
    }
    (void)listing_format("", body);
    return 0;
}
