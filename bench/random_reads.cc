// random_reads: many exact range reads of one file, in this process, with the allocator's bytes
// in use and the resident set printed as they go: both must stay flat, since nothing a read
// allocates may outlive it. scripts/bench runs it against its nginx.
//
//     random_reads URL SIZE READS [SEED]
//
// URL names a file of SIZE bytes; READS reads of 4 KiB at random 4 KiB-aligned offsets follow.
// One line per tenth of the reads: "reads N: allocator B bytes, RSS R bytes".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <random>
#include <string>

#include "config.h"
#include "content/content.h"
#include "link/link.h"
#include "network.h"

static long long resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    }
    return -1;
}

static void report(long reads)
{
    struct mallinfo2 info = mallinfo2();
    printf("reads %ld: allocator %zu bytes, RSS %lld bytes\n", reads, info.uordblks, resident_bytes());
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s URL SIZE READS [SEED]\n", argv[0]);
        return 2;
    }
    const char *url = argv[1];
    int64_t size = std::atoll(argv[2]);
    long reads = std::atol(argv[3]);
    unsigned seed = argc > 4 ? static_cast<unsigned>(std::atol(argv[4])) : 13;
    const int64_t block = 4096;
    if (size < block || reads < 1) {
        fprintf(stderr, "%s: the file must hold a block, and one read at least is wanted\n", argv[0]);
        return 2;
    }
    Config_init();
    CONFIG.log_level = LOG_ERROR;
    NetworkSystem_init();
    NetworkSystem_start(url);
    LinkTable *table = LinkTable_alloc(url);
    Link *link = Link_new("file", LINK_FILE);
    Link_set_url(link, url);
    link->content_length = size;
    LinkTable_add(table, link);

    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int64_t> blocks(0, size / block - 1);
    char buf[4096];
    long failed = 0;
    report(0);
    for (long i = 1; i <= reads; i++) {
        if (Link_download(link, buf, block, blocks(random) * block) != block)
            failed++;
        if (i % (reads / 10 > 0 ? reads / 10 : 1) == 0)
            report(i);
    }
    LinkTable_free(table);
    NetworkSystem_shutdown();
    if (failed) {
        fprintf(stderr, "%s: %ld of %ld reads failed\n", argv[0], failed, reads);
        return 1;
    }
    return 0;
}
