// structured.cc: listings that are data, not pages: JSON (nginx's autoindex_format json, caddy's
// browse asked for JSON, serve's directory JSON) and XML (nginx's autoindex_format xml). They
// name each entry by its file name, not by a reference, and most say its exact size and its
// time to the second: such an entry is confirmed here and needs no header request. Entries
// whose listing says less (serve rounds its sizes; symbolic links) stay unconfirmed, like those
// of an HTML page.
// Server file names are bytes, not always UTF-8, while JSON and XML parsers take only UTF-8:
// every byte of the listing that is not part of a UTF-8 character is carried through the parse
// as a private-use character (U+F700 plus the byte) and put back in the name after it.
// Runs in the thread that builds the table, before the table is published; takes no lock.
#include <cctype>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <expat.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "util.h"

using json = nlohmann::json;

static const uint32_t CARRIED_BYTE = 0xF700;

// The length of the UTF-8 character at text[i], or 0 when none begins there (a stray byte, an
// overlong form, a surrogate, past U+10FFFF, cut short).
static size_t utf8_char_length(std::string_view text, size_t i)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t min;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    uint32_t code = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return len;
}

static void append_utf8(std::string &out, uint32_t code)
{
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
}

// The listing with every byte that is no UTF-8 character carried as a private-use one; with
// `controls`, also the control bytes XML 1.0 does not allow.
static std::string carry_bytes(std::string_view text, bool controls)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = utf8_char_length(text, i);
        bool control = controls && c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        if (len == 0 || control) {
            append_utf8(out, CARRIED_BYTE + c);
            i++;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

// A name with its carried bytes put back.
static std::string restore_bytes(const std::string &name)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0xEF && i + 2 < name.size()) {
            uint32_t code = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
            if (code >= CARRIED_BYTE && code <= CARRIED_BYTE + 0xFF) {
                out.push_back(static_cast<char>(code - CARRIED_BYTE));
                i += 2;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

// An RFC 3339 time ("2026-12-13T12:47:22Z", "2026-12-13T12:47:22.408+01:00") to the second;
// -1 when it is none.
static int64_t rfc3339_time(const std::string &text)
{
    struct tm tm {
    };
    int consumed = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &consumed) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const char *rest = text.c_str() + consumed;
    if (*rest == '.') {
        rest++;
        while (isdigit(static_cast<unsigned char>(*rest)))
            rest++;
    }
    int64_t offset = 0;
    if (*rest == '+' || *rest == '-') {
        int hours = 0, minutes = 0;
        if (sscanf(rest + 1, "%2d:%2d", &hours, &minutes) != 2)
            return -1;
        offset = (*rest == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    } else if (*rest != 'Z' && *rest != 'z') {
        return -1;
    }
    return static_cast<int64_t>(timegm(&tm)) - offset;
}

// An HTTP date ("Sun, 13 Dec 2026 12:47:22 GMT"); -1 when it is none.
static int64_t http_time(const std::string &text)
{
    time_t when = curl_getdate(text.c_str(), nullptr);
    return when == -1 ? -1 : static_cast<int64_t>(when);
}

// What one listing's parse works on.
struct DataListing {
    LinkTable *linktbl;
    std::string base; // the directory's URL, ending in "/"
    LinkHashSet *names;
    std::unordered_set<std::string> reported;
};

// One entry named by its file name. `size` and `time` are what the listing says, -1 when it
// says nothing exact: with both (a file) or the time (a directory) the entry is confirmed.
static void add_named(DataListing &dl, std::string name, bool directory, int64_t size, int64_t time)
{
    name = restore_bytes(name);
    if (directory && !name.empty() && name.back() == '/')
        name.pop_back();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return;
    std::string linkpath = percent_encode(name.c_str());
    if (directory)
        linkpath.push_back('/');
    if (!listing_name_fits(name, dl.base + linkpath, dl.reported))
        return;
    if (LinkHashSet_add(dl.names, name.c_str()) != 1)
        return;
    Link *link = Link_new(name.c_str(), directory ? LINK_UNINITIALISED_DIR : LINK_UNINITIALISED_FILE);
    Link_set_text(link->linkpath, linkpath.c_str(), SIZE_MAX);
    if (time >= 0 && (directory || size >= 0)) {
        link->time = time;
        if (directory || (size == 0 && CONFIG.zero_len_is_dir)) {
            link->type = LINK_DIR;
        } else {
            link->content_length = size;
            link->type = LINK_FILE;
        }
    }
    LinkTable_add(dl.linktbl, link);
}

static std::string string_field(const json &entry, const char *key)
{
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

static int64_t size_field(const json &entry, const char *key)
{
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer())
        return -1;
    int64_t size = it->get<int64_t>();
    return size >= 0 ? size : -1;
}

static bool bool_field(const json &entry, const char *key)
{
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// One entry as a JSON listing says it, kept until the whole listing has parsed and proved to be
// one of the known kinds.
struct JsonEntry {
    std::string name;
    bool directory;
    int64_t size;
    int64_t time;
};

// What the walk through a JSON listing has found so far. The listing is never held as a
// document: each entry object is read as it closes and then dropped, so that a listing of
// 200,000 entries costs its entries, not a tree of some 600 bytes for each.
struct JsonWalk {
    enum Root { NONE, ARRAY, OBJECT } root = NONE;
    std::string key;          // the top-level key whose value is being read (an object root)
    bool files_array = false; // serve's "files" is an array
    bool known = true;        // every entry is of a known kind so far
    std::vector<JsonEntry> entries;
};

// nginx: [{"name", "type": "directory" | "file" | "other", "mtime": HTTP date, "size"}].
// caddy: [{"name" (a directory's ends in "/"), "size", "mod_time": RFC 3339, "is_dir",
// "is_symlink"}].
static void array_entry(JsonWalk &walk, const json &entry)
{
    if (!entry.contains("name") || !(entry.contains("is_dir") || entry.contains("type"))) {
        walk.known = false;
        return;
    }
    std::string name = string_field(entry, "name");
    if (entry.contains("is_dir")) {
        bool symlink = bool_field(entry, "is_symlink");
        int64_t time = symlink ? -1 : rfc3339_time(string_field(entry, "mod_time"));
        walk.entries.push_back(
            {std::move(name), bool_field(entry, "is_dir"), symlink ? -1 : size_field(entry, "size"), time});
        return;
    }
    std::string type = string_field(entry, "type");
    int64_t time = http_time(string_field(entry, "mtime"));
    if (type == "directory")
        walk.entries.push_back({std::move(name), true, -1, time});
    else if (type == "file")
        walk.entries.push_back({std::move(name), false, size_field(entry, "size"), time});
    else
        walk.entries.push_back({std::move(name), false, -1, -1});
}

// serve: {"files": [{"base", "type": "file" | "folder" | "directory" (the parent), "size":
// rounded text}]}.
static void files_entry(JsonWalk &walk, const json &entry)
{
    if (!entry.contains("base"))
        return;
    std::string type = string_field(entry, "type");
    if (type == "file" || type == "folder")
        walk.entries.push_back({string_field(entry, "base"), type == "folder", -1, -1});
}

// The parser's callback: depth is that of the value an event concerns (0 for the root; the
// keys of the root object are at 1, as are the root array's elements). Returning false drops
// the value just read from the document being built.
static bool json_walk_event(JsonWalk &walk, int depth, json::parse_event_t event, json &parsed)
{
    using Event = json::parse_event_t;
    if (depth == 0 && (event == Event::object_start || event == Event::array_start)) {
        walk.root = event == Event::object_start ? JsonWalk::OBJECT : JsonWalk::ARRAY;
        return true;
    }
    if (walk.root == JsonWalk::ARRAY && depth == 1) {
        if (event == Event::object_end) {
            array_entry(walk, parsed);
            return false;
        }
        if (event == Event::value || event == Event::array_end) {
            walk.known = false; // an element that is no object
            return false;
        }
        return true;
    }
    if (walk.root == JsonWalk::OBJECT) {
        bool in_files = walk.key == "files";
        if (depth == 1 && event == Event::key) {
            walk.key = parsed.is_string() ? parsed.get<std::string>() : std::string();
            return true;
        }
        if (depth == 1 && in_files && event == Event::array_start)
            walk.files_array = true;
        if (depth == 2 && in_files && walk.files_array && event == Event::object_end) {
            files_entry(walk, parsed);
            return false;
        }
        // Every top-level value is dropped once read: serve's entries are taken as they close.
        if (depth == 1 && (event == Event::value || event == Event::object_end || event == Event::array_end))
            return false;
    }
    return true;
}

bool LinkTable_parse_json(LinkTable *linktbl, const char *url, std::string_view body)
{
    JsonWalk walk;
    json::parser_callback_t callback = [&walk](int depth, json::parse_event_t event, json &parsed) {
        return json_walk_event(walk, depth, event, parsed);
    };
    json doc = json::parse(carry_bytes(body, false), callback, false);
    if (doc.is_discarded() || walk.root == JsonWalk::NONE)
        return false;
    if (walk.root == JsonWalk::ARRAY ? !walk.known : !walk.files_array)
        return false;
    DataListing dl{linktbl, url, LinkHashSet_new(1024), {}};
    dl.base.resize(std::min(dl.base.find_first_of("?#"), dl.base.size()));
    if (dl.base.empty() || dl.base.back() != '/')
        dl.base.push_back('/');
    for (JsonEntry &entry : walk.entries)
        add_named(dl, std::move(entry.name), entry.directory, entry.size, entry.time);
    LinkHashSet_free(dl.names);
    return true;
}

// ---- nginx's XML: <list><directory mtime="...">name</directory><file mtime size>name</file></list>

struct XmlListing {
    DataListing dl{};
    bool is_list = false;
    int depth = 0;
    bool in_entry = false;
    bool directory = false;
    int64_t size = -1;
    int64_t time = -1;
    std::string name;
};

static void XMLCALL XML_parser_listing_start(void *data, const char *elem, const char **attr)
{
    XmlListing *xl = static_cast<XmlListing *>(data);
    xl->depth++;
    if (xl->depth == 1) {
        xl->is_list = strcmp(elem, "list") == 0;
        return;
    }
    if (xl->depth != 2 || !xl->is_list)
        return;
    xl->in_entry = strcmp(elem, "file") == 0 || strcmp(elem, "directory") == 0;
    xl->directory = strcmp(elem, "directory") == 0;
    xl->size = -1;
    xl->time = -1;
    xl->name.clear();
    for (int i = 0; attr[i] && attr[i + 1]; i += 2) {
        if (strcmp(attr[i], "mtime") == 0) {
            xl->time = rfc3339_time(attr[i + 1]);
        } else if (strcmp(attr[i], "size") == 0) {
            char *end = nullptr;
            long long size = strtoll(attr[i + 1], &end, 10);
            xl->size = end && *end == '\0' && end != attr[i + 1] && size >= 0 ? size : -1;
        }
    }
}

static void XMLCALL XML_parser_listing_text(void *data, const XML_Char *text, int len)
{
    XmlListing *xl = static_cast<XmlListing *>(data);
    if (xl->in_entry && xl->depth == 2)
        xl->name.append(text, static_cast<size_t>(len));
}

static void XMLCALL XML_parser_listing_end(void *data, const char *)
{
    XmlListing *xl = static_cast<XmlListing *>(data);
    if (xl->depth == 2 && xl->in_entry) {
        add_named(xl->dl, xl->name, xl->directory, xl->size, xl->time);
        xl->in_entry = false;
    }
    xl->depth--;
}

bool LinkTable_parse_xml(LinkTable *linktbl, const char *url, std::string_view body)
{
    std::string text = carry_bytes(body, true);
    XmlListing xl;
    xl.dl = DataListing{linktbl, url, LinkHashSet_new(1024), {}};
    xl.dl.base.resize(std::min(xl.dl.base.find_first_of("?#"), xl.dl.base.size()));
    if (xl.dl.base.empty() || xl.dl.base.back() != '/')
        xl.dl.base.push_back('/');
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        log_fatal(HERE, "cannot make an XML parser\n");
    XML_SetUserData(parser, &xl);
    XML_SetElementHandler(parser, XML_parser_listing_start, XML_parser_listing_end);
    XML_SetCharacterDataHandler(parser, XML_parser_listing_text);
    bool parsed = XML_Parse(parser, text.data(), static_cast<int>(std::min<size_t>(text.size(), INT32_MAX)), 1) ==
                  XML_STATUS_OK;
    if (!parsed) {
        std::string safe = url_for_log(url);
        log_printf(LOG_WARNING, HERE, "%s: the XML listing breaks off at line %lu: %s\n", safe.c_str(),
                   static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                   XML_ErrorString(XML_GetErrorCode(parser)));
    }
    XML_ParserFree(parser);
    LinkHashSet_free(xl.dl.names);
    return xl.is_list;
}

ListingFormat listing_format(const std::string &content_type, std::string_view body)
{
    std::string type;
    for (char c : content_type.substr(0, content_type.find(';')))
        type.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    while (!type.empty() && type.back() == ' ')
        type.pop_back();
    if (type == "application/json" || type.ends_with("+json"))
        return LISTING_JSON;
    if (type == "text/xml" || type == "application/xml")
        return LISTING_XML;
    if (type.find("html") != std::string::npos)
        return LISTING_HTML;
    // No type, or a generic one: the body says.
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return LISTING_HTML;
    if (body[first] == '[' || body[first] == '{')
        return LISTING_JSON;
    if (body.substr(first, 5) == "<?xml" && body.find("<list>") != std::string_view::npos)
        return LISTING_XML;
    return LISTING_HTML;
}
