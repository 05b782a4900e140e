// The logger's metrics in process, on a manual-clock PC with a scripted peer on COM1 that sends
// readings, a framing error and a break: the served exposition carries the line-status
// interrupts among every other family, and Prometheus's own checker passes it, also with
// readings that are no numbers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "logger/metrics_feed.h"
#include "logger/readings.h"
#include "logger/sensor_port.h"
#include "machine/core/machine.h"
#include "machine/lines/scripted_peer.h"
#include "metrics/metrics.h"
#include "serial/com.h"
#include "support/http_client.h"

namespace {

// Runs a command with text on its standard input; gives its exit status and output.
int runWithInput(const std::string& command, const std::string& input, std::string* pOutput) {
    char name[] = "/tmp/crv_metrics_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    FILE* pipe = popen((command + " < " + name + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        pOutput->append(buffer, n);
    }
    const int status = pclose(pipe);
    unlink(name);
    return status;
}

TEST(LoggerMetrics, LineStatusCausesAppearAndTheExpositionPassesPromtoolWithNaNAndInf) {
    char dir[] = "/tmp/crv_metrics_dir_XXXXXX";  // the line handling writes its log here
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);

    auto peer = pc::ScriptedPeer::make();
    pc::MachineConfig config;
    // A 16450: every byte is taken in the interrupt that reports its line status.
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16450, peer});
    auto machine = std::make_unique<pc::Machine>(config);
    machine->boot();

    char message[256] = "";
    ASSERT_EQ(StartMetrics("127.0.0.1:0", "1.1", message, sizeof message), 0) << message;
    const std::string address = METRICSAddress();
    const int port = std::atoi(address.c_str() + address.find(':') + 1);
    OpenSensorPort("1");

    peer->send("R 2.1\r\n1 21.75\r\n2 DS2 temp = 19.50\r\n");
    peer->sendFramingError('z');
    peer->sendBreak();
    peer->send("\r\n");
    for (int line = 0; line < 4; ++line) {
        HandleNextLine();
    }
    const std::string text = support::httpGet(port).body;
    EXPECT_GE(
        support::sampleOf(text, "crv_serial_interrupts_total{port=\"COM1\",cause=\"line_status\"}"),
        2)
        << text;
    EXPECT_GE(
        support::sampleOf(text, "crv_serial_interrupts_total{port=\"COM1\",cause=\"receive\"}"),
        30);
    EXPECT_EQ(support::sampleOf(text, "crv_readings_total{sensor=\"DS2\"}"), 1);
    EXPECT_EQ(support::sampleOf(text, "crv_temperature_celsius{sensor=\"DS1\"}"), 21.75);
    EXPECT_EQ(support::sampleOf(text, "crv_records_written_total"), 1);
    EXPECT_EQ(support::sampleOf(text, "crv_serial_dtr{port=\"COM1\"}"), 1);
    EXPECT_EQ(support::sampleOf(text, "crv_board_up"), 1);

    std::string output;
    EXPECT_EQ(runWithInput("promtool check metrics", text, &output), 0) << output << text;
    EXPECT_EQ(output, "") << "no lint findings";

    // Values that are no numbers, as a board's printf sends them: spelled as the format spells
    // them, so the scrape still passes; the series stay while the table shows their cells.
    peer->send("2 -nan\r\n3 inf\r\n4 -inf\r\n1 nan\r\n");
    for (int line = 0; line < 4; ++line) {
        HandleNextLine();
    }
    const std::string odd = support::httpGet(port).body;
    for (const char* sample : {"{sensor=\"DS1\"} NaN\n", "{sensor=\"DS2\"} NaN\n",
                               "{sensor=\"DS3\"} +Inf\n", "{sensor=\"DS4\"} -Inf\n"}) {
        EXPECT_NE(odd.find(std::string("crv_temperature_celsius") + sample), std::string::npos)
            << sample << odd;
    }
    output.clear();
    EXPECT_EQ(runWithInput("promtool check metrics", odd, &output), 0) << output << odd;

    ReleaseSensorPort();
    PublishLineMetrics(0);
    EXPECT_EQ(support::sampleOf(support::httpGet(port).body, "crv_serial_dtr{port=\"COM1\"}"), 0);
    COMExitHook();
    machine.reset();
    CloseLogFile();
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
