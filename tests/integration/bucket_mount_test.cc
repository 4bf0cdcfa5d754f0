// Object stores through real mounts: an S3 bucket on s3rver and Azure containers on azurite,
// each with names that need encoding, a multi-MiB file, a folder past one page of the listing,
// a folder URL, no header request per file (every request goes through tinyproxy, whose log
// lists them); signed S3 requests against the fault server, which shows their headers; a
// private container with and without a SAS token; and a forced kind that the server contradicts.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "integration/support/harness.h"
#include "integration/support/servers.h"
#include "servers/fault_server.h"

namespace
{

// A name with blanks, accents, another script and the characters URLs and forms treat apart.
struct Named {
    std::string name;    // as the mount shows it
    std::string encoded; // as its key is written in a URL
};
const Named NAMES[] = {
    {"blank name.txt", "blank%20name.txt"},
    {"\xC3\xA9t\xC3\xA9.txt", "%C3%A9t%C3%A9.txt"},
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "%E6%97%A5%E6%9C%AC%E8%AA%9E.txt"},
    {"+ & % # ?.txt", "%2B%20%26%20%25%20%23%20%3F.txt"},
};

const size_t BIG = 3 * 1024 * 1024 + 17;

// The requests tinyproxy forwarded with this method.
size_t count_method(const std::vector<std::string> &requests, const std::string &method)
{
    size_t n = 0;
    for (const std::string &line : requests)
        n += line.starts_with(method + " ");
    return n;
}

size_t count_containing(const std::vector<std::string> &requests, const std::string &part)
{
    size_t n = 0;
    for (const std::string &line : requests)
        n += line.find(part) != std::string::npos;
    return n;
}

std::string many_key(int i)
{
    char name[32];
    snprintf(name, sizeof name, "k%05d", i);
    return name;
}

// What the store holds under `put`, as a mount must show it at `root`: names and bytes at the top,
// types and sizes, times between `before` and `after`, a folder, the big file.
void expect_store_tree(const std::string &root, time_t before, time_t after)
{
    int err = 0;
    std::set<std::string> want = {"big.bin", "dir", "many"};
    for (const Named &n : NAMES)
        want.insert(n.name);
    EXPECT_EQ(list_dir(root, &err), want);
    EXPECT_EQ(err, 0);
    for (const Named &n : NAMES) {
        SCOPED_TRACE(n.name);
        struct stat st {};
        ASSERT_EQ(stat((root + "/" + n.name).c_str(), &st), 0) << strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, static_cast<off_t>(n.name.size()));
        EXPECT_GE(st.st_mtime, before);
        EXPECT_LE(st.st_mtime, after);
        EXPECT_EQ(read_file(root + "/" + n.name), n.name);
    }
    struct stat st {};
    ASSERT_EQ(stat((root + "/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(list_dir(root + "/dir", &err), std::set<std::string>{"inner.txt"});
    EXPECT_EQ(read_file(root + "/dir/inner.txt"), "inner");
    EXPECT_EQ(sha256_file(root + "/big.bin"), sha256_hex(pattern_bytes(BIG, 31)));
}

} // namespace

TEST(BucketMount, S3BucketListsEveryPageWithoutHeaderRequests)
{
    REQUIRE_FUSE();
    S3rver s3("bkt");
    ASSERT_TRUE(s3.start()) << s3.error();
    time_t before = time(nullptr);
    for (const Named &n : NAMES)
        ASSERT_TRUE(s3.put(n.encoded, n.name));
    ASSERT_TRUE(s3.put("dir/inner.txt", "inner"));
    ASSERT_TRUE(s3.put("big.bin", pattern_bytes(BIG, 31)));
    // One key more than a page holds.
    for (int i = 0; i < 1001; i++)
        ASSERT_TRUE(s3.put("many/" + many_key(i), std::to_string(i)));
    time_t after = time(nullptr);
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();

    Mount m(s3.url("/bkt/"), {"--proxy", proxy.url()});
    ASSERT_TRUE(m.start()) << m.error();
    expect_store_tree(m.path(), before, after);
    int err = 0;
    std::set<std::string> many = list_dir(m.path() + "/many", &err);
    EXPECT_EQ(many.size(), 1001u);
    EXPECT_TRUE(many.count(many_key(0)) && many.count(many_key(1000)));
    EXPECT_EQ(read_file(m.path() + "/many/" + many_key(1000)), "1000");
    EXPECT_EQ(m.stop(), 0);

    std::vector<std::string> requests = proxy.requests();
    EXPECT_EQ(count_method(requests, "HEAD"), 0u) << testing::PrintToString(requests);
    // The folder of 1,001 keys took two pages, the second asked with the first one's token.
    EXPECT_EQ(count_containing(requests, "prefix=many%2F"), 2u) << testing::PrintToString(requests);
    EXPECT_EQ(count_containing(requests, "continuation-token="), 1u) << testing::PrintToString(requests);
}

TEST(BucketMount, S3FolderUrlMountsTheFolder)
{
    REQUIRE_FUSE();
    S3rver s3("bkt");
    ASSERT_TRUE(s3.start()) << s3.error();
    ASSERT_TRUE(s3.put("top.txt", "top"));
    ASSERT_TRUE(s3.put("a/b/one.txt", "one"));
    ASSERT_TRUE(s3.put("a/b/%C3%A9%20two.txt", "two"));
    ASSERT_TRUE(s3.put("a/b/c/three.txt", "three"));
    // The folder URL answers an S3 <Error>: a bucket's folder, mounted as one.
    Mount m(s3.url("/bkt/a/b/"));
    ASSERT_TRUE(m.start()) << m.error();
    int err = 0;
    EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"one.txt", "\xC3\xA9 two.txt", "c"}));
    EXPECT_EQ(read_file(m.path() + "/\xC3\xA9 two.txt"), "two");
    EXPECT_EQ(read_file(m.path() + "/c/three.txt"), "three");
    EXPECT_EQ(m.stop(), 0);
    EXPECT_FALSE(contains(m.stderr_text(), "cannot retrieve URL")) << m.stderr_text();
}

TEST(BucketMount, AzureContainerListsEveryPageWithoutHeaderRequests)
{
    REQUIRE_FUSE();
    Azurite azurite;
    ASSERT_TRUE(azurite.start()) << azurite.error();
    ASSERT_TRUE(azurite.create_container("pub"));
    time_t before = time(nullptr);
    for (const Named &n : NAMES)
        ASSERT_TRUE(azurite.put("pub", n.encoded, n.name));
    ASSERT_TRUE(azurite.put("pub", "dir/inner.txt", "inner"));
    ASSERT_TRUE(azurite.put("pub", "big.bin", pattern_bytes(BIG, 31)));
    // One blob more than a page holds.
    for (int i = 0; i < 5001; i++)
        ASSERT_TRUE(azurite.put("pub", "many/" + many_key(i), std::to_string(i)));
    time_t after = time(nullptr);
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();

    Mount m(azurite.url("/pub/"), {"--proxy", proxy.url()});
    ASSERT_TRUE(m.start()) << m.error();
    expect_store_tree(m.path(), before, after);
    int err = 0;
    std::set<std::string> many = list_dir(m.path() + "/many", &err);
    EXPECT_EQ(many.size(), 5001u);
    EXPECT_EQ(read_file(m.path() + "/many/" + many_key(5000)), "5000");
    EXPECT_EQ(m.stop(), 0);

    std::vector<std::string> requests = proxy.requests();
    EXPECT_EQ(count_method(requests, "HEAD"), 0u) << testing::PrintToString(requests);
    EXPECT_EQ(count_containing(requests, "prefix=many%2F"), 2u) << testing::PrintToString(requests);
    EXPECT_EQ(count_containing(requests, "marker="), 1u) << testing::PrintToString(requests);

    // A folder URL mounts the folder.
    Mount folder(azurite.url("/pub/dir/"));
    ASSERT_TRUE(folder.start()) << folder.error();
    EXPECT_EQ(list_dir(folder.path(), &err), std::set<std::string>{"inner.txt"});
    EXPECT_EQ(read_file(folder.path() + "/inner.txt"), "inner");
    EXPECT_EQ(folder.stop(), 0);
}

TEST(BucketMount, PrivateAzureContainerNeedsItsSasToken)
{
    REQUIRE_FUSE();
    Azurite azurite;
    ASSERT_TRUE(azurite.start()) << azurite.error();
    ASSERT_TRUE(azurite.create_container("priv", true));
    ASSERT_TRUE(azurite.put("priv", "sub/secret.txt", "hidden"));

    Mount refused(azurite.url("/priv/"));
    ASSERT_FALSE(refused.start());
    EXPECT_EQ(refused.exit_code(), 1);
    EXPECT_TRUE(contains(refused.stderr_text(), azurite.url("/priv/") +
                                                    ": the Azure listing failed: HTTP 403, AuthorizationFailure"))
        << refused.stderr_text();
    EXPECT_TRUE(contains(refused.stderr_text(), "a private container needs a SAS token in the URL's query"))
        << refused.stderr_text();

    // A read-only SAS token lists and reads, and its signature is never written out.
    std::string sas = Azurite::sas("rl");
    std::string sig = sas.substr(sas.find("sig=") + 4);
    Mount m(azurite.url("/priv/?" + sas), {"-d"});
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(read_file(m.path() + "/sub/secret.txt"), "hidden");
    EXPECT_EQ(m.stop(), 0);
    EXPECT_TRUE(contains(m.stderr_text(), "sig=***")) << m.stderr_text();
    EXPECT_FALSE(contains(m.stderr_text(), sig)) << m.stderr_text();
}

TEST(BucketMount, SignedS3RequestsCarryTheirSignature)
{
    REQUIRE_FUSE();
    FaultServer server;
    const std::string body = pattern_bytes(200000, 5);
    // A bucket's listing, as a store answers it, and its one object.
    server.add_page("/bkt/", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<ListBucketResult><Name>bkt</Name><Prefix></Prefix><IsTruncated>false</IsTruncated>"
                             "<Contents><Key>f.bin</Key><LastModified>2025-01-02T03:04:05.000Z</LastModified>"
                             "<Size>200000</Size></Contents></ListBucketResult>");
    server.add_file("/bkt/f.bin", body);
    ASSERT_TRUE(server.start());

    struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *token; // the x-amz-security-token expected, or null
    } cases[] = {
        {"key and secret given", {"-u", "AKIDEXAMPLE", "-p", "SECRETEXAMPLEKEY"}, {}, nullptr},
        {"key, secret and token from the environment",
         {},
         {"AWS_ACCESS_KEY_ID=AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY=SECRETEXAMPLEKEY", "AWS_SESSION_TOKEN=TOKEN1"},
         "TOKEN1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_log();
        std::vector<std::string> args = {"--aws-sigv4", "aws:amz:us-east-1:s3", "-d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramOptions opts;
        opts.env = c.env;
        Mount m(server.url("/bkt/"), args, opts);
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(read_file(m.path() + "/f.bin"), body);
        // The secret is in neither the log nor the process's arguments.
        std::string cmdline = file_text("/proc/" + std::to_string(m.pid()) + "/cmdline");
        EXPECT_FALSE(contains(cmdline, "SECRETEXAMPLEKEY"));
        EXPECT_EQ(m.stop(), 0);
        EXPECT_FALSE(contains(m.stderr_text(), "SECRETEXAMPLEKEY"));

        std::vector<SeenRequest> seen = server.requests();
        ASSERT_FALSE(seen.empty());
        bool listed = false;
        for (SeenRequest &r : seen) {
            SCOPED_TRACE(r.method + " " + r.path + "?" + r.query);
            EXPECT_NE(r.method, "HEAD");
            EXPECT_TRUE(r.headers["authorization"].starts_with(
                "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
                << r.headers["authorization"];
            EXPECT_TRUE(contains(r.headers["authorization"], "/us-east-1/s3/aws4_request"));
            EXPECT_EQ(r.headers["x-amz-content-sha256"], "UNSIGNED-PAYLOAD");
            EXPECT_FALSE(r.headers["x-amz-date"].empty());
            EXPECT_EQ(r.headers.count("x-amz-security-token"), c.token ? 1u : 0u);
            if (c.token) {
                EXPECT_EQ(r.headers["x-amz-security-token"], c.token);
            }
            if (r.path == "/bkt/" && r.query.find("list-type=2") != std::string::npos) {
                listed = true;
                EXPECT_EQ(r.query, "delimiter=%2F&encoding-type=url&list-type=2&prefix=");
            }
        }
        EXPECT_TRUE(listed);
    }
}

TEST(BucketMount, ForcedWrongKindFailsNamingTheAnswer)
{
    REQUIRE_FUSE();
    S3rver s3("bkt");
    ASSERT_TRUE(s3.start()) << s3.error();
    ASSERT_TRUE(s3.put("a.txt", "a"));
    TempDir tree("kind-tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.txt", "a"}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();

    struct {
        std::string url;
        const char *kind;
        std::string line;
    } cases[] = {
        {s3.url("/bkt/"), "html",
         "--listing html: " + s3.url("/bkt/") +
             " answered HTTP 200 from an S3 store (<ListBucketResult>), Content-Type application/xml, not an HTML "
             "listing"},
        {s3.url("/bkt/"), "azure", "--listing azure: " + s3.url("/bkt/") + " names no container"},
        {nginx.url("/"), "s3", "--listing s3: " + nginx.url("/") + " names no bucket"},
        {nginx.url("/a.txt/"), "s3", "--listing s3: " + nginx.url("/a.txt/") + " answered HTTP "},
        {nginx.url("/"), "json",
         "--listing json: " + nginx.url("/") + " answered HTTP 200, an HTML listing (<html>), Content-Type text/html"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.url);
        Mount m(c.url, {"--listing", c.kind});
        ASSERT_FALSE(m.start());
        EXPECT_EQ(m.exit_code(), 1);
        EXPECT_TRUE(contains(m.stderr_text(), c.line)) << m.stderr_text();
    }
    // Forced to the kind it is, it mounts.
    Mount right(s3.url("/bkt/"), {"-o", "listing=s3"});
    ASSERT_TRUE(right.start()) << right.error();
    EXPECT_EQ(read_file(right.path() + "/a.txt"), "a");
    EXPECT_EQ(right.stop(), 0);
}
