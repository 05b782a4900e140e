#include "pc_env.h"

#include <cctype>

#include "machine/host/host_line.h"
#include "machine/lines/sensor_board.h"

namespace pc {

namespace {

struct ComPort {
    std::uint16_t base;
    int irq;
    const char* defaultKind;  // what stands there when the variable is unset
};

constexpr ComPort kComPorts[4] = {
    {0x3F8, 4, "board"},
    {0x2F8, 3, "idle"},
    {0x3E8, 4, "none"},
    {0x2E8, 3, "none"},
};

struct ChipName {
    const char* name;
    ChipKind kind;
};

constexpr ChipName kChipNames[] = {
    {"8250", ChipKind::k8250},
    {"16450", ChipKind::k16450},
    {"16550", ChipKind::k16550},
    {"16550A", ChipKind::k16550A},
};

bool equalsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

// Takes the chip= option out of a comma-separated option list; the rest stays in *pOptions
// for the line end. False with *pError set when the chip is not one of ours.
bool takeChipOption(std::string* pOptions, ChipKind* pKind, std::string* pError) {
    std::string rest;
    std::size_t start = 0;
    while (start < pOptions->size()) {
        std::size_t end = pOptions->find(',', start);
        if (end == std::string::npos) {
            end = pOptions->size();
        }
        const std::string item = pOptions->substr(start, end - start);
        start = end + 1;
        if (item.rfind("chip=", 0) != 0) {
            rest += (rest.empty() ? "" : ",") + item;
            continue;
        }
        const std::string name = item.substr(5);
        bool known = false;
        for (const ChipName& chip : kChipNames) {
            if (equalsIgnoringCase(name, chip.name)) {
                *pKind = chip.kind;
                known = true;
            }
        }
        if (!known) {
            *pError = "unknown chip '" + name + "' (8250, 16450, 16550 or 16550A)";
            return false;
        }
    }
    *pOptions = rest;
    return true;
}

}  // namespace

bool parseComValue(int comNumber, const std::string& value, bool* pPresent, UartSpec* pUart,
                   std::string* pError) {
    const ComPort& com = kComPorts[comNumber - 1];
    std::string kind = value;
    std::string options;
    const std::size_t comma = value.find(',');
    if (comma != std::string::npos) {
        kind = value.substr(0, comma);
        options = value.substr(comma + 1);
    }
    if (kind.find('=') != std::string::npos) {
        // Options alone: the port's default kind with them.
        options = value;
        kind = com.defaultKind;
        if (kind == "none") {
            kind = "idle";
        }
    }
    if (kind.empty()) {
        kind = com.defaultKind;
    }

    if (kind == "none") {
        if (!options.empty()) {
            *pError = "'none' takes no options";
            return false;
        }
        *pPresent = false;
        return true;
    }

    UartSpec spec;
    spec.base = com.base;
    spec.irq = com.irq;
    spec.kind = ChipKind::k16550A;
    if (!takeChipOption(&options, &spec.kind, pError)) {
        return false;
    }
    if (kind == "board") {
        SensorBoardOptions boardOptions;
        if (!parseSensorBoardOptions(options, &boardOptions, pError)) {
            return false;
        }
        auto board = std::make_shared<SensorBoard>(boardOptions);
        if (!board->openTrace(pError)) {
            return false;
        }
        spec.line = std::move(board);
    } else if (kind == "idle") {
        if (!options.empty()) {
            *pError = "unknown option '" + options + "' for an idle line (only chip=)";
            return false;
        }
    } else if (isHostLineValue(kind)) {
        spec.line = makeHostLine(kind, options, comNumber, pError);
        if (spec.line == nullptr) {
            return false;
        }
    } else {
        *pError = "unknown line end '" + kind +
                  "' (board, idle, none, a device path, pty, tcp:HOST:PORT or listen:PORT)";
        return false;
    }
    *pPresent = true;
    *pUart = std::move(spec);
    return true;
}

bool parseLagBudget(const std::string& value, Nanos* pBudget, std::string* pError) {
    Nanos budget = 0;
    if (!parseDuration(value, &budget) || budget > kMaxLagBudget) {
        *pError =
            "bad lag budget '" + value + "' (a duration from 0ns to 1s, such as 4ms or 200ms)";
        return false;
    }
    *pBudget = budget;
    return true;
}

bool pcConfigFromEnvironment(EnvironmentLookup lookup, MachineConfig* pConfig,
                             std::string* pError) {
    MachineConfig config = MachineConfig::defaultPc();
    config.uarts.clear();
    config.lagBudget = kProgramLagBudget;
    if (const char* pLag = lookup("PC_LAG"); pLag != nullptr && pLag[0] != '\0') {
        std::string reason;
        if (!parseLagBudget(pLag, &config.lagBudget, &reason)) {
            *pError = std::string("PC_LAG=") + pLag + ": " + reason;
            return false;
        }
    }
    if (const char* pStats = lookup("PC_STATS"); pStats != nullptr) {
        config.statsPath = pStats;
    }
    for (int comNumber = 1; comNumber <= 4; ++comNumber) {
        const std::string name = "PC_COM" + std::to_string(comNumber);
        const char* pValue = lookup(name.c_str());
        const std::string value = pValue != nullptr ? pValue : "";
        bool present = false;
        UartSpec spec;
        std::string reason;
        if (!parseComValue(comNumber, value, &present, &spec, &reason)) {
            *pError = name + "=" + value + ": " + reason;
            return false;
        }
        if (present) {
            config.uarts.push_back(std::move(spec));
        }
    }
    *pConfig = std::move(config);
    return true;
}

}  // namespace pc
