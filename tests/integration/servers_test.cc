// The real servers of the mount tests, checked with plain libcurl: what each serves that the
// tests rely on (TLS with HTTP/2 and the host-name check, basic authentication, redirects,
// listings and how each writes its links, a HEAD without length, the servers' logs, a server
// that ignores Range).
#include <cerrno>
#include <csignal>
#include <curl/curl.h>
#include <functional>
#include <gtest/gtest.h>

#include "integration/support/harness.h"
#include "integration/support/servers.h"
#include "servers/fault_server.h"

namespace
{

// Signal 0 sends nothing and only probes for the process, so this is true only when the kernel
// answers ESRCH. A process that still exists, even one this test may not signal (EPERM), counts as
// present.
bool process_gone(pid_t pid)
{
    return kill(pid, 0) == -1 && errno == ESRCH;
}

// A plain substring search. An empty `part` is always found, because `find` of an empty string
// returns 0.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Polls `text()` (5 s at most) until it holds `part`: servers log a request after answering it.
bool eventually_has(const std::function<std::string()> &text, const std::string &part)
{
    // `text` is called afresh on each poll, so a log that grows on disk is read again each time
    // and not captured once.
    return eventually([&] { return has(text(), part); });
}

} // namespace

// Two certificates are made: `good` for the loopback names, and `wrong` for another host, which
// shows that trusting a certificate is not enough when its name does not match.
TEST(ServersNginx, TlsAnswersOverHttp2AndChecksTheHostName)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.txt", "hello\n"}}));
    Certificate good, wrong(Certificate::WRONG_HOST);
    ASSERT_TRUE(good.make()) << good.error();
    ASSERT_TRUE(wrong.make()) << wrong.error();
    // `log_headers` names the request headers copied into the log. A named header the client did
    // not send, such as Authorization here, is left out of the map, as `log[0].headers` shows.
    Nginx nginx(tree.path(), {.log_headers = {"Authorization", "X-Api-Key", "Cookie"}, .tls = &good});
    ASSERT_TRUE(nginx.start()) << nginx.error();
    ASSERT_EQ(nginx.url("/a.txt"), "https://127.0.0.1:" + std::to_string(nginx.port()) + "/a.txt");

    // Quotes inside the X-Api-Key value are sent as they are, and the log must give them back
    // unchanged in `log[0]`.
    Fetched f = fetch(nginx.url("/a.txt"),
                      {.headers = {"X-Api-Key: k \"1\"", "Cookie: c=1"}, .cacert = good.cert_file()});
    EXPECT_EQ(f.result, CURLE_OK);
    EXPECT_EQ(f.code, 200);
    EXPECT_EQ(f.body, "hello\n");
    EXPECT_EQ(f.http_version, CURL_HTTP_VERSION_2_0);
    std::string localhost = "https://localhost:" + std::to_string(nginx.port()) + "/a.txt";
    // The same server reached as localhost, trusted through a CA directory rather than a single
    // file, so the certificate must cover that name too.
    EXPECT_EQ(fetch(localhost, {.capath = good.capath()}).code, 200);
    // Verification fails during the handshake, before any HTTP request is sent. That is why only
    // two requests are expected in the log below.
    EXPECT_EQ(fetch(nginx.url("/a.txt")).result, CURLE_PEER_FAILED_VERIFICATION); // not a system authority

    ASSERT_TRUE(nginx.wait_for(2));
    std::vector<LoggedRequest> log = nginx.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].uri, "/a.txt");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].protocol, "HTTP/2.0");
    EXPECT_EQ(log[0].headers,
              (std::map<std::string, std::string>{{"X-Api-Key", "k \"1\""}, {"Cookie", "c=1"}}));
    // The localhost request sent none of the three logged headers.
    EXPECT_TRUE(log[1].headers.empty());

    Nginx other_name(tree.path(), {.tls = &wrong});
    ASSERT_TRUE(other_name.start()) << other_name.error();
    // `wrong` is trusted through `cacert`, yet the host-name check still refuses it. No HTTP
    // exchange happens, so the status code stays 0.
    Fetched refused = fetch(other_name.url("/a.txt"), {.cacert = wrong.cert_file()});
    EXPECT_EQ(refused.result, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(refused.code, 0);
}

TEST(ServersNginx, BasicAuthenticationAndRedirectingLocations)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"sub/b.txt", "bee"}}));
    // `other` serves the absolute target of the /away redirect, so following that redirect leaves
    // `nginx` for a second server.
    Nginx other(tree.path(), true);
    ASSERT_TRUE(other.start()) << other.error();
    Nginx nginx(tree.path(),
                {.log_headers = {"Authorization"},
                 .user = "alice",
                 .password = "s3cret",
                 .locations = {"location = /old { return 301 /sub/; }",
                               "location = /away { return 302 " + other.url("/sub/b.txt") + "; }"}});
    ASSERT_TRUE(nginx.start()) << nginx.error();

    // Each case is one request with the status expected for it: 401 without credentials or with a
    // wrong password, and 200 with the right password.
    struct {
        const char *path;
        Ask ask;
        long code;
    } cases[] = {
        {"/sub/b.txt", {}, 401},
        {"/sub/b.txt", {.user = "alice", .password = "wrong"}, 401},
        {"/sub/b.txt", {.user = "alice", .password = "s3cret"}, 200},
        {"/old", {}, 301}, // a return answers before authentication
        {"/away", {.follow = true}, 200},
    };
    for (const auto &c : cases) {
        Fetched f = fetch(nginx.url(c.path), c.ask);
        // The message names the path and credentials, so a failure shows which row broke.
        EXPECT_EQ(f.code, c.code) << c.path << " as " << c.ask.user << ":" << c.ask.password;
    }
    // nginx turns the relative `/sub/` of the return into an absolute Location with its own host
    // and port, so it equals `nginx.url("/sub/")`.
    EXPECT_TRUE(has(fetch(nginx.url("/old")).headers, "Location: " + nginx.url("/sub/")));
    EXPECT_EQ(fetch(nginx.url("/away"), {.follow = true}).body, "bee");
    // `other` receives two GETs: one from the /away case in the table and one from the fetch just
    // above.
    EXPECT_TRUE(other.wait_for(2, "GET", "/sub/b.txt"));
    EXPECT_EQ(other.count("GET", "/sub/b.txt"), 2u);
    // Seven requests reach `nginx`: the five cases, the /old fetch, and the /away fetch. Fetches
    // run one after another, so the log follows this order.
    ASSERT_TRUE(nginx.wait_for(7));
    // Entry 2 is the third case, the only one sent with the accepted password. Entry 1 carried the
    // wrong one.
    EXPECT_EQ(nginx.requests()[2].headers.at("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST(ServersApache, ListsFancyIndexAndAnswersHeadOfAnEmptyFileWithoutLength)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a b.txt", "hello"}, {"empty", ""}, {"sub/c.txt", "c"}}));
    Apache apache(tree.path());
    ASSERT_TRUE(apache.start()) << apache.error();
    // The pid is taken while the server runs, so the check after `stop()` has a process to probe.
    pid_t pid = apache.pid();

    Fetched root = fetch(apache.url("/"));
    EXPECT_EQ(root.code, 200);
    // Apache links are relative and percent-encoded ("a b.txt" becomes `a%20b.txt`) and
    // directories keep their "/". The column header carries a sort query.
    for (const char *part : {"<a href=\"?C=N;O=D\">Name</a>", "<a href=\"a%20b.txt\">a b.txt</a>",
                             "<a href=\"empty\">empty</a>", "<a href=\"sub/\">sub/</a>"})
        EXPECT_TRUE(has(root.body, part)) << part << " in\n" << root.body;
    // In a subdirectory, the parent link is absolute.
    EXPECT_TRUE(has(fetch(apache.url("/sub/")).body, "<a href=\"/\">Parent Directory</a>"));

    Fetched empty = fetch(apache.url("/empty"), {.head = true});
    EXPECT_EQ(empty.code, 200);
    // -1 stands for no length at all: Apache sends no Content-Length on a HEAD of an empty file.
    EXPECT_EQ(empty.length, -1);
    EXPECT_FALSE(has(empty.headers, "Content-Length")) << empty.headers;
    // A non-empty file does get a length: "hello" is 5 bytes.
    EXPECT_EQ(fetch(apache.url("/a%20b.txt"), {.head = true}).length, 5);
    // A range is inclusive, so bytes 1 to 3 of "hello" are "ell".
    Fetched part = fetch(apache.url("/a%20b.txt"), {.range = "1-3"});
    EXPECT_EQ(part.code, 206);
    EXPECT_EQ(part.body, "ell");
    // Joining the lines with "\n" lets each pattern below end with "\n", pinning the Range field
    // as the last field of the line.
    auto access_log = [&] {
        std::string text;
        for (const std::string &line : apache.access_log())
            text += line + "\n";
        return text;
    };
    // The last field is the Range header as sent, or "-" when the request had none.
    EXPECT_TRUE(eventually_has(access_log, "\"HEAD /empty HTTP/1.1\" 200 \"-\"\n")) << access_log();
    EXPECT_TRUE(eventually_has(access_log, "\"GET /a%20b.txt HTTP/1.1\" 206 \"bytes=1-3\"\n"))
        << access_log();

    apache.stop();
    EXPECT_TRUE(process_gone(pid));
}

TEST(ServersLighttpd, ListsOverHttpAndOverTlsWithHttp2)
{
    TempDir tree("tree");
    // "sub/" with no content makes an empty directory.
    ASSERT_TRUE(make_tree(tree.path(), {{"a&b.txt", "x"}, {"sub/"}}));
    // A fixed mtime lets the HEAD below compare the reported file time with an exact number.
    ASSERT_TRUE(set_mtime(tree.at("a&b.txt"), 1600000000));
    Lighttpd plain(tree.path());
    ASSERT_TRUE(plain.start()) << plain.error();
    Certificate cert;
    ASSERT_TRUE(cert.make()) << cert.error();
    Lighttpd secure(tree.path(), &cert);
    ASSERT_TRUE(secure.start()) << secure.error();

    Fetched http = fetch(plain.url("/"));
    Fetched https = fetch(secure.url("/"), {.cacert = cert.cert_file()});
    for (const Fetched *f : {&http, &https}) {
        EXPECT_EQ(f->code, 200);
        // lighttpd percent-encodes "&" in the href and writes it as a hex character reference in
        // the text, both over HTTP and over TLS.
        EXPECT_TRUE(has(f->body, "<a href=\"a%26b.txt\">a&#x26;b.txt</a>")) << f->body;
        EXPECT_TRUE(has(f->body, "<a href=\"sub/\">")) << f->body;
    }
    EXPECT_EQ(https.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(http.http_version, CURL_HTTP_VERSION_2_0); // the cleartext upgrade is taken
    Fetched head = fetch(plain.url("/a&b.txt"), {.head = true});
    EXPECT_EQ(head.length, 1);
    // The file time comes from the Last-Modified header and must equal the mtime set above.
    EXPECT_EQ(head.filetime, 1600000000) << head.headers;
    // A one-byte range over TLS must still give 206.
    EXPECT_EQ(fetch(secure.url("/a&b.txt"), {.range = "0-0", .cacert = cert.cert_file()}).code, 206);
}

TEST(ServersTinyproxy, ForwardsTunnelsAndLogsEachRequest)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.txt", "hello"}}));
    Certificate cert;
    ASSERT_TRUE(cert.make()) << cert.error();
    Nginx plain(tree.path());
    Nginx secure(tree.path(), {.tls = &cert});
    ASSERT_TRUE(plain.start()) << plain.error();
    ASSERT_TRUE(secure.start()) << secure.error();
    // Only `secure`'s port is listed, so CONNECT to `plain`'s port is refused.
    Tinyproxy proxy({secure.port()});
    ASSERT_TRUE(proxy.start()) << proxy.error();
    ASSERT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));

    // Plain HTTP through the proxy is forwarded as a GET with the absolute URL, as the first log
    // entry shows.
    EXPECT_EQ(fetch(plain.url("/a.txt"), {.proxy = proxy.url()}).body, "hello");
    // HTTPS goes through a CONNECT tunnel. TLS and HTTP/2 are negotiated with nginx itself,
    // through the tunnel.
    Fetched tunnelled = fetch(secure.url("/a.txt"), {.cacert = cert.cert_file(), .proxy = proxy.url()});
    EXPECT_EQ(tunnelled.body, "hello");
    EXPECT_EQ(tunnelled.http_version, CURL_HTTP_VERSION_2_0);
    // CONNECT only to the listed ports.
    std::string unlisted = "https://127.0.0.1:" + std::to_string(plain.port()) + "/a.txt";
    EXPECT_NE(fetch(unlisted, {.cacert = cert.cert_file(), .proxy = proxy.url()}).result, CURLE_OK);

    std::string port = std::to_string(secure.port());
    // The refused CONNECT is logged like the two that went through, in the order the requests were
    // made.
    EXPECT_EQ(proxy.requests(),
              (std::vector<std::string>{"GET " + plain.url("/a.txt") + " HTTP/1.1",
                                        "CONNECT 127.0.0.1:" + port + " HTTP/1.1",
                                        "CONNECT 127.0.0.1:" + std::to_string(plain.port()) + " HTTP/1.1"}))
        << proxy.log();

    // `guarded` lists no ports and requires the proxy user bob with password pw.
    Tinyproxy guarded({}, "bob", "pw");
    ASSERT_TRUE(guarded.start()) << guarded.error();
    // Without proxy credentials the proxy answers 407 itself, and the request never reaches nginx.
    EXPECT_EQ(fetch(plain.url("/a.txt"), {.proxy = guarded.url()}).code, 407);
    EXPECT_EQ(
        fetch(plain.url("/a.txt"), {.proxy = guarded.url(), .proxy_user = "bob", .proxy_password = "pw"})
            .code,
        200);
}

TEST(ServersPython, AnswersRangeWithTheWholeFile)
{
    TempDir tree("tree");
    std::string bytes = pattern_bytes(1000);
    ASSERT_TRUE(make_tree(tree.path(), {{"f.bin", bytes}, {"sub/"}}));
    PythonHttpServer python(tree.path());
    ASSERT_TRUE(python.start()) << python.error();

    // This server ignores Range: it answers 200 with all 1000 bytes and does not advertise
    // Accept-Ranges.
    Fetched f = fetch(python.url("/f.bin"), {.range = "100-199"});
    EXPECT_EQ(f.code, 200);
    EXPECT_EQ(f.body, bytes);
    EXPECT_FALSE(has(f.headers, "Accept-Ranges")) << f.headers;
    Fetched listing = fetch(python.url("/"));
    EXPECT_TRUE(has(listing.body, "<a href=\"f.bin\">f.bin</a>")) << listing.body;
    EXPECT_TRUE(has(listing.body, "<a href=\"sub/\">sub/</a>")) << listing.body;
    EXPECT_TRUE(eventually_has([&] { return python.log(); }, "\"GET /f.bin HTTP/1.1\" 200")) << python.log();
}

TEST(ServersH2o, ListsOverHttpAndOverTlsWithHttp2AndLogsRanges)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a b.txt", "hello"}, {"sub/c.txt", "c"}}));
    H2o plain(tree.path());
    ASSERT_TRUE(plain.start()) << plain.error();
    Certificate cert;
    ASSERT_TRUE(cert.make()) << cert.error();
    H2o secure(tree.path(), &cert);
    ASSERT_TRUE(secure.start()) << secure.error();
    // The pid of the TLS server, probed after `stop()`.
    pid_t pid = secure.pid();

    Fetched http = fetch(plain.url("/"));
    Fetched https = fetch(secure.url("/"), {.cacert = cert.cert_file()});
    for (const Fetched *f : {&http, &https}) {
        EXPECT_EQ(f->code, 200);
        // h2o writes upper-case tags, a relative ".." parent link, and directory links without
        // their trailing "/".
        for (const char *part : {"<A HREF=\"..\">Parent Directory</A>", "<A HREF=\"a%20b.txt\">a b.txt</A>",
                                 "<A HREF=\"sub\">sub</A>"}) // a directory without its "/"
            EXPECT_TRUE(has(f->body, part)) << part << " in\n" << f->body;
    }
    EXPECT_EQ(https.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(http.http_version, CURL_HTTP_VERSION_2_0); // the cleartext upgrade is taken
    // h2o sends lower-case header names. A request for /sub redirects to /sub/.
    EXPECT_TRUE(has(fetch(plain.url("/sub")).headers, "location: /sub/")) << "a 301 to the directory";
    Fetched part = fetch(secure.url("/a%20b.txt"), {.range = "1-3", .cacert = cert.cert_file()});
    EXPECT_EQ(part.code, 206);
    EXPECT_EQ(part.body, "ell");
    auto access_log = [&] {
        std::string text;
        for (const std::string &line : secure.access_log())
            text += line + "\n";
        return text;
    };
    EXPECT_TRUE(eventually_has(access_log, "\"GET /a%20b.txt HTTP/2\" 206 \"bytes=1-3\"\n")) << access_log();
    // `secure`'s log holds just the two requests made to it: the listing of "/" and the range. The
    // requests to `plain` go to a separate log.
    EXPECT_EQ(secure.access_log().size(), 2u) << access_log();

    secure.stop();
    EXPECT_TRUE(process_gone(pid));
}

TEST(ServersCaddy, BrowsesAsHtmlAndJsonAndLogsEachRequest)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a b.txt", "hello"}, {"sub/c.txt", "c"}}));
    Caddy caddy(tree.path());
    ASSERT_TRUE(caddy.start()) << caddy.error();
    pid_t pid = caddy.pid();

    Fetched root = fetch(caddy.url("/"));
    EXPECT_EQ(root.code, 200);
    // Caddy prefixes its links with "./", encodes spaces, and links its column headers to sort
    // queries.
    for (const char *part : {"href=\"./a%20b.txt\"", "href=\"./sub/\"", "href=\"?sort=name&order=asc\""})
        EXPECT_TRUE(has(root.body, part)) << part << " in\n" << root.body;
    EXPECT_TRUE(has(fetch(caddy.url("/sub/")).body, "<a href=\"..\">")) << "the link up";
    // Asking for JSON through Accept gives the same listing as JSON objects with name, size and a
    // "./" url.
    Fetched json = fetch(caddy.url("/"), {.headers = {"Accept: application/json"}});
    EXPECT_TRUE(has(json.body, "\"name\":\"a b.txt\",\"size\":5,\"url\":\"./a%20b.txt\"")) << json.body;
    Fetched part = fetch(caddy.url("/a%20b.txt"), {.range = "1-3"});
    EXPECT_EQ(part.code, 206);
    EXPECT_EQ(part.body, "ell");
    EXPECT_TRUE(eventually_has([&] { return caddy.log(); }, "\"uri\":\"/a%20b.txt\"")) << caddy.log();

    caddy.stop();
    EXPECT_TRUE(process_gone(pid));
}

TEST(ServersNpmServe, ListsRawNamesAndSendsNoLastModified)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a b.txt", "hello"}, {"hash#tag.txt", "h"}, {"sub/c.txt", "c"}}));
    NpmServe serve(tree.path());
    ASSERT_TRUE(serve.start()) << serve.error();
    pid_t pid = serve.pid();

    Fetched root = fetch(serve.url("/"));
    EXPECT_EQ(root.code, 200);
    // serve writes "/" as `&#47;` and leaves names unencoded, including the space and "#".
    for (const char *part : {"href=\"&#47;a b.txt\"", "href=\"&#47;hash#tag.txt\"", "href=\"&#47;sub&#47;\""})
        EXPECT_TRUE(has(root.body, part)) << part << " in\n" << root.body;
    // Requests must percent-encode the name themselves. An unencoded "#" in `hash%23tag.txt` would
    // start a fragment and never reach the server.
    Fetched head = fetch(serve.url("/a%20b.txt"), {.head = true});
    EXPECT_EQ(head.length, 5);
    // -1 means no file time: serve sends no Last-Modified.
    EXPECT_EQ(head.filetime, -1) << head.headers;
    Fetched part = fetch(serve.url("/hash%23tag.txt"), {.range = "0-0"});
    EXPECT_EQ(part.code, 206);
    EXPECT_EQ(part.body, "h");
    // serve logs the path still encoded, as it was requested.
    EXPECT_TRUE(eventually_has([&] { return serve.log(); }, "GET /hash%23tag.txt\n")) << serve.log();

    serve.stop();
    EXPECT_TRUE(process_gone(pid));
}

TEST(ServersNpmHttpServer, ListsRelativeLinksAndAnswersRanges)
{
    TempDir tree("tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a b.txt", "hello"}, {"it's.txt", "i"}, {"sub/c.txt", "c"}}));
    NpmHttpServer server(tree.path());
    ASSERT_TRUE(server.start()) << server.error();
    pid_t pid = server.pid();

    Fetched root = fetch(server.url("/"));
    EXPECT_EQ(root.code, 200);
    for (const char *part :
         {"<a href=\"./a%20b.txt\">a b.txt</a>", "<a href=\"./it's.txt\">", "<a href=\"./sub/\">sub/</a>"})
        EXPECT_TRUE(has(root.body, part)) << part << " in\n" << root.body;
    // The parent link in a subdirectory is written as "./../".
    EXPECT_TRUE(has(fetch(server.url("/sub/")).body, "<a href=\"./../\">../</a>"));
    Fetched part = fetch(server.url("/a%20b.txt"), {.range = "1-3"});
    EXPECT_EQ(part.code, 206);
    EXPECT_EQ(part.body, "ell");
    // Unlike serve, this server sends Last-Modified, so a file time is known.
    EXPECT_GT(part.filetime, 0) << part.headers;
    EXPECT_TRUE(eventually_has([&] { return server.log(); }, "\"GET /a%20b.txt\"")) << server.log();

    server.stop();
    EXPECT_TRUE(process_gone(pid));
}

// A server that cannot start says why, with its own words.
TEST(ServersStartUp, ReportsWhyAServerDidNotStart)
{
    TempDir tree("tree");
    // An unknown directive makes nginx reject its configuration at start-up.
    Nginx nginx(tree.path(), {.locations = {"location = /x { no_such_directive; }"}});
    EXPECT_FALSE(nginx.start());
    // The error carries nginx's own message, and a pid of 0 means no process is left running.
    EXPECT_TRUE(has(nginx.error(), "unknown directive \"no_such_directive\"")) << nginx.error();
    EXPECT_EQ(nginx.pid(), 0);

    Tinyproxy proxy({}, "bob", ""); // BasicAuth without a password is a syntax error
    EXPECT_FALSE(proxy.start());
    // The error joins the harness's note that tinyproxy ended with the proxy's own report of the
    // bad line.
    EXPECT_TRUE(has(proxy.error(), "tinyproxy ended at start-up")) << proxy.error();
    EXPECT_TRUE(has(proxy.error(), "Syntax error on line")) << proxy.error();
    EXPECT_EQ(proxy.pid(), 0);

    // `make()` is never called on this certificate, so both servers that are given it fail to
    // start, and their errors name `Certificate::make`.
    Certificate unmade;
    Nginx secure(tree.path(), {.tls = &unmade});
    EXPECT_FALSE(secure.start());
    EXPECT_TRUE(has(secure.error(), "Certificate::make")) << secure.error();
    Lighttpd lighttpd(tree.path(), &unmade);
    EXPECT_FALSE(lighttpd.start());
    EXPECT_TRUE(has(lighttpd.error(), "Certificate::make")) << lighttpd.error();
}
