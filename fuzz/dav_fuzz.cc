// dav_fuzz.cc: the WebDAV listing parser on arbitrary replies. Every entry must be listable (a
// name not empty, not "." or "..", without "/", of at most 255 bytes), its URL the directory's
// and one segment, all of it encoded, that names the entry once decoded; a size from 0 to
// FILE_SIZE_MAX; every cache key inside the cache directories. A listing that failed or is no
// multistatus lists nothing, and the parse costs the reply's size a small number of times.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    LinkTable *linktbl = LinkTable_alloc(DIR_URL);
    fuzz_heap_watch();
    ListingParse result = LinkTable_parse_dav(linktbl, DIR_URL, body);
    int64_t cost = fuzz_heap_peak() - fuzz_heap_now();
    fuzz_require(cost <= 16 * static_cast<int64_t>(size) + (1 << 20),
                 "a WebDAV listing's parse costs little more than its entries",
                 std::to_string(cost) + " bytes for a reply of " + std::to_string(size));
    fuzz_require(result == LISTING_PARSED || linktbl->size == 1, "a failed listing lists nothing");
    LinkTable_fill(linktbl);
    fuzz_require_listed_entries(linktbl, DIR_URL);
    LinkTable_free(linktbl);
    return 0;
}
