// The metrics server in the test's own process: what it answers, what it leaves alone in the
// process (signal dispositions and mask, descriptors, threads), and a client that resets the
// connection while answers are still going out.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "support/http_client.h"

namespace {

// Runs the metrics server inside the test process and talks to it over loopback, through the HTTP
// helper for ordinary requests and through exchangeRaw where the exact bytes matter. Tests that
// need a running server get its port from startServer and call METRICSStop when done, since
// threads and descriptors are counted for the whole process. Side effects are found by comparison:
// signal state and the number of entries under /proc/self are taken before the server starts and
// again after it stops.
const METRICSINFO kInfo = {"1.1", 1797940000};

// The count includes "." and "..", and for /proc/self/fd also the descriptor that opendir holds
// meanwhile. These extras are the same at each call, so two counts can be compared but one alone
// is not the number of descriptors. A directory that cannot be opened gives 0.
int entriesIn(const char* path) {
    int count = 0;
    if (DIR* dir = opendir(path)) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Starts the server on a free loopback port; gives the port.
int startServer() {
    char message[256] = "";
    EXPECT_EQ(METRICSStart("127.0.0.1:0", &kInfo, message, sizeof message), 0) << message;
    const std::string address = METRICSAddress();
    EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    return std::atoi(address.c_str() + address.find(':') + 1);
}

TEST(MetricsServer, AnswersGetOfMetricsAndTheIndexAndNothingElse) {
    const int port = startServer();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* type;  // Content-Type
        const char* body;  // part of the body
    };
    // A query string does not change the resource, but a trailing slash does. An empty body part
    // matches any body, so the HEAD row rests on its status, type and length.
    const Case cases[] = {
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "# TYPE crv_board_up"},
        {"GET", "/metrics?x=1", 200, "text/plain; version=0.0.4; charset=utf-8", "crv_board_up 0"},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
        {"GET", "/", 200, "text/html; charset=utf-8", "<a href=\"/metrics\">"},
        {"GET", "/metrics/", 404, "text/plain; charset=utf-8", "/readings.json"},
        {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8", "Not found"},
        {"POST", "/metrics", 405, "text/plain; charset=utf-8", "only GET and HEAD"},
        {"PUT", "/", 405, "text/plain; charset=utf-8", "only GET and HEAD"},
        {"DELETE", "/metrics", 405, "text/plain; charset=utf-8", "only GET and HEAD"},
        {"OPTIONS", "*", 405, "text/plain; charset=utf-8", "only GET and HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const support::HttpAnswer answer = support::httpGet(port, c.path, c.method);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_EQ(support::headerOf(answer, "Content-Type"), c.type);
        EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
        if (c.status == 405) {
            EXPECT_EQ(support::headerOf(answer, "Allow"), "GET, HEAD");
        }
        if (std::string(c.method) == "HEAD") {
            // HEAD announces the size of the exposition although no body follows. More than 1000
            // shows that the text was really measured.
            EXPECT_GT(std::atoi(support::headerOf(answer, "Content-Length").c_str()), 1000);
        }
    }
    // A GET with a body is answered without the body being read, and the connection closed.
    const support::HttpAnswer withBody = support::httpExchange(
        port, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(withBody.status, 200);
    // The stop has to come before the two checks below: the address becomes empty again and the
    // old port no longer accepts a connection.
    METRICSStop();
    EXPECT_EQ(std::string(METRICSAddress()), "");
    EXPECT_LT(support::connectLoopback(port), 0) << "the socket is closed";
}

TEST(MetricsServer, AScrapeShowsTheLatestSnapshot) {
    const int port = startServer();
    METRICSSNAPSHOT s{};
    s.nPort = 1;
    s.bHaveLine = 1;  // the board up for the whole test
    // nLastLineNs stays 0, so the elapsed time is whatever the server's clock reads. Half of
    // INT64_MAX is about 146 years in nanoseconds, and adding another value of that size still
    // does not overflow.
    s.nUpWindowNs = INT64_MAX / 2;
    s.aSensors[2] = {1, 1, 25.31, 1, 1797940001};
    METRICSPublish(&s);
    std::string text = support::httpGet(port).body;
    EXPECT_EQ(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS3\"}"), 25.31);
    // The second snapshot replaces the first as a whole. With the shown flag at 0 the temperature
    // goes while the reading count moves on to 2.
    s.aSensors[2] = {0, 1, 25.31, 2, 1797940002};
    s.nRecordsWritten = 9;
    METRICSPublish(&s);
    text = support::httpGet(port).body;
    // The brace limits the search to samples, as the HELP and TYPE lines have a space after the
    // name.
    EXPECT_EQ(text.find("crv_temperature_celsius{"), std::string::npos);
    EXPECT_EQ(support::sampleOf(text, "crv_readings_total{sensor=\"DS3\"}"), 2);
    EXPECT_EQ(support::sampleOf(text, "crv_records_written_total"), 9);
    METRICSStop();
}

// Everything a server sends on one connection for `request`, until it closes (closed true) or
// has been silent for 1 s.
struct Exchange {
    std::string bytes;
    bool closed = false;
};
Exchange exchangeRaw(int port, const std::string& request) {
    Exchange exchange;
    const int fd = support::connectLoopback(port);
    EXPECT_GE(fd, 0);
    // MSG_NOSIGNAL turns a connection already closed by the server into a failed send instead of a
    // SIGPIPE that would end the test program.
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    for (;;) {
        pollfd item{fd, POLLIN, 0};
        // The 1000 ms start again after each read, so a long answer is not cut off while bytes
        // keep coming. Leaving here keeps closed at false.
        if (poll(&item, 1, 1000) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // An error counts as closed too: a server that closes with request bytes still unread may
        // cause a reset instead of an orderly end.
        if (n <= 0) {
            exchange.closed = true;
            break;
        }
        exchange.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return exchange;
}

// The status lines in what a server sent: "HTTP/1.1 200", ...
std::vector<std::string> statusLines(const std::string& bytes) {
    std::vector<std::string> found;
    for (std::size_t at = bytes.find("HTTP/1."); at != std::string::npos;
         at = bytes.find("HTTP/1.", at + 1)) {
        // A status line counts at the very start or right after a newline. A later answer on the
        // same connection is therefore found only if the body before it ends in a newline.
        if (at == 0 || bytes[at - 1] == '\n') {
            // Twelve characters cover "HTTP/1.1 " and the three digits of the code.
            found.push_back(bytes.substr(at, 12));
        }
    }
    return found;
}

TEST(MetricsServer, HeadsRfc9112ForbidsAreRefusedOnceAndSmugglingShapesAnsweredOnce) {
    const int port = startServer();
    // The blank line that ends the head is left out so that a row can add more headers. Adding
    // "\r\n" makes it a complete request.
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> statuses;  // every answer sent, in order
        bool closed;                        // then closed by the server
    };
    // Several rows append a second complete request. If the server took those bytes as a request,
    // a second status would appear and the comparison would fail. The last row is the opposite
    // case: four separate requests get four answers and the connection stays open, so its exchange
    // ends by silence.
    const Case cases[] = {
        // What the HTTP library takes as it comes, refused by the server's own check.
        {"blank before the colon",
         get + "Content-Length : 36\r\n\r\n" + get + "\r\n",
         {"HTTP/1.1 400"},
         true},
        {"no Host", "GET /metrics HTTP/1.1\r\n\r\n", {"HTTP/1.1 400"}, true},
        {"two Hosts", get + "Host: y\r\n\r\n", {"HTTP/1.1 400"}, true},
        {"HTTP/1.0 needs none", "GET /metrics HTTP/1.0\r\n\r\n", {"HTTP/1.1 200"}, true},
        // Smuggling shapes: one answer, and the rest of the bytes never read as a request.
        {"length and chunked",
         get + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get + "\r\n",
         {"HTTP/1.1 200"},
         true},
        {"two lengths",
         get + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde" + get + "\r\n",
         {"HTTP/1.1 200"},
         true},
        {"chunked GET",
         get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get + "\r\n",
         {"HTTP/1.1 200"},
         true},
        // The library's own refusals.
        {"version 2.5", "GET /metrics HTTP/2.5\r\nHost: x\r\n\r\n", {"HTTP/1.1 505"}, true},
        {"long target",
         "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         {"HTTP/1.1 414"},
         true},
        {"long head", get + "X-A: " + std::string(8000, 'a') + "\r\n\r\n", {"HTTP/1.1 431"}, true},
        // Paths that name no resource.
        {"probes",
         "GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\nGET //metrics HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /%2e%2e/secret HTTP/1.1\r\nHost: x\r\n\r\nGET /.git/config HTTP/1.1\r\nHost: "
         "x\r\n\r\n",
         {"HTTP/1.1 404", "HTTP/1.1 404", "HTTP/1.1 404", "HTTP/1.1 404"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange exchange = exchangeRaw(port, c.request);
        EXPECT_EQ(statusLines(exchange.bytes), c.statuses) << exchange.bytes.substr(0, 400);
        EXPECT_EQ(exchange.closed, c.closed);
        // "HTTP/1.1 " is 9 characters long, so the code is left.
        const std::string code = c.statuses[0].substr(9);
        if (code == "400" || code == "404" || code == "200") {  // the server's own answers
            // The head ends at the first blank line, so in the row with four answers the first one
            // is checked. The leading "\r\n" in the searches ties each header name to the start of
            // a line.
            const std::string head = exchange.bytes.substr(0, exchange.bytes.find("\r\n\r\n"));
            EXPECT_NE(head.find("\r\nContent-Security-Policy: default-src 'none'"),
                      std::string::npos)
                << head;
            EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff"), std::string::npos);
            EXPECT_NE(head.find("\r\nContent-Type: text/plain"), std::string::npos);
        }
    }

    // 1,000 pipelined scrapes on one connection: 1,000 answers, and the connection stays.
    std::string pipelined;
    for (int i = 0; i < 1000; ++i) {
        pipelined += get + "\r\n";
    }
    // Each request is 34 bytes, so 34000 bytes go out in one send before the first answer is read.
    // The exchange then ends after 1 s of silence, which is what leaves closed at false.
    const Exchange many = exchangeRaw(port, pipelined);
    const std::vector<std::string> statuses = statusLines(many.bytes);
    EXPECT_EQ(statuses.size(), 1000u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 200"), 1000);
    EXPECT_FALSE(many.closed);
    METRICSStop();
}

struct SignalState {
    // Signal n is at index n - 1, as there is no signal 0.
    std::vector<struct sigaction> actions;
    sigset_t mask;
};

SignalState signalState() {
    SignalState state;
    for (int n = 1; n < NSIG; ++n) {
        struct sigaction action {};
        // A null new action makes this a pure query. For a number that the C library keeps to
        // itself the call fails and the zeroed action is stored, which compares equal in both
        // states.
        sigaction(n, nullptr, &action);
        state.actions.push_back(action);
    }
    // With a null set the first argument is ignored and the calling thread's mask is just read.
    pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
    return state;
}

void expectSameSignals(const SignalState& a, const SignalState& b) {
    for (int n = 1; n < NSIG; ++n) {
        const struct sigaction& x = a.actions[static_cast<std::size_t>(n - 1)];
        const struct sigaction& y = b.actions[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(x.sa_handler, y.sa_handler) << "signal " << n;
        EXPECT_EQ(x.sa_flags, y.sa_flags) << "signal " << n;
        EXPECT_EQ(sigismember(&a.mask, n), sigismember(&b.mask, n)) << "signal " << n;
    }
}

// Requests sent as fast as the server takes them, answers read by nobody on a small receive
// buffer, then a reset: the server is in the middle of writing an answer (its send queue is
// full: 4000 answers are more than the largest loopback send buffer) when the connection goes.
void resetInTheMiddleOfAnswers(int port, bool pause) {
    const int fd = support::connectLoopback(port);
    ASSERT_GE(fd, 0);
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string requests;
    for (int i = 0; i < 4000; ++i) {
        requests += request;
    }
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Nobody reads the answers, so the server gets stuck writing and stops taking requests. A
    // blocking send could then wait forever. MSG_DONTWAIT fails instead, the loop tries again
    // after 5 ms, and the 2 s limit ends it even if not all requests went out.
    while (sent < requests.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t n =
            send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    char some[512];
    // This waits for the first bytes of an answer, so that the reset cannot come before the server
    // has begun to write.
    ASSERT_GT(recv(fd, some, sizeof some, 0), 0) << "the answers have begun";
    // The pause gives the server 10 ms more to run into the full queue. Without it the reset
    // follows at once, so the two kinds of round hit different moments.
    if (pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Linger switched on with a time of 0 makes close drop the connection with a reset instead of
    // the usual orderly end.
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

TEST(MetricsServer, LeavesTheProcessAsItFoundItAndRaisesNoSigpipe) {
    // SIGPIPE at its default: one raised anywhere in the process ends this test.
    signal(SIGPIPE, SIG_DFL);
    // Taken after SIGPIPE was set to its default, so that the comparisons below expect that
    // setting and not the one the test program began with.
    const SignalState before = signalState();
    const int descriptors = entriesIn("/proc/self/fd");
    const int threads = entriesIn("/proc/self/task");

    const int port = startServer();
    expectSameSignals(before, signalState());
    EXPECT_EQ(entriesIn("/proc/self/task"), threads + 1) << "one thread serves";
    // Even rounds pause before the reset and odd ones do not, ten of each.
    for (int i = 0; i < 20; ++i) {
        resetInTheMiddleOfAnswers(port, i % 2 == 0);
    }
    EXPECT_EQ(support::httpGet(port).status, 200) << "still serving";
    METRICSStop();

    expectSameSignals(before, signalState());
    // A SIGPIPE raised while blocked would not end the process but stay pending, so surviving the
    // resets is not enough and the pending set is checked as well.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

TEST(MetricsServer, AnAddressThatCannotBeUsedLeavesNothingOpen) {
    // A listener of the test's own holds a port.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind, and getsockname below puts it into
    // address for the first case.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Counted with the blocker already open, so its descriptor belongs to the expected number.
    const int descriptors = entriesIn("/proc/self/fd");
    struct Case {
        std::string address;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), -2, "Address already in use"},
        {"192.0.2.1:9464", -2, "Cannot assign requested address"},  // not this host's
        {"70000", -1, "the port is not a number from 0 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        char message[256] = "";
        EXPECT_EQ(METRICSStart(c.address.c_str(), &kInfo, message, sizeof message), c.result);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(std::string(METRICSAddress()), "");
        // Compared after each attempt, so a descriptor left open shows up at the case that caused
        // it.
        EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
    }
    close(blocker);
}

}  // namespace
