// The exposition of a snapshot and the address parser of the metrics module, without a server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "metrics/metrics.h"
#include "support/http_client.h"

namespace {

// Fills snapshots by hand, renders them to exposition text through format() and looks up single
// samples in that text, so the values are checked without a socket. The current time is an
// argument in nanoseconds, which lets a test put the last line exactly at the edge of the up
// window. A NaN from sampleOf is taken as the sign that a series is absent. The later tests call
// the label escaper and the address parser directly, and addressText turns a parsed address back
// into text for comparison.
constexpr int64_t kSecond = 1000000000;
const METRICSINFO kInfo = {"1.1", 1797940000.25};

// The string is built from the returned length, not from a terminator. When formatting fails the
// result is an empty string, so the lookups that follow never run on an unset buffer.
std::string format(const METRICSSNAPSHOT& snapshot, int64_t nowNs) {
    char text[METRICS_TEXT_SIZE];
    const int length = METRICSFormat(&snapshot, &kInfo, nowNs, text, sizeof text);
    EXPECT_GT(length, 0);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "";
}

TEST(Exposition, ShowsWhatTheConsoleShowsAndEveryCounter) {
    METRICSSNAPSHOT s{};
    // The values are, in order: shown by the table, read since the last silence, temperature,
    // number of readings, time of the last reading. Index i appears under the label DS(i+1), and
    // index 2 stays all zero to stand for a sensor never read.
    s.aSensors[0] = {1, 1, 21.44, 7, 1797940100};
    s.aSensors[1] = {0, 1, 19.5, 3, 1797940090};  // read, but its cell is empty now
    s.aSensors[3] = {1, 1, -3.25, 1, 1797940101};
    s.nRecordsWritten = 5;
    s.nOverflowReports = 2;
    s.nPort = 2;
    s.nRXInts = 4000000000ull;  // beyond 32 bits: the program counts on past the int counters
    s.nTXInts = 1;
    s.nLineInts = 3;
    s.nModemInts = 4;
    s.nISRCalls = 11;
    s.bDTR = 1;
    s.bHaveLine = 1;
    // With the time passed below, 102 s - 100 s = 2 s have gone by, which is inside the 3 s
    // window. The board must be up here, or the temperatures checked next would be absent.
    s.nLastLineNs = 100 * kSecond;
    s.nUpWindowNs = 3 * kSecond;
    const std::string text = format(s, 102 * kSecond);

    EXPECT_DOUBLE_EQ(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS1\"}"), 21.44);
    // DS2 and DS3 both lack a temperature but for different reasons: DS2 was read and its cell is
    // empty, DS3 was never read. The reading times tell them apart, as DS2 keeps its own and DS3
    // has none.
    EXPECT_TRUE(std::isnan(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS2\"}")));
    EXPECT_TRUE(std::isnan(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS3\"}")));
    EXPECT_DOUBLE_EQ(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS4\"}"), -3.25);
    EXPECT_EQ(support::sampleOf(text, "crv_reading_timestamp_seconds{sensor=\"DS2\"}"), 1797940090);
    EXPECT_TRUE(
        std::isnan(support::sampleOf(text, "crv_reading_timestamp_seconds{sensor=\"DS3\"}")))
        << "a sensor never read has no time";
    EXPECT_EQ(support::sampleOf(text, "crv_readings_total{sensor=\"DS3\"}"), 0)
        << "counters from 0";
    EXPECT_EQ(support::sampleOf(text, "crv_readings_total{sensor=\"DS1\"}"), 7);
    EXPECT_EQ(support::sampleOf(text, "crv_records_written_total"), 5);
    EXPECT_EQ(support::sampleOf(text, "crv_receive_overflows_total"), 2);
    // The causes stand in the same order as the counts, which repeat nRXInts, nTXInts, nLineInts
    // and nModemInts from above. The COM2 label comes from nPort = 2.
    const char* const causes[] = {"receive", "transmit", "line_status", "modem_status"};
    // 4000000000 is above 2147483647, so a signed 32-bit step on the way to the text would show as
    // a wrong value. A double holds it exactly.
    const double counts[] = {4000000000.0, 1, 3, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(
            support::sampleOf(text, std::string("crv_serial_interrupts_total{port=\"COM2\",") +
                                        "cause=\"" + causes[i] + "\"}"),
            counts[i])
            << causes[i];
    }
    EXPECT_EQ(support::sampleOf(text, "crv_serial_isr_calls_total{port=\"COM2\"}"), 11);
    EXPECT_EQ(support::sampleOf(text, "crv_serial_dtr{port=\"COM2\"}"), 1);
    EXPECT_EQ(support::sampleOf(text, "crv_board_up"), 1);
    EXPECT_EQ(support::sampleOf(text, "crv_build_info{version=\"1.1\"}"), 1);
    EXPECT_DOUBLE_EQ(support::sampleOf(text, "process_start_time_seconds"), 1797940000.25);

    // Every family has its HELP and TYPE, counters end in _total.
    for (const char* family :
         {"crv_build_info gauge", "process_start_time_seconds gauge",
          "crv_temperature_celsius gauge", "crv_reading_timestamp_seconds gauge",
          "crv_readings_total counter", "crv_records_written_total counter",
          "crv_receive_overflows_total counter", "crv_serial_interrupts_total counter",
          "crv_serial_isr_calls_total counter", "crv_serial_dtr gauge", "crv_board_up gauge"}) {
        // Each entry is a name, a space and a type. The whole entry must follow "# TYPE ", and the
        // part before the space serves for the HELP line, whose wording is left open.
        const std::string name = std::string(family).substr(0, std::string(family).find(' '));
        EXPECT_NE(text.find("# TYPE " + std::string(family) + "\n"), std::string::npos) << family;
        EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << family;
    }
}

TEST(Exposition, TheBoardIsUpWhileItsLastLineIsWithinTheWindowAndValuesOnlyThen) {
    struct Case {
        int haveLine;
        int64_t sinceLastLine;
        double up;
    };
    // The first row has no time elapsed and is still down, so the missing line decides there, not
    // the clock. The window includes its end: 3000000000 ns is up and 3000000001 ns is down.
    const Case cases[] = {
        {0, 0, 0},                // nothing arrived yet
        {1, 0, 1},                // a line just now
        {1, 3 * kSecond, 1},      // at the window's end
        {1, 3 * kSecond + 1, 0},  // just past it
        {1, 3600 * kSecond, 0},   // silent for an hour
    };
    for (const Case& c : cases) {
        METRICSSNAPSHOT s{};
        s.bHaveLine = c.haveLine;
        s.nLastLineNs = 50 * kSecond;
        s.nUpWindowNs = 3 * kSecond;
        s.aSensors[0] = {1, 1, 21.5, 1, 1797940100};  // shown by the table, read since a silence
        const std::string text = format(s, 50 * kSecond + c.sinceLastLine);
        EXPECT_EQ(support::sampleOf(text, "crv_board_up"), c.up)
            << c.haveLine << " " << c.sinceLastLine;
        // A silent board's values leave with it, so that Prometheus marks them stale.
        EXPECT_EQ(!std::isnan(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS1\"}")),
                  c.up == 1)
            << c.haveLine << " " << c.sinceLastLine;
    }

    // With the board up: a value shows while the table shows it and the sensor has read since
    // the board was last silent; its reading time and count stay in any case.
    struct Sensor {
        int shown;
        int fresh;
        bool present;
    };
    // A temperature needs both flags, so either one at 0 takes the series away.
    for (const Sensor& c : {Sensor{1, 1, true}, Sensor{1, 0, false}, Sensor{0, 1, false}}) {
        METRICSSNAPSHOT s{};
        s.bHaveLine = 1;
        s.nUpWindowNs = 3 * kSecond;
        s.aSensors[2] = {c.shown, c.fresh, 4.06, 2, 1797940100};
        // The last line and the current time are both 0, so nothing has elapsed and the board is
        // up. A missing temperature can then come from the sensor's flags alone.
        const std::string text = format(s, 0);
        EXPECT_EQ(!std::isnan(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS3\"}")),
                  c.present)
            << c.shown << c.fresh;
        EXPECT_EQ(support::sampleOf(text, "crv_readings_total{sensor=\"DS3\"}"), 2);
        EXPECT_EQ(support::sampleOf(text, "crv_reading_timestamp_seconds{sensor=\"DS3\"}"),
                  1797940100);
    }
}

TEST(Exposition, ATooSmallBufferGivesMinusOneAndLabelValuesAreEscaped) {
    METRICSSNAPSHOT s{};
    // Before the program has its port open there are no port series.
    EXPECT_EQ(format(s, 0).find("{port="), std::string::npos);
    // Even an empty snapshot needs more than 512 bytes. The result is -1, not the length of a
    // shortened text.
    char small[512];
    EXPECT_EQ(METRICSFormat(&s, &kInfo, 0, small, sizeof small), -1);

    struct Case {
        const char* value;
        const char* escaped;
    };
    const Case cases[] = {
        {"1.1", "1.1"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[64];
        // The returned length counts the escaped characters without the terminator: a"b becomes a,
        // backslash, quote, b and gives 4.
        EXPECT_EQ(METRICSEscapeLabel(c.value, out, sizeof out),
                  static_cast<int>(std::string(c.escaped).size()));
        EXPECT_STREQ(out, c.escaped);
    }
    // The escaped form of ab" takes 4 characters and a terminator, 5 bytes in all, so it fails
    // here. The 3 characters of abc and their terminator fill the 4 bytes exactly.
    char tight[4];
    EXPECT_EQ(METRICSEscapeLabel("ab\"", tight, sizeof tight), -1) << "the escape does not fit";
    EXPECT_EQ(METRICSEscapeLabel("abc", tight, sizeof tight), 3);

    // A version with a quote does not break the exposition.
    const METRICSINFO odd = {"1.1 \"test\"", 0};
    char text[METRICS_TEXT_SIZE];
    // A failure must end the test here, because the next check reads text as a string and it has
    // no initial value.
    ASSERT_GT(METRICSFormat(&s, &odd, 0, text, sizeof text), 0);
    EXPECT_NE(std::string(text).find("crv_build_info{version=\"1.1 \\\"test\\\"\"} 1\n"),
              std::string::npos);
}

// Any family other than AF_INET6 is read as IPv4. The 16 bytes beyond the host leave room for two
// brackets, a colon and a port of up to five digits. Ports are stored in network byte order, hence
// ntohs.
std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN];
    char text[INET6_ADDRSTRLEN + 16];
    if (address.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &p->sin6_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "[%s]:%u", host, ntohs(p->sin6_port));
    } else {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &p->sin_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%u", host, ntohs(p->sin_port));
    }
    return text;
}

TEST(MetricsAddress, ParsesHostAndPortAndSaysWhatIsWrong) {
    struct Case {
        const char* text;
        const char* address;  // the parsed address, or null when refused
        const char* reason;   // part of the reason when refused
    };
    const Case cases[] = {
        {"9464", "127.0.0.1:9464", nullptr},
        {"0", "127.0.0.1:0", nullptr},
        {"0.0.0.0:9464", "0.0.0.0:9464", nullptr},
        {"[::1]:65535", "[::1]:65535", nullptr},
        {"localhost:80", "127.0.0.1:80", nullptr},
        {"", nullptr, "port is not a number from 0 to 65535"},
        {"65536", nullptr, "port is not a number from 0 to 65535"},
        {"9464x", nullptr, "port is not a number"},
        {"-1", nullptr, "port is not a number"},
        {"127.0.0.1:", nullptr, "port is not a number"},
        {"127.0.0.1:000009464", nullptr, "port is not a number"},
        {":9464", nullptr, "no host before ':'"},
        {"::1:9464", nullptr, "IPv6 address goes in brackets"},
        {"[::1]", nullptr, "needs \"]:PORT\""},
        {"[]:9464", nullptr, "no IPv6 address"},
        {"[127.0.0.1]:9464", nullptr, "host '127.0.0.1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage address{};
        int length = 0;
        char reason[256] = "";
        const int ok =
            METRICSParseAddress(c.text, &address, sizeof address, &length, reason, sizeof reason);
        // A null address selects the refusal branch. The reason is compared in part, so a row can
        // name just the words that matter to it.
        if (c.address != nullptr) {
            ASSERT_EQ(ok, 1) << reason;
            EXPECT_EQ(addressText(address), c.address);
            // The length must be that of the family's own structure, not of the larger
            // sockaddr_storage that holds it.
            EXPECT_EQ(length, address.ss_family == AF_INET6 ? int(sizeof(sockaddr_in6))
                                                            : int(sizeof(sockaddr_in)));
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
        }
    }
}

}  // namespace
