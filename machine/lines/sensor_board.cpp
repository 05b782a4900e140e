/*
 * Turns option text into settings and plays the far end of a serial line as a chain of two clock
 * events. A DTR rise arms lineEvent_, whose handler builds a line in line_ and arms
 * characterEvent_; that one hands over a frame per firing, re-arms itself until the line is out,
 * then arms lineEvent_ again. Within the chain, times follow from the events' due times and not
 * from when a handler runs, so the cadence does not drift. A DTR drop or power-off breaks the
 * chain through stop(). The optional trace file is opened by openTrace() and closed by powerOff()
 * or the destructor.
 */
#include "sensor_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "machine/core/board.h"

namespace pc {

namespace {

// The board's UART clock: a rate is this divided by a whole divisor.
constexpr long kUartClockRate = 115200;

// One sensor's climate: a base temperature and two slow swings of different periods, so that
// the values drift without repeating quickly.
struct SensorClimate {
    double base;         // degrees
    double swing;        // degrees, first swing's amplitude
    double swingPeriod;  // seconds
    double ripple;       // degrees, second swing's amplitude
    double ripplePeriod;
};

// Four entries, matching the upper limit of the sensors option and the mask in
// temperatureSixteenths().
constexpr SensorClimate kClimates[4] = {
    {21.5, 1.2, 1500.0, 0.3, 97.0},   // living room
    {19.0, 0.8, 2300.0, 0.2, 131.0},  // hall
    {24.5, 1.8, 1100.0, 0.4, 73.0},   // beside the heating
    {5.0, 1.5, 1800.0, 0.25, 53.0},   // fridge, compressor cycling
};

// Appends text to a fixed buffer (no allocation; usable inside a register access).
struct FixedText {
    // Borrowed from the caller, which keeps the buffer alive; size is its full capacity,
    // terminator included.
    char* pText;
    std::size_t size;
    // Characters written so far, without the terminating NUL.
    std::size_t length = 0;

    void put(char c) {
        // One byte stays reserved for the NUL, so a size of 48 holds 47 characters. Characters
        // beyond that are dropped silently.
        if (length + 1 < size) {
            pText[length++] = c;
            // Terminated after each character, so the text can be read as a C string at any point
            // after the first put().
            pText[length] = '\0';
        }
    }
    void put(const char* s) {
        while (*s != '\0') {
            put(*s++);
        }
    }
    void putNumber(std::uint64_t value) {
        // A 64-bit value has at most 20 decimal digits, so 24 is enough.
        char digits[24];
        int count = 0;
        // The body runs before the test, so that 0 still yields the digit "0".
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        // The digits were produced lowest first and are written out in reverse.
        while (count > 0) {
            put(digits[--count]);
        }
    }
    // A temperature in 1/16 degree as "%.2f" would print it (rounded half away from zero).
    void putTemperature(int sixteenths) {
        const bool negative = sixteenths < 0;
        const long magnitude = std::labs(sixteenths);
        // Adding 8, half the divisor, rounds to the nearest hundredth: 2 sixteenths (0.125) give
        // 208 / 16 = 13, printed as 0.13. Working on the magnitude makes negative values round the
        // same way, so -2 gives -0.13.
        const long hundredths = (magnitude * 100 + 8) / 16;
        if (negative && hundredths != 0) {
            put('-');
        }
        putNumber(static_cast<std::uint64_t>(hundredths / 100));
        put('.');
        put(static_cast<char>('0' + hundredths / 10 % 10));
        put(static_cast<char>('0' + hundredths % 10));
    }
};

// A decimal number of digits only (no sign, no blanks) from low to high. The number of digits
// is bounded before any arithmetic, so no text can overflow it.
bool parseInteger(const std::string& text, long low, long high, long* pValue) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long. Leading zeros count
    // towards the nine.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    // *pValue is written only after this check, so a refused text leaves it unchanged.
    if (value < low || value > high) {
        return false;
    }
    *pValue = value;
    return true;
}

// A format as "8N2": data bits, parity, stop bits ("1.5" with 5 data bits, where the UART's
// second stop bit is half a bit).
bool parseFormat(const std::string& text, LineFormat* pFormat) {
    // The position of a letter here is cast to Parity below, so the order has to match that
    // enumeration's values.
    static constexpr char kParities[] = "NOEMS";
    if (text.size() < 3 || text[0] < '5' || text[0] > '8') {
        return false;
    }
    // The cast to unsigned char is needed because toupper() is undefined for negative values other
    // than EOF. Lower-case letters are accepted this way.
    const char* pParity = std::strchr(kParities, std::toupper(static_cast<unsigned char>(text[1])));
    // strchr() also finds the string's terminator, so a NUL character in the text would match
    // without the second test.
    if (pParity == nullptr || *pParity == '\0') {
        return false;
    }
    const int dataBits = text[0] - '0';
    const std::string stop = text.substr(2);
    // The longer stop length depends on the data bits: "5N1.5" and "8N2" pass, while "5N2" and
    // "8N1.5" are refused.
    const char* twoStop = dataBits == 5 ? "1.5" : "2";
    if (stop != "1" && stop != twoStop) {
        return false;
    }
    // Only the three format fields change; the divisor keeps its value, so rate= and format= can
    // come in either order.
    pFormat->dataBits = dataBits;
    pFormat->parity = static_cast<Parity>(pParity - kParities);
    pFormat->twoStopBits = stop != "1";
    return true;
}

}  // namespace

// Splits the text into leading digits and a unit that must match a table name exactly, so "2 s",
// "2S" and "1.5s" are refused. Zero is accepted here; a caller that needs a positive duration
// checks for it.
bool parseDuration(const std::string& text, Nanos* pDuration) {
    struct Unit {
        const char* name;
        Nanos size;
    };
    static constexpr Unit kUnits[] = {
        {"ns", 1}, {"us", kMicrosecond}, {"ms", kMillisecond}, {"s", kSecond}};
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    const std::string unit = text.substr(digits);
    for (const Unit& candidate : kUnits) {
        if (unit != candidate.name) {
            continue;
        }
        // The count is compared with the longest duration in this unit digit by digit, before
        // it is multiplied, so that no count of any length overflows.
        const Nanos most = kMaxDuration / candidate.size;
        // For "86401s" the limit is 86400: the count passes through 8640 and stops at 86401,
        // before the multiplication.
        Nanos count = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            count = count * 10 + (text[i] - '0');
            if (count > most) {
                return false;
            }
        }
        *pDuration = count * candidate.size;
        return true;
    }
    return false;
}

// Items are applied from left to right as they are parsed, so a repeated key takes its last value,
// and after a failure *pOptions already holds the items before the bad one.
bool parseSensorBoardOptions(const std::string& text, SensorBoardOptions* pOptions,
                             std::string* pError) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        // Steps past the comma. After the last item this lies beyond the end and finishes the
        // loop; a single trailing comma is accepted too, whereas an empty item between two commas
        // is an unknown option.
        start = end + 1;
        // Only the first '=' separates key and value, so a trace path may contain more of them. A
        // comma always ends the item and cannot be part of a value.
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        long number = 0;
        if (key == "period") {
            Nanos period = 0;
            // parseDuration() lets zero through, but a cadence has to be positive.
            if (!parseDuration(value, &period) || period <= 0) {
                *pError = "bad period '" + value +
                          "' (a duration from 1ns to 86400s, such as 200ms or 2s)";
                return false;
            }
            pOptions->period = period;
        } else if (key == "sensors") {
            if (!parseInteger(value, 1, 4, &number)) {
                *pError = "bad sensors '" + value + "' (1 to 4)";
                return false;
            }
            pOptions->sensors = static_cast<int>(number);
        } else if (key == "form") {
            if (value == "short") {
                pOptions->form = ReadingForm::kShort;
            } else if (value == "long") {
                pOptions->form = ReadingForm::kLong;
            } else if (value == "both") {
                pOptions->form = ReadingForm::kBoth;
            } else {
                *pError = "bad form '" + value + "' (short, long or both)";
                return false;
            }
        } else if (key == "version") {
            // "version=" is valid and gives an empty text; "version" without '=' is refused.
            if (equals == std::string::npos || value.size() > SensorBoard::kMaxVersionLength) {
                *pError = "bad version '" + value + "' (at most 20 characters)";
                return false;
            }
            pOptions->version = value;
        } else if (key == "rate") {
            if (!parseInteger(value, 1, kUartClockRate, &number) || kUartClockRate % number != 0) {
                *pError = "bad rate '" + value +
                          "' (bit/s that divide 115200, such as 1200, 2400, 9600 or 115200)";
                return false;
            }
            pOptions->format.divisor = static_cast<std::uint16_t>(kUartClockRate / number);
        } else if (key == "format") {
            if (!parseFormat(value, &pOptions->format)) {
                *pError = "bad format '" + value +
                          "' (data bits 5 to 8, parity N, O, E, M or S, stop bits 1 or 2, 1.5 "
                          "with 5 data bits, such as 8N2 or 7E1)";
                return false;
            }
        } else if (key == "trace") {
            if (value.empty()) {
                *pError = "trace needs a file name (trace=PATH)";
                return false;
            }
            pOptions->tracePath = value;
        } else {
            *pError = "unknown board option '" + item +
                      "' (period=, sensors=, form=, version=, rate=, format=, trace=)";
            return false;
        }
    }
    return true;
}

SensorBoard::SensorBoard(SensorBoardOptions options)
    : options_(std::move(options)), lineEvent_(onLine, this), characterEvent_(onCharacter, this) {
    // Options need not come from the parser, so the length limit is enforced here again. It keeps
    // the version line at 24 characters or fewer, well within line_.
    if (options_.version.size() > kMaxVersionLength) {
        options_.version.resize(kMaxVersionLength);
    }
}

SensorBoard::~SensorBoard() {
    // powerOff() sets the descriptor to -1 after closing it, so it is not closed twice.
    if (traceFd_ >= 0) {
        close(traceFd_);
    }
}

// Only stores the pointer; sending starts from a DTR change in modemOutputs().
void SensorBoard::attach(LinePort& port) {
    port_ = &port;
}

void SensorBoard::detach() {
    // Clock events are not disarmed here; a handler that still fires sees the null port and
    // returns.
    port_ = nullptr;
}

void SensorBoard::transmit(const Frame& frame) {
    (void)frame;  // the board does not listen
}

void SensorBoard::modemOutputs(bool dtr, bool rts) {
    (void)rts;
    // Only DTR edges matter. Without this test an RTS change while DTR is active would restart the
    // board in the middle of a line.
    if (dtr == dtr_) {
        return;
    }
    dtr_ = dtr;
    trace(dtr ? "dtr on" : "dtr off", nullptr);
    if (port_ == nullptr) {
        return;
    }
    if (dtr) {
        running_ = true;
        // A restart forgets the position in the cycle: the version line comes first again, then
        // sensor 1 in round 0. linesSent_ keeps counting across restarts.
        versionSent_ = false;
        nextSensor_ = 0;
        round_ = 0;
        lineLength_ = 0;
        position_ = 0;
        port_->machine().clock().armAfter(lineEvent_, kStartUpTime);
    } else {
        stop();
    }
}

bool SensorBoard::openTrace(std::string* pError) {
    // Does nothing when the file is already open, so the call at start and the one from powerOn()
    // can both happen without truncating the trace.
    if (!options_.tracePath.empty() && traceFd_ < 0) {
        // Without O_NONBLOCK a FIFO's open waits for a reader, and its writes for room.
        traceFd_ = open(options_.tracePath.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
        if (traceFd_ < 0) {
            struct stat node;
            // Opening a FIFO for non-blocking writing fails with ENXIO when it has no reader.
            // Other kinds of node can give ENXIO too, hence the check of the file type.
            const bool fifo = errno == ENXIO && stat(options_.tracePath.c_str(), &node) == 0 &&
                              S_ISFIFO(node.st_mode);
            *pError =
                "cannot write the trace file '" + options_.tracePath + "': " +
                (fifo ? "a FIFO without a reader (start its reader first)" : std::strerror(errno));
            return false;
        }
    }
    return true;
}

void SensorBoard::powerOn() {
    std::string error;
    // The error is dropped: if the reopening fails, the board runs without a trace. A successful
    // reopening empties the file.
    openTrace(&error);  // opened at start already, unless powered on again after a power-off
}

void SensorBoard::powerOff() {
    if (port_ != nullptr) {
        // The lock belongs to the machine and is reached through the port, so it can be taken only
        // while attached.
        MachineLock guard(port_->machine().lock());
        stop();
        trace("power off", nullptr);
    } else {
        trace("power off", nullptr);
    }
    if (traceFd_ >= 0) {
        close(traceFd_);
        // Marks the trace as closed, which lets the next powerOn() open it again.
        traceFd_ = -1;
    }
}

void SensorBoard::stop() {
    running_ = false;
    if (port_ != nullptr) {
        Clock& clock = port_->machine().clock();
        // With both events disarmed, the character under way never reaches receive().
        clock.disarm(lineEvent_);
        clock.disarm(characterEvent_);
    }
    lineLength_ = 0;
    position_ = 0;
}

// A pure function of sensor and time, which is what makes runs repeatable. At time 0 both sines of
// sensor 0 are zero, so the result is 21.5 * 16 = 344, sent as "21.50".
int SensorBoard::temperatureSixteenths(int sensor, Nanos at) {
    const SensorClimate& climate = kClimates[sensor & 3];
    const double seconds = static_cast<double>(at) / static_cast<double>(kSecond);
    // Shifts each sensor's swings so that they do not rise and fall together.
    const double phase = 1.7 * sensor;
    const double degrees =
        climate.base +
        climate.swing * std::sin(2 * std::numbers::pi * seconds / climate.swingPeriod + phase) +
        climate.ripple *
            std::sin(2 * std::numbers::pi * seconds / climate.ripplePeriod + 2 * phase);
    return static_cast<int>(std::lround(degrees * 16));
}

void SensorBoard::onLine(void* self) {
    static_cast<SensorBoard*>(self)->startLine();
}

void SensorBoard::onCharacter(void* self) {
    static_cast<SensorBoard*>(self)->sendNextCharacter();
}

void SensorBoard::startLine() {
    if (!running_ || port_ == nullptr) {
        return;
    }
    Clock& clock = port_->machine().clock();
    // The due time, not the current time, is the line's start; the characters and the next line
    // are timed from it.
    lineStart_ = lineEvent_.due();
    FixedText text{line_, sizeof line_};
    if (!versionSent_) {
        versionSent_ = true;
        text.put("R ");
        text.put(options_.version.c_str());
    } else {
        const int sensor = nextSensor_;
        // With kBoth, even rounds are short and odd rounds long: with four sensors, readings 1 to
        // 4 are short and 5 to 8 long.
        const bool longForm = options_.form == ReadingForm::kLong ||
                              (options_.form == ReadingForm::kBoth && round_ % 2 == 1);
        text.put(static_cast<char>('1' + sensor));
        text.put(' ');
        if (longForm) {
            // Exactly 11 characters between "n " and the value.
            text.put("DS");
            text.put(static_cast<char>('1' + sensor));
            text.put(" temp = ");
        }
        text.putTemperature(temperatureSixteenths(sensor, lineStart_));
        if (++nextSensor_ == options_.sensors) {
            nextSensor_ = 0;
            ++round_;
        }
    }
    text.put("\r\n");
    lineLength_ = static_cast<int>(text.length);
    position_ = 0;
    // The event marks the end of a character, so the first one arrives a full character time after
    // the line starts.
    clock.arm(characterEvent_, lineStart_ + options_.format.charTime());
}

void SensorBoard::sendNextCharacter() {
    if (!running_ || port_ == nullptr || position_ >= lineLength_) {
        return;
    }
    // The cast keeps a version character above 127 from being sign-extended into the frame's data.
    const Frame frame = makeFrame(options_.format, static_cast<std::uint8_t>(line_[position_++]));
    port_->receive(frame);
    // Each character follows the last one's end, as the board's own UART sends them.
    Clock& clock = port_->machine().clock();
    // Taken before the event is armed again, since arming replaces the due time.
    const Nanos end = characterEvent_.due();
    if (position_ < lineLength_) {
        clock.arm(characterEvent_, end + options_.format.charTime());
        return;
    }
    ++linesSent_;
    line_[lineLength_ - 2] = '\0';  // the trace shows the line without its CR LF
    trace("sent ", line_);
    const Nanos next = lineStart_ + options_.period;
    // A short reading such as "1 21.50" takes 9 characters with CR LF, about 41 ms at the default
    // format. With a period of 1 s the next line starts 1 s after this one started; with 20 ms it
    // starts at this line's end, so lines never overlap.
    clock.arm(lineEvent_, next > end ? next : end);
}

// Writes one line stamped with the machine time, or with 0 while no port is attached. Event and
// text are joined without a separator, which is why "sent " carries its own blank.
void SensorBoard::trace(const char* event, const char* text) {
    if (traceFd_ < 0) {
        return;
    }
    char buffer[128];
    FixedText line{buffer, sizeof buffer};
    line.putNumber(port_ != nullptr ? static_cast<std::uint64_t>(port_->machine().clock().now())
                                    : 0);
    line.put(' ');
    line.put(event);
    if (text != nullptr) {
        line.put(text);
    }
    line.put('\n');
    // One write per event: the file can be read while the machine runs.
    ssize_t written = write(traceFd_, buffer, line.length);
    (void)written;
}

}  // namespace pc
