// bucket_fuzz.cc: the S3 and Azure listing parsers on arbitrary replies, each input parsed as
// both, and the judgement of a first reply's kind. Every entry must be listable (a name not
// empty, not "." or "..", without "/", of at most 255 bytes), its URL the folder's and one
// segment (a file's followed by the place's query only), encoded, naming the entry once decoded;
// a file's size runs from 0 to FILE_SIZE_MAX; every cache key stays inside the cache directories;
// a failed page adds nothing.
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <string>

#include "config.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "util.h"

static const char ROOT_URL[] = "http://127.0.0.1:8080/bkt/";
static const char DIR_URL[] = "http://127.0.0.1:8080/bkt/pub/dir/";

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_config();
    fuzz_mount_root(ROOT_URL);
    return 0;
}

static void check_table(const LinkTable *linktbl, const BucketPlace &place)
{
    for (int32_t i = 1; i < linktbl->size; i++) {
        const Link *link = linktbl->links[i];
        LinkType type = Link_type(link);
        fuzz_require(type == LINK_DIR || type == LINK_FILE, "every entry is confirmed", link->linkname);
        fuzz_require_listed_entry(link, DIR_URL, place.query);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    for (ListingKind kind : {KIND_S3, KIND_AZURE}) {
        BucketPlace place;
        const char *url = kind == KIND_S3 ? "http://127.0.0.1:8080/bkt/pub/dir/"
                                          : "http://127.0.0.1:8080/acct/bkt/pub/dir/?sv=1&sig=x";
        if (kind == KIND_AZURE) {
            // The same folder URL, the container being "bkt" below the account "acct".
            fuzz_require(bucket_place(kind, url, &place), "an Azure URL has a place", url);
            place.base = ROOT_URL;
        } else {
            fuzz_require(bucket_place(kind, url, &place), "an S3 URL has a place", url);
        }
        LinkTable *linktbl = LinkTable_alloc(DIR_URL);
        BucketListing *listing = BucketListing_new(linktbl, &place, "pub/dir/");
        BucketPage next;
        ListingParse result = BucketListing_parse(listing, body, &next);
        BucketListing_free(listing);
        fuzz_require(result == LISTING_PARSED || linktbl->size == 1, "a failed page lists nothing");
        fuzz_require(!next.more || result == LISTING_PARSED, "only a page says where the next begins");
        check_table(linktbl, place);
        LinkTable_free(linktbl);
    }
    (void)listing_kind_of(ROOT_URL, 404, "application/xml", "", body);
    (void)xml_root_element(body);
    return 0;
}
