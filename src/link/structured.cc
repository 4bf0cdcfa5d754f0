// structured.cc: listings that are data, not pages: JSON (nginx's autoindex_format json, caddy's
// browse asked for JSON, serve's directory JSON) and XML (nginx's autoindex_format xml). They
// name each entry by its file name, not by a reference, and most say its exact size and its
// time to the second: such an entry is confirmed here and needs no header request. Entries
// whose listing says less (serve rounds its sizes; symbolic links) stay unconfirmed, like those
// of an HTML page.
// Server file names are bytes, not always UTF-8, while JSON and XML parsers take only UTF-8:
// every byte of the listing that is not part of a UTF-8 character is carried through the parse
// as a private-use character (U+F700 plus the byte) and put back in the name after it. So that
// each character of that range stands for one byte after the parse, those the listing holds
// itself (as UTF-8, or as a JSON \u escape) are carried byte by byte too.
// A JSON listing is read as a stream of events (nlohmann's SAX interface) and never held as a
// document: its parse costs the reply, a link per distinct entry, and two bounded scraps, the
// parser's nesting (JSON_DEPTH_MAX levels) and the token being read (JSON_TOKEN_MAX bytes).
// A reply that goes past them, or breaks off, is a failed listing, said in one line.
// Runs in the thread that builds the table, before the table is published; takes no lock.
// Also the choice of a reply's format, and of the parser for it (link/parse.h).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <expat.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config.h"
#include "link/parse.h"
#include "log.h"
#include "util.h"

using json = nlohmann::json;

static const uint32_t CARRIED_BYTE = 0xF700;
// The most bytes that stand for one character of the listing in what the parser reads: a
// character of the carrying range written as a JSON escape, carried as its three bytes.
static const size_t CARRIED_MAX = 9;

static bool carrying_range(uint32_t code)
{
    return code >= CARRIED_BYTE && code <= CARRIED_BYTE + 0xFF;
}

// The length of the UTF-8 character at text[i], its code point in *code, or 0 when none begins
// there (a stray byte, an overlong form, a surrogate, past U+10FFFF, cut short).
static size_t utf8_char_length(std::string_view text, size_t i, uint32_t *code)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t min;
    *code = c;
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
    uint32_t value = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return len;
}

// A character of the Basic Multilingual Plane from U+0800 on, as its three UTF-8 bytes.
static void append_utf8(char *out, size_t *len, uint32_t code)
{
    out[(*len)++] = static_cast<char>(0xE0 | (code >> 12));
    out[(*len)++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[(*len)++] = static_cast<char>(0x80 | (code & 0x3F));
}

// Each of `n` bytes as the character that carries it.
static void carry_each(char *out, size_t *len, const char *bytes, size_t n)
{
    for (size_t k = 0; k < n; k++)
        append_utf8(out, len, CARRIED_BYTE + static_cast<unsigned char>(bytes[k]));
}

// What stands for the character at text[i] in the listing the parser reads, appended to `out`
// (room for CARRIED_MAX bytes); returns how many bytes of `text` it stands for. A UTF-8
// character stays as it is, unless it is of the carrying range; with `controls`, the control
// bytes XML 1.0 does not allow are carried as well.
static size_t carry_char(std::string_view text, size_t i, bool controls, char *out, size_t *len)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t code;
    size_t n = utf8_char_length(text, i, &code);
    bool control = controls && c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    if (n == 0 || control) {
        carry_each(out, len, text.data() + i, 1);
        return 1;
    }
    if (carrying_range(code)) {
        carry_each(out, len, text.data() + i, n);
        return n;
    }
    memcpy(out + *len, text.data() + i, n);
    *len += n;
    return n;
}

// The whole listing carried, for expat; with `controls` as carry_char says.
static std::string carry_bytes(std::string_view text, bool controls)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char piece[CARRIED_MAX];
        size_t len = 0;
        i += carry_char(text, i, controls, piece, &len);
        out.append(piece, len);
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
            if (carrying_range(code)) {
                out.push_back(static_cast<char>(code - CARRIED_BYTE));
                i += 2;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

int64_t rfc3339_time(const std::string &text)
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

// The start of a listing's parse into `linktbl`, the directory at `url`.
static DataListing data_listing(LinkTable *linktbl, const char *url)
{
    DataListing dl{linktbl, url, LinkHashSet_new(1024), {}};
    dl.base.resize(std::min(dl.base.find_first_of("?#"), dl.base.size()));
    if (dl.base.empty() || dl.base.back() != '/')
        dl.base.push_back('/');
    return dl;
}

// One entry named by its file name. `size` and `time` are what the listing says, -1 when it
// says nothing exact: a directory is confirmed at once (with no time, the page's stands in), a
// file with both.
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
    if (directory || (time >= 0 && size >= 0))
        Link_set_listed(link, directory, size, time, true, (dl.base + linkpath).c_str(), dl.base.c_str());
    LinkTable_add(dl.linktbl, link);
}

// ---- JSON ----

// Nesting deeper than any listing's (serve's entries hold their values at level 3), and a string
// or number longer than any name, time or size can be: a reply past either is no listing.
static const int JSON_DEPTH_MAX = 64;
static const size_t JSON_TOKEN_MAX = 1 << 20;

// The listing as the JSON parser reads it, a byte at a time, carried as the top says. Inside a
// string, a \u escape of the carrying range is carried as the three bytes of its character. A
// string or number longer than JSON_TOKEN_MAX bytes ends the input there (the parser, which
// keeps the token it reads, then finds the document cut off, and `too_long` says why).
struct JsonBytes {
    std::string_view text;
    size_t at = 0; // the next byte of `text`; where the parse is, as the reply counts
    char ahead[CARRIED_MAX];
    size_t ahead_len = 0; // what stands for the character last read, handed out byte by byte
    size_t ahead_at = 0;
    bool in_string = false;
    bool escaped = false; // the byte before was a backslash that escapes this one
    size_t token_len = 0; // the bytes of the string or number being read so far
    bool too_long = false;
    int current = -1; // the byte the parser is at; -1: the end

    // Moves on to the next byte.
    void next();
    // At a backslash in a string: a \u escape of the carrying range taken whole, if it is one.
    bool carry_escape();
};

bool JsonBytes::carry_escape()
{
    if (at + 6 > text.size() || text[at + 1] != 'u')
        return false;
    std::string hex(text.substr(at + 2, 4));
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    uint32_t code = static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16));
    if (!carrying_range(code))
        return false;
    char utf8[3];
    size_t n = 0;
    append_utf8(utf8, &n, code);
    carry_each(ahead, &ahead_len, utf8, n);
    at += 6;
    return true;
}

void JsonBytes::next()
{
    if (too_long) {
        current = -1;
        return;
    }
    if (ahead_at == ahead_len) {
        ahead_len = ahead_at = 0;
        if (at >= text.size()) {
            current = -1;
            return;
        }
        unsigned char first = static_cast<unsigned char>(text[at]);
        if (first >= 0x80)
            at += carry_char(text, at, false, ahead, &ahead_len);
        else if (!(first == '\\' && in_string && !escaped && carry_escape()))
            ahead[ahead_len++] = text[at++];
    }
    unsigned char c = static_cast<unsigned char>(ahead[ahead_at++]);
    current = c;
    if (!in_string && c != '\0' && strchr("\"[]{},: \t\r\n", c)) {
        // A string opens, or a number or literal has ended.
        in_string = c == '"';
        token_len = 0;
        return;
    }
    if (++token_len > JSON_TOKEN_MAX) {
        too_long = true;
        current = -1;
        return;
    }
    if (!in_string)
        return;
    if (escaped) {
        escaped = false;
    } else if (c == '\\') {
        escaped = true;
    } else if (c == '"') {
        in_string = false;
        token_len = 0;
    }
}

// JsonBytes as the parser's input iterator; the end is the iterator without bytes.
class JsonByteIterator
{
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = char;

    explicit JsonByteIterator(JsonBytes *bytes = nullptr) : bytes_(bytes) {}
    char operator*() const { return static_cast<char>(bytes_->current); }
    JsonByteIterator &operator++()
    {
        bytes_->next();
        return *this;
    }
    bool operator==(const JsonByteIterator &other) const { return ended() == other.ended(); }

  private:
    bool ended() const { return !bytes_ || bytes_->current < 0; }
    JsonBytes *bytes_;
};

// One entry object as it is read: the values of the keys the known shapes use. nginx:
// {"name", "type": "directory" | "file" | "other", "mtime": HTTP date, "size"}. caddy: {"name"
// (a directory's ends in "/"), "size", "mod_time": RFC 3339, "is_dir", "is_symlink"}. serve:
// {"base", "type": "file" | "folder" | "directory" (the parent), "size": rounded text}.
struct JsonEntry {
    bool has_name = false, has_base = false, has_type = false, has_is_dir = false;
    std::string name, base, type, mtime, mod_time;
    bool is_dir = false, is_symlink = false;
    int64_t size = -1; // a whole number from 0 on, else -1; past int64_t, its largest
};

// The walk through a JSON listing, the parser's event handler. `depth` counts the containers
// open; a root array's entries are objects at depth 1, serve's {"files": [...]} at depth 2. Each
// entry becomes its link when it closes, so that nothing but the entries stays.
struct JsonWalk {
    enum Root { NONE, ARRAY, OBJECT } root = NONE;
    DataListing dl;
    int depth = 0;
    std::string top_key;      // the key of the root object's value being read
    bool files_array = false; // serve's "files" is an array...
    bool in_files = false;    // ...and is being read
    bool in_entry = false;
    JsonEntry entry;
    std::string *field = nullptr; // the entry's string the key being read fills, if any
    const char *entry_key = "";   // the entry's key being read, if it is one of the known
    bool unknown = false;         // an element of the root array is no entry of a known kind
    bool too_deep = false;
    std::string error; // the parser's words where the document breaks off

    // The depth at which an entry's keys and values are read.
    int entry_depth() const { return root == ARRAY ? 2 : 3; }
    bool at_entry_value() const { return in_entry && depth == entry_depth(); }
    void element();
    void entry_end();

    bool null()
    {
        element();
        return true;
    }
    bool boolean(bool value);
    bool number_integer(json::number_integer_t value);
    bool number_unsigned(json::number_unsigned_t value);
    bool number_float(json::number_float_t, const json::string_t &)
    {
        element();
        return true;
    }
    bool string(json::string_t &value);
    bool binary(json::binary_t &)
    {
        element();
        return true;
    }
    bool start_object(std::size_t);
    bool key(json::string_t &value);
    bool end_object();
    bool start_array(std::size_t);
    bool end_array();
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex);
};

// A value at the root array's level that is no object makes the listing one of no known shape;
// the rest is still read through, to tell a broken reply from that. Any other value outside an
// entry is passed over.
void JsonWalk::element()
{
    if (root == ARRAY && depth == 1)
        unknown = true;
}

bool JsonWalk::boolean(bool value)
{
    if (at_entry_value() && strcmp(entry_key, "is_dir") == 0)
        entry.is_dir = value;
    else if (at_entry_value() && strcmp(entry_key, "is_symlink") == 0)
        entry.is_symlink = value;
    element();
    return true;
}

bool JsonWalk::number_integer(json::number_integer_t value)
{
    if (at_entry_value() && strcmp(entry_key, "size") == 0)
        entry.size = value >= 0 ? value : -1;
    element();
    return true;
}

bool JsonWalk::number_unsigned(json::number_unsigned_t value)
{
    if (at_entry_value() && strcmp(entry_key, "size") == 0)
        entry.size = static_cast<int64_t>(std::min<json::number_unsigned_t>(value, INT64_MAX));
    element();
    return true;
}

bool JsonWalk::string(json::string_t &value)
{
    if (at_entry_value() && field)
        *field = std::move(value);
    element();
    return true;
}

bool JsonWalk::key(json::string_t &value)
{
    if (root == OBJECT && depth == 1)
        top_key = value;
    if (!at_entry_value())
        return true;
    static const struct {
        const char *name;
        std::string JsonEntry::*field;
        bool JsonEntry::*seen;
    } KEYS[] = {
        {"name", &JsonEntry::name, &JsonEntry::has_name},
        {"base", &JsonEntry::base, &JsonEntry::has_base},
        {"type", &JsonEntry::type, &JsonEntry::has_type},
        {"is_dir", nullptr, &JsonEntry::has_is_dir},
        {"mtime", &JsonEntry::mtime, nullptr},
        {"mod_time", &JsonEntry::mod_time, nullptr},
        {"size", nullptr, nullptr},
        {"is_symlink", nullptr, nullptr},
    };
    entry_key = "";
    field = nullptr;
    for (const auto &k : KEYS) {
        if (value == k.name) {
            entry_key = k.name;
            field = k.field ? &(entry.*k.field) : nullptr;
            if (k.seen)
                entry.*k.seen = true;
        }
    }
    return true;
}

bool JsonWalk::start_object(std::size_t)
{
    if (depth == 0)
        root = OBJECT;
    if ((root == ARRAY && depth == 1) || (root == OBJECT && depth == 2 && in_files)) {
        in_entry = true;
        entry = JsonEntry{};
        entry_key = "";
        field = nullptr;
    }
    if (++depth > JSON_DEPTH_MAX) {
        too_deep = true;
        return false;
    }
    return true;
}

bool JsonWalk::end_object()
{
    depth--;
    if (in_entry && depth == entry_depth() - 1) {
        in_entry = false;
        entry_end();
    }
    return true;
}

bool JsonWalk::start_array(std::size_t)
{
    if (depth == 0)
        root = ARRAY;
    else
        element();
    if (root == OBJECT && depth == 1 && top_key == "files")
        files_array = in_files = true;
    if (++depth > JSON_DEPTH_MAX) {
        too_deep = true;
        return false;
    }
    return true;
}

bool JsonWalk::end_array()
{
    depth--;
    if (root == OBJECT && depth == 1)
        in_files = false;
    return true;
}

// What the parser says of where the document breaks off, without the text it last read (a
// piece of the reply): "syntax error while parsing value - invalid string: ...".
bool JsonWalk::parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex)
{
    std::string what = ex.what();
    size_t from = what.find(": syntax error");
    what = from == std::string::npos ? "no JSON document" : what.substr(from + 2);
    what.resize(std::min(what.find("; last read"), what.size()));
    error = what.substr(0, utf8_prefix(what.c_str(), what.size(), 200));
    return false;
}

// A closed entry: its link, when it is of a known kind; an element of the root array that is
// none makes the listing unknown, and adds nothing more.
void JsonWalk::entry_end()
{
    if (unknown)
        return;
    if (root == OBJECT) {
        if (entry.has_base && (entry.type == "file" || entry.type == "folder"))
            add_named(dl, std::move(entry.base), entry.type == "folder", -1, -1);
        return;
    }
    if (!entry.has_name || !(entry.has_is_dir || entry.has_type)) {
        unknown = true;
        return;
    }
    if (entry.has_is_dir) {
        bool symlink = entry.is_symlink;
        add_named(dl, std::move(entry.name), entry.is_dir, symlink ? -1 : entry.size,
                  symlink ? -1 : rfc3339_time(entry.mod_time));
    } else if (entry.type == "directory") {
        add_named(dl, std::move(entry.name), true, -1, http_time(entry.mtime));
    } else if (entry.type == "file") {
        add_named(dl, std::move(entry.name), false, entry.size, http_time(entry.mtime));
    } else {
        add_named(dl, std::move(entry.name), false, -1, -1);
    }
}

ListingParse LinkTable_parse_json(LinkTable *linktbl, const char *url, std::string_view body)
{
    int32_t listed_before = linktbl->size;
    JsonWalk walk;
    walk.dl = data_listing(linktbl, url);
    JsonBytes bytes;
    bytes.text = body;
    bytes.next();
    bool parsed = json::sax_parse(JsonByteIterator(&bytes), JsonByteIterator(), &walk);
    ListingParse result = LISTING_PARSED;
    if (!parsed || bytes.too_long || walk.too_deep)
        result = LISTING_BROKEN;
    else if (walk.unknown || (walk.root != JsonWalk::ARRAY && !walk.files_array))
        result = LISTING_UNKNOWN;
    if (result != LISTING_PARSED) {
        // Nothing of a listing that is none stays.
        for (int32_t i = listed_before; i < linktbl->size; i++)
            Link_free(linktbl->links[i]);
        linktbl->size = listed_before;
    }
    if (result == LISTING_BROKEN) {
        std::string safe = url_for_log(url);
        std::string why =
            bytes.too_long  ? "a string or number runs past " + std::to_string(JSON_TOKEN_MAX) + " bytes"
            : walk.too_deep ? "it nests deeper than " + std::to_string(JSON_DEPTH_MAX) + " levels"
                            : walk.error;
        log_printf(LOG_ERROR, HERE, "%s: the JSON listing fails at byte %zu: %s\n", safe.c_str(), bytes.at,
                   why.c_str());
    }
    LinkHashSet_free(walk.dl.names);
    return result;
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

ListingParse LinkTable_parse_xml(LinkTable *linktbl, const char *url, std::string_view body)
{
    std::string text = carry_bytes(body, true);
    XmlListing xl;
    xl.dl = data_listing(linktbl, url);
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        log_fatal(HERE, "cannot make an XML parser\n");
    XML_SetUserData(parser, &xl);
    XML_SetElementHandler(parser, XML_parser_listing_start, XML_parser_listing_end);
    XML_SetCharacterDataHandler(parser, XML_parser_listing_text);
    // A listing has no document type.
    XmlRead read = xml_read_whole(parser, text);
    if (!read.parsed) {
        std::string safe = url_for_log(url);
        log_printf(LOG_WARNING, HERE, "%s: the XML listing breaks off at line %lu: %s\n", safe.c_str(), read.line,
                   read.doctype ? "it declares a document type" : read.why);
    }
    XML_ParserFree(parser);
    LinkHashSet_free(xl.dl.names);
    return xl.is_list ? LISTING_PARSED : LISTING_UNKNOWN;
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

ListingParser listing_parser(ListingFormat format)
{
    switch (format) {
    case LISTING_JSON:
        return LinkTable_parse_json;
    case LISTING_XML:
        return LinkTable_parse_xml;
    case LISTING_HTML:
        break;
    }
    return LinkTable_parse_html;
}
