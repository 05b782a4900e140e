// The simulated sensor board: a small microcontroller with up to four temperature sensors at
// the far end of a serial line.
//
// Behaviour, as such boards behave:
//  - It is held in reset while DTR is inactive and starts when DTR rises (the usual wiring of
//    DTR to the microcontroller's reset through a capacitor). After its start-up time it sends
//    its version line, "R " and the version text.
//  - Then it reads its sensors in turn, 1, 2, ..., n, 1, ..., one reading line per sensor at
//    the chosen cadence (the time from the start of one line to the start of the next; a line
//    that takes longer than that is followed at once by the next).
//  - Reading lines come in two forms: short, "n vv.vv"; long, "n " then the 11 characters
//    "DSn temp = " then the value. By default the form alternates with every round through
//    the sensors, so both forms reach the line handling.
//  - Temperatures are plausible room and fridge values that drift slowly (minutes), with the
//    sensors' resolution of 1/16 degree. They follow the machine clock, so a run on the manual
//    clock is repeatable.
//  - Every line ends with CR LF. Characters go out at 2400 bit/s, 8 data bits, no parity, two
//    stop bits (another rate and format by option, to play a mismatch), one character time
//    (11 bits, 4.6 ms) each, paced on the machine clock. A UART programmed with another rate or
//    format decodes these frames as a wire would make it (framing errors, garbage).
//  - When DTR drops the board is in reset again and falls silent at once: a character being
//    shifted out is cut off and never completes.
//  - The board does not listen: characters the UART sends are ignored; it drives none of the
//    UART's modem inputs (they read inactive).
//
// Nothing the board does allocates once it is powered on: DTR changes reach it from inside a
// UART register access, which may come from an interrupt routine, and its clock events run
// wherever the clock runs them.
#pragma once

#include <cstdint>
#include <string>

#include "machine/core/clock.h"
#include "machine/core/line.h"

namespace pc {

enum class ReadingForm : std::uint8_t {
    kShort,  // "n vv.vv"
    kLong,   // "n DSn temp = vv.vv"
    kBoth,   // alternating with every round through the sensors
};

struct SensorBoardOptions {
    Nanos period = 1 * kSecond;  // cadence of reading lines (start to start)
    int sensors = 4;             // 1 to 4
    ReadingForm form = ReadingForm::kBoth;
    std::string version = "2.1";  // the text after "R " in the version line; at most 20 chars
    // What the board's own UART sends: 2400 bit/s (divisor 48 of 115200), 8N2.
    LineFormat format{48, 8, true, Parity::kNone, false};
    // Diagnostic trace: when not empty, a file created at power-on that receives one line per
    // event, "<machine time in ns> <event>": "dtr on", "dtr off", "sent <line>" (when a line's
    // LF has gone out), "power off".
    std::string tracePath;
};

// Parses the board's options: a comma-separated list of period=DURATION (a number with the
// unit ns, us, ms or s, from 1ns to 86400s), sensors=1..4, form=short|long|both, version=TEXT,
// rate=BITS (bit/s that divide 115200, as the board's UART clock does), format=DPS (data bits
// 5 to 8, parity N, O, E, M or S, stop bits 1 or 2, 1.5 with 5 data bits: "8N2", "7E1",
// "5N1.5"), trace=PATH. Empty text leaves the defaults. False with *pError set to a message
// naming the bad item. Nothing is opened.
bool parseSensorBoardOptions(const std::string& text, SensorBoardOptions* pOptions,
                             std::string* pError);

// The longest duration an option takes: a day.
constexpr Nanos kMaxDuration = 86400 * kSecond;

// Parses a duration such as "200ms" or "2s" into nanoseconds; false when it is not one or is
// longer than kMaxDuration.
bool parseDuration(const std::string& text, Nanos* pDuration);

class SensorBoard final : public LineEnd {
  public:
    // How long the microcontroller runs its start-up code after reset before it sends.
    static constexpr Nanos kStartUpTime = 100 * kMillisecond;
    static constexpr std::size_t kMaxVersionLength = 20;

    explicit SensorBoard(SensorBoardOptions options);
    ~SensorBoard() override;

    // Opens the trace file, when there is one, so that a path that cannot be written stops the
    // start; false with *pError naming the path and the reason. It is opened without blocking:
    // a FIFO without a reader is refused, and a line the file cannot take at once is dropped.
    bool openTrace(std::string* pError);

    // LineEnd
    void attach(LinePort& port) override;
    void detach() override;
    void transmit(const Frame& frame) override;
    void modemOutputs(bool dtr, bool rts) override;
    void powerOn() override;
    void powerOff() override;

    // Test API (lock held).
    bool running() const { return running_; }
    std::uint64_t linesSent() const { return linesSent_; }
    // The temperature sensor (0 to 3) shows at machine time `at`, in 1/16 degree.
    static int temperatureSixteenths(int sensor, Nanos at);

  private:
    static void onLine(void* self);
    static void onCharacter(void* self);
    void startLine();
    void sendNextCharacter();
    void stop();
    void trace(const char* event, const char* text);

    SensorBoardOptions options_;
    LinePort* port_ = nullptr;
    ClockEvent lineEvent_;       // start of the next line
    ClockEvent characterEvent_;  // end of the character being shifted out
    bool dtr_ = false;
    bool running_ = false;  // out of reset (DTR active)
    bool versionSent_ = false;
    int nextSensor_ = 0;       // 0 to sensors - 1
    std::uint64_t round_ = 0;  // rounds through all sensors completed
    Nanos lineStart_ = 0;      // machine time the current line started
    char line_[48] = {};       // the line being sent, CR LF included
    int lineLength_ = 0;
    int position_ = 0;  // next character of line_ to send
    std::uint64_t linesSent_ = 0;
    int traceFd_ = -1;
};

}  // namespace pc
