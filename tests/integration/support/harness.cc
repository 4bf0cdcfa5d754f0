// harness.cc: the helpers of harness.h. Children are started with fork and execve (the
// program path is resolved before the fork, so the child only makes async-signal-safe calls),
// with standard input from /dev/null, no inherited descriptors beyond the three standard ones
// (a listening socket of a FaultServer must not outlive it in nginx) and PR_SET_PDEATHSIG.
// Waits poll waitpid and /proc/mounts every 10 ms up to their limits.
#include "integration/support/harness.h"
#include "integration/support/servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <random>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Test-support helpers for integration tests: building and inspecting files and directories,
// hashing, HTTP requests through libcurl, and running programs as children. Every child goes
// through spawn and is collected with wait_exit or kill_and_reap. run_program, Mount and Nginx
// build on these, and each keeps its output, logs and configuration in its own TempDir, which is
// removed when that object is destroyed. Mount::start has to succeed before a test touches the
// mount point; Mount::stop, also run by the destructor, unmounts and ends the process. Nginx
// writes a new configuration for each start attempt, and it reports traffic by reading its two
// access logs again on every call to count, wait_for or requests.
extern char **environ;

// Interval of the polling loops in eventually, wait_exit, Mount::start, Nginx::start and
// Nginx::wait_for.
static const int POLL_MS = 10;

// Uses the steady clock, so deadlines built from it do not move when the wall clock is changed.
long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Two limits apply: the deadline, and at most timeout_ms / POLL_MS + 1 polls. A 100 ms timeout
// gives at most 11 polls; a timeout under 10 ms gives one. When the poll count runs out before the
// deadline, the final done() after the loop is one last check.
bool eventually(const std::function<bool()> &done, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (int asked = 0; asked <= timeout_ms / POLL_MS; asked++) {
        if (done())
            return true;
        if (now_ms() >= end)
            return false;
        sleep_ms(POLL_MS);
    }
    return done();
}

// TARNWICK_TEST_SEED is parsed as decimal, so a run can be repeated with a logged seed. Text that
// is not a number gives 0, and larger values are cut to 32 bits by the cast. Without the variable,
// each run draws a fresh seed.
uint32_t test_seed()
{
    const char *fixed = getenv("TARNWICK_TEST_SEED");
    return fixed ? static_cast<uint32_t>(strtoul(fixed, nullptr, 10)) : std::random_device{}();
}

// Creates each prefix that ends before a '/' and then the whole path. For "/a/b" that is "/a" and
// then "/a/b"; starting at 1 skips the empty prefix of an absolute path. EEXIST is accepted at
// every step, even when a plain file is in the way, so the final stat decides that the result
// really is a directory. An empty path fails that stat.
bool make_dirs(const std::string &path)
{
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// nftw callback. It returns 0 even after a failure, so one entry that cannot be removed does not
// stop the removal of the others. The destructor's lstat then reports whatever is left.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    if (remove(path))
        fprintf(stderr, "harness: cannot remove %s: %s\n", path, strerror(errno));
    return 0; // go on with the rest of the tree
}

// mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
// the pattern. On failure, dir stays empty, and the destructor treats that as nothing to remove.
TempDir::TempDir(const std::string &tag)
{
    std::string pattern = "/tmp/tarnwick-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
        return;
    }
    dir = buf.data();
    // The directory is made readable and searchable by other users; the result of chmod is not
    // checked.
    chmod(dir.c_str(), 0755);
}

TempDir::~TempDir()
{
    if (dir.empty())
        return;
    // FTW_DEPTH removes a directory's contents before the directory itself. FTW_PHYS removes
    // symbolic links rather than following them. FTW_MOUNT keeps the walk on one filesystem, so a
    // mount still present under the tree is not entered. At most 16 descriptors are held open
    // during the walk.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0)
        ADD_FAILURE() << "temporary directory " << dir << " could not be removed";
}

std::string TempDir::at(const std::string &relative) const
{
    return dir + "/" + relative;
}

// Binding port 0 makes the kernel choose a free loopback port, which getsockname then reads back.
// The socket is closed before returning, so another process can take the port before the caller
// binds it; Nginx::start retries for that reason. Returns 0 on any failure.
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in addr {
    };
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool write_file(const std::string &path, const std::string &bytes)
{
    size_t slash = path.rfind('/');
    // The parent directories are created first. slash > 0 skips this for a file directly under
    // "/", whose parent is the root.
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) {
        ADD_FAILURE() << "cannot make the directories of " << path << ": " << strerror(errno);
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is closed before it is tested, so a failure while flushing the last buffered
    // bytes also counts as a write failure.
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    return true;
}

// A path ending in '/' is a directory, created without the slash; any other entry is a file
// holding e.bytes. The loop stops at the first failure, and entries already made stay in place.
bool make_tree(const std::string &root, const std::vector<TreeEntry> &entries)
{
    for (const TreeEntry &e : entries) {
        std::string path = root + "/" + e.path;
        if (!e.path.empty() && e.path.back() == '/') {
            if (!make_dirs(path.substr(0, path.size() - 1))) {
                ADD_FAILURE() << "cannot make directory " << path << ": " << strerror(errno);
                return false;
            }
        } else if (!write_file(path, e.bytes)) {
            return false;
        }
    }
    return true;
}

// Returns 0 or the errno of the failure. When a read fails partway, *out keeps the bytes read so
// far. An interrupted read is retried.
int try_read_file(const std::string &path, std::string *out)
{
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return err;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// Reads until len bytes are in or the file ends, so the result is short at end of file. It uses
// pread, so the descriptor's file offset does not change. On an error, *err is set and the bytes
// read before it are returned.
std::string pread_all(int fd, size_t len, off_t offset, int *err)
{
    std::string out(len, '\0');
    size_t got = 0;
    *err = 0;
    while (got < len) {
        ssize_t n = pread(fd, out.data() + got, len - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = errno;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// Makes exactly one pread through O_DIRECT, with no retry, so the result can be shorter than len.
// On an error the result is empty and *err holds errno.
std::string direct_read(const std::string &path, size_t len, off_t offset, int *err)
{
    *err = 0;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) {
        *err = errno;
        return "";
    }
    // A buffer on a page boundary: the kernel splits a direct read at the pages of the buffer,
    // so one that starts inside a page would be two reads of the mount.
    void *buf = nullptr;
    // A zero length still allocates one byte, so buf is a real allocation for the pread and the
    // free below.
    if (posix_memalign(&buf, 4096, len > 0 ? len : 1) != 0) {
        close(fd);
        *err = ENOMEM;
        return "";
    }
    ssize_t n = pread(fd, buf, len, offset);
    if (n < 0) {
        *err = errno;
        n = 0;
    }
    close(fd);
    std::string out(static_cast<const char *>(buf), static_cast<size_t>(n));
    free(buf);
    return out;
}

// A failure is recorded as a test failure and returns "", which looks the same as an empty file to
// the caller.
std::string read_file(const std::string &path)
{
    std::string out;
    int err = try_read_file(path, &out);
    if (err) {
        ADD_FAILURE() << "cannot read " << path << ": " << strerror(err);
        return "";
    }
    return out;
}

// The set is sorted and has no duplicates, and "." and ".." are left out. The listing stops once
// it holds 100000 names. A readdir error ends the loop the same way as the end of the directory.
std::set<std::string> list_dir(const std::string &path, int *err)
{
    std::set<std::string> names;
    *err = 0;
    DIR *d = opendir(path.c_str());
    if (!d) {
        *err = errno;
        return names;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
        if (names.size() >= 100000)
            break;
    }
    closedir(d);
    return names;
}

std::set<std::string> list_dir_confirmed(const std::string &path, int *err)
{
    // The directory stays open throughout, so that the mount keeps the one table whose entries
    // the look-ups confirm (a directory nobody holds may be listed afresh).
    DIR *held = opendir(path.c_str());
    // The names from the first listing are each looked up with stat, and the results are ignored.
    // The returned set is the second listing, so a name that disappeared in between is not in it.
    // When opendir fails, held is null, and the listings still run and report their own error.
    std::set<std::string> names = list_dir(path, err);
    if (!*err) {
        for (const std::string &name : names) {
            struct stat st;
            stat((path + "/" + name).c_str(), &st);
        }
        names = list_dir(path, err);
    }
    if (held)
        closedir(held);
    return names;
}

// Lower-case hex of the digest of `bytes` by `md`.
static std::string digest_hex(const std::string &bytes, const EVP_MD *md)
{
    // Each byte becomes two hex digits, high nibble first: 64 characters for SHA-256 and 32 for
    // MD5.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr)) {
        ADD_FAILURE() << "EVP_Digest failed";
        return "";
    }
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(const std::string &bytes)
{
    return digest_hex(bytes, EVP_sha256());
}

std::string md5_hex(const std::string &bytes)
{
    return digest_hex(bytes, EVP_md5());
}

// Pairs are split on '&' and then at the first '=', so a value can itself contain '='. No
// percent-decoding is done. Pairs without '=' are dropped, and a repeated key keeps its last
// value. For example, "a=1&b=&c" gives a="1" and b="". A leading '?' stays part of the first key.
std::map<std::string, std::string> query_params(const std::string &query)
{
    std::map<std::string, std::string> params;
    std::stringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            params[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return params;
}

std::string sha256_file(const std::string &path)
{
    std::string bytes;
    int err = try_read_file(path, &bytes);
    if (err) {
        ADD_FAILURE() << "cannot read " << path << ": " << strerror(err);
        return "";
    }
    return sha256_hex(bytes);
}

bool set_mtime(const std::string &path, time_t mtime)
{
    // Both the access time and the modification time are set to the same whole second. Flags 0
    // make utimensat follow a symbolic link at path.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0)) {
        ADD_FAILURE() << "cannot set the times of " << path << ": " << strerror(errno);
        return false;
    }
    return true;
}

// Returns the first line that contains any of the markers, or "" when none is found. The markers
// match a "Fatal:" message and reports from the address, leak, thread and undefined-behaviour
// sanitizers.
std::string stderr_fault(const std::string &text)
{
    static const char *const MARKERS[] = {"Fatal:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                          "WARNING: ThreadSanitizer", "runtime error:"};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        for (const char *m : MARKERS)
            if (line.find(m) != std::string::npos)
                return line;
    return "";
}

// The executable `name` (a path, or looked up on PATH); "" when there is none.
static std::string find_program(const std::string &name)
{
    // A name containing '/' is used as given, with only an execute check. Otherwise each PATH
    // entry is tried in order, with "/usr/bin:/bin" used when PATH is unset and an empty entry
    // meaning the current directory. Only regular files count.
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        std::string candidate = (d.empty() ? "." : d) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Serves as both the body and the header callback of curl. Returning the full byte count lets the
// transfer continue; any other value makes curl abort it.
static size_t append(char *data, size_t size, size_t count, void *user) noexcept
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

Fetched fetch(const std::string &url, const Ask &ask, CURL *curl)
{
    // When the caller passes a handle, it is reused and not cleaned up here, so connections can be
    // kept between calls, as f.connects shows. Every option that differs per request is therefore
    // set again on each call.
    bool own = !curl;
    if (own)
        curl = curl_easy_init();
    Fetched f;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The system asks for HTTP/2 when HTTP/3 is refused, which over http:// offers an h2c upgrade.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
    curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, ask.head ? 1L : 0L);
    // nullptr clears a range, user or password left on a reused handle by an earlier request.
    curl_easy_setopt(curl, CURLOPT_RANGE, ask.range.empty() ? nullptr : ask.range.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, ask.follow ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_USERNAME, ask.user.empty() ? nullptr : ask.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, ask.user.empty() ? nullptr : ask.password.c_str());
    // Set only when given: a reused handle keeps them (NULL would not restore the system's).
    if (!ask.cacert.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ask.cacert.c_str());
    if (!ask.capath.empty())
        curl_easy_setopt(curl, CURLOPT_CAPATH, ask.capath.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, ask.proxy.c_str()); // "" ignores proxy variables
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, ask.proxy_user.empty() ? nullptr : ask.proxy_user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD,
                     ask.proxy_user.empty() ? nullptr : ask.proxy_password.c_str());
    struct curl_slist *list = nullptr;
    for (const std::string &h : ask.headers)
        list = curl_slist_append(list, h.c_str());
    // A null list, when there are no extra headers, removes the headers of an earlier request.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    auto t0 = std::chrono::steady_clock::now();
    f.result = curl_easy_perform(curl);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // These are read even when the transfer failed. curl then reports what it has, such as a
    // response code of 0 when no response came, or -1 for an unknown length or file time.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.code);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &f.length);
    curl_easy_getinfo(curl, CURLINFO_FILETIME, &f.filetime);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &f.connects);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &f.http_version);
    // The handle is detached from the header list before the list is freed, so a reused handle
    // never points at freed memory.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (own)
        curl_easy_cleanup(curl);
    return f;
}

bool fuse_available()
{
    return access("/dev/fuse", F_OK) == 0 && !find_program("fusermount3").empty();
}

// Copies the current environment and applies each change in order. "NAME=VALUE" replaces every
// NAME entry; a bare "NAME" only removes them. Entries are matched on the prefix "NAME=", so
// changing FOO leaves FOOBAR alone.
std::vector<std::string> child_environment(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    for (const std::string &change : changes) {
        std::string name = change.substr(0, change.find('='));
        for (auto it = env.begin(); it != env.end();)
            it = it->compare(0, name.size() + 1, name + "=") == 0 ? env.erase(it) : it + 1;
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// Returns the child's pid, or 0 with the reason in *why. The output files are opened for
// appending, not truncated, so a restarted program adds to its earlier output. cargv and cenv
// point into the strings of argv and env, which stay alive through the fork and the execve.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &out_path, const std::string &err_path, const std::string &cwd,
            std::string *why)
{
    std::string program = find_program(argv.at(0));
    if (program.empty()) {
        *why = "no executable " + argv[0];
        return 0;
    }
    std::vector<char *> cargv, cenv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        *why = "cannot open the output files of " + argv[0] + ": " + strerror(errno);
        for (int fd : {out, err, in})
            if (fd >= 0)
                close(fd);
        return 0;
    }
    // Read before the fork so the child can tell whether this process died before prctl took
    // effect, since PR_SET_PDEATHSIG would then never fire.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // dup2 copies do not carry O_CLOEXEC, so standard input, output and error survive the
        // execve while the original descriptors close.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        close_range(3, ~0U, 0);
        if (!cwd.empty() && chdir(cwd.c_str()))
            _exit(127);
        execve(program.c_str(), cargv.data(), cenv.data());
        static const char MSG[] = "harness: execve failed\n";
        if (write(2, MSG, sizeof MSG - 1) < 0)
            _exit(127);
        _exit(127);
    }
    // Saved at once, because the close calls that follow may change errno.
    int fork_errno = errno;
    close(out);
    close(err);
    close(in);
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(fork_errno);
        return 0;
    }
    return pid;
}

// Returns true once the child has been collected. It also returns true when waitpid fails for a
// reason other than EINTR, such as ECHILD; *status is then left as the caller set it. On timeout
// it returns false and the child keeps running.
bool wait_exit(pid_t pid, int timeout_ms, int *status)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // not our child any more: nothing left to wait for
        if (now_ms() >= deadline)
            return false;
        sleep_ms(POLL_MS);
    }
}

bool kill_and_reap(pid_t pid, int *status)
{
    kill(pid, SIGKILL);
    return wait_exit(pid, 5000, status);
}

// Standard output and standard error go to the same log, which is appended to, and the environment
// is the current one unchanged. The result is -1 when the helper cannot start, cannot be ended
// after the 10 s limit, or ends by a signal, which includes being killed here.
int run_helper(const std::vector<std::string> &argv, const std::string &log_path)
{
    std::string why;
    pid_t pid = spawn(argv, child_environment({}), log_path, log_path, "", &why);
    if (!pid) {
        fprintf(stderr, "harness: %s\n", why.c_str());
        return -1;
    }
    int status = 0;
    if (!wait_exit(pid, 10000, &status) && !kill_and_reap(pid, &status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unlike read_file, a missing or unreadable file gives "" without recording a failure.
std::string file_text(const std::string &path)
{
    std::string text;
    try_read_file(path, &text);
    return text;
}

// The program's environment: private configuration and cache homes under `dir`, then `changes`.
static std::vector<std::string> program_environment(const std::string &dir,
                                                    const std::vector<std::string> &changes)
{
    // The bare "TARNWICK_LOG_LEVEL" removes any inherited value. The caller's changes are applied
    // after it, so a test can still set that variable.
    make_dirs(dir + "/config");
    make_dirs(dir + "/cache");
    std::vector<std::string> all = {"TARNWICK_LOG_LEVEL", "XDG_CONFIG_HOME=" + dir + "/config",
                                    "XDG_CACHE_HOME=" + dir + "/cache"};
    all.insert(all.end(), changes.begin(), changes.end());
    return child_environment(all);
}

// The child runs in a fresh TempDir that also holds its output and is removed when this returns,
// so relative paths in args resolve inside it. exit_code and signal keep their default values when
// the status shows neither an exit nor a signal.
RunResult run_program(const std::vector<std::string> &args, const ProgramOptions &opts)
{
    RunResult result;
    TempDir work("run");
    std::vector<std::string> argv = {opts.binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string why;
    pid_t pid = spawn(argv, program_environment(work.path(), opts.env), work.at("stdout"), work.at("stderr"),
                      work.path(), &why);
    if (!pid) {
        ADD_FAILURE() << "cannot start " << opts.binary << ": " << why;
        return result;
    }
    int status = 0;
    // A timed-out program is killed, and its status is still decoded below, so signal normally
    // reads SIGKILL.
    if (!wait_exit(pid, opts.timeout_ms, &status)) {
        result.timed_out = true;
        if (!kill_and_reap(pid, &status))
            ADD_FAILURE() << opts.binary << " (pid " << pid << ") did not end after SIGKILL";
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = file_text(work.at("stdout"));
    result.err = file_text(work.at("stderr"));
    if (opts.check_stderr) {
        std::string fault = stderr_fault(result.err);
        EXPECT_EQ(fault, "") << "standard error of " << opts.binary << ":\n" << result.err;
    }
    return result;
}

// Whether `path` is a mount point in /proc/mounts (whose fields escape blanks as octal).
static bool in_proc_mounts(const std::string &path)
{
    // Fields in /proc/mounts escape blanks as a backslash followed by three octal digits. For
    // example, "/tmp/a\040b" decodes to "/tmp/a b". The comparison is exact, which is why Mount
    // stores a resolved mount point.
    std::ifstream in("/proc/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, target;
        fields >> device >> target;
        std::string decoded;
        for (size_t i = 0; i < target.size(); i++) {
            if (target[i] == '\\' && i + 3 < target.size() &&
                isdigit(static_cast<unsigned char>(target[i + 1]))) {
                decoded += static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += target[i];
            }
        }
        if (decoded == path)
            return true;
    }
    return false;
}

Mount::Mount(const std::string &url, const std::vector<std::string> &args, const ProgramOptions &opts)
    : work("mount"), url(url), args(args), opts(opts)
{
    // realpath makes mnt match the resolved path that /proc/mounts lists, for example when /tmp is
    // a symbolic link. If realpath fails, the unresolved path is kept.
    mnt = work.at("mnt");
    if (!make_dirs(mnt))
        ADD_FAILURE() << "cannot make mount point " << mnt;
    char resolved[PATH_MAX];
    if (realpath(mnt.c_str(), resolved))
        mnt = resolved;
}

Mount::~Mount()
{
    stop();
}

// Setting child to 0 marks that there is no process left to stop. A signal leaves code as it was,
// and a normal exit leaves signo as it was.
void Mount::reap(int status)
{
    child = 0;
    if (WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        signo = WTERMSIG(status);
}

bool Mount::start()
{
    // A second call while the process runs starts nothing new and only reports whether the mount
    // is present.
    if (child)
        return mounted();
    // opts.binary is checked as a path and not looked up on PATH. The -f argument, then the
    // caller's arguments, the URL and the mount point follow it on the command line.
    if (access(opts.binary.c_str(), X_OK)) {
        why = "no executable program at " + opts.binary;
        return false;
    }
    // Cleared before each start so they describe only this run; code stays -1 unless the process
    // exits with a status.
    code = -1;
    signo = 0;
    why.clear();
    std::vector<std::string> argv = {opts.binary, "-f"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    argv.push_back(mnt);
    child = spawn(argv, program_environment(work.path(), opts.env), work.at("stdout"), work.at("stderr"),
                  work.path(), &why);
    if (!child)
        return false;
    long long deadline = now_ms() + opts.timeout_ms;
    for (;;) {
        int status = 0;
        // Each poll first checks whether the program has ended, so an early exit is reported with
        // its status and standard error instead of waiting for the full timeout.
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) {
            reap(status);
            why = "the program ended before mounting (" +
                  (signo ? "signal " + std::to_string(signo) : "exit status " + std::to_string(code)) +
                  "); its standard error:\n" + stderr_text();
            // A program that ended may leave its mount behind; the lazy unmount clears it so the
            // mount point is usable again.
            if (in_proc_mounts(mnt))
                run_helper({"fusermount3", "-uz", mnt}, work.at("fusermount.log"));
            if (opts.check_stderr)
                expect_clean_stderr();
            return false;
        }
        if (in_proc_mounts(mnt))
            return true;
        if (now_ms() >= deadline)
            break;
        sleep_ms(POLL_MS);
    }
    why = "no mount at " + mnt + " after " + std::to_string(opts.timeout_ms) + " ms; standard error:\n" +
          stderr_text();
    // check_stderr is restored after stop, so later stops of this Mount still check standard
    // error.
    bool keep_check = opts.check_stderr;
    opts.check_stderr = false; // the failure above already carries the text
    stop();
    opts.check_stderr = keep_check;
    return false;
}

int Mount::stop()
{
    // Escalates in steps: first fusermount3 -u with up to 10 s for the program to end, then
    // SIGTERM with 5 s, then a lazy unmount followed by SIGKILL. After a start, the returned code
    // is -1 unless the process exited with a status. With no child, only a leftover mount is
    // cleared, so repeated calls do no harm.
    if (child) {
        pid_t pid = child;
        int status = 0;
        bool gone = false;
        // A busy mount (a file still open) refuses the plain unmount; SIGTERM comes next then.
        if (in_proc_mounts(mnt) && run_helper({"fusermount3", "-u", mnt}, work.at("fusermount.log")) == 0)
            gone = wait_exit(pid, 10000, &status);
        if (!gone) {
            kill(pid, SIGTERM);
            gone = wait_exit(pid, 5000, &status);
        }
        if (!gone) {
            run_helper({"fusermount3", "-uz", mnt}, work.at("fusermount.log"));
            gone = kill_and_reap(pid, &status);
        }
        if (gone)
            reap(status);
        else
            ADD_FAILURE() << opts.binary << " (pid " << pid << ") did not end after SIGKILL";
        if (opts.check_stderr)
            expect_clean_stderr();
    }
    // Also covers a mount whose process has already been collected, for example after start
    // reported an early exit.
    if (in_proc_mounts(mnt)) {
        run_helper({"fusermount3", "-uz", mnt}, work.at("fusermount.log"));
        if (in_proc_mounts(mnt))
            ADD_FAILURE() << "mount " << mnt << " is still there after fusermount3 -uz";
    }
    return code;
}

bool Mount::mounted() const
{
    return in_proc_mounts(mnt);
}

std::string Mount::stdout_text() const
{
    return file_text(work.at("stdout"));
}

std::string Mount::stderr_text() const
{
    return file_text(work.at("stderr"));
}

void Mount::expect_clean_stderr() const
{
    std::string text = stderr_text();
    std::string fault = stderr_fault(text);
    EXPECT_EQ(fault, "") << "standard error of the mount at " << mnt << ":\n" << text;
}

bool Mount::refresh_signal() const
{
    // The line is counted rather than simply found, so each SIGHUP needs a new occurrence and a
    // line from an earlier signal does not confirm this one.
    static const std::string LINE = "SIGHUP: every directory is listed again at its next use";
    auto said = [&] {
        size_t n = 0;
        std::string text = stderr_text();
        for (size_t at = text.find(LINE); at != std::string::npos; at = text.find(LINE, at + 1))
            n++;
        return n;
    };
    size_t before = said();
    if (child == 0 || kill(child, SIGHUP) != 0) {
        ADD_FAILURE() << "no mount to signal";
        return false;
    }
    // A signal reaches a process of many threads a moment after kill() returns.
    for (int i = 0; i < 500; i++) {
        if (said() > before)
            return true;
        sleep_ms(10);
    }
    ADD_FAILURE() << "the mount never said it took the SIGHUP in:\n" << stderr_text();
    return false;
}

// Delegates to the options constructor and changes only access_log.
Nginx::Nginx(const std::string &root, bool access_log) : Nginx(root, NginxOptions{.access_log = access_log})
{
}

Nginx::Nginx(const std::string &root, const NginxOptions &options)
    : work("nginx"), root(root), options(options)
{
    // Header values are recorded only in requests.log, which exists only with access logging, so
    // asking for headers turns logging on.
    if (!this->options.log_headers.empty())
        this->options.access_log = true;
}

Nginx::~Nginx()
{
    stop();
}

std::string Nginx::url(const std::string &path) const
{
    // listen_port is chosen in start, so the URL is meaningful only after a successful start.
    return (options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(listen_port) + path;
}

std::string Nginx::error_log() const
{
    return file_text(work.at("error.log"));
}

// A blocking connect to loopback: true only if something accepts on the port; a refused connection
// gives false.
bool port_answers(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in addr {
    };
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The worker processes of an nginx master: the processes whose parent it is.
static std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *proc = opendir("/proc");
    if (!proc)
        return out;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        // Only numeric entries of /proc are processes.
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        std::string stat = file_text("/proc/" + std::string(e->d_name) + "/stat");
        // The command name in /proc/PID/stat is in parentheses and may itself contain spaces or
        // ')'. Parsing from the last ')' skips it, leaving the state and then the parent pid. A
        // process that vanished gives empty text and is skipped.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return out;
}

// The nginx variable of a request header: "X-Api-Key" -> "$http_x_api_key".
static std::string header_variable(const std::string &name)
{
    std::string var = "$http_";
    for (char c : name)
        var += c == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return var;
}

// Writes DIR/nginx.conf for the current port (and DIR/htpasswd for basic authentication).
bool Nginx::write_config(const std::string &d)
{
    // Every temporary path nginx uses points into d, and these directories are created first so
    // those paths exist.
    for (const char *sub : {"/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi"})
        make_dirs(d + sub);
    std::string conf = "worker_processes 1;\n"
                       "pid " +
                       d +
                       "/nginx.pid;\n"
                       "error_log " +
                       d + "/error.log;\n";
    // A root master would run its worker as nobody, which cannot enter a tree made by
    // mkdtemp (mode 0700); the tests' trees belong to root.
    if (geteuid() == 0)
        conf += "user root;\n";
    conf += "events { worker_connections 512; }\n"
            "http {\n"
            "    default_type application/octet-stream;\n"
            "    sendfile on;\n"
            "    keepalive_requests 100000;\n"
            "    client_body_temp_path " +
            d +
            "/body;\n"
            "    proxy_temp_path " +
            d +
            "/proxy;\n"
            "    fastcgi_temp_path " +
            d +
            "/fastcgi;\n"
            "    uwsgi_temp_path " +
            d +
            "/uwsgi;\n"
            "    scgi_temp_path " +
            d + "/scgi;\n";
    if (options.access_log) {
        // Two logs of the same requests: requests.log with tab-separated fields (nginx writes a
        // tab inside a value as \x09), and the short lines of access_log(). nginx writes them in
        // this order, so a request counted in access.log is already in requests.log.
        std::string detail = "$request_method\\t$request_uri\\t$status\\t$server_protocol\\t$http_range";
        for (const std::string &name : options.log_headers)
            detail += "\\t" + header_variable(name);
        conf += "    log_format tests '$request_method $request_uri $status \"$http_range\"';\n"
                "    log_format detail '" +
                detail +
                "';\n"
                "    access_log " +
                d +
                "/requests.log detail;\n"
                "    access_log " +
                d + "/access.log tests;\n";
    } else {
        conf += "    access_log off;\n";
    }
    conf += "    server {\n"
            "        listen 127.0.0.1:" +
            std::to_string(listen_port) + (options.tls ? " ssl http2" : "") +
            ";\n"
            "        root " +
            root +
            ";\n"
            "        autoindex on;\n";
    if (options.tls)
        conf += "        ssl_certificate " + options.tls->cert_file() + ";\n        ssl_certificate_key " +
                options.tls->key_file() + ";\n";
    if (!options.user.empty()) {
        // The password is hashed by openssl passwd -apr1, and the "$apr1$" prefix separates a hash
        // from an error message in the same output.
        int status = run_helper({"openssl", "passwd", "-apr1", options.password}, d + "/passwd.out");
        std::string hash = file_text(d + "/passwd.out");
        if (status != 0 || hash.compare(0, 6, "$apr1$") != 0) {
            why = "openssl passwd -apr1 failed: " + hash;
            return false;
        }
        // run_helper appends to passwd.out, so the file is removed to keep the next start attempt
        // from reading an older hash ahead of its own.
        unlink((d + "/passwd.out").c_str());
        if (!write_file(d + "/htpasswd", options.user + ":" + hash))
            return false;
        conf += "        auth_basic \"tarnwick tests\";\n"
                "        auth_basic_user_file " +
                d + "/htpasswd;\n";
    }
    // Each block is copied unchanged into the server block, so it must be complete nginx
    // configuration text.
    for (const std::string &block : options.locations)
        conf += "        " + block + "\n";
    conf += "    }\n"
            "}\n";
    if (!write_file(d + "/nginx.conf", conf)) {
        why = "cannot write nginx.conf";
        return false;
    }
    return true;
}

bool Nginx::start()
{
    if (child)
        return true;
    why.clear();
    // The key file is only checked for being readable; nginx itself reports a certificate it
    // cannot load.
    if (options.tls && access(options.tls->key_file().c_str(), R_OK)) {
        why = "the certificate is not made (Certificate::make)";
        return false;
    }
    // The port is chosen before nginx binds it; another process may take it in between, so a
    // failed bind is retried with a new port.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Each attempt uses a new port and rewrites nginx.conf for it, so a second attempt does
        // not reuse a port that was taken.
        listen_port = free_port();
        std::string d = work.path();
        if (!write_config(d))
            return false;
        // The prefix given with -p ends in '/' because nginx joins relative paths onto it.
        child = spawn(
            {"nginx", "-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf", "-g", "daemon off;"},
            child_environment({}), d + "/stdout", d + "/stderr", d, &why);
        if (!child)
            return false;
        long long deadline = now_ms() + 10000;
        bool exited = false;
        while (now_ms() < deadline) {
            int status = 0;
            // A master that ends during start-up is collected here, so stop is not needed and
            // child is simply cleared below.
            if (waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            if (port_answers(listen_port))
                return true;
            sleep_ms(POLL_MS);
        }
        if (!exited) {
            why = "nginx did not answer on port " + std::to_string(listen_port) + " within 10 s";
            stop();
            // The error log is read after stop, so it also holds what nginx wrote while shutting
            // down.
            why += "; error log:\n" + error_log();
            return false;
        }
        child = 0;
        why = "nginx ended at start-up; error log:\n" + error_log() + file_text(d + "/stderr");
        // Only a port clash is retried; any other start-up failure returns at once with its log.
        if (why.find("Address already in use") == std::string::npos)
            return false;
    }
    return false;
}

void Nginx::stop()
{
    if (!child)
        return;
    pid_t pid = child;
    // Cleared first, so later calls and the destructor do nothing even when ending the process
    // fails.
    child = 0;
    int status = 0;
    // SIGTERM is nginx's fast shutdown: the master ends its worker and then itself.
    kill(pid, SIGTERM);
    if (wait_exit(pid, 5000, &status))
        return;
    // The workers are found while the master still lives; once it is gone, they would have a new
    // parent and children_of would no longer find them.
    for (pid_t worker : children_of(pid))
        kill(worker, SIGKILL);
    if (!kill_and_reap(pid, &status))
        ADD_FAILURE() << "nginx (pid " << pid << ") did not end after SIGKILL";
}

// Empty lines are skipped, so the result holds one entry per logged request.
std::vector<std::string> Nginx::access_log() const
{
    std::vector<std::string> lines;
    std::istringstream in(file_text(work.at("access.log")));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Decodes %HH only when two hex digits follow, so "a%2" stays as it is. For example, "/a%20b"
// decodes to "/a b".
static std::string percent_decoded(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An empty method or path matches anything. The query string is removed before comparing. The path
// is compared both with the logged URI and with its decoded form, so "/a b" also matches a logged
// "/a%20b".
size_t Nginx::count(const std::string &method, const std::string &path) const
{
    size_t n = 0;
    for (const std::string &line : access_log()) {
        std::istringstream fields(line);
        std::string m, uri;
        fields >> m >> uri;
        uri = uri.substr(0, uri.find('?'));
        if ((method.empty() || m == method) && (path.empty() || path == uri || path == percent_decoded(uri)))
            n++;
    }
    return n;
}

// The access log is read again on each poll. The result is true once at least n matching requests
// are logged, even if more than n are.
bool Nginx::wait_for(size_t n, const std::string &method, const std::string &path, int timeout_ms) const
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (count(method, path) >= n)
            return true;
        if (now_ms() >= deadline)
            return false;
        sleep_ms(POLL_MS);
    }
}

// Undoes nginx's default log escaping: \xHH for '"', '\' and bytes outside 0x20-0x7e.
static std::string log_unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // For example, "a\x09b" becomes a, tab, b, and "\x22" becomes '"'.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<LoggedRequest> Nginx::requests() const
{
    std::vector<LoggedRequest> out;
    std::istringstream in(file_text(work.at("requests.log")));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        // Fields are split on real tabs before unescaping, so a tab inside a value, logged as
        // \x09, stays within its field.
        while (std::getline(split, field, '\t'))
            fields.push_back(log_unescaped(field));
        // A line with fewer fields than the format writes, such as one nginx has not finished
        // writing, is skipped.
        if (fields.size() < 5 + options.log_headers.size())
            continue;
        LoggedRequest r;
        r.method = fields[0];
        r.uri = fields[1];
        r.status = atoi(fields[2].c_str());
        r.protocol = fields[3];
        // nginx writes "-" for an empty value, so it becomes an empty range here, and a header
        // logged as "-" is left out of r.headers.
        r.range = fields[4] == "-" ? "" : fields[4];
        for (size_t i = 0; i < options.log_headers.size(); i++)
            if (fields[5 + i] != "-")
                r.headers[options.log_headers[i]] = fields[5 + i];
        out.push_back(r);
    }
    return out;
}
