#include "uart_registers.h"

#include <cstdio>

namespace pc {

std::string uartRegisterText(int offset, std::uint8_t value) {
    // Bit names from bit 7 down to bit 0; empty names are not shown.
    struct Names {
        const char* register_;
        const char* bits[8];
    };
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
    if (offset < 1 || offset > 6) {
        return hex;
    }
    const Names& names = kNames[offset];
    std::string text = std::string(names.register_) + " " + hex + " [";
    bool first = true;
    for (int bit = 7; bit >= 0; --bit) {
        const char* name = names.bits[7 - bit];
        if ((value >> bit) & 1 && name != nullptr && name[0] != '\0') {
            text += first ? "" : " ";
            text += name;
            first = false;
        }
    }
    if (offset == 2) {
        static const char* const kCauses[8] = {"modem", "thre", "rx",      "line",
                                               "",      "",     "timeout", ""};
        if ((value & 0x01) == 0) {
            text += first ? "" : " ";
            text += kCauses[(value >> 1) & 7];
        }
    }
    return text + "]";
}

}  // namespace pc
