// Repeated failures logged from many threads at once, while a timer sums them up: every
// occurrence is in the log exactly once, as a first line or in a count; and lines from many
// threads while the log file is rotated: each is in one file, whole, once (TSan).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    const std::regex summary("Error: repeated ([0-9]+) times in the last [0-9]+ s: .*");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, summary))
            counted += std::stoll(m[1]);
        else if (line.starts_with("Error: /c/data/f"))
            first++;
        else
            ADD_FAILURE() << "stray line: " << line;
    }
    unlink(path);
    EXPECT_EQ(first, SUBJECTS);
    EXPECT_EQ(first + counted, static_cast<long long>(THREADS) * TIMES);
    EXPECT_EQ(Stats_get(STAT_RETRIES), static_cast<long long>(THREADS) * TIMES);
}

// Lines from many threads while the log file is moved away again and again, found by SIGHUP's
// reopen or by the look at its path: every line is in one of the files, whole and once (TSan).
// The process logs to the file from here on: this test stays the last of the file.
TEST(LogConcurrency, RotationsWhileThreadsLogLoseNoLine)
{
    Config_init();
    CONFIG.log_level = LOG_ERROR;
    char made[] = "/tmp/tarnwick-log-rotations-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made, path = dir + "/log";
    ASSERT_EQ(log_to_file(path.c_str()), 0);
    log_file_check_every(0);
    const int THREADS = 4, LINES = 3000, ROTATIONS = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t, &path] {
            for (int i = 0; i < LINES; i++) {
                log_printf(LOG_ERROR, "src/x.cc", "w", 1, "t%d line %d\n", t, i);
                // The first thread moves the file away now and then, while the others write.
                if (t == 0 && i % (LINES / ROTATIONS) == 0) {
                    std::string moved = path + "." + std::to_string(i);
                    if (rename(path.c_str(), moved.c_str()) == 0 && i % 2)
                        log_reopen();
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    std::vector<std::vector<int>> seen(THREADS, std::vector<int>(LINES, 0));
    const std::regex whole("[0-9T:.-]+Z Error: t([0-9]) line ([0-9]+)");
    for (const auto &file : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, whole))
                seen[std::stoi(m[1])][std::stoi(m[2])]++;
            else
                ADD_FAILURE() << "torn or stray line in " << file.path() << ": " << line;
        }
    }
    int wrong = 0;
    std::string first;
    for (int t = 0; t < THREADS; t++) {
        for (int i = 0; i < LINES; i++) {
            if (seen[t][i] != 1 && wrong++ == 0)
                first = "t" + std::to_string(t) + " line " + std::to_string(i) + ": " +
                        std::to_string(seen[t][i]);
        }
    }
    EXPECT_EQ(wrong, 0) << "lines not there exactly once, the first " << first;
    std::filesystem::remove_all(dir);
}
