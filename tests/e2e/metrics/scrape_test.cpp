// crv --metrics against the real crv, the test playing the board on the pty that PC_COM1=pty
// makes: the served exposition follows the console table line by line, and a real Prometheus
// server scraping it every second holds exactly the values the board sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "e2e/support/metrics_run.h"
#include "support/event_lines.h"
#include "support/http_client.h"

extern char** environ;

namespace {

using support::CrvChild;
using support::TempDir;

constexpr int kWait = 20000;  // ms

// crv on a pty with metrics on a free port; the test writes the board's lines to the pty.
struct PtyRun {
    explicit PtyRun(const TempDir& dir)
        : child({"--metrics=127.0.0.1:0", "1", "1"}, {{"PC_COM1", "pty"}}, dir.path()) {
        port = support::waitForMetricsPort(child);
        const std::string prefix = "COM1: /dev/pts/";
        EXPECT_TRUE(child.waitFor(
            [&](const std::string&) {
                const std::size_t at = child.err().find(prefix);
                return at != std::string::npos && child.err().find('\n', at) != std::string::npos;
            },
            kWait))
            << child.err();
        const std::size_t at = child.err().find(prefix) + 6;
        const std::string slave = child.err().substr(at, child.err().find('\n', at) - at);
        board = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(board, 0) << slave;
        EXPECT_TRUE(child.waitForText("Awaiting data from microcontroller ...\r", kWait));
    }
    ~PtyRun() {
        if (board >= 0) {
            ::close(board);
        }
    }
    void send(const std::string& line) {
        const std::string bytes = line + "\r\n";
        EXPECT_EQ(::write(board, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void endWithCtrlC() {
        child.typeCtrlC();
        const int status = child.finish(kWait);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << child.err();
    }

    CrvChild child;
    int port = 0;
    int board = -1;
};

double totalReadings(const std::string& text) {
    double total = 0;
    for (int sensor = 1; sensor <= 4; ++sensor) {
        total += support::sampleOf(
            text, "crv_readings_total{sensor=\"DS" + std::to_string(sensor) + "\"}");
    }
    return total;
}

// The last table row on the console (the text before the last "\r"), its four cells.
std::vector<std::string> lastRowCells(const std::string& out) {
    const std::size_t end = out.rfind('\r');
    const std::size_t start = out.find_last_of("\r\n", end - 1) + 1;
    const std::string row = out.substr(start, end - start);
    std::vector<std::string> cells;
    for (int i = 0; i < 4 && row.size() == 68; ++i) {
        std::string cell = row.substr(33 + 9 * i, 6);
        cell.erase(0, cell.find_first_not_of(' '));
        cells.push_back(cell);
    }
    return cells;
}

TEST(CrvMetrics, TheExpositionFollowsTheConsoleTableLineByLine) {
    TempDir dir;
    PtyRun run(dir);
    ASSERT_GT(run.port, 0) << run.child.out();

    // Nothing from the board yet: no values, counters at 0, the board not up, DTR raised (once
    // the line loop has published its first snapshot, as it starts to wait).
    std::string text;
    const auto published = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::isnan(support::sampleOf(text = support::httpGet(run.port).body,
                                        "crv_serial_dtr{port=\"COM1\"}")) &&
           std::chrono::steady_clock::now() < published) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(text.find("crv_temperature_celsius{"), std::string::npos);
    EXPECT_EQ(totalReadings(text), 0);
    EXPECT_EQ(support::sampleOf(text, "crv_board_up"), 0);
    EXPECT_EQ(support::sampleOf(text, "crv_serial_dtr{port=\"COM1\"}"), 1);
    // The server changed no signal disposition: crv ignores what the test ignores, no more.
    EXPECT_EQ(support::procStatus(run.child.pid(), "SigIgn"),
              support::procStatus(getpid(), "SigIgn"));

    // DS2 reports once among the others, then stops: its value shows in the row of its line and
    // the next four rows, and its series is there exactly as long.
    run.send("R 2.1");
    const int sensors[] = {1, 2, 3, 4, 1, 3, 4, 1, 3, 4};
    std::map<int, int> sent;
    for (int i = 0; i < 10; ++i) {
        const int sensor = sensors[i];
        char line[32];
        std::snprintf(line, sizeof line, "%d %.2f", sensor, sensor * 10 + i * 0.25);
        run.send(line);
        ++sent[sensor];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (totalReadings(text = support::httpGet(run.port).body) < i + 1 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(totalReadings(text), i + 1) << text;
        ASSERT_TRUE(run.child.waitFor(
            [&](const std::string& out) {
                return out.find(std::string(line).substr(2) + " |") != std::string::npos;
            },
            kWait));
        const std::vector<std::string> cells = lastRowCells(run.child.out());
        ASSERT_EQ(cells.size(), 4u) << run.child.out();
        for (int s = 1; s <= 4; ++s) {
            SCOPED_TRACE("line " + std::to_string(i) + ", DS" + std::to_string(s));
            const double value = support::sampleOf(
                text, "crv_temperature_celsius{sensor=\"DS" + std::to_string(s) + "\"}");
            if (cells[s - 1].empty()) {
                EXPECT_TRUE(std::isnan(value)) << "a cell the console left empty has no series";
            } else {
                EXPECT_EQ(value, std::stod(cells[s - 1]));
            }
            EXPECT_EQ(support::sampleOf(
                          text, "crv_readings_total{sensor=\"DS" + std::to_string(s) + "\"}"),
                      sent[s]);
        }
        EXPECT_EQ(cells[1].empty(), i < 1 || i >= 6)
            << "DS2 shows from its line (1) through line 5";
    }
    EXPECT_EQ(support::sampleOf(text, "crv_board_up"), 1);
    EXPECT_EQ(support::sampleOf(text, "crv_records_written_total"),
              static_cast<double>(support::logRecordsIn(dir).size()));

    // Characters without a line end reach the serial counters while the program waits: the
    // snapshot it publishes every second while waiting shows them.
    const double received =
        support::sampleOf(text, "crv_serial_interrupts_total{port=\"COM1\",cause=\"receive\"}");
    ASSERT_EQ(::write(run.board, "12345", 5), 5);
    const auto waited = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (support::sampleOf(text = support::httpGet(run.port).body,
                             "crv_serial_interrupts_total{port=\"COM1\",cause=\"receive\"}") <
               received + 5 &&
           std::chrono::steady_clock::now() < waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(
        support::sampleOf(text, "crv_serial_interrupts_total{port=\"COM1\",cause=\"receive\"}"),
        received + 5);
    EXPECT_EQ(totalReadings(text), 10) << "no line";

    // Silent for longer than the window: the board is down and its values leave with it, while
    // the console keeps its last row; the JSON has nulls and the last values under "latest".
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (support::sampleOf(text = support::httpGet(run.port).body, "crv_board_up") != 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(support::sampleOf(text, "crv_board_up"), 0);
    EXPECT_EQ(text.find("crv_temperature_celsius{"), std::string::npos) << text;
    EXPECT_EQ(lastRowCells(run.child.out())[3], "42.25");
    std::string json = support::httpGet(run.port, "/readings.json").body;
    EXPECT_EQ(json.rfind("{\"sensors\":[null,null,null,null],\"latest\":[{\"value\":\"11.75\",", 0),
              0u)
        << json;
    EXPECT_NE(json.find("{\"value\":\"42.25\","), std::string::npos) << json;

    // A version line brings the board back, not its values; DS1's own reading brings DS1's.
    run.send("R 2.1");
    while (support::sampleOf(text = support::httpGet(run.port).body, "crv_board_up") != 1 &&
           std::chrono::steady_clock::now() < until + std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(support::sampleOf(text, "crv_board_up"), 1);
    EXPECT_EQ(text.find("crv_temperature_celsius{"), std::string::npos) << text;
    run.send("1 11.50");
    while (totalReadings(text = support::httpGet(run.port).body) < 11 &&
           std::chrono::steady_clock::now() < until + std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS1\"}"), 11.5);
    EXPECT_TRUE(std::isnan(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS4\"}")))
        << "the console still shows DS4, but it has not read since the silence";
    json = support::httpGet(run.port, "/readings.json").body;
    EXPECT_EQ(json.rfind("{\"sensors\":[\"11.50\",null,null,null],", 0), 0u) << json;
    run.endWithCtrlC();

    // Said once each on standard error, in order: silent, back.
    const std::string err = withoutEventMarks(run.child.err());
    const std::size_t silent = err.find("COM1: no line for ");
    EXPECT_NE(silent, std::string::npos) << err;
    const std::size_t back = err.find("COM1: a line again after ");
    EXPECT_NE(back, std::string::npos) << err;
    EXPECT_GT(back, silent) << err;
    for (const char* event : {"(board silent)\n", "(board back)\n"}) {
        EXPECT_EQ(err.find(event), err.rfind(event)) << "once: " << event << err;
    }
}

// ---- A real Prometheus server

// A free loopback port (taken from the kernel, then let go).
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

std::string urlEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// One series of a query's answer: its sensor label and its samples' values.
struct Series {
    std::string sensor;
    std::vector<double> values;
};

// Reads the series of a Prometheus query answer (JSON, vector or matrix): the "sensor" label
// and every [time, "value"] pair.
std::vector<Series> seriesOf(const std::string& json) {
    std::vector<Series> all;
    std::size_t at = 0;
    while ((at = json.find("{\"metric\":{", at)) != std::string::npos) {
        Series series;
        const std::size_t metricEnd = json.find('}', at + 11);
        const std::size_t label = json.find("\"sensor\":\"", at);
        if (label != std::string::npos && label < metricEnd) {
            series.sensor = json.substr(label + 10, json.find('"', label + 10) - label - 10);
        }
        std::size_t end = json.find("]}", metricEnd);  // the end of this series' samples
        for (std::size_t pair = json.find('[', metricEnd); pair != std::string::npos && pair < end;
             pair = json.find('[', pair + 1)) {
            const std::size_t quote = json.find(",\"", pair);
            if (quote == std::string::npos || quote > end) {
                break;
            }
            if (json[pair + 1] != '[') {
                series.values.push_back(std::strtod(json.c_str() + quote + 2, nullptr));
            }
        }
        all.push_back(series);
        at = end;
    }
    return all;
}

class Prometheus {
  public:
    Prometheus(const TempDir& dir, int target) : port_(freePort()), data_(dir.path() + "/data") {
        const std::string config = dir.file("prometheus.yml");
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                              << "scrape_configs:\n  - job_name: crv\n    static_configs:\n"
                              << "      - targets: ['127.0.0.1:" << target << "']\n";
        std::vector<std::string> args = {
            "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + data_,
            "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=error"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, dir.file("prometheus.out").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int error =
            posix_spawnp(&pid_, "prometheus", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << "prometheus is not installed (apt-get install prometheus)";
        if (error != 0) {
            pid_ = -1;
        }
    }
    ~Prometheus() {
        if (pid_ > 0) {
            stop();
        }
        std::error_code ignored;
        std::filesystem::remove_all(data_, ignored);  // its storage has folders of its own
    }
    bool ready(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            if (pid_ > 0 && support::httpGet(port_, "/-/ready", "GET", 1000).status == 200) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::vector<Series> query(const std::string& expression) {
        return seriesOf(
            support::httpGet(port_, "/api/v1/query?query=" + urlEncode(expression), "GET", 5000)
                .body);
    }
    // Waits until done(query(expression)) holds.
    bool waitFor(const std::string& expression,
                 const std::function<bool(const std::vector<Series>&)>& done, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(query(expression))) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    int port_;
    std::string data_;
    pid_t pid_ = -1;
};

// The test plays the board on its own thread: one reading line every 100 ms, the sensors in
// turn, each line's value new; the sensors it plays can be changed.
class Board {
  public:
    explicit Board(PtyRun& run) : run_(run) {
        run_.send("R 2.1");
        thread_ = std::thread([this] {
            for (int i = 0; running_; ++i) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    const int sensor = sensors_[static_cast<std::size_t>(i) % sensors_.size()];
                    char value[16];
                    std::snprintf(value, sizeof value, "%.2f", sensor * 10 + (i % 400) * 0.25);
                    run_.send(std::to_string(sensor) + " " + value);
                    sent_[sensor].insert(std::strtod(value, nullptr));
                    ++count_[sensor];
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Board() { stop(); }
    void play(const std::vector<int>& sensors) {
        std::lock_guard<std::mutex> guard(mutex_);
        sensors_ = sensors;
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::map<int, std::set<double>> sent() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }
    std::map<int, int> count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

  private:
    PtyRun& run_;
    std::mutex mutex_;
    std::vector<int> sensors_ = {1, 2, 3, 4};
    std::map<int, std::set<double>> sent_;
    std::map<int, int> count_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

TEST(CrvMetrics, APrometheusServerHoldsExactlyTheValuesTheBoardSent) {
    TempDir dir;
    PtyRun run(dir);
    ASSERT_GT(run.port, 0) << run.child.out();
    Prometheus prometheus(dir, run.port);
    ASSERT_TRUE(prometheus.ready(kWait)) << support::readFile(dir.file("prometheus.out"));

    // All four sensors until Prometheus holds a few samples of DS2, then DS2 stops.
    Board board(run);
    ASSERT_TRUE(prometheus.waitFor(
        "count_over_time(crv_temperature_celsius{sensor=\"DS2\"}[1m])",
        [](const std::vector<Series>& found) {
            return !found.empty() && !found[0].values.empty() && found[0].values[0] >= 2;
        },
        kWait));
    board.play({1, 3, 4});
    // Its series goes stale once the console empties its cell (five rows later).
    EXPECT_TRUE(prometheus.waitFor(
        "crv_temperature_celsius",
        [](const std::vector<Series>& found) { return found.size() == 3; }, kWait));
    board.stop();
    const std::map<int, int> count = board.count();
    // Every line sent is counted once the next scrape has seen it.
    ASSERT_TRUE(prometheus.waitFor(
        "crv_readings_total",
        [&](const std::vector<Series>& found) {
            int matched = 0;
            for (const Series& series : found) {
                const int sensor = series.sensor.empty() ? 0 : series.sensor[2] - '0';
                matched += !series.values.empty() && count.count(sensor) == 1 &&
                           series.values.back() == count.at(sensor);
            }
            return matched == 4;
        },
        kWait));

    // Every stored sample of a sensor is a value the board sent for it.
    const std::map<int, std::set<double>> sent = board.sent();
    const std::vector<Series> stored = prometheus.query("crv_temperature_celsius[10m]");
    ASSERT_EQ(stored.size(), 4u);
    for (const Series& series : stored) {
        SCOPED_TRACE(series.sensor);
        const int sensor = series.sensor[2] - '0';
        EXPECT_FALSE(series.values.empty());
        for (double value : series.values) {
            EXPECT_EQ(sent.at(sensor).count(value), 1u) << value;
        }
    }
    // The counters grow by the lines sent: from at most the first scrape's count to the total,
    // never backwards.
    for (const Series& series : prometheus.query("crv_readings_total[10m]")) {
        SCOPED_TRACE(series.sensor);
        ASSERT_FALSE(series.values.empty());
        for (std::size_t i = 1; i < series.values.size(); ++i) {
            EXPECT_LE(series.values[i - 1], series.values[i]);
        }
        EXPECT_EQ(series.values.back(), count.at(series.sensor[2] - '0'));
    }
    EXPECT_EQ(prometheus.query("crv_temperature_celsius{sensor=\"DS2\"}").size(), 0u);
    EXPECT_EQ(prometheus.query("crv_board_up").size(), 1u);
    EXPECT_EQ(prometheus.query("crv_serial_interrupts_total").size(), 4u);

    const int status = prometheus.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run.endWithCtrlC();
}

}  // namespace
