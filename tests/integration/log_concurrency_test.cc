// Repeated failures logged from many threads at once, while a timer sums them up: every
// occurrence is in the log exactly once, as a first line or in a count (TSan).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "log.h"
#include "stats.h"

TEST(LogConcurrency, EveryRepeatIsCountedOnce)
{
    Config_init();
    CONFIG.log_level = LOG_ERROR;
    char path[] = "/tmp/tarnwick-log-concurrency-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    int saved = dup(2);
    ASSERT_EQ(dup2(file, 2), 2);
    // Summaries while the threads go on: a window of 0 lets every repeat write one.
    log_repeats_window(0);
    const int THREADS = 6, TIMES = 2000, SUBJECTS = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < TIMES; i++) {
                std::string subject = "/c/data/f" + std::to_string((i + t) % SUBJECTS);
                log_repeated(LOG_ERROR, "src/x.cc", "w", 1, subject.c_str(), "No space left on device", "%s\n",
                             subject.c_str());
                Stats_add(STAT_RETRIES);
                if (i % 100 == 0)
                    log_repeats_window(i % 200 ? 0 : 60 * 1000);
            }
        });
    }
    std::thread timer([] {
        for (int i = 0; i < 200; i++)
            log_repeats_flush(false);
    });
    for (auto &thread : threads)
        thread.join();
    timer.join();
    log_repeats_flush(true);
    log_repeats_window(60 * 1000);
    dup2(saved, 2);
    close(saved);
    close(file);

    std::ifstream in(path);
    long long first = 0, counted = 0;
    const std::regex summary("Error:src/x\\.cc:1:w: repeated ([0-9]+) times in the last [0-9]+ s: .*");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, summary))
            counted += std::stoll(m[1]);
        else if (line.starts_with("Error:src/x.cc:1:w: /c/data/f"))
            first++;
        else
            ADD_FAILURE() << "stray line: " << line;
    }
    unlink(path);
    EXPECT_EQ(first, SUBJECTS);
    EXPECT_EQ(first + counted, static_cast<long long>(THREADS) * TIMES);
    EXPECT_EQ(Stats_get(STAT_RETRIES), static_cast<long long>(THREADS) * TIMES);
}
