// shares.h: the WebDAV servers of the integration tests, and the listing servers that write a
// name with a colon raw. Each one serves `root` on 127.0.0.1 at a free port from a temporary
// directory of its own (configuration, logs), runs in the foreground as a child of the test and
// is stopped by its PID (ServerProcess, servers.h). A server missing from the machine fails its
// test: scripts/install-deps installs every one.
//
//     Share share(Share::APACHE, tree.path());
//     ASSERT_TRUE(share.start()) << share.error();
//     Mount m(share.url(), {"--listing", "dav"});
//     ... share.methods() holds "PROPFIND", "GET", ... once the requests are answered
#pragma once

#include <string>
#include <vector>

#include "integration/support/servers.h"

class Share : public ServerProcess
{
  public:
    enum Kind {
        APACHE,        // apache2 -X with mod_dav and mod_dav_fs ("Dav On"); GET lists as HTML
        NGINX,         // nginx-light with libnginx-mod-http-dav-ext (PROPFIND, OPTIONS); GET lists as HTML
        RCLONE,        // rclone serve webdav; GET lists as HTML. Logs no requests.
        WEBDAV_SERVER, // npm webdav-server 2 over the tree (a few lines of node); GET of a directory
                       // answers 405 with a DAV header. Its hrefs are whole URLs, "#" and "?" raw.
        WEBFSD,        // webfsd (Debian webfs): HTML listing only, href="a:b.txt" raw
        WEBRICK,       // ruby's WEBrick: HTML listing only, href="a:b.txt" raw
    };
    Share(Kind kind, const std::string &root);

    bool start();

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string &path = "/") const;
    // Whether methods() sees the requests (every kind but RCLONE).
    bool logs_requests() const { return kind != RCLONE; }
    // The methods of the requests answered so far, in the server's log order.
    std::vector<std::string> methods() const;
    // The server's own log: requests and errors.
    std::string log() const;

  private:
    Kind kind;
    std::string root;
};

// The name of a Share kind, for messages.
const char *Share_name(Share::Kind kind);
