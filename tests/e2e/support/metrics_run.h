// What the end-to-end tests of crv --metrics share: the served port, the child's memory and
// signal state, and the log's records.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e/support/crv_child.h"

namespace support {

// Waits for the "Selected metrics at http://127.0.0.1:PORT/metrics" line; gives PORT, or 0.
int waitForMetricsPort(CrvChild& child, int timeoutMs = 20000);

// A field of /proc/PID/status ("VmRSS", "SigIgn", ...), as text without the name; "" if none.
std::string procStatus(pid_t pid, const std::string& field);

// Resident memory of a process, kB.
long rssKb(pid_t pid);

// The records of every log file in dir, in file order, without their CR LF.
std::vector<std::string> logRecordsIn(const TempDir& dir);

}  // namespace support
