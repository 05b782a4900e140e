/*
 * Turns UART register values and line error bits into the text of trace lines. A register value
 * becomes its name, its hex value and the names of its set bits in brackets, picked from a table
 * by offset. Errors become a suffix. Both functions keep no state between calls.
 */
#include "uart_registers.h"

#include <cstdio>

namespace pc {

std::string uartRegisterText(int offset, std::uint8_t value, bool written) {
    // Bit names from bit 7 down to bit 0; empty names are not shown.
    struct Names {
        const char* register_;
        const char* bits[8];
    };
    // Indexed directly by register offset, so the empty first entry must stay to keep IER at 1.
    static const Names kNames[] = {
        {"", {}},
        {"IER", {"", "", "", "", "EDSSI", "ELSI", "ETBEI", "ERBFI"}},
        {"IIR", {"FIFO7", "FIFO6", "", "", "ID2", "ID1", "ID0", "NOINT"}},
        {"LCR", {"DLAB", "BREAK", "STICK", "EPS", "PEN", "STB", "WLS1", "WLS0"}},
        {"MCR", {"", "", "", "LOOP", "OUT2", "OUT1", "RTS", "DTR"}},
        {"LSR", {"FIFOERR", "TEMT", "THRE", "BI", "FE", "PE", "OE", "DR"}},
        {"MSR", {"DCD", "RI", "DSR", "CTS", "DDCD", "TERI", "DDSR", "DCTS"}},
    };
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02Xh", value);
    // Offsets outside the table have no bit names and give the bare hex value; this check also
    // guards the indexing below.
    if (offset < 1 || offset > 6) {
        return hex;
    }
    // FCR shares IIR's address and has a bit layout of its own; its trigger level is shown
    // while the FIFO is on.
    static const Names kFcr = {"FCR", {"", "", "", "", "DMA", "XFRES", "RFRES", "FIFOEN"}};
    static const char* const kTriggers[4] = {"RT1", "RT4", "RT8", "RT14"};
    const bool fcr = written && offset == 2;
    const Names& names = fcr ? kFcr : kNames[offset];
    std::string text = std::string(names.register_) + " " + hex + " [";
    bool first = true;
    // The top two bits choose the trigger: a written C7h gives "FCR C7h [RT14 XFRES RFRES
    // FIFOEN]".
    if (fcr && (value & 0x01) != 0) {
        text += kTriggers[value >> 6];
        first = false;
    }
    for (int bit = 7; bit >= 0; --bit) {
        const char* name = names.bits[7 - bit];
        if ((value >> bit) & 1 && name != nullptr && name[0] != '\0') {
            text += first ? "" : " ";
            text += name;
            first = false;
        }
    }
    // Bits 3 to 1 hold the cause, valid only while bit 0 is clear: C4h gives index 2, so "IIR C4h
    // [FIFO7 FIFO6 ID1 rx]".
    if (offset == 2 && !fcr) {
        static const char* const kCauses[8] = {"modem", "thre", "rx",      "line",
                                               "",      "",     "timeout", ""};
        if ((value & 0x01) == 0) {
            text += first ? "" : " ";
            text += kCauses[(value >> 1) & 7];
        }
    }
    return text + "]";
}

// Each phrase brings its own leading comma, so callers append the result directly; without these
// errors it is empty.
std::string uartErrorText(std::uint8_t lsrErrors) {
    static const struct {
        std::uint8_t bit;
        const char* words;
    } kErrors[] = {
        {kLsrParityError, ", parity error"},
        {kLsrFramingError, ", framing error"},
        {kLsrBreak, ", break"},
    };
    std::string text;
    for (const auto& error : kErrors) {
        if ((lsrErrors & error.bit) != 0) {
            text += error.words;
        }
    }
    return text;
}

}  // namespace pc
