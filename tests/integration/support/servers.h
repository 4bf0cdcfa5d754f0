// servers.h: the real servers of the integration tests besides nginx (harness.h) and supysonic
// (supysonic.h): a self-signed certificate for the TLS servers, a private Apache with
// FancyIndexing listings, lighttpd with mod_dirlisting over HTTP or TLS, h2o over HTTP or TLS,
// caddy's browse pages, tinyproxy as a forward proxy, Python's http.server (no range support),
// npm's serve and http-server, and the object stores s3rver and azurite (the npm packages are
// installed below tests/node/ by scripts/install-deps).
//
// Each server owns a temporary directory with its generated configuration and logs (and pid
// file, for those that write one), listens on 127.0.0.1 at a free port (one taken in between is
// retried with another, three times), runs in the foreground as a child of the test and is
// stopped by its PID (SIGTERM, 5 s, then SIGKILL) and reaped, by stop() or the destructor.
// start() waits at most 10 s for the port to answer; on failure it returns false with the reason
// and the server's log in error(). A server missing from the machine fails its test (it is not
// skipped): scripts/install-deps installs every one.
// Start servers from the test's main thread: children get SIGTERM when that thread ends.
//
//     Certificate cert;
//     ASSERT_TRUE(cert.make()) << cert.error();
//     Lighttpd lighttpd(tree.path(), &cert);
//     ASSERT_TRUE(lighttpd.start()) << lighttpd.error();
//     Tinyproxy proxy({lighttpd.port()});
//     ASSERT_TRUE(proxy.start()) << proxy.error();
//     Mount m(lighttpd.url(), {"--cacert", cert.cert_file(), "--proxy", proxy.url()});
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "integration/support/harness.h"

// A self-signed RSA certificate and its key, made by openssl req in a temporary directory.
class Certificate
{
  public:
    enum Name {
        LOCALHOST,  // CN=localhost, subjectAltName DNS:localhost and IP:127.0.0.1
        WRONG_HOST, // CN=wronghost and no subjectAltName: fails the host-name check
    };
    explicit Certificate(Name name = LOCALHOST);
    Certificate(const Certificate &) = delete;
    Certificate &operator=(const Certificate &) = delete;

    // Makes the key, the certificate and the hashed directory (openssl req, openssl rehash).
    // False, with openssl's output in error(), on failure.
    bool make();

    // The certificate (PEM): the CA file for --cacert, as it signs itself.
    const std::string &cert_file() const { return cert; }
    const std::string &key_file() const { return key; }
    // A directory holding only the certificate under its hash name: for --capath.
    const std::string &capath() const { return hashed; }
    std::string error() const { return why; }

  private:
    TempDir work;
    Name name;
    std::string cert, key, hashed;
    std::string why;
};

// What the server processes below share: the temporary directory of their configuration and
// logs, their port and process, the reason of the last failure, and their stopping (by stop()
// or the destructor).
class ServerProcess
{
  public:
    // `tag` names the temporary directory, `name` the server in messages.
    ServerProcess(const std::string &tag, const std::string &name) : work(tag), name(name) {}
    ~ServerProcess(); // stop()
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    void stop();

    uint16_t port() const { return listen_port; }
    pid_t pid() const { return child; }
    std::string error() const { return why; }

  protected:
    TempDir work;
    std::string name;
    uint16_t listen_port = 0;
    pid_t child = 0;
    std::string why;
};

// A private Apache (apache2 -X: one process, mpm_event threads) over `root`, with its own
// ServerRoot, PidFile, ErrorLog, Mutex and DefaultRuntimeDir in its temporary directory and only
// the modules mpm_event, authz_core, dir and autoindex. Listings are FancyIndexing tables
// (HTMLTable, NameWidth=*, UTF-8, no icons) with four sort links ("?C=N;O=D" and the like) and,
// below the root, a "Parent Directory" link to a server-root path. Files come without
// Content-Type (no mod_mime); a HEAD of an empty file answers 200 without Content-Length.
// Started by root, Apache serves as www-data: the tree must be readable by others (TempDir and
// write_file make it so).
class Apache : public ServerProcess
{
  public:
    explicit Apache(const std::string &root);

    bool start();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string &path = "/") const;
    std::string error_log() const;
    // Access-log lines, one per answered request: "REQUEST LINE" STATUS "RANGE", e.g.
    // "HEAD /a%20b HTTP/1.1" 200 "-"; the request line is as sent.
    std::vector<std::string> access_log() const;

  private:
    std::string root;
};

// A private lighttpd (lighttpd -D) over `root` with mod_dirlisting (UTF-8), over plain HTTP or,
// given a made certificate, over TLS with HTTP/2 (mod_openssl, server.h2proto). Over plain HTTP
// it keeps lighttpd's default of accepting the cleartext HTTP/2 upgrade ("Upgrade: h2c"). Every
// file is application/octet-stream, which keeps Last-Modified and ETag on.
class Lighttpd : public ServerProcess
{
  public:
    explicit Lighttpd(const std::string &root, const Certificate *tls = nullptr);

    bool start();

    // "http://127.0.0.1:PORT" (https:// with TLS) followed by `path`.
    std::string url(const std::string &path = "/") const;
    std::string error_log() const;

  private:
    std::string root;
    const Certificate *tls;
};

// A private h2o (h2o -c, in the foreground) over `root` with file.dirlisting on, over plain HTTP
// or, given a made certificate, over TLS with HTTP/2 (no OCSP stapling, so it starts no fetcher).
// Its listing is a bare <UL> of upper-case <A HREF> links in byte order of the names, each href
// percent-encoded ("a%20b.txt", "caf%C3%A9.txt", "%5Bx%5D%20(y)%20%7Bz%7D.txt", "hash%23tag.txt")
// but for "&" and "'", written "&amp;" and "&#39;", and relative to the page; directories have no
// trailing "/" ("sub%20dir", which h2o redirects to "sub%20dir/" with a 301), and every page, the
// root's too, starts with "..", "Parent Directory". No sort links, sizes or times. Listings are
// chunked, without Last-Modified or Content-Length (HEAD too); files have Last-Modified, ETag and
// ranges. Over plain HTTP it takes the cleartext HTTP/2 upgrade. Started by root it serves as
// nobody, as a system's server would: the tree must be readable by others.
class H2o : public ServerProcess
{
  public:
    explicit H2o(const std::string &root, const Certificate *tls = nullptr);

    bool start();

    // "http://127.0.0.1:PORT" (https:// with TLS) followed by `path`.
    std::string url(const std::string &path = "/") const;
    std::string error_log() const;
    // Access-log lines, one per answered request: "REQUEST LINE" STATUS "RANGE", e.g.
    // "GET /a%20b.txt HTTP/2" 206 "bytes=0-1"; the request line is as sent, a missing Range "-".
    std::vector<std::string> access_log() const;

  private:
    std::string root;
    const Certificate *tls;
};

// Caddy's file server with browsing (caddy file-server --browse --access-log), with HOME and the
// XDG data and configuration homes in its temporary directory. Its listing is a table with sort
// links ("?sort=name&order=asc" and the like), directories first, each href "./" followed by the
// percent-encoded name ("./a%20b.txt", "./%5Bx%5D%20%28y%29%20%7Bz%7D.txt", "./it%27s.txt"),
// directories with a trailing "/"; below the root it has a ".." ("Go up") link and a breadcrumb
// of "../" links, and on every page an empty href (the current directory) and "#file" or
// "#folder" SVG references. Sizes are rounded ("1.2 KiB", the bytes in a data-order attribute),
// times are given to the second. Asked with "Accept: application/json" it lists as JSON (name,
// size, url, mod_time, is_dir). A directory asked without its "/" is redirected (308) to a
// Location with the name unencoded. Listings carry neither Last-Modified nor Content-Length;
// files have both, ETag, and ranges.
class Caddy : public ServerProcess
{
  public:
    explicit Caddy(const std::string &root);

    bool start();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // Its output: start-up messages and a JSON object a line per handled request, with
    // "method", "uri" as sent ("/a%20b.txt"), the request headers and "status".
    std::string log() const;

  private:
    std::string root;
};

// npm's serve (tests/node/node_modules/.bin/serve -n -l tcp://127.0.0.1:PORT), with its update
// check off. Its listing is a <ul> of absolute hrefs with the names raw, not percent-encoded, and
// every "/" written "&#47;" ("&#47;a b.txt", "&#47;hash#tag.txt", "&#47;what?.txt",
// "&#47;%41.txt", "&#47;café.txt", "&#47;sub dir&#47;"): a "#" in a name reads as a fragment, a
// "?" as a query and a "%" as an escape. Directories have a trailing "/" and are sorted among the
// files by name; below the root the first link is the parent ("&#47;"), and a header repeats the
// path as links ("/", "/sub dir&#47;"). No sort links, sizes or times. A directory asked without
// its "/" is listed all the same (200, no redirect). Listings are chunked without Last-Modified;
// files have ranges and an ETag of their contents but no Last-Modified either. A whole-file GET
// with "Accept-Encoding: gzip" comes gzipped, without Content-Length (ranges and HEAD are not
// compressed).
class NpmServe : public ServerProcess
{
  public:
    explicit NpmServe(const std::string &root);

    bool start();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // Its output: two lines per request, "HTTP  DATE TIME 127.0.0.1 GET /a%20b.txt" and "HTTP
    // ... Returned 206 in 2 ms".
    std::string log() const;

  private:
    std::string root;
};

// npm's http-server (tests/node/node_modules/.bin/http-server ROOT -a 127.0.0.1 -p PORT -c-1: no
// caching). Its listing is a table, directories first, of hrefs "./" followed by the name
// percent-encoded as by JavaScript's encodeURIComponent, which leaves "(", ")" and "'"
// ("./a%20b.txt", "./it's.txt", "./%5Bx%5D%20(y)%20%7Bz%7D.txt"), directories with a trailing
// "/"; below the root the first link is "./../". Each row gives the mode, the time to the minute
// and a rounded size ("1B", "1.2k"). No sort links. Listing pages are about 70 kB (inline icons),
// "Content-Type: text/html" without a charset, with the directory's Last-Modified but no
// Content-Length. Files have Last-Modified, a weak ETag, ranges and "Cache-Control: no-cache,
// no-store, must-revalidate". A directory asked without its "/" is redirected (302).
class NpmHttpServer : public ServerProcess
{
  public:
    explicit NpmHttpServer(const std::string &root);

    bool start();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // Its output: a line per request, e.g. [2026-12-13T11:23:39.115Z]  "GET /a%20b.txt" "curl/7.88.1"
    std::string log() const;

  private:
    std::string root;
};

// A private tinyproxy (tinyproxy -d): a forward proxy for 127.0.0.1's clients, logging at level
// Info. CONNECT is allowed to `connect_ports` only; with none given tinyproxy allows it to every
// port. With a `user`, clients must authenticate (BasicAuth, else 407).
class Tinyproxy : public ServerProcess
{
  public:
    explicit Tinyproxy(const std::vector<uint16_t> &connect_ports = {}, const std::string &user = "",
                       const std::string &password = "");

    bool start();

    // "http://127.0.0.1:PORT": the value of --proxy.
    std::string url() const;
    // The whole log. tinyproxy writes each line as it happens; the connection that start()
    // made to see the port answer shows as "closed socket before read".
    std::string log() const;
    // The request lines it received, in order: "GET http://127.0.0.1:P/a HTTP/1.1",
    // "CONNECT 127.0.0.1:P HTTP/1.1" (taken from its "Request (file descriptor N): " lines).
    std::vector<std::string> requests() const;

  private:
    std::vector<uint16_t> connect_ports;
    std::string user, password;
};

// Debian's `/usr/bin/python3 -m http.server --bind 127.0.0.1 PORT`, run in `root`: it lists
// directories and answers every GET with 200 and the whole file, ignoring Range, over HTTP/1.0
// (one request per connection), without Accept-Ranges.
class PythonHttpServer : public ServerProcess
{
  public:
    explicit PythonHttpServer(const std::string &root);

    bool start();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // Its output: a line per request, e.g. 127.0.0.1 - - [11/Dec/2026 12:23:04] "GET /a HTTP/1.1" 200 -
    std::string log() const;

  private:
    std::string root;
};

// npm's s3rver over a data directory of its own, with one bucket, `bucket`, made at start-up
// (--configure-bucket). It answers ListObjects v1 and v2 (ignoring encoding-type=url, and giving
// no CommonPrefix for a folder that holds only folders), object GETs with ranges, and a folder URL
// with an S3 <Error>; it accepts any signature. Objects go in with put(). Node 20 needs its
// legacy OpenSSL provider for the continuation tokens.
class S3rver : public ServerProcess
{
  public:
    explicit S3rver(const std::string &bucket);

    bool start();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // Stores `bytes` under the key (written encoded, as a URL path below the bucket); false,
    // with a test failure, when the server does not take it.
    bool put(const std::string &encoded_key, const std::string &bytes);
    std::string log() const;

  private:
    std::string bucket;
};

// npm's azurite blob service (Microsoft's Azure Storage emulator) over a directory of its own,
// always with --disableTelemetry. Account devstoreaccount1 with the emulator's well-known key;
// URLs are path-style, http://127.0.0.1:PORT/devstoreaccount1/CONTAINER/. Containers and blobs
// are made with an account SAS that the test signs (sas()).
class Azurite : public ServerProcess
{
  public:
    Azurite();

    bool start();

    // "http://127.0.0.1:PORT/devstoreaccount1" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // An account SAS token (the query, without "?") for the blob service with these
    // permissions ("rl": read and list).
    static std::string sas(const std::string &permissions);
    // Makes a container, readable by anyone (listing included) unless `private_container`.
    bool create_container(const std::string &name, bool private_container = false);
    // Stores `bytes` as the block blob `encoded_name` of the container.
    bool put(const std::string &container, const std::string &encoded_name, const std::string &bytes);
    std::string log() const;
};

// Every server of the machine that lists directories, each serving `root` on loopback: nginx
// (keeping an access log when `nginx_log`), Apache, lighttpd, h2o, caddy, npm's serve and
// http-server, and, when `python`, Python's http.server. start() starts them all.
struct EveryServer {
    EveryServer(const std::string &root, bool nginx_log, bool python);
    // False, with the first that failed and its error in *why, when one did not start.
    bool start(std::string *why);

    Nginx nginx;
    Apache apache;
    Lighttpd lighttpd;
    H2o h2o;
    Caddy caddy;
    NpmServe serve;
    NpmHttpServer http_server;
    PythonHttpServer python;

  private:
    bool with_python;
};
