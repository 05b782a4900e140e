// What crv says on standard error about the board itself, without --metrics: the hint when
// nothing at all arrives after DTR, and the board falling silent and talking again, each once
// and in order. The test plays the board on a pty pair of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/support/crv_child.h"
#include "e2e/support/pty_pair.h"
#include "support/event_lines.h"

namespace {

using support::CrvChild;
using support::TempDir;

constexpr int kWait = 20000;  // ms

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

bool waitForErr(CrvChild& child, const std::string& part, std::size_t count) {
    return child.waitFor([&](const std::string&) { return countOf(child.err(), part) >= count; },
                         kWait);
}

void send(int fd, const std::string& line) {
    const std::string bytes = line + "\r\n";
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void endWithCtrlC(CrvChild& child) {
    child.typeCtrlC();
    const int status = child.finish(kWait);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << child.err();
}

TEST(CrvBoardEvents, NothingAtAllAfterDTRGivesOneHint) {
    TempDir dir;
    CrvChild child({}, {{"PC_COM1", "idle"}}, dir.path());
    ASSERT_TRUE(waitForErr(child, "nothing received", 1)) << child.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    endWithCtrlC(child);
    EXPECT_EQ(withoutEventMarks(child.err()),
              "COM1 (3F8h, IRQ 4): nothing received 10 s after DTR was raised; check the "
              "board's power and cable, that it is on this port and the port on this IRQ, and "
              "that it sends at 2400 bit/s, 8N2\n");
}

TEST(CrvBoardEvents, ASilentBoardIsSaidOnceAndItsNextLineOnceWithoutAHint) {
    TempDir dir;
    support::Pty pty = support::openPty();
    CrvChild child({"1", "1"}, {{"PC_COM1", pty.slave}}, dir.path());
    ASSERT_TRUE(child.waitForText("Awaiting data from microcontroller ...\r", kWait));
    send(pty.master, "R 2.1");
    for (const char* line : {"1 21.25", "2 18.50", "3 25.00", "4 4.75"}) {
        send(pty.master, line);
    }
    ASSERT_TRUE(waitForErr(child, "(board silent)", 1)) << child.err();
    ASSERT_TRUE(child.waitForText("   4.75 |", kWait));
    send(pty.master, "2 19.00");
    ASSERT_TRUE(waitForErr(child, "(board back)", 1)) << child.err();
    ASSERT_TRUE(child.waitForText("  19.00 |", kWait)) << "the line is taken as ever";
    // Silent again past the hint's 10 s: a second silence, and still no hint.
    ASSERT_TRUE(waitForErr(child, "(board silent)", 2)) << child.err();
    std::this_thread::sleep_for(std::chrono::seconds(9));
    endWithCtrlC(child);
    ::close(pty.master);

    const std::string err = withoutEventMarks(child.err());
    EXPECT_EQ(countOf(err, "COM1: no line for "), 2u) << err;
    EXPECT_EQ(countOf(err, "COM1: a line again after "), 1u) << err;
    EXPECT_LT(err.find("(board silent)"), err.find("(board back)")) << err;
    EXPECT_LT(err.find("(board back)"), err.rfind("(board silent)")) << err;
    EXPECT_EQ(err.find("nothing received"), std::string::npos) << err;
}

}  // namespace
