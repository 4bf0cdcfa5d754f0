// url.cc: the URL rules every layer shares: percent-decoding, absolute references, origins,
// and the form of a URL that may appear in a log line.
#include "url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <curl/curl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/types.h>

static const size_t SCHEME_SIZE = 32;
static const size_t HOST_SIZE = 1024;
// Ports above this are no ports; refusing them also keeps the parse free of overflow.
static const int32_t MAX_PORT = 65535;

// Whether url_for_log masks the credentials of request URLs; set once at start-up.
static bool mask_credentials;

void url_mask_credentials(bool on)
{
    mask_credentials = on;
}

bool url_decode(std::string_view text, std::string *out)
{
    int len = 0;
    std::string input(text);
    char *decoded = curl_easy_unescape(nullptr, input.c_str(), static_cast<int>(input.size()), &len);
    if (!decoded) {
        *out = input;
        return true;
    }
    out->assign(decoded, static_cast<size_t>(len));
    curl_free(decoded);
    return out->find('\0') == std::string::npos;
}

const char *nth_slash(const char *text, int n)
{
    for (const char *p = text; *p; p++) {
        if (*p == '/' && --n == 0)
            return p;
    }
    return nullptr;
}

int is_absolute_url(const char *url)
{
    if (!url)
        return 0;
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

bool url_scheme_followed(std::string_view scheme)
{
    // The permanent and the common provisional schemes of IANA's registry.
    static const char *const SCHEMES[] = {
        "about", "acap",  "afp",    "app",   "attachment", "blob",   "cid",     "content", "coap",
        "crid",  "data",  "dav",    "dict",  "dns",        "ed2k",   "facetime", "fax",    "feed",
        "file",  "ftp",   "ftps",   "geo",   "git",        "gopher", "h323",    "http",    "https",
        "iax",   "icap",  "im",     "imap",  "info",       "ipfs",   "ipns",    "ipp",     "irc",
        "irc6",  "ircs",  "itms",   "jar",   "javascript", "ldap",   "ldaps",   "magnet",  "mailto",
        "market", "mid",  "mms",    "msrp",  "news",       "nfs",    "nntp",    "opaquelocktoken",
        "pop",   "pres",  "redis",  "rsync", "rtmp",       "rtsp",   "s3",      "sftp",    "sip",
        "sips",  "skype", "smb",    "sms",   "snmp",       "spotify", "ssh",    "steam",   "stun",
        "svn",   "tag",   "tel",    "telnet", "tftp",      "turn",   "urn",     "vnc",     "view-source",
        "webcal", "ws",   "wss",    "xmpp",  "z39.50r",
    };
    for (const char *known : SCHEMES) {
        if (scheme.size() == strlen(known) && strncasecmp(scheme.data(), known, scheme.size()) == 0)
            return true;
    }
    return false;
}

// The length of the origin prefix of `url` (scheme, "://" and authority), or -1 when it has
// none: before the third "/" when one comes ahead of any "?" or "#"; otherwise the part before
// the query or fragment of an http or https URL without a path.
static ssize_t origin_prefix_length(const char *url)
{
    int slashes = 0;
    const char *p = url;
    for (; *p && *p != '?' && *p != '#'; p++) {
        if (*p == '/' && ++slashes == 3)
            return p - url;
    }
    if (!is_absolute_url(url))
        return -1;
    return p - url;
}

int url_parse_origin(const char *url, size_t len, char *scheme, char *host, int32_t *port)
{
    if (!url || len < 3 || strnlen(url, len) < len)
        return -1;
    std::string_view prefix(url, len);
    size_t sep = prefix.find("://");
    if (sep == std::string_view::npos)
        return -1;
    if (sep >= SCHEME_SIZE)
        return -1;
    std::string_view authority = prefix.substr(sep + 3);
    if (authority.empty())
        return -1;

    size_t colon;
    if (authority[0] == '[') {
        size_t bracket = authority.find(']', 1);
        colon = bracket == std::string_view::npos ? authority.find(':') : authority.find(':', bracket);
    } else {
        colon = authority.find(':');
    }
    std::string_view host_part = authority;
    int32_t value = 0;
    if (colon != std::string_view::npos) {
        host_part = authority.substr(0, colon);
        for (char c : authority.substr(colon + 1)) {
            if (c < '0' || c > '9')
                return -1;
            value = value * 10 + (c - '0');
            if (value > MAX_PORT)
                return -1;
        }
    }
    if (host_part.size() >= HOST_SIZE)
        return -1;

    for (size_t i = 0; i < sep; i++)
        scheme[i] = static_cast<char>(tolower(static_cast<unsigned char>(url[i])));
    scheme[sep] = '\0';
    if (colon == std::string_view::npos) {
        if (strcmp(scheme, "http") == 0)
            value = 80;
        else if (strcmp(scheme, "https") == 0)
            value = 443;
    }
    for (size_t i = 0; i < host_part.size(); i++)
        host[i] = static_cast<char>(tolower(static_cast<unsigned char>(host_part[i])));
    host[host_part.size()] = '\0';
    *port = value;
    return 0;
}

int url_origins_differ(const char *a, const char *b)
{
    if (!a || !b)
        return 1;
    ssize_t len_a = origin_prefix_length(a);
    ssize_t len_b = origin_prefix_length(b);
    if (len_a < 0 || len_b < 0)
        return 1;
    char scheme_a[SCHEME_SIZE], scheme_b[SCHEME_SIZE], host_a[HOST_SIZE], host_b[HOST_SIZE];
    int32_t port_a, port_b;
    if (url_parse_origin(a, static_cast<size_t>(len_a), scheme_a, host_a, &port_a) != 0 ||
        url_parse_origin(b, static_cast<size_t>(len_b), scheme_b, host_b, &port_b) != 0)
        return 1;
    if (strcmp(scheme_a, scheme_b) != 0 || strcmp(host_a, host_b) != 0)
        return 1;
    return port_a != port_b;
}

// `url` with the password of its user information ("user:password@host") as "***".
static std::string mask_userinfo(const char *url)
{
    std::string text(url);
    size_t scheme = text.find("://");
    if (scheme == std::string::npos)
        return text;
    size_t start = scheme + 3;
    size_t authority_end = std::min(text.find_first_of("/?#", start), text.size());
    size_t at = text.rfind('@', authority_end);
    if (at == std::string::npos || at < start)
        return text;
    size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at)
        return text;
    return text.replace(colon + 1, at - colon - 1, "***");
}

// Whether a query parameter carries a secret: always an Azure SAS token's signature and a
// presigned S3 URL's signature, credential and token; with url_mask_credentials on, also a
// Sonic server's password (hex form) and its token and salt.
static bool secret_parameter(std::string_view name)
{
    for (const char *always : {"sig", "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token"}) {
        if (name.size() == strlen(always) && strncasecmp(name.data(), always, name.size()) == 0)
            return true;
    }
    return mask_credentials && name.size() == 1 && (name[0] == 'p' || name[0] == 't' || name[0] == 's');
}

std::string url_for_log(const char *url)
{
    if (!url)
        return "";
    std::string unmasked = mask_userinfo(url);
    url = unmasked.c_str();
    const char *query = strchr(url, '?');
    if (!query)
        return url;
    std::string safe(url, static_cast<size_t>(query - url) + 1);
    const char *param = query + 1;
    while (true) {
        const char *end = param + strcspn(param, "&#");
        const char *eq = static_cast<const char *>(memchr(param, '=', static_cast<size_t>(end - param)));
        size_t name_len = eq ? static_cast<size_t>(eq - param) : 0;
        if (eq && secret_parameter(std::string_view(param, name_len))) {
            safe.append(param, name_len + 1);
            safe.append("***");
        } else {
            safe.append(param, static_cast<size_t>(end - param));
        }
        if (*end != '&') {
            safe.append(end);
            break;
        }
        safe.push_back('&');
        param = end + 1;
    }
    return safe;
}
