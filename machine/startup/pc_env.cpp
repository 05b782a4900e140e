/*
 * Turns the text of the machine's environment variables into a ready configuration in two stages.
 * readPcEnvironment walks a table of variables, and each entry's reader parses one value into its
 * part of a PcPlan without opening anything. openPc then takes that checked plan, opens the trace
 * file, the boards' trace files and the host lines in that order, and lists the UARTs. Both
 * stages, like the parsers, build their result in a local object and move it to the caller's only
 * on success, so a failure leaves the output as it was and sets an error text.
 */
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

// Indexed by COM number less one. COM1 and COM3 share IRQ 4, and COM2 and COM4 share IRQ 3.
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

// The loop stops at the end of the shorter text, so the final test must see both ended: "16550"
// matches the first five characters of "16550A" but is still a different name.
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
    // Each chip= item overwrites *pKind, so the last of several wins; an unknown one fails the
    // whole list even if a valid one follows.
    while (start < pOptions->size()) {
        std::size_t end = pOptions->find(',', start);
        if (end == std::string::npos) {
            end = pOptions->size();
        }
        const std::string item = pOptions->substr(start, end - start);
        start = end + 1;
        if (item.rfind("chip=", 0) != 0) {
            // Other items are joined again with commas in their order: "chip=8250,a=1,b=2" leaves
            // "a=1,b=2".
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

bool parseComValue(int comNumber, const std::string& value, ComPlan* pCom, std::string* pError) {
    // comNumber must be 1 to 4; it is not checked here.
    const ComPort& com = kComPorts[comNumber - 1];
    std::string kind = value;
    std::string options;
    const std::size_t comma = value.find(',');
    if (comma != std::string::npos) {
        kind = value.substr(0, comma);
        options = value.substr(comma + 1);
    }
    // A first item with '=' is an option, not a kind, so the whole value becomes the options. On
    // COM3 "chip=8250" finds the default "none", which can take no options, and so gives an idle
    // 16550A slot with its chip changed to 8250.
    if (kind.find('=') != std::string::npos) {
        // Options alone: the port's default kind with them.
        options = value;
        kind = com.defaultKind;
        if (kind == "none") {
            kind = "idle";
        }
    }
    // An unset variable arrives here as an empty value and takes the port's default.
    if (kind.empty()) {
        kind = com.defaultKind;
    }

    ComPlan plan;
    plan.value = value;
    if (kind == "none") {
        // Checked before chip= is taken out, so even a chip choice is refused where there is no
        // UART.
        if (!options.empty()) {
            *pError = "'none' takes no options";
            return false;
        }
        *pCom = std::move(plan);
        return true;
    }

    plan.uart.base = com.base;
    plan.uart.irq = com.irq;
    plan.uart.kind = ChipKind::k16550A;
    // Taken out before the kind is looked at: the board, idle and host checks below see only their
    // own options, and for an idle line anything left over is an error.
    if (!takeChipOption(&options, &plan.uart.kind, pError)) {
        return false;
    }
    if (kind == "board") {
        plan.line = ComPlan::LineKind::kBoard;
        if (!parseSensorBoardOptions(options, &plan.board, pError)) {
            return false;
        }
    } else if (kind == "idle") {
        if (!options.empty()) {
            *pError = "unknown option '" + options + "' for an idle line (only chip=)";
            return false;
        }
    } else if (isHostLineValue(kind)) {
        plan.line = ComPlan::LineKind::kHost;
        // Only a check; the kind and options are kept as text in the plan, and openPc passes them
        // to makeHostLine.
        if (!checkHostLine(kind, options, pError)) {
            return false;
        }
        plan.hostValue = kind;
        plan.hostOptions = options;
    } else {
        *pError = "unknown line end '" + kind +
                  "' (board, idle, none, a device path, pty, tcp:HOST:PORT or listen:PORT)";
        return false;
    }
    plan.present = true;
    *pCom = std::move(plan);
    return true;
}

bool parseTraceValue(const std::string& value, TracePlan* pTrace, std::string* pError) {
    TracePlan plan;
    plan.value = value;
    if (value.empty()) {
        *pTrace = std::move(plan);
        return true;
    }
    // Without a comma, find gives npos and substr takes the whole value as the path.
    const std::size_t comma = value.find(',');
    plan.path = value.substr(0, comma);
    if (plan.path.empty()) {
        *pError = "needs a file name first (PC_TRACE=FILE)";
        return false;
    }
    // only= and skip= each begin a list of kinds; a bare kind continues the last list.
    unsigned only = 0;
    unsigned skip = 0;
    unsigned* pList = nullptr;
    std::size_t start = comma == std::string::npos ? value.size() : comma + 1;
    // The second condition gives a trailing comma one last, empty item instead of ignoring it:
    // "f," has size 2 and start 2, so the item "" is read and refused as an unknown option.
    // Afterwards start is 3 and the loop ends.
    while (start < value.size() || (start == value.size() && value.back() == ',')) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        std::string item = value.substr(start, end - start);
        start = end + 1;
        // Both prefixes are five characters long, and what follows is the list's first kind. In
        // "f,only=A,B,skip=C" pList points at only for A and B, then at skip for C.
        if (item.rfind("only=", 0) == 0 || item.rfind("skip=", 0) == 0) {
            pList = item[0] == 'o' ? &only : &skip;
            item = item.substr(5);
        } else if (pList == nullptr) {
            *pError = "unknown option '" + item + "' (only=KIND,... or skip=KIND,...)";
            return false;
        }
        TraceKind kind;
        if (!traceKindByName(item, &kind)) {
            *pError = "unknown kind of event '" + item + "' (" + traceKindNames() + ")";
            return false;
        }
        *pList |= traceKindBit(kind);
    }
    // No only= list leaves only at 0, which here means every kind. skip is removed last, so a kind
    // named in both lists is left out.
    plan.kinds = (only != 0 ? only : kAllTraceKinds) & ~skip;
    if (plan.kinds == 0) {
        *pError = "leaves every kind of event out";
        return false;
    }
    *pTrace = std::move(plan);
    return true;
}

// An empty value is not given a default here; readLag handles that before calling. A budget equal
// to kMaxLagBudget is accepted.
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

namespace {

// One variable the machine reads: its name and how its value goes into the plan (false with
// the reason when it cannot be used). An unset variable reads as empty. A new variable is one
// more entry of kVariables, its field in PcPlan, and its use in openPc.
struct Variable {
    const char* name;
    bool (*read)(const std::string& value, PcPlan* pPlan, std::string* pReason);
};

// The port number is a template argument because Variable holds a plain function pointer, which
// has no place for it; each port gets its own function.
template <int comNumber>
bool readCom(const std::string& value, PcPlan* pPlan, std::string* pReason) {
    return parseComValue(comNumber, value, &pPlan->coms[comNumber - 1], pReason);
}

bool readTrace(const std::string& value, PcPlan* pPlan, std::string* pReason) {
    return parseTraceValue(value, &pPlan->trace, pReason);
}

// An empty value succeeds without touching the plan, which keeps the kProgramLagBudget it was
// constructed with.
bool readLag(const std::string& value, PcPlan* pPlan, std::string* pReason) {
    return value.empty() || parseLagBudget(value, &pPlan->lagBudget, pReason);
}

// Any text is accepted as a path, so there is no reason to give and the last parameter goes
// unnamed.
bool readStats(const std::string& value, PcPlan* pPlan, std::string*) {
    pPlan->statsPath = value;
    return true;
}

// Variables are read in this order, and the first bad one ends the reading, so it is the one the
// user is told about.
constexpr Variable kVariables[] = {
    {"PC_COM1", readCom<1>}, {"PC_COM2", readCom<2>}, {"PC_COM3", readCom<3>},
    {"PC_COM4", readCom<4>}, {"PC_TRACE", readTrace}, {"PC_LAG", readLag},
    {"PC_STATS", readStats},
};

// Takes an index from 0, unlike parseComValue and makeHostLine, which count ports from 1.
std::string comName(int index) {
    return "PC_COM" + std::to_string(index + 1);
}

}  // namespace

bool readPcEnvironment(EnvironmentLookup lookup, PcPlan* pPlan, std::string* pError) {
    PcPlan plan;
    for (const Variable& variable : kVariables) {
        const char* pValue = lookup(variable.name);
        // Unset and empty become the same here, so no reader has to deal with a null pointer.
        const std::string value = pValue != nullptr ? pValue : "";
        std::string reason;
        if (!variable.read(value, &plan, &reason)) {
            *pError = std::string(variable.name) + "=" + value + ": " + reason;
            return false;
        }
    }
    *pPlan = std::move(plan);
    return true;
}

bool openPc(const PcPlan& plan, DefaultPc* pPc, std::string* pError) {
    DefaultPc pc;
    pc.config = MachineConfig::defaultPc();
    // The UARTs come from the plan alone; without this the default configuration's own entries
    // would stand beside them.
    pc.config.uarts.clear();
    pc.config.lagBudget = plan.lagBudget;
    pc.config.statsPath = plan.statsPath;
    std::string reason;
    if (!plan.trace.path.empty()) {
        pc.trace = Trace::open(plan.trace.path, &reason, Trace::kDefaultCapacity, plan.trace.kinds);
        if (pc.trace == nullptr) {
            *pError = "PC_TRACE=" + plan.trace.value + ": " + reason;
            return false;
        }
    }
    // Files before devices: a trace file that cannot be written stops the start before any
    // host device is touched.
    std::array<std::shared_ptr<LineEnd>, 4> lines;
    // With a host line on COM1 and a board on COM2, the first pass opens COM2's trace file and the
    // second COM1's device. An idle port matches neither pass, so its entry in lines stays null.
    for (int pass = 0; pass < 2; ++pass) {
        const ComPlan::LineKind opened =
            pass == 0 ? ComPlan::LineKind::kBoard : ComPlan::LineKind::kHost;
        for (std::size_t i = 0; i < plan.coms.size(); ++i) {
            const ComPlan& com = plan.coms[i];
            if (!com.present || com.line != opened) {
                continue;
            }
            if (opened == ComPlan::LineKind::kBoard) {
                auto board = std::make_shared<SensorBoard>(com.board);
                if (!board->openTrace(&reason)) {
                    *pError = comName(static_cast<int>(i)) + "=" + com.value + ": " + reason;
                    // Returning early destroys the local pc and lines, which releases the trace
                    // and the line ends made so far.
                    return false;
                }
                lines[i] = std::move(board);
            } else {
                lines[i] =
                    makeHostLine(com.hostValue, com.hostOptions, static_cast<int>(i) + 1, &reason);
                if (lines[i] == nullptr) {
                    *pError = comName(static_cast<int>(i)) + "=" + com.value + ": " + reason;
                    return false;
                }
            }
        }
    }
    // A separate loop keeps the UARTs in COM order whatever order their lines were opened in.
    // Absent ports take no entry: with only COM1 and COM3 present, COM3 is at index 1.
    for (std::size_t i = 0; i < plan.coms.size(); ++i) {
        if (plan.coms[i].present) {
            // A copy, since the plan is const and its spec has no line yet.
            UartSpec spec = plan.coms[i].uart;
            spec.line = std::move(lines[i]);
            pc.config.uarts.push_back(std::move(spec));
        }
    }
    *pPc = std::move(pc);
    return true;
}

}  // namespace pc
