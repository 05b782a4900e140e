/*
 * Turns what a running child shows from outside, its output, its /proc entry and its log files,
 * into values a test can compare. Nothing is kept between calls.
 */
#include "e2e/support/metrics_run.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace support {

int waitForMetricsPort(CrvChild& child, int timeoutMs) {
    const std::string prefix = "Selected metrics at http://127.0.0.1:";
    if (!child.waitFor(
            [&](const std::string& out) {
                // Waits for the end of the address too: output arrives in pieces, and 8080 cut
                // after two digits would read as 80.
                const std::size_t at = out.find(prefix);
                return at != std::string::npos && out.find("/metrics\n", at) != std::string::npos;
            },
            timeoutMs)) {
        return 0;
    }
    return std::atoi(child.out().c_str() + child.out().find(prefix) + prefix.size());
}

std::string procStatus(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon stops a field from matching a longer name that begins with it.
        if (line.rfind(field + ":", 0) == 0) {
            const std::size_t from = line.find_first_not_of(" \t", field.size() + 1);
            return from == std::string::npos ? "" : line.substr(from);
        }
    }
    return "";
}

long rssKb(pid_t pid) {
    // atol stops before " kB"; an absent field gives 0.
    return std::atol(procStatus(pid, "VmRSS").c_str());
}

std::vector<std::string> logRecordsIn(const TempDir& dir) {
    std::vector<std::string> records;
    for (const std::string& name : dir.filesEndingWith(".log")) {
        const std::string text = readFile(dir.file(name));
        std::size_t at = 0;
        // An unfinished last record is left out: "A\r\nB" gives only "A".
        for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
            records.push_back(text.substr(at, end - at));
        }
    }
    return records;
}

}  // namespace support
