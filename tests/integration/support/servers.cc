// servers.cc: the servers of servers.h. Every one is started by start_server (a free port, the
// configuration written for it, the command spawned, the port polled every 10 ms) and stopped
// by stop_server; the classes differ only in their configuration and their logs.
#include "integration/support/servers.h"

#include <csignal>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Interval between checks, both in start_server's wait for the port and in NpmServe::start's wait
// for the start-up line.
const int POLL_MS = 10;
// How long a server that is still running may take to answer: bounded only against a hang, since
// a node server under a loaded machine (two suites at once, sanitizers) can take many seconds,
// and one that ends is said at once.
const int START_MS = 60000;

// Writes the configuration of a server for `port` and sets *argv to its command; false, with
// *why set, when it cannot.
using Configure = std::function<bool(uint16_t port, std::vector<std::string> *argv, std::string *why)>;

// Stops the server *child by its PID: SIGTERM, 5 s for it to end, then SIGKILL; reaps it.
void stop_server(const std::string &name, pid_t *child)
{
    // A zero PID means nothing is running, so stop() and the destructor may both call this, in
    // either order, any number of times.
    if (!*child)
        return;
    // The PID is taken and *child cleared before any signal, so a second call does nothing even
    // when ending the process fails.
    pid_t pid = *child;
    *child = 0;
    // Filled by wait_exit and kill_and_reap; the exit status itself is not examined here.
    int status = 0;
    // SIGTERM first, so the server can end on its own.
    kill(pid, SIGTERM);
    // A true result from wait_exit within 5000 ms ends the stop here; only otherwise does
    // kill_and_reap follow.
    if (wait_exit(pid, 5000, &status))
        return;
    if (!kill_and_reap(pid, &status))
        ADD_FAILURE() << name << " (pid " << pid << ") did not end after SIGKILL";
}

// Starts a server, its standard output and error appended to `out_path`, in `cwd`, with the
// test's environment changed by `env` (as child_environment), and waits (10 s at most) until
// its port answers. A server that ends because it could not bind is started again on another
// port, three times at most. On failure *why holds the reason and `logs()`.
bool start_server(const std::string &name, const Configure &configure, const std::string &cwd,
                  const std::string &out_path, const std::function<std::string()> &logs,
                  const std::vector<std::string> &env, uint16_t *port, pid_t *child, std::string *why)
{
    // Cleared first, so a successful start leaves no reason from an earlier failure.
    why->clear();
    // Only a server that ends with a bind-failure message loops back here; every other failure
    // returns at once.
    for (int attempt = 0; attempt < 3; attempt++) {
        *port = free_port();
        std::vector<std::string> argv;
        // configure runs again on each attempt, because the configuration or command carries the
        // new port.
        if (!configure(*port, &argv, why))
            return false;
        *child = spawn(argv, child_environment(env), out_path, out_path, cwd, why);
        // A zero PID from spawn ends the call with *why as spawn left it.
        if (!*child)
            return false;
        // START_MS only bounds a server that stays alive without answering; one that exits is seen
        // on the next poll.
        long long deadline = now_ms() + START_MS;
        for (;;) {
            int status = 0;
            // WNOHANG checks for an exit without blocking; a child that has ended is reaped here,
            // and *child is cleared so that stop_server never signals a PID that may be reused.
            if (waitpid(*child, &status, WNOHANG) == *child) {
                *child = 0;
                // Leaves the poll loop to read the log and decide whether another port is worth
                // trying.
                break;
            }
            // The exit check comes first, so a child that bound nothing and ended is not taken as
            // started because something else answers on the port.
            if (port_answers(*port))
                return true;
            // On timeout the child is stopped and reaped before the log is read, so the log is
            // complete.
            if (now_ms() >= deadline) {
                stop_server(name, child);
                *why = name + " did not answer on port " + std::to_string(*port) + " within " +
                       std::to_string(START_MS / 1000) + " s; its log:\n" + logs();
                // Reached only for a server that stayed up but never answered.
                return false;
            }
            // For example, 60000 ms at 10 ms per poll gives about 6000 checks before the timeout.
            sleep_ms(POLL_MS);
        }
        *why = name + " ended at start-up; its log:\n" + logs();
        // tinyproxy says only that it could not listen.
        if (why->find("already in use") == std::string::npos &&
            why->find("Could not create listening sockets") == std::string::npos)
            return false;
    }
    // Reached after three bind failures; *why then holds the third attempt's log.
    return false;
}

// Configure callbacks use this so that a write failure names the file in the reason start_server
// returns.
bool write_config(const std::string &path, const std::string &text, std::string *why)
{
    // write_file's result alone decides; the text is not read back.
    if (write_file(path, text))
        return true;
    *why = "cannot write " + path;
    return false;
}

// Splits at each newline and drops empty lines, so "a\n\nb" gives {"a", "b"}; a last line without
// a newline is kept.
std::vector<std::string> lines_of(const std::string &text)
{
    // Empty input gives an empty vector.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // getline strips the newline, so stored lines never end in one.
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::string loopback_url(const char *scheme, uint16_t port, const std::string &path)
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

// False, with *why naming what brings it, when `program` cannot be run: these servers are part
// of the tests' installation, so a missing one fails its test rather than skipping it.
bool installed(const std::string &program, const std::string &from, std::string *why)
{
    // X_OK asks whether the file is executable for the process's real user and group.
    if (access(program.c_str(), X_OK) == 0)
        return true;
    *why = "no executable " + program + " (" + from + "; scripts/install-deps installs it)";
    return false;
}

// The npm servers' programs, installed below tests/node/ from its lock file.
std::string node_program(const std::string &name)
{
    // An absolute path below the source tree named by TARNWICK_SOURCE_DIR, so it works from any
    // working directory.
    return std::string(TARNWICK_SOURCE_DIR) + "/tests/node/node_modules/.bin/" + name;
}

} // namespace

// Only paths inside the temporary directory are computed here; nothing is written until make().
Certificate::Certificate(Name name)
    : work("cert"), name(name), cert(work.at("cert.pem")), key(work.at("key.pem")), hashed(work.at("capath"))
{
}

// The steps run in order, and each needs the file the one before wrote: the key and certificate,
// then a copy of the certificate in the hashed directory, then its hash-named entry.
bool Certificate::make()
{
    // Cleared so a successful make() after a failed one reports no stale error.
    why.clear();
    // Each openssl run writes to the same log file, which is read only on failure.
    std::string log = work.at("openssl.log");
    // -nodes leaves the key unencrypted, so servers can load it without a passphrase; -days 2
    // keeps the certificate valid for the length of a test run.
    std::vector<std::string> req = {"openssl", "req",     "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                    "2",       "-keyout", key,     "-out",    cert,       "-subj"};
    if (name == LOCALHOST) {
        req.insert(req.end(), {"/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    } else {
        req.push_back("/CN=wronghost");
    }
    // A nonzero exit status makes the openssl output part of the error.
    if (run_helper(req, log) != 0) {
        why = "openssl req failed:\n" + file_text(log);
        return false;
    }
    // The directory must exist before openssl rehash can add the hash-named entry that --capath
    // lookups need.
    if (!make_dirs(hashed) || !write_file(hashed + "/cert.pem", file_text(cert))) {
        why = "cannot fill " + hashed;
        return false;
    }
    // rehash works on the copy in the hashed directory, so that directory holds only this
    // certificate.
    if (run_helper({"openssl", "rehash", hashed}, log) != 0) {
        why = "openssl rehash failed:\n" + file_text(log);
        return false;
    }
    // On success error() is empty.
    return true;
}

// Destroying a server always stops it, so a failing test does not leave a child running.
ServerProcess::~ServerProcess()
{
    stop();
}

// Safe to repeat: stop_server clears child, so later calls return at once.
void ServerProcess::stop()
{
    stop_server(name, &child);
}

// "apache" names the temporary directory and "apache2" the server in messages.
Apache::Apache(const std::string &root) : ServerProcess("apache", "apache2"), root(root) {}

// listen_port is 0 until start() succeeds, so a URL taken earlier has the wrong port.
std::string Apache::url(const std::string &path) const
{
    return loopback_url("http", listen_port, path);
}

std::string Apache::error_log() const
{
    return file_text(work.at("error.log"));
}

// One line per request in the "tests" LogFormat that start() configures.
std::vector<std::string> Apache::access_log() const
{
    return lines_of(file_text(work.at("access.log")));
}

// The configuration is written afresh for each port start_server tries.
bool Apache::start()
{
    // A running server is left as it is and counts as started.
    if (child)
        return true;
    // The temporary directory is ServerRoot, working directory and home of every generated file.
    const std::string d = work.path();
    // Captures d and root by reference; start_server calls it before this function returns, so the
    // references stay valid.
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *err) {
        const std::string modules = "/usr/lib/apache2/modules/";
        std::string conf =
            "ServerRoot " + d + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) + "\n";
        // Each module is loaded from Debian's module directory, so "dir" becomes "LoadModule
        // dir_module /usr/lib/apache2/modules/mod_dir.so".
        for (const char *m : {"mpm_event", "authz_core", "dir", "autoindex"})
            conf += "LoadModule " + std::string(m) + "_module " + modules + "mod_" + m + ".so\n";
        // Apache refuses to serve as root; it drops to User/Group after binding.
        if (geteuid() == 0)
            conf += "User www-data\nGroup www-data\n";
        // The "tests" format logs the quoted request line, the final status and the quoted Range
        // header, for example "GET /a HTTP/1.1" 206 "bytes=0-1"; a request without Range logs "-".
        conf += "PidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nMutex file:" + d +
                " default\nDefaultRuntimeDir " + d +
                "\n"
                "LogFormat \"\\\"%r\\\" %>s \\\"%{Range}i\\\"\" tests\n"
                "CustomLog " +
                d + "/access.log tests\nDocumentRoot \"" + root + "\"\n<Directory \"" + root +
                "\">\n"
                "    Options Indexes\n"
                "    IndexOptions FancyIndexing HTMLTable VersionSort NameWidth=* DescriptionWidth=* "
                "Charset=UTF-8\n"
                "    Require all granted\n"
                "</Directory>\n";
        *argv = {"/usr/sbin/apache2", "-X", "-d", d, "-f", d + "/httpd.conf"};
        // The command is set before the write; a write failure stops start_server before anything
        // is spawned.
        return write_config(d + "/httpd.conf", conf, err);
    };
    // On failure the reason holds the captured output followed by error.log.
    return start_server(
        name, configure, d, d + "/output", [&] { return file_text(d + "/output") + error_log(); }, {},
        &listen_port, &child, &why);
}

Lighttpd::Lighttpd(const std::string &root, const Certificate *tls)
    : ServerProcess("lighttpd", "lighttpd"), root(root), tls(tls)
{
}

// A non-null certificate pointer alone switches the scheme to https.
std::string Lighttpd::url(const std::string &path) const
{
    return loopback_url(tls ? "https" : "http", listen_port, path);
}

std::string Lighttpd::error_log() const
{
    return file_text(work.at("error.log"));
}

// The certificate is checked before anything is spawned, because lighttpd would fail later with a
// less direct message.
bool Lighttpd::start()
{
    if (child)
        return true;
    // access returns nonzero when the key file cannot be read, which is the case until
    // Certificate::make has succeeded.
    if (tls && access(tls->key_file().c_str(), R_OK)) {
        why = "the certificate is not made (Certificate::make)";
        return false;
    }
    const std::string d = work.path();
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *err) {
        std::string conf = "server.document-root = \"" + root +
                           "\"\n"
                           "server.bind = \"127.0.0.1\"\n"
                           "server.port = " +
                           std::to_string(port) + "\nserver.pid-file = \"" + d +
                           "/lighttpd.pid\"\n"
                           "server.errorlog = \"" +
                           d +
                           "/error.log\"\n"
                           "server.modules = ( \"mod_dirlisting\" )\n"
                           // Without a type for a file lighttpd sends neither Last-Modified
                           // nor ETag; Debian's own configuration maps every name like this.
                           "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n"
                           "dir-listing.activate = \"enable\"\n"
                           "dir-listing.encoding = \"utf-8\"\n";
        // The TLS lines are added only with a certificate; without one the server stays on plain
        // HTTP.
        if (tls)
            conf += "server.modules += ( \"mod_openssl\" )\n"
                    "ssl.engine = \"enable\"\n"
                    "ssl.pemfile = \"" +
                    tls->cert_file() + "\"\nssl.privkey = \"" + tls->key_file() +
                    "\"\n"
                    "server.feature-flags += ( \"server.h2proto\" => \"enable\" )\n";
        *argv = {"lighttpd", "-D", "-f", d + "/lighttpd.conf"};
        return write_config(d + "/lighttpd.conf", conf, err);
    };
    // The reason on failure combines the captured output and lighttpd's own error.log.
    return start_server(
        name, configure, d, d + "/output", [&] { return file_text(d + "/output") + error_log(); }, {},
        &listen_port, &child, &why);
}

H2o::H2o(const std::string &root, const Certificate *tls) : ServerProcess("h2o", "h2o"), root(root), tls(tls)
{
}

std::string H2o::url(const std::string &path) const
{
    return loopback_url(tls ? "https" : "http", listen_port, path);
}

std::string H2o::error_log() const
{
    return file_text(work.at("error.log"));
}

std::vector<std::string> H2o::access_log() const
{
    return lines_of(file_text(work.at("access.log")));
}

// Unlike Apache and lighttpd, h2o's binary is checked up front, so a missing package gives an
// install hint instead of a spawn failure.
bool H2o::start()
{
    if (child)
        return true;
    if (!installed("/usr/bin/h2o", "Debian package h2o", &why))
        return false;
    // The same readability check as in Lighttpd::start, made before any configuration is written.
    if (tls && access(tls->key_file().c_str(), R_OK)) {
        why = "the certificate is not made (Certificate::make)";
        return false;
    }
    const std::string d = work.path();
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *err) {
        // The configuration is YAML: the two-space indentation of each added line carries its
        // nesting.
        std::string conf = "listen:\n"
                           "  host: 127.0.0.1\n"
                           "  port: " +
                           std::to_string(port) + "\n";
        // Without a refresh interval h2o would run a helper that fetches OCSP answers.
        if (tls)
            conf += "  ssl:\n"
                    "    certificate-file: \"" +
                    tls->cert_file() + "\"\n    key-file: \"" + tls->key_file() +
                    "\"\n"
                    "    ocsp-update-interval: 0\n";
        // The access-log format gives lines shaped like Apache's: quoted request line, status,
        // quoted Range.
        conf += "error-log: \"" + d + "/error.log\"\naccess-log:\n  path: \"" + d +
                "/access.log\"\n"
                "  format: '\"%r\" %s \"%{range}i\"'\n";
        // Run by root, h2o serves as nobody (it drops to `user` after binding), as a system's server would.
        if (geteuid() == 0)
            conf += "user: nobody\n";
        // One default host maps "/" to root with listings on.
        conf += "hosts:\n"
                "  default:\n"
                "    paths:\n"
                "      /:\n"
                "        file.dir: \"" +
                root +
                "\"\n"
                "        file.dirlisting: ON\n";
        *argv = {"/usr/bin/h2o", "-c", d + "/h2o.conf"};
        return write_config(d + "/h2o.conf", conf, err);
    };
    return start_server(
        name, configure, d, d + "/output", [&] { return file_text(d + "/output") + error_log(); }, {},
        &listen_port, &child, &why);
}

Caddy::Caddy(const std::string &root) : ServerProcess("caddy", "caddy"), root(root) {}

std::string Caddy::url(const std::string &path) const
{
    return loopback_url("http", listen_port, path);
}

// Caddy is given no log file, so everything it writes goes to the output file.
std::string Caddy::log() const
{
    return file_text(work.at("output"));
}

bool Caddy::start()
{
    if (child)
        return true;
    if (!installed("/usr/bin/caddy", "Debian package caddy", &why))
        return false;
    const std::string d = work.path();
    // Caddy takes everything on its command line, so no configuration file is written and the
    // callback always succeeds.
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *) {
        *argv = {"/usr/bin/caddy", "file-server", "--browse",
                 "--access-log",   "--listen",    "127.0.0.1:" + std::to_string(port),
                 "--root",         root};
        return true;
    };
    // Caddy keeps its certificates and its autosaved configuration below these homes.
    return start_server(
        name, configure, d, work.at("output"), [&] { return log(); },
        {"HOME=" + d, "XDG_DATA_HOME=" + d + "/data", "XDG_CONFIG_HOME=" + d + "/config"}, &listen_port,
        &child, &why);
}

NpmServe::NpmServe(const std::string &root) : ServerProcess("serve", "serve"), root(root) {}

std::string NpmServe::url(const std::string &path) const
{
    return loopback_url("http", listen_port, path);
}

std::string NpmServe::log() const
{
    return file_text(work.at("output"));
}

// start_server only proves that the port answers; serve's own start-up line must confirm that the
// port is serve's.
bool NpmServe::start()
{
    if (child)
        return true;
    const std::string program = node_program("serve");
    if (!installed(program, "npm package serve", &why))
        return false;
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *) {
        *argv = {program, "-n", "-l", "tcp://127.0.0.1:" + std::to_string(port), root};
        return true;
    };
    // serve moves to a port of its own choosing when the one asked for is taken (its
    // --no-port-switching is not acted on), and says where only in its start-up line; until then
    // the port that answered may be the other holder's.
    static const std::string STARTED = "Accepting connections at ";
    // An outer retry, around start_server's own retries, for the case where serve quietly moved to
    // another port.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Taking the offset before spawning means the search below reads only this attempt's
        // output.
        size_t from = log().size(); // the output of earlier attempts stays in the file
        // NO_UPDATE_CHECK: serve would otherwise ask the npm registry for a newer version of itself.
        if (!start_server(
                name, configure, work.path(), work.at("output"), [&] { return log(); }, {"NO_UPDATE_CHECK=1"},
                &listen_port, &child, &why))
            return false;
        std::string text;
        size_t at = std::string::npos;
        // Polls the log for the start-up line until START_MS has passed since start_server
        // returned.
        for (long long deadline = now_ms() + START_MS; now_ms() < deadline; sleep_ms(POLL_MS)) {
            text = log();
            at = text.find(STARTED, from);
            // The line counts only once its newline is in the file, so the URL after the marker is
            // complete.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                break;
            // Cleared so a timeout leaves at as npos, which fails the check below.
            at = std::string::npos;
        }
        if (at != std::string::npos &&
            text.compare(at + STARTED.size(), url("").size() + 1, url("") + "\n") == 0)
            return true;
        // The wrong server is stopped before the next attempt, and the reason keeps only this
        // attempt's log.
        stop();
        why =
            "serve did not start on port " + std::to_string(listen_port) + "; its log:\n" + text.substr(from);
    }
    // After three attempts the reason is the last one's.
    return false;
}

NpmHttpServer::NpmHttpServer(const std::string &root)
    : ServerProcess("http-server", "http-server"), root(root)
{
}

std::string NpmHttpServer::url(const std::string &path) const
{
    return loopback_url("http", listen_port, path);
}

std::string NpmHttpServer::log() const
{
    return file_text(work.at("output"));
}

bool NpmHttpServer::start()
{
    if (child)
        return true;
    const std::string program = node_program("http-server");
    if (!installed(program, "npm package http-server", &why))
        return false;
    // -c-1 turns off caching of responses for every file.
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *) {
        *argv = {program, root, "-a", "127.0.0.1", "-p", std::to_string(port), "-c-1"};
        return true;
    };
    return start_server(
        name, configure, work.path(), work.at("output"), [&] { return log(); }, {}, &listen_port, &child,
        &why);
}

Tinyproxy::Tinyproxy(const std::vector<uint16_t> &connect_ports, const std::string &user,
                     const std::string &password)
    : ServerProcess("tinyproxy", "tinyproxy"), connect_ports(connect_ports), user(user), password(password)
{
}

// No path: a proxy URL is just scheme, host and port.
std::string Tinyproxy::url() const
{
    return loopback_url("http", listen_port, "");
}

std::string Tinyproxy::log() const
{
    return file_text(work.at("tinyproxy.log"));
}

std::vector<std::string> Tinyproxy::requests() const
{
    static const std::string MARK = "]: Request (file descriptor ";
    std::vector<std::string> out;
    for (const std::string &line : lines_of(log())) {
        size_t at = line.find(MARK);
        if (at == std::string::npos)
            continue;
        // The search starts after the marker, so an earlier "): " in the line's prefix is skipped.
        size_t colon = line.find("): ", at + MARK.size());
        if (colon != std::string::npos)
            out.push_back(line.substr(colon + 3));
    }
    return out;
}

bool Tinyproxy::start()
{
    if (child)
        return true;
    const std::string d = work.path();
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *err) {
        std::string conf = "Port " + std::to_string(port) +
                           "\n"
                           "Listen 127.0.0.1\n"
                           "Allow 127.0.0.1\n"
                           "Timeout 60\n"
                           "LogFile \"" +
                           d +
                           "/tinyproxy.log\"\n"
                           "LogLevel Info\n"
                           "PidFile \"" +
                           d + "/tinyproxy.pid\"\n";
        // One ConnectPort line per port; an empty list writes none.
        for (uint16_t p : connect_ports)
            conf += "ConnectPort " + std::to_string(p) + "\n";
        // BasicAuth is written only for a non-empty user, so the empty default means no
        // authentication.
        if (!user.empty())
            conf += "BasicAuth " + user + " " + password + "\n";
        *argv = {"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"};
        return write_config(d + "/tinyproxy.conf", conf, err);
    };
    // The reason on failure combines the captured output and tinyproxy's own log file.
    return start_server(
        name, configure, d, d + "/output", [&] { return file_text(d + "/output") + log(); }, {}, &listen_port,
        &child, &why);
}

// "pyhttp" names the temporary directory; the longer name appears in messages.
PythonHttpServer::PythonHttpServer(const std::string &root)
    : ServerProcess("pyhttp", "python3 -m http.server"), root(root)
{
}

std::string PythonHttpServer::url(const std::string &path) const
{
    return loopback_url("http", listen_port, path);
}

std::string PythonHttpServer::log() const
{
    return file_text(work.at("output"));
}

bool PythonHttpServer::start()
{
    if (child)
        return true;
    // Captures nothing: the port is the only variable part of the command.
    Configure configure = [](uint16_t port, std::vector<std::string> *argv, std::string *) {
        // Debian's interpreter, unbuffered so that the log is complete when read.
        *argv = {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
        return true;
    };
    // The working directory is root, because http.server serves the directory it runs in.
    return start_server(
        name, configure, root, work.at("output"), [&] { return log(); },
        {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP"}, &listen_port, &child, &why);
}

namespace
{

// A PUT of `bytes` with the header lines `headers`; the status, or 0 when no answer came. One
// handle of the test's main thread, kept for its connections: filling a store with thousands of
// objects then takes seconds.
long http_put(const std::string &url, const std::string &bytes, const std::vector<std::string> &headers)
{
    // Static, so one handle is created on first use and shared by every call; calls must therefore
    // come from one thread at a time.
    static std::unique_ptr<CURL, void (*)(CURL *)> handle(curl_easy_init(), curl_easy_cleanup);
    CURL *curl = handle.get();
    // A failed init is reported as 0, the same as no answer.
    if (!curl)
        return 0;
    // The reset clears the previous call's options but keeps the handle's open connections for
    // reuse.
    curl_easy_reset(curl);
    curl_slist *list = nullptr;
    for (const std::string &h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    // The body pointer is not copied by curl, so bytes must outlive curl_easy_perform, which it
    // does here.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
    // An explicit size sends bytes containing NULs and an empty body of length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Discards the response body, which curl would otherwise write to standard output.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char *, size_t size, size_t n, void *) -> size_t { return size * n; });
    // Stays 0 when the transfer failed, giving the "no answer" result.
    long code = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // The header list is freed only after the transfer, as curl reads it during perform.
    curl_slist_free_all(list);
    return code;
}

} // namespace

S3rver::S3rver(const std::string &bucket) : ServerProcess("s3rver", "s3rver"), bucket(bucket) {}

std::string S3rver::url(const std::string &path) const
{
    return loopback_url("http", listen_port, path);
}

std::string S3rver::log() const
{
    return file_text(work.at("output"));
}

bool S3rver::start()
{
    if (child)
        return true;
    const std::string program = node_program("s3rver");
    if (!installed(program, "npm package s3rver", &why))
        return false;
    // The data directory is made in the callback, so it exists before every spawn.
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *) {
        *argv = {program, "-d", work.at("data"), "-a", "127.0.0.1", "-p", std::to_string(port),
                 "--configure-bucket", bucket};
        return make_dirs(work.at("data"));
    };
    return start_server(
        name, configure, work.path(), work.at("output"), [&] { return log(); },
        {"NODE_OPTIONS=--openssl-legacy-provider"}, &listen_port, &child, &why);
}

// Path-style URL: the bucket is the first path segment and the key is used as given, already
// encoded.
bool S3rver::put(const std::string &encoded_key, const std::string &bytes)
{
    long code = http_put(url("/" + bucket + "/" + encoded_key), bytes, {});
    // Only 200 counts; any other status, or 0 for no answer, fails the test.
    if (code == 200)
        return true;
    ADD_FAILURE() << "s3rver took no " << encoded_key << ": HTTP " << code;
    return false;
}

Azurite::Azurite() : ServerProcess("azurite", "azurite") {}

std::string Azurite::url(const std::string &path) const
{
    return loopback_url("http", listen_port, "/devstoreaccount1" + path);
}

std::string Azurite::log() const
{
    return file_text(work.at("output"));
}

bool Azurite::start()
{
    if (child)
        return true;
    const std::string program = node_program("azurite-blob");
    if (!installed(program, "npm package azurite", &why))
        return false;
    Configure configure = [&](uint16_t port, std::vector<std::string> *argv, std::string *) {
        *argv = {program,          "--blobHost", "127.0.0.1",           "--blobPort",          std::to_string(port),
                 "-l",             work.at("data"), "--loose",           "--skipApiVersionCheck", "--disableTelemetry",
                 "--silent"};
        return make_dirs(work.at("data"));
    };
    return start_server(
        name, configure, work.path(), work.at("output"), [&] { return log(); }, {}, &listen_port, &child, &why);
}

// Builds an account SAS: an HMAC-SHA256 over a newline-separated string, keyed with the
// base64-decoded account key, whose fields must match the query parameters returned.
std::string Azurite::sas(const std::string &permissions)
{
    // The emulator's published account key.
    static const char KEY[] =
        "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
    unsigned char key[64];
    // sizeof KEY - 1 leaves out the string's terminating NUL.
    int key_len = EVP_DecodeBlock(key, reinterpret_cast<const unsigned char *>(KEY), sizeof KEY - 1);
    key_len -= 2; // the two "=" of the padding
    // Fixed version, expiry and protocols, so for the same permissions the token is always the
    // same.
    const std::string version = "2019-12-12", expiry = "2030-01-01T00:00:00Z", protocols = "https,http";
    // Fields in the account-SAS order: account, permissions, service "b", resource types "sco", an
    // empty start, expiry, an empty IP range, protocols, version, each ending in a newline.
    std::string to_sign = "devstoreaccount1\n" + permissions + "\nb\nsco\n\n" + expiry + "\n\n" + protocols + "\n" +
                          version + "\n";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // HMAC-SHA256 gives 32 bytes, well within EVP_MAX_MD_SIZE.
    HMAC(EVP_sha256(), key, key_len, reinterpret_cast<const unsigned char *>(to_sign.data()), to_sign.size(), mac,
         &mac_len);
    // Base64 of 32 bytes is 44 characters plus the NUL EVP_EncodeBlock writes, which fits in 128.
    unsigned char sig[128];
    EVP_EncodeBlock(sig, mac, static_cast<int>(mac_len));
    // Percent-encodes a query value, such as the ":" of the expiry, the "," of the protocols, and
    // "+", "/" and "=" in the signature.
    auto escape = [](const std::string &text) {
        char *e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
        std::string out = e ? e : "";
        curl_free(e);
        return out;
    };
    // ss=b and srt=sco repeat the signed service and resource types; any mismatch would make the
    // signature fail.
    return "sv=" + version + "&ss=b&srt=sco&sp=" + permissions + "&se=" + escape(expiry) +
           "&spr=" + escape(protocols) + "&sig=" + escape(reinterpret_cast<char *>(sig));
}

// Content-Length 0 with an empty body; the public-access header is sent only for a public
// container.
bool Azurite::create_container(const std::string &container, bool private_container)
{
    std::vector<std::string> headers = {"Content-Length: 0"};
    if (!private_container)
        headers.push_back("x-ms-blob-public-access: container");
    // A create gets full permissions ("racwdl") in its token.
    long code = http_put(url("/" + container + "?restype=container&" + sas("racwdl")), "", headers);
    // Only 201 Created counts, so a container that already exists fails the test.
    if (code == 201)
        return true;
    ADD_FAILURE() << "azurite made no container " << container << ": HTTP " << code;
    return false;
}

bool Azurite::put(const std::string &container, const std::string &encoded_name, const std::string &bytes)
{
    // Computed once, which is valid because sas gives the same token for the same permissions.
    static const std::string writer = sas("racwdl");
    long code = http_put(url("/" + container + "/" + encoded_name + "?" + writer), bytes,
                         {"x-ms-blob-type: BlockBlob", "Content-Type: application/octet-stream"});
    if (code == 201)
        return true;
    ADD_FAILURE() << "azurite took no " << encoded_name << ": HTTP " << code;
    return false;
}

// The Python server is always constructed, but with_python decides whether start() runs it.
EveryServer::EveryServer(const std::string &root, bool nginx_log, bool python)
    : nginx(root, nginx_log), apache(root), lighttpd(root), h2o(root), caddy(root), serve(root), http_server(root),
      python(root), with_python(python)
{
}

// Servers start in table order and the first failure ends the call; those already started keep
// running until they are stopped or destroyed.
bool EveryServer::start(std::string *why)
{
    // One entry per server: the name for the message, and calls to start it and read its error.
    struct {
        const char *name;
        std::function<bool()> start;
        std::function<std::string()> error;
    } servers[] = {
        {"nginx", [&] { return nginx.start(); }, [&] { return nginx.error(); }},
        {"Apache", [&] { return apache.start(); }, [&] { return apache.error(); }},
        {"lighttpd", [&] { return lighttpd.start(); }, [&] { return lighttpd.error(); }},
        {"h2o", [&] { return h2o.start(); }, [&] { return h2o.error(); }},
        {"caddy", [&] { return caddy.start(); }, [&] { return caddy.error(); }},
        {"serve", [&] { return serve.start(); }, [&] { return serve.error(); }},
        {"http-server", [&] { return http_server.start(); }, [&] { return http_server.error(); }},
        {"Python", [&] { return !with_python || python.start(); }, [&] { return python.error(); }},
    };
    for (const auto &s : servers) {
        // The failing server's own error(), with its log, follows its name in *why.
        if (!s.start()) {
            *why = std::string(s.name) + ": " + s.error();
            return false;
        }
    }
    return true;
}
