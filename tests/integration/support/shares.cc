// shares.cc: the servers of shares.h. Each kind differs only in the configuration it writes and
// the command it runs; every request log is written a line per request as "METHOD PATH STATUS"
// (webfsd's own format, read for its method), so methods() reads them all alike.
#include "integration/support/shares.h"

#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// How long a server that is still running may take to answer: bounded only against a hang, since
// a node server under a loaded machine (two suites at once, sanitizers) can take many seconds,
// and one that ends is said at once.
const int START_MS = 60000;

// webdav-server is a library: a server over the tree at the port, each request logged.
const char WEBDAV_SERVER_SCRIPT[] = R"(const webdav = require('webdav-server').v2;
const [root, port] = process.argv.slice(2);
const server = new webdav.WebDAVServer({ port: Number(port), hostname: '127.0.0.1' });
server.afterRequest((arg, next) => {
    console.log(arg.request.method + ' ' + arg.request.url + ' ' + arg.response.statusCode);
    next();
});
server.setFileSystem('/', new webdav.PhysicalFileSystem(root), (ok) => server.start(() => {}));
)";

// Root, port and log path come from the arguments. The access log is opened for appending with
// sync on, so each request line reaches the file as soon as it is answered, in the "%m %U %s" form
// that methods() splits at its first space. TERM shuts the server down, so stopping it by PID ends
// it.
const char WEBRICK_SCRIPT[] = R"(require 'webrick'
root, port, log = ARGV
access = File.open(log, 'a')
access.sync = true
server = WEBrick::HTTPServer.new(Port: port.to_i, BindAddress: '127.0.0.1', DocumentRoot: root,
                                 Logger: WEBrick::Log.new($stderr), AccessLog: [[access, '%m %U %s']])
trap('TERM') { server.shutdown }
server.start
)";

} // namespace

const char *Share_name(Share::Kind kind)
{
    // The names are in the order of the Share::Kind enumerators, so indexing by kind gives the
    // matching name; a new kind needs its name at the same position.
    static const char *const NAMES[] = {"apache", "nginx", "rclone", "webdav-server", "webfsd", "webrick"};
    return NAMES[kind];
}

// The kind's name is passed as both ServerProcess arguments. Root is kept for start(), which
// writes it into each kind's configuration or command line.
Share::Share(Kind kind, const std::string &root)
    : ServerProcess(Share_name(kind), Share_name(kind)), kind(kind), root(root)
{
}

std::string Share::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(listen_port) + path;
}

std::string Share::log() const
{
    // The child's captured output comes first, then the request log, then the error log.
    return file_text(work.at("output")) + file_text(work.at("requests.log")) +
           file_text(work.at("error.log"));
}

std::vector<std::string> Share::methods() const
{
    // webdav-server prints its request lines to standard output, which spawn captures in "output";
    // every other kind writes requests.log.
    std::string text = file_text(work.at(kind == WEBDAV_SERVER ? "output" : "requests.log"));
    std::vector<std::string> methods;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // webfsd lines begin with the client address, so only the text after the first quote is
        // kept; the example line yields "GET / HTTP/1.1\" 200 1062", whose first word is GET.
        // Lines without a quote are skipped.
        if (kind == WEBFSD) {
            // 127.0.0.1 - - [date] "GET / HTTP/1.1" 200 1062
            size_t quote = line.find('"');
            if (quote == std::string::npos)
                continue;
            line = line.substr(quote + 1);
        }
        // If the line has no space, find gives npos and substr takes the whole line. Only words
        // that start with an uppercase letter are kept, which drops empty lines and lowercase text
        // in the same file.
        std::string method = line.substr(0, line.find(' '));
        if (!method.empty() && isupper(static_cast<unsigned char>(method[0])))
            methods.push_back(method);
    }
    return methods;
}

bool Share::start()
{
    // While a child is running, start() succeeds without spawning a second server.
    if (child)
        return true;
    const std::string d = work.path();
    const std::string source = TARNWICK_SOURCE_DIR;
    // A port from free_port() can be taken before the server binds it, so each of up to three
    // attempts picks a fresh port. Only a start-up exit whose log says "in use" or "EADDRINUSE"
    // leads to another attempt.
    for (int attempt = 0; attempt < 3; attempt++) {
        listen_port = free_port();
        const std::string port = std::to_string(listen_port);
        std::vector<std::string> argv, env;
        std::string conf;
        switch (kind) {
        case APACHE: {
            const std::string modules = "/usr/lib/apache2/modules/";
            conf = "ServerRoot " + d + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + port + "\n";
            for (const char *m : {"mpm_event", "authz_core", "dir", "autoindex", "dav", "dav_fs"})
                conf += "LoadModule " + std::string(m) + "_module " + modules + "mod_" + m + ".so\n";
            if (geteuid() == 0)
                conf += "User www-data\nGroup www-data\n";
            // Everything apache writes is kept in the work directory, and the "tests" LogFormat
            // produces the "METHOD PATH STATUS" lines that methods() reads.
            conf += "PidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nMutex file:" + d +
                    " default\nDefaultRuntimeDir " + d + "\nLogFormat \"%m %U %>s\" tests\nCustomLog " + d +
                    "/requests.log tests\nDocumentRoot \"" + root + "\"\n<Directory \"" + root +
                    "\">\n    Options Indexes\n    Dav On\n    Require all granted\n</Directory>\n";
            argv = {"/usr/sbin/apache2", "-X", "-d", d, "-f", d + "/httpd.conf"};
            if (!write_file(d + "/httpd.conf", conf)) {
                why = "cannot write the configuration";
                return false;
            }
            break;
        }
        case NGINX:
            // The body directory must exist before nginx starts, because the configuration names
            // it as client_body_temp_path.
            make_dirs(d + "/body");
            conf = "load_module /usr/share/nginx/modules/ngx_http_dav_ext_module.so;\n"
                   "worker_processes 1;\npid " +
                   d + "/nginx.pid;\nerror_log " + d + "/error.log;\n" +
                   (geteuid() == 0 ? "user root;\n" : "") +
                   "events { worker_connections 512; }\n"
                   "http {\n    log_format tests '$request_method $request_uri $status';\n"
                   "    access_log " +
                   d + "/requests.log tests;\n    client_body_temp_path " + d +
                   "/body;\n"
                   "    server { listen 127.0.0.1:" +
                   port + "; root " + root + "; autoindex on; dav_ext_methods PROPFIND OPTIONS; }\n}\n";
            argv = {"nginx", "-c", d + "/nginx.conf", "-g", "daemon off;"};
            if (!write_file(d + "/nginx.conf", conf)) {
                why = "cannot write the configuration";
                return false;
            }
            break;
        case RCLONE:
            argv = {"rclone",   "serve",           "webdav", root, "--addr", "127.0.0.1:" + port,
                    "--config", d + "/rclone.conf"};
            env = {"HOME=" + d};
            break;
        case WEBDAV_SERVER:
            write_file(d + "/share.js", WEBDAV_SERVER_SCRIPT);
            argv = {"node", d + "/share.js", root, port};
            // NODE_PATH lets the script's require find webdav-server in the source tree's
            // tests/node/node_modules.
            env = {"NODE_PATH=" + source + "/tests/node/node_modules"};
            break;
        case WEBFSD:
            argv = {"webfsd", "-F", "-p", port, "-i", "127.0.0.1", "-r", root, "-L", d + "/requests.log"};
            break;
        case WEBRICK:
            write_file(d + "/server.rb", WEBRICK_SCRIPT);
            argv = {"ruby", d + "/server.rb", root, port, d + "/requests.log"};
            break;
        }
        // Standard output and standard error both go to "output", which log() reads and, for
        // webdav-server, methods() parses.
        child = spawn(argv, child_environment(env), d + "/output", d + "/output", d, &why);
        if (!child)
            return false;
        // Polls every 10 ms. A child that has exited is reaped and cleared, and the loop falls
        // through to the start-up failure path; a port that answers means success; once START_MS
        // has passed, the server is stopped and its log reported.
        for (long long deadline = now_ms() + START_MS;; sleep_ms(10)) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                child = 0;
                break;
            }
            if (port_answers(listen_port))
                return true;
            if (now_ms() >= deadline) {
                stop();
                why = name + " did not answer within 10 s; its log:\n" + log();
                return false;
            }
        }
        why = name + " ended at start-up; its log:\n" + log();
        // Any exit not caused by a port conflict returns false, with the server's log in why.
        if (why.find("in use") == std::string::npos && why.find("EADDRINUSE") == std::string::npos)
            return false;
    }
    // Reached after three port conflicts in a row; why holds the log of the last attempt.
    return false;
}
