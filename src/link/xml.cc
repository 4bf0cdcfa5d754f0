// xml.cc: how the listing parsers hand a reply to expat: whole, in pieces of what expat's int
// length holds, and refusing a document type. A listing has no use for one, and one may declare
// entities that expand without bound: its declaration stops the parse before any of them is
// declared or used. The caller owns the parser, its handlers and its user data.
// May call: expat only.
// Locks: none. The parse in progress is the calling thread's own.
#include <algorithm>
#include <expat.h>

#include "link/parse.h"

namespace
{
struct XmlRun {
    XML_Parser parser;
    bool doctype = false;
};
// The parse this thread runs; parses do not nest.
thread_local XmlRun *running = nullptr;
} // namespace

static void XMLCALL refuse_doctype(void *, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    running->doctype = true;
    XML_StopParser(running->parser, XML_FALSE);
}

XmlRead xml_read_whole(XML_Parser parser, std::string_view body)
{
    XmlRun run{parser};
    running = &run;
    XML_SetStartDoctypeDeclHandler(parser, refuse_doctype);
    const size_t PIECE = 1 << 20;
    bool parsed = true;
    size_t at = 0;
    do {
        size_t n = std::min(PIECE, body.size() - at);
        bool last = at + n == body.size();
        parsed = XML_Parse(parser, body.data() + at, static_cast<int>(n), last) == XML_STATUS_OK && !run.doctype;
        at += n;
        if (!parsed || last)
            break;
    } while (true);
    running = nullptr;
    XmlRead read{parsed, run.doctype, static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), ""};
    if (!parsed && !run.doctype) {
        const char *why = XML_ErrorString(XML_GetErrorCode(parser));
        read.why = why ? why : "?";
    }
    return read;
}
