// entries.cc: the URL rules of the directory model: names of external links and of entries, and
// cache keys; part of the parsers' layer (link/parse.h). The rules every layer shares (origins,
// decoding, log forms) are src/url.
#include <cctype>
#include <cstring>
#include <curl/curl.h>
#include <string>
#include <string_view>
#include <strings.h>

#include "config.h"
#include "link/parse.h"
#include "util.h"

// The text percent-decoded by libcurl, or the text itself when decoding fails. A decoded NUL
// ends the result: none of these strings can carry one further.
static std::string percent_decode(const char *text)
{
    int len = 0;
    // libcurl 7.88 ignores the handle here, so none is needed.
    char *decoded = curl_easy_unescape(nullptr, text, 0, &len);
    if (!decoded)
        return text;
    std::string result(decoded);
    curl_free(decoded);
    return result;
}

// Replaces every "..", left to right, with "__".
static void replace_dot_dot(std::string &text)
{
    for (size_t pos = text.find(".."); pos != std::string::npos; pos = text.find("..", pos + 2))
        text.replace(pos, 2, "__");
}

char *external_url_to_filename(const char *url)
{
    const char *third = url ? nth_slash(url, 3) : nullptr;
    if (!third || !third[1])
        return checked_strdup("", HERE);
    std::string path(third + 1, strcspn(third + 1, "?#"));
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    size_t last = path.rfind('/');
    std::string name = last == std::string::npos ? path : path.substr(last + 1);

    return checked_strdup(link_name_decode(name.c_str()).c_str(), HERE);
}

std::string link_name_decode(const char *encoded)
{
    std::string name = percent_decode(encoded);
    // A decoded "%2F" must not make the name a path.
    for (char &c : name) {
        if (c == '/')
            c = '_';
    }
    // Nor may a decoded "%00" leave no name at all.
    return name.empty() ? encoded : name;
}

char *url_to_cache_path(const char *url)
{
    if (!url)
        return nullptr;
    const Link *root = LinkSystem_root_head();
    if (root && url_origins_differ(root->f_url, url) == 1) {
        // Another server's file: one flat name made from the whole URL.
        std::string name = percent_decode(url);
        replace_dot_dot(name);
        for (char &c : name) {
            if (c == '/' || c == ':')
                c = '_';
        }
        return checked_strdup(name.c_str(), HERE);
    }
    size_t skip = root_url_len > 0 ? static_cast<size_t>(root_url_len) : 0;
    size_t len = strlen(url);
    std::string path = percent_decode(skip <= len ? url + skip : url);
    // A hostile listing can reference "%2E%2E/": the key must stay inside the cache directories.
    replace_dot_dot(path);
    return checked_strdup(path.c_str(), HERE);
}
