// The checked helpers: lock and semaphore wrappers, memory and string copies, path joining,
// the terminal eraser and the Sonic encoders; and the whole reads and writes of io.h.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io.h"
#include "util.h"

namespace
{

// Copies and frees a heap string; a null result becomes "(null)" so it shows in comparisons.
std::string take(char *heap)
{
    std::string text = heap ? heap : "(null)";
    free(heap);
    return text;
}

// "Fatal:" line of a thread wrapper at the caller's site: thread id, call, error number, text.
std::string thread_failure(const char *call, int err)
{
    // Builds a regex. The dot of caller.cc is escaped, the thread id matches any lowercase hex,
    // and the error is shown as its number and its strerror text.
    return "Fatal:caller\\.cc:42:caller_fn: [0-9a-f]+ " + std::string(call) + ": " + std::to_string(err) +
           ", " + strerror(err) + "\n";
}

} // namespace

TEST(CheckedMutexDeathTest, MisuseOfAnErrorCheckingMutexEndsTheProcess)
{
    // The "threadsafe" style runs each death test in a fresh execution of the binary, which suits
    // a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A relock by the holder would hang an ordinary mutex; this one reports EDEADLK.
    EXPECT_EXIT(
        {
            Mutex m;
            checked_mutex_init(&m, nullptr, HERE);
            checked_mutex_lock(&m, "caller.cc", "caller_fn", 42);
            alarm(10); // a mutex that is not error-checking hangs here: end it another way
            checked_mutex_lock(&m, "caller.cc", "caller_fn", 42);
        },
        testing::ExitedWithCode(1),
        thread_failure("pthread_mutex_lock", EDEADLK) + "\nOops! Tarnwick crashed!");
    // Unlocking a mutex this thread does not hold.
    EXPECT_EXIT(
        {
            Mutex m;
            checked_mutex_init(&m, nullptr, HERE);
            checked_mutex_unlock(&m, "caller.cc", "caller_fn", 42);
        },
        testing::ExitedWithCode(1), thread_failure("pthread_mutex_unlock", EPERM));
}

TEST(CheckedMutex, ScopedLockReleasesOnEveryWayOut)
{
    Mutex m;
    checked_mutex_init(&m, nullptr, HERE);
    // The first pass leaves the block by continue and the second by falling off its end. The
    // guard's destructor must unlock on both.
    for (int i = 0; i < 2; i++) {
        ScopedLock guard(&m, HERE);
        if (i == 0)
            continue;
    }
    // Still locked would make this an EBUSY failure; still held would make the relock fatal.
    EXPECT_TRUE(checked_mutex_trylock(&m, HERE));
    // The trylock above succeeded, so this thread holds the mutex and must unlock it before
    // destroying it.
    checked_mutex_unlock(&m, HERE);
    checked_mutex_destroy(&m, HERE);
}

TEST(CheckedSemaphore, TrywaitOnZeroFailsSilently)
{
    sem_t s;
    // pshared 0 and an initial value of 1: the first trywait takes the count to 0, and the next
    // two find nothing to take.
    checked_sem_init(&s, 0, 1, HERE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(checked_sem_trywait(&s, HERE), 0);
    EXPECT_EQ(checked_sem_trywait(&s, HERE), -1);
    EXPECT_EQ(checked_sem_trywait(&s, HERE), -1);
    checked_sem_post(&s, HERE);
    EXPECT_EQ(checked_sem_trywait(&s, HERE), 0);
    // Failed trywaits on a zero count write nothing to stderr, unlike other failures of the
    // checked wrappers.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    checked_sem_destroy(&s, HERE);
}

TEST(CheckedMemory, ReallocCoversAllocateResizeAndRelease)
{
    // A null block makes realloc allocate, like malloc.
    char *block = static_cast<char *>(checked_realloc(nullptr, 4, HERE));
    ASSERT_NE(block, nullptr);
    memcpy(block, "abc", 4);
    // Growing to 1 MiB may move the block but keeps its first bytes, so "abc" must still be there.
    block = static_cast<char *>(checked_realloc(block, 1 << 20, HERE));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    // Size 0 releases the block (the leak checker of the sanitizer build sees it otherwise).
    EXPECT_EQ(checked_realloc(block, 0, HERE), nullptr);

    // 3 elements of 5 bytes give 15 bytes, all of which must be zero.
    char *zeroed = static_cast<char *>(checked_calloc(3, 5, HERE));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(zeroed[i], 0);
    checked_free(zeroed);
    // Freeing a null pointer is allowed and does nothing.
    checked_free(nullptr);
}

TEST(CheckedStrings, CopiesAndTheCap)
{
    // A null source gives null rather than a fatal error.
    EXPECT_EQ(checked_strdup(nullptr, HERE), nullptr);
    EXPECT_EQ(checked_strndup(nullptr, 4, HERE), nullptr);
    EXPECT_EQ(take(checked_strdup("", HERE)), "");
    EXPECT_EQ(take(checked_strdup("tarn wick", HERE)), "tarn wick");
    struct {
        const char *text;
        size_t max;
        const char *copy;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abcdef", 6, "abcdef"},
        {"abc", 1024, "abc"},
        {"abc", 0, ""},
    };
    for (const auto &c : cases) {
        char *copy = checked_strndup(c.text, c.max, HERE);
        ASSERT_NE(copy, nullptr);
        // The lengths are compared as well as the text, so the copy must end exactly at the cap; a
        // max of 0 gives an empty string, not null.
        EXPECT_EQ(strlen(copy), strlen(c.copy)) << c.text << " " << c.max;
        EXPECT_EQ(take(copy), c.copy) << c.text << " " << c.max;
    }
}

TEST(PathAppend, JoinsWithExactlyOneSlash)
{
    struct {
        const char *path, *filename, *joined;
    } cases[] = {
        {"/a", "/b", "/a/b"},
        {"/a/", "b", "/a/b"},
        {"/a", "b", "/a/b"},
        {"", "/b", "/b"},
        {"", "//b", "//b"},
        {"/a//", "//b", "/a//b"},
        {"/a", "", "/a/"},
        {"/a/", "///", "/a/"},
        {"", "", ""},
        {"a", "b/c/", "a/b/c/"},
        {"/cache/", "/tarnwick/", "/cache/tarnwick/"},
    };
    // Slashes beyond the one the join needs are kept, as "/a//" with "//b" shows; two empty parts
    // join to an empty string.
    for (const auto &c : cases)
        EXPECT_EQ(take(path_append(c.path, c.filename)), c.joined) << c.path << " + " << c.filename;
}

TEST(PathAppend, EachPartCountsUpTo1024Bytes)
{
    std::string path(1500, 'p');
    std::string name = "/" + std::string(1500, 'n');
    // Each part is capped at 1024 bytes, giving 1024 + 1 + 1023 = 2048 bytes.
    std::string joined = take(path_append(path.c_str(), name.c_str()));
    // The name's cap is taken before its leading slash is dropped.
    EXPECT_EQ(joined, std::string(1024, 'p') + "/" + std::string(1023, 'n'));
}

TEST(PathAppendDeathTest, NullArgumentIsFatal)
{
    // A regex: the fatal line names src/util.cc with any line number.
    const char *message = "Fatal:src/util\\.cc:[0-9]+:path_append: path_append: path or filename is NULL\n";
    EXPECT_EXIT(path_append(nullptr, "b"), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(path_append("/a", nullptr), testing::ExitedWithCode(1), message);
}

TEST(EraseString, BackspacesBlanksBackspacesUpToTheCap)
{
    struct {
        const char *text;
        size_t max;
        const char *written;
    } cases[] = {
        {"42/97", 64, "\b\b\b\b\b     \b\b\b\b\b"},
        {"abcdef", 2, "\b\b  \b\b"},
        {"", 64, ""},
    };
    for (const auto &c : cases) {
        char *buffer = nullptr;
        size_t size = 0;
        // open_memstream collects the output in memory; size excludes the terminating NUL, so the
        // exact bytes can be compared.
        FILE *stream = open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        // For "42/97", min(5, 64) = 5 gives five backspaces, five blanks, five backspaces. The cap
        // of 2 cuts "abcdef" to two of each.
        erase_string(stream, c.max, c.text);
        fclose(stream);
        EXPECT_EQ(std::string(buffer, size), c.written) << c.text;
        free(buffer);
    }
}

TEST(SonicEncoders, HexOfTheFirst1024Bytes)
{
    EXPECT_EQ(take(str_to_hex("")), "");
    EXPECT_EQ(take(str_to_hex("secret")), "736563726574");
    EXPECT_EQ(take(str_to_hex("\xff\x01 A")), "ff012041");
    // 1500 bytes are cut to 1024, which gives 2048 hex digits, each pair "61".
    std::string hex = take(str_to_hex(std::string(1500, 'a').c_str()));
    EXPECT_EQ(hex.size(), 2048u);
    EXPECT_EQ(hex.find_first_not_of("61"), std::string::npos);
}

TEST(SonicEncoders, Md5KnownVectors)
{
    struct {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    // Known MD5 digests of short strings, in lowercase hex.
    for (const auto &c : cases)
        EXPECT_EQ(take(generate_md5sum(c.text)), c.digest) << c.text;
    // Only the first 1024 bytes count.
    EXPECT_EQ(take(generate_md5sum(std::string(1500, 'x').c_str())),
              take(generate_md5sum(std::string(1024, 'x').c_str())));
    // The 1023-byte digest differs, so the cap is exactly 1024 bytes.
    EXPECT_NE(take(generate_md5sum(std::string(1023, 'x').c_str())),
              take(generate_md5sum(std::string(1024, 'x').c_str())));
}

TEST(SonicEncoders, SaltIsAFreshUuid)
{
    // Lowercase hex in 8-4-4-4-12 groups, 36 characters in all.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::string first = take(generate_salt());
    std::string second = take(generate_salt());
    EXPECT_EQ(first.size(), 36u);
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid)) << second;
    EXPECT_NE(first, second);
}

TEST(WholeReadsAndWrites, CountsOffsetsAndWhyTheyStopped)
{
    char path[] = "/tmp/tarnwick-io-XXXXXX";
    // mkstemp fills in the XXXXXX; unlinking at once leaves the open descriptor usable and the
    // file gone when it closes.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(pwrite_full(fd, "0123456789", 10, 0), 10);
    // Writing at offset 4 overwrites "45", making the file "0123ab6789".
    EXPECT_EQ(pwrite_full(fd, "ab", 2, 4), 2);
    ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10) << "pwrite leaves the position alone";
    // Offset -1 writes at the descriptor's position, set to 10 just above, so the file becomes the
    // 12 bytes "0123ab6789XY".
    EXPECT_EQ(pwrite_full(fd, "XY", 2, -1), 2) << "at the descriptor's position";
    struct {
        int64_t offset, len, got;
        const char *bytes;
    } cases[] = {
        {0, 12, 12, "0123ab6789XY"},
        {3, 4, 4, "3ab6"},
        {8, 10, 4, "89XY"}, // the file ends first
        {12, 4, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[16] = {};
        // errno is set beforehand so a short read must clear it itself to show that the end of the
        // file is no error.
        errno = EINVAL;
        EXPECT_EQ(pread_full(fd, buf, c.len, c.offset), c.got) << c.offset;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(c.got)), c.bytes) << c.offset;
        if (c.got < c.len) {
            EXPECT_EQ(errno, 0) << "the end of the file is no error, at " << c.offset;
        }
    }
    close(fd);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    char buf[4];
    // A positioned read on a pipe fails: 0 bytes come back and errno gives the reason.
    EXPECT_EQ(pread_full(pipe_fds[1], buf, 4, 0), 0);
    EXPECT_NE(errno, 0) << "a failed read says why";
    // With offset -1 the write succeeds on the pipe, which cannot seek.
    EXPECT_EQ(pwrite_full(pipe_fds[1], "pipe", 4, -1), 4);
    EXPECT_EQ(read(pipe_fds[0], buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "pipe");
    // Writing to the read end returns 0 and leaves EBADF in errno.
    EXPECT_EQ(pwrite_full(pipe_fds[0], "x", 1, -1), 0);
    EXPECT_EQ(errno, EBADF);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}
