// The cost of one scrape of crv --metrics: the CPU time of every thread of a running crv over
// 10,000 back-to-back scrapes on one kept-alive connection, divided by 10,000, next to the same
// HTTP library (in a process of its own, with the server's options) serving a static answer of
// the same size, in the same run; crv's CPU time over the same wall time without scrapes is
// taken too, so that its own work (the board's lines, the modelled PC) can be told apart.
// Three runs, the order of the two servers alternating; min/median/max of each figure, the
// 99th percentile of one scrape's response time, and whether every interval kept its record.
//
// A plain program, not a Google Benchmark: what it measures is other processes' CPU time.
// Usage: build/bench/metrics_scrape [CRV_BINARY [SCRAPES]]
//        (default build/logger/crv beside this program's folder, 10000)
// Exit status: 0 when measured, 2 when a run failed.
#include <arpa/inet.h>
#include <dirent.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

long long cpuNs(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            long long ns = 0;
            if (stat >> ns) {
                total += ns;
            }
        }
        closedir(dir);
    }
    return total;
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One GET /metrics on a kept-alive connection; gives the body's size, or -1.
long scrape(int fd) {
    static const char request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) {
        return -1;
    }
    std::string got;
    char buffer[16384];
    for (;;) {
        const std::size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            const std::size_t at = got.find("Content-Length: ");
            if (at == std::string::npos || at > head) {
                return -1;
            }
            const long length = std::atol(got.c_str() + at + 16);
            if (got.size() >= head + 4 + static_cast<std::size_t>(length)) {
                return length;
            }
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return -1;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Measure {
    double cpuUsPerScrape;
    double p99Us;
    double wallSeconds;
};

bool scrapeMany(pid_t pid, int port, int count, Measure* pMeasure) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return false;
    }
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    const long long cpuBefore = cpuNs(pid);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (scrape(fd) < 0) {
            close(fd);
            return false;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long long cpuAfter = cpuNs(pid);
    close(fd);
    std::sort(latencies.begin(), latencies.end());
    pMeasure->cpuUsPerScrape = static_cast<double>(cpuAfter - cpuBefore) / 1000.0 / count;
    pMeasure->p99Us = latencies[static_cast<std::size_t>(count * 99 / 100)];
    pMeasure->wallSeconds = wall;
    return true;
}

// The anchor: the HTTP library with the server's options, answering a static body of `size`
// bytes. Runs in a child process; gives its pid and its port through *pPort.
pid_t startAnchor(std::size_t size, int* pPort) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    std::fflush(stdout);  // the child must not write what is still buffered
    const pid_t pid = fork();
    if (pid != 0) {
        close(fds[1]);
        if (read(fds[0], pPort, sizeof *pPort) != sizeof *pPort) {
            *pPort = 0;
        }
        close(fds[0]);
        return pid;
    }
    static std::string body;
    body.assign(size, 'x');
    for (std::size_t at = 79; at < size; at += 80) {
        body[at] = '\n';
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, METRICS_LISTEN_BACKLOG);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    auto answer = [](void*, MHD_Connection* connection, const char*, const char*, const char*,
                     const char*, size_t*, void** request) -> MHD_Result {
        static int marker;
        if (*request == nullptr) {
            *request = &marker;
            return MHD_YES;
        }
        MHD_Response* response = MHD_create_response_from_buffer(
            body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                "text/plain; version=0.0.4; charset=utf-8");
        const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return result;
    };
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr, answer,
        nullptr, MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(METRICS_MAX_CONNECTIONS), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(METRICS_REQUEST_MEMORY), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(METRICS_IDLE_SECONDS), MHD_OPTION_END);
    const int port = daemon != nullptr ? ntohs(address.sin_port) : 0;
    (void)!write(fds[1], &port, sizeof port);
    close(fds[1]);
    pause();  // until the benchmark ends it
    _exit(0);
}

struct Crv {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
};

Crv startCrv(const std::string& binary) {
    Crv crv;
    char pattern[] = "/tmp/crv_scrape_bench_XXXXXX";
    crv.dir = mkdtemp(pattern);
    std::fflush(stdout);
    crv.pid = fork();
    if (crv.pid == 0) {
        if (chdir(crv.dir.c_str()) != 0 || !freopen("out.txt", "w", stdout) ||
            !freopen("err.txt", "w", stderr)) {
            _exit(126);
        }
        setenv("PC_COM1", "board,period=100ms", 1);
        setenv("TZ", "UTC", 1);
        execl(binary.c_str(), binary.c_str(), "--metrics=127.0.0.1:0", "1", "1", nullptr);
        _exit(127);
    }
    const std::string prefix = "Selected metrics at http://127.0.0.1:";
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
        std::ifstream out(crv.dir + "/out.txt");
        std::stringstream text;
        text << out.rdbuf();
        const std::string s = text.str();
        const std::size_t at = s.find(prefix);
        if (at != std::string::npos && s.find("\r\n", at) != std::string::npos) {
            crv.port = std::atoi(s.c_str() + at + prefix.size());
            break;
        }
        usleep(20000);
    }
    return crv;
}

// The records' seconds of the day: every second from the first to the last has its record.
bool everyIntervalRecorded(const std::string& dir, int* pRecords) {
    std::vector<long> seconds;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                std::ifstream log(dir + "/" + name);
                for (std::string record; std::getline(log, record);) {
                    if (record.size() < 17) {
                        continue;  // being written
                    }
                    seconds.push_back(std::stol(record.substr(9, 2)) * 3600 +
                                      std::stol(record.substr(12, 2)) * 60 +
                                      std::stol(record.substr(15, 2)));
                }
            }
        }
        closedir(d);
    }
    *pRecords = static_cast<int>(seconds.size());
    for (std::size_t i = 1; i < seconds.size(); ++i) {
        if (seconds[i] != (seconds[i - 1] + 1) % 86400) {
            return false;
        }
    }
    return !seconds.empty();
}

int countRecords(const std::string& dir) {
    int records = 0;
    everyIntervalRecorded(dir, &records);
    return records;
}

void stop(pid_t pid) {
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
}

struct Run {
    Measure crv;
    Measure anchor;
    double crvIdleUsPerScrapeTime;  // crv's own CPU over the same wall time, per scrape
    bool allRecords;
    int records;
    long size;
};

void report(const char* what, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-44s min %8.2f  median %8.2f  max %8.2f %s\n", what, values.front(),
                values[values.size() / 2], values.back(), unit);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string binary;
    if (argc > 1) {
        binary = argv[1];
    } else {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        binary = std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0);
        binary = binary.substr(0, binary.rfind('/')) + "/../logger/crv";
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;

    std::vector<Run> runs;
    for (int r = 0; r < 3; ++r) {
        Run run{};
        Crv crv = startCrv(binary);
        if (crv.port == 0) {
            std::fprintf(stderr, "metrics_scrape: crv did not start (%s)\n", binary.c_str());
            return 2;
        }
        const int probe = connectTo(crv.port);
        run.size = scrape(probe);
        close(probe);
        int anchorPort = 0;
        const pid_t anchor = startAnchor(static_cast<std::size_t>(run.size), &anchorPort);
        bool ok = anchorPort != 0;
        // Alternate which server goes first; crv's idle figure over the same wall time last.
        if (r % 2 == 0) {
            ok = ok && scrapeMany(crv.pid, crv.port, count, &run.crv) &&
                 scrapeMany(anchor, anchorPort, count, &run.anchor);
        } else {
            ok = ok && scrapeMany(anchor, anchorPort, count, &run.anchor) &&
                 scrapeMany(crv.pid, crv.port, count, &run.crv);
        }
        if (ok) {
            const long long before = cpuNs(crv.pid);
            usleep(static_cast<useconds_t>(run.crv.wallSeconds * 1e6));
            run.crvIdleUsPerScrapeTime =
                static_cast<double>(cpuNs(crv.pid) - before) / 1000.0 / count;
        }
        stop(anchor);
        // At least five intervals in the log, so that a missed one would show.
        for (int wait = 0; wait < 100 && countRecords(crv.dir) < 5; ++wait) {
            usleep(100000);
        }
        stop(crv.pid);
        run.allRecords = everyIntervalRecorded(crv.dir, &run.records);
        std::system(("rm -rf " + crv.dir).c_str());
        if (!ok) {
            std::fprintf(stderr, "metrics_scrape: a scrape failed in run %d\n", r + 1);
            return 2;
        }
        std::printf(
            "run %d: body %ld bytes; crv %.2f us CPU/scrape (idle %.2f), p99 %.0f us, %.2f s; "
            "static %.2f us CPU/scrape, p99 %.0f us; %d records%s\n",
            r + 1, run.size, run.crv.cpuUsPerScrape, run.crvIdleUsPerScrapeTime, run.crv.p99Us,
            run.crv.wallSeconds, run.anchor.cpuUsPerScrape, run.anchor.p99Us, run.records,
            run.allRecords ? ", none missed" : ", SOME INTERVAL MISSED");
        runs.push_back(run);
    }
    std::vector<double> crvCpu, crvNet, anchorCpu, crvP99, anchorP99;
    bool allRecords = true;
    for (const Run& run : runs) {
        crvCpu.push_back(run.crv.cpuUsPerScrape);
        crvNet.push_back(run.crv.cpuUsPerScrape - run.crvIdleUsPerScrapeTime);
        anchorCpu.push_back(run.anchor.cpuUsPerScrape);
        crvP99.push_back(run.crv.p99Us);
        anchorP99.push_back(run.anchor.p99Us);
        allRecords = allRecords && run.allRecords;
    }
    std::printf("%d scrapes per server per run, 3 runs\n", count);
    report("crv, CPU per scrape (all threads)", crvCpu, "us");
    report("crv, the same less its idle CPU", crvNet, "us");
    report("static answer, same library, CPU per scrape", anchorCpu, "us");
    report("crv, one scrape's response time, p99", crvP99, "us");
    report("static answer, response time, p99", anchorP99, "us");
    std::printf("every interval recorded meanwhile: %s\n", allRecords ? "yes" : "NO");
    return allRecords ? 0 : 2;
}
