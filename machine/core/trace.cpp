#include "trace.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "event_line.h"
#include "machine/uart/uart.h"

namespace pc {

namespace {

// How long the writer sleeps when the ring is empty: a trace line is on disk within this.
constexpr auto kWriterIdle = std::chrono::milliseconds(2);

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02Xh", value);
    return text;
}

// A data byte with its character when it has one: "41h 'A'".
std::string byteText(unsigned value) {
    std::string text = hex(value);
    if (value >= 0x20 && value < 0x7F) {
        text += " '";
        text += static_cast<char>(value);
        text += "'";
    }
    return text;
}

// FCR is write-only and has a bit layout of its own.
std::string fcrText(std::uint8_t value) {
    static const char* const kTriggers[4] = {"RT1", "RT4", "RT8", "RT14"};
    std::string text = "FCR " + hex(value) + " [";
    if (value & 0x01) {
        text += std::string(kTriggers[value >> 6]) + " ";
    }
    if (value & 0x08) {
        text += "DMA ";
    }
    if (value & 0x04) {
        text += "XFRES ";
    }
    if (value & 0x02) {
        text += "RFRES ";
    }
    if (value & 0x01) {
        text += "FIFOEN ";
    }
    if (text.back() == ' ') {
        text.pop_back();
    }
    return text + "]";
}

// The register a port access reaches, by the offset, the DLAB state and the direction, with
// its value decoded.
std::string registerText(const TraceEvent& e) {
    const bool write = e.kind == TraceEvent::Kind::kRegisterWrite;
    switch (e.offset) {
        case 0:
            return e.dlab ? "DLL " + hex(e.value) : (write ? "THR " : "RBR ") + byteText(e.value);
        case 1:
            return e.dlab ? "DLM " + hex(e.value) : uartRegisterText(1, e.value);
        case 2:
            return write ? fcrText(e.value) : uartRegisterText(2, e.value);
        case 7:
            return "SCR " + hex(e.value);
        default:
            return uartRegisterText(e.offset, e.value);
    }
}

// "8N2 2400 bit/s".
std::string formatText(const LineFormat& f) {
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    std::string text = std::to_string(f.dataBits);
    text += kParity[static_cast<int>(f.parity)];
    text += f.twoStopBits ? (f.dataBits == 5 ? "1.5" : "2") : "1";
    if (f.divisor == 0) {
        text += " rate unset";
    } else {
        text += " ";
        text += std::to_string(115200 / f.divisor);
        text += " bit/s";
    }
    return text;
}

std::string errorText(std::uint8_t errors) {
    std::string text;
    if (errors & 0x04) {
        text += ", parity error";
    }
    if (errors & 0x08) {
        text += ", framing error";
    }
    if (errors & 0x10) {
        text += ", break";
    }
    return text;
}

const char* onOff(bool on) {
    return on ? "on" : "off";
}

}  // namespace

std::string formatTraceEvent(const TraceEvent& e) {
    char time[32];
    std::snprintf(time, sizeof time, "%10lld.%03lld ", static_cast<long long>(e.time / 1000),
                  static_cast<long long>(e.time % 1000));
    std::string text = time;
    const std::string port = hex(e.port).substr(0, hex(e.port).size() - 1) + " ";
    using Kind = TraceEvent::Kind;
    switch (e.kind) {
        case Kind::kRegisterRead:
        case Kind::kRegisterWrite:
            text += port + (e.kind == Kind::kRegisterRead ? "in  " : "out ") + registerText(e);
            break;
        case Kind::kIrqRaised:
            text += "IRQ " + std::to_string(e.irq) + " raised";
            break;
        case Kind::kIrqLowered:
            text += "IRQ " + std::to_string(e.irq) + " lowered";
            break;
        case Kind::kAcknowledge:
            text += "IRQ " + std::to_string(e.irq) + " acknowledged, vector " + hex(e.vector) +
                    ", depth " + std::to_string(e.depth);
            break;
        case Kind::kEoi:
            text += std::string("EOI ") + (e.controller == 0 ? "master" : "slave") + ", " +
                    (e.irq < 0 ? "nothing in service" : "IRQ " + std::to_string(e.irq) + " ends") +
                    ", depth " + std::to_string(e.depth);
            break;
        case Kind::kFrameSent:
            text += port + "line out " + byteText(e.data) + " " + formatText(e.sent) +
                    errorText(e.errors);
            break;
        case Kind::kFrameReceived:
            text += port + "line in  " + byteText(e.data) + " " + formatText(e.received) +
                    errorText(e.errors) + ", sent as " + byteText(e.sentData) + " " +
                    formatText(e.sent);
            break;
        case Kind::kModemOutputs:
            text += port + "modem out DTR " + onOff(e.dtr) + ", RTS " + onOff(e.rts);
            break;
        case Kind::kModemInputs:
            text += port + "modem in  CTS " + onOff(e.inputs.cts) + ", DSR " + onOff(e.inputs.dsr) +
                    ", RI " + onOff(e.inputs.ri) + ", DCD " + onOff(e.inputs.dcd);
            break;
        case Kind::kHostLineLost:
            text += std::string("host line ") + e.name + " lost";
            break;
        case Kind::kHostLineBack:
            text += std::string("host line ") + e.name + " back";
            break;
        case Kind::kDropped:
            text += "... " + std::to_string(e.count) + (e.count == 1 ? " event" : " events") +
                    " dropped";
            break;
    }
    return text;
}

std::unique_ptr<Trace> Trace::open(const std::string& path, std::string* pError,
                                   std::size_t capacity) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        *pError = "PC_TRACE=" + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<Trace>(new Trace(file, path, capacity));
}

Trace::Trace(std::FILE* file, std::string path, std::size_t capacity)
    : file_(file), path_(std::move(path)), ring_(std::bit_ceil(capacity)), mask_(ring_.size() - 1) {
    writer_ = std::thread([this] { write(); });
}

Trace::~Trace() {
    held_.store(false, std::memory_order_release);
    stop_.store(true, std::memory_order_release);
    writer_.join();
    if (pendingDrops_ > 0 && writeError_ == 0) {
        TraceEvent marker;
        marker.time = lastTime_;
        marker.kind = TraceEvent::Kind::kDropped;
        marker.count = pendingDrops_;
        const std::string line = formatTraceEvent(marker) + "\n";
        if (std::fputs(line.c_str(), file_) < 0) {
            writeError_ = errno;
        }
    }
    if (std::fclose(file_) != 0 && writeError_ == 0) {
        writeError_ = errno;
    }
    if (writeError_ != 0) {
        writeEventLine(
            EventPriority::error,
            "PC_TRACE=" + path_ + ": " + std::strerror(writeError_) + "; the trace is incomplete");
    }
}

void Trace::record(const TraceEvent& event) {
    while (recording_.test_and_set(std::memory_order_acquire)) {
        // Another recorder is copying one event.
    }
    push(event);
    recording_.clear(std::memory_order_release);
}

bool Trace::push(const TraceEvent& event) {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::uint64_t need = pendingDrops_ > 0 ? 2 : 1;
    lastTime_ = event.time;
    if (head - tail + need > ring_.size()) {
        ++pendingDrops_;
        droppedTotal_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (pendingDrops_ > 0) {
        TraceEvent& marker = ring_[head & mask_];
        marker = TraceEvent{};
        marker.time = event.time;
        marker.kind = TraceEvent::Kind::kDropped;
        marker.count = pendingDrops_;
        pendingDrops_ = 0;
        ++head;
    }
    ring_[head & mask_] = event;
    head_.store(head + 1, std::memory_order_release);
    return true;
}

void Trace::write() {
    std::string text;
    for (;;) {
        const bool stopping = stop_.load(std::memory_order_acquire);
        std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        const std::uint64_t head = head_.load(std::memory_order_acquire);
        if (head == tail || (held_.load(std::memory_order_acquire) && !stopping)) {
            if (stopping) {
                break;
            }
            std::this_thread::sleep_for(kWriterIdle);
            continue;
        }
        text.clear();
        for (; tail != head; ++tail) {
            if (writeError_ == 0) {
                text += formatTraceEvent(ring_[tail & mask_]);
                text += '\n';
            }
        }
        tail_.store(tail, std::memory_order_release);
        if (writeError_ == 0 && (std::fwrite(text.data(), 1, text.size(), file_) != text.size() ||
                                 std::fflush(file_) != 0)) {
            writeError_ = errno != 0 ? errno : EIO;
        }
    }
}

}  // namespace pc
