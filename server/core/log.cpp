/*
 * Prints log lines to stderr as UTC time, level and text, one writer at a time; the quiet flag
 * silences info but never error.
 */
#include "core/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace pevra::server::log {

namespace {
std::atomic<bool> gQuiet{false};
std::mutex gMutex;

void write(const char *level, const std::string &line) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The time is read before waiting here, so lines from different threads can print slightly out
    // of time order.
    std::lock_guard lock(gMutex);
    std::fprintf(stderr, "%s %s %s\n", stamp, level, line.c_str());
}
} // namespace

void setQuiet(bool quiet) { gQuiet = quiet; }

void info(const std::string &line) {
    if (!gQuiet) {
        write("info", line);
    }
}

void error(const std::string &line) { write("error", line); }

} // namespace pevra::server::log
