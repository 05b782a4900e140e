#include "trace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "event_line.h"
#include "uart_registers.h"

namespace pc {

namespace {

// How long the writer sleeps when the ring is empty: a trace line is on disk within this.
constexpr auto kWriterIdle = std::chrono::milliseconds(2);

// Pads to two digits but does not cut: 5 gives "05h" and 3F8h gives "3F8h". The buffer has ample
// room for the 16-bit values passed here.
std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02Xh", value);
    return text;
}

// A data byte with its character when it has one: "41h 'A'".
std::string byteText(unsigned value) {
    std::string text = hex(value);
    // Only 20h to 7Eh are shown as characters, so a line feed in the data cannot split the trace
    // line.
    if (value >= 0x20 && value < 0x7F) {
        text += " '";
        text += static_cast<char>(value);
        text += "'";
    }
    return text;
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
            return uartRegisterText(2, e.value, write);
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
    // Indexes by the enum's numeric value, so the letters must stay in the order of its
    // declaration.
    text += kParity[static_cast<int>(f.parity)];
    text += f.twoStopBits ? (f.dataBits == 5 ? "1.5" : "2") : "1";
    // Keeps the division below from dividing by zero. A divisor of 48 gives 115200 / 48 = 2400.
    if (f.divisor == 0) {
        text += " rate unset";
    } else {
        text += " ";
        text += std::to_string(115200 / f.divisor);
        text += " bit/s";
    }
    return text;
}

const char* onOff(bool on) {
    return on ? "on" : "off";
}

// "IRQ 4" or "IRQ 3, 4" for the lines whose bits are set (of the controller whose first line
// is first).
std::string irqList(unsigned bits, int first) {
    std::string text;
    for (int line = 0; line < 8; ++line) {
        if (bits & (1u << line)) {
            text += (text.empty() ? "IRQ " : ", ") + std::to_string(first + line);
        }
    }
    return text;
}

// A write of the IMR: the new mask, the old one, and what the write changed.
std::string maskText(const TraceEvent& e) {
    const unsigned unmasked = e.oldMask & ~e.value & 0xFFu;
    const unsigned masked = e.value & ~e.oldMask & 0xFFu;
    const int first = e.controller == 0 ? 0 : 8;
    std::string text = std::string("IMR ") + (e.controller == 0 ? "master " : "slave ") +
                       hex(e.value) + " (was " + hex(e.oldMask) + "): ";
    if (unmasked != 0) {
        text += "unmasks " + irqList(unmasked, first);
    }
    if (masked != 0) {
        text += (unmasked != 0 ? ", masks " : "masks ") + irqList(masked, first);
    }
    if (unmasked == 0 && masked == 0) {
        text += "no change";
    }
    return text;
}

struct KindName {
    const char* name;
    TraceKind kind;
};

constexpr KindName kKindNames[kTraceKinds] = {
    {"uart", TraceKind::kUart}, {"line", TraceKind::kLine}, {"modem", TraceKind::kModem},
    {"irq", TraceKind::kIrq},   {"pic", TraceKind::kPic},   {"timer", TraceKind::kTimer},
    {"host", TraceKind::kHost},
};

// The system timer's line.
constexpr int kTimerIrq = 0;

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
                    uartErrorText(e.errors);
            break;
        case Kind::kFrameReceived:
            text += port + "line in  " + byteText(e.data) + " " + formatText(e.received) +
                    uartErrorText(e.errors) + ", sent as " + byteText(e.sentData) + " " +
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
        case Kind::kMaskWrite:
            text += maskText(e);
            break;
        case Kind::kUartWired:
            text += port + "UART " + e.name + " drives IRQ " + std::to_string(e.irq);
            break;
        case Kind::kDropped:
            text += "... " + std::to_string(e.count) + (e.count == 1 ? " event" : " events") +
                    " dropped";
            break;
    }
    return text;
}

unsigned traceKindsOf(const TraceEvent& e) {
    using Kind = TraceEvent::Kind;
    switch (e.kind) {
        case Kind::kRegisterRead:
        case Kind::kRegisterWrite:
            return traceKindBit(TraceKind::kUart);
        case Kind::kFrameSent:
        case Kind::kFrameReceived:
            return traceKindBit(TraceKind::kLine);
        case Kind::kModemOutputs:
        case Kind::kModemInputs:
            return traceKindBit(TraceKind::kModem);
        case Kind::kIrqRaised:
        case Kind::kIrqLowered:
            return traceKindBit(e.irq == kTimerIrq ? TraceKind::kTimer : TraceKind::kIrq);
        case Kind::kAcknowledge:
        case Kind::kEoi:
            return traceKindBit(e.irq == kTimerIrq ? TraceKind::kTimer : TraceKind::kPic);
        case Kind::kMaskWrite:
            return traceKindBit(TraceKind::kPic);
        case Kind::kHostLineLost:
        case Kind::kHostLineBack:
            return traceKindBit(TraceKind::kHost);
        case Kind::kUartWired:
        case Kind::kDropped:
            break;
    }
    return kAllTraceKinds;
}

bool traceKindByName(const std::string& name, TraceKind* pKind) {
    for (const KindName& candidate : kKindNames) {
        if (name == candidate.name) {
            *pKind = candidate.kind;
            return true;
        }
    }
    return false;
}

std::string traceKindNames() {
    std::string text;
    for (const KindName& candidate : kKindNames) {
        text += (text.empty() ? "" : ", ") + std::string(candidate.name);
    }
    return text;
}

struct Trace::Shared {
    Shared(int fd, std::string path, std::size_t capacity)
        : fd(fd), path(std::move(path)), ring(std::bit_ceil(capacity)), mask(ring.size() - 1) {}

    void write();  // the writer thread
    bool writeOut(std::string* pText, bool stopping, Nanos* pGiveUpAt);
    void finish();

    const int fd;
    const std::string path;
    std::vector<TraceEvent> ring;
    const std::size_t mask;
    std::atomic<std::uint64_t> head{0};             // next slot to fill (recorders)
    std::atomic<std::uint64_t> tail{0};             // next slot to write (the writer)
    std::atomic_flag recording = ATOMIC_FLAG_INIT;  // one recorder at a time
    std::uint64_t pendingDrops = 0;  // dropped since the last marker (recorders only)
    Nanos lastTime = 0;              // of the last event recorded (recorders only)
    std::atomic<std::uint64_t> droppedTotal{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> held{false};
    int writeError = 0;    // errno of the first failed write (writer only)
    bool gaveUp = false;   // the reader took nothing in the close's time (writer only)
    std::mutex doneMutex;  // with done and doneChanged: the writer has finished
    std::condition_variable doneChanged;
    bool done = false;
};

namespace {

Nanos steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::unique_ptr<Trace> Trace::open(const std::string& path, std::string* pError,
                                   std::size_t capacity, unsigned kinds) {
    // Without O_NONBLOCK a FIFO's open waits for a reader, and its writes for room.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        struct stat node;
        if (errno == ENXIO && stat(path.c_str(), &node) == 0 && S_ISFIFO(node.st_mode)) {
            *pError = "a FIFO without a reader (start its reader first)";
        } else {
            *pError = std::strerror(errno);
        }
        return nullptr;
    }
    auto shared = std::make_shared<Shared>(fd, path, capacity);
    // The writer takes no signal: the program's stop signals go to its own threads, and a
    // FIFO's reader that goes away gives the writer EPIPE, not the process SIGPIPE.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread writer([shared] { shared->write(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    writer.detach();  // closing waits for it on doneChanged, for at most kCloseWait
    return std::unique_ptr<Trace>(new Trace(std::move(shared), kinds));
}

Trace::Trace(std::shared_ptr<Shared> shared, unsigned kinds)
    : shared_(std::move(shared)), kinds_(kinds) {}

Trace::~Trace() {
    Shared& shared = *shared_;
    shared.held.store(false, std::memory_order_release);
    shared.stop.store(true, std::memory_order_release);
    std::unique_lock<std::mutex> guard(shared.doneMutex);
    // A writer not done by then is held in a write: it finishes, or not, on its own, and
    // keeps what it uses alive until then.
    shared.doneChanged.wait_for(guard, std::chrono::nanoseconds(kCloseWait + 50 * kMillisecond),
                                [&shared] { return shared.done; });
}

std::uint64_t Trace::dropped() const {
    return shared_->droppedTotal.load(std::memory_order_relaxed);
}

void Trace::holdWriter(bool hold) {
    shared_->held.store(hold, std::memory_order_release);
}

void Trace::push(const TraceEvent& event) {
    Shared& s = *shared_;
    while (s.recording.test_and_set(std::memory_order_acquire)) {
        // Another recorder is copying one event.
    }
    std::uint64_t head = s.head.load(std::memory_order_relaxed);
    const std::uint64_t tail = s.tail.load(std::memory_order_acquire);
    const std::uint64_t need = s.pendingDrops > 0 ? 2 : 1;
    s.lastTime = event.time;
    if (head - tail + need > s.ring.size()) {
        ++s.pendingDrops;
        s.droppedTotal.fetch_add(1, std::memory_order_relaxed);
    } else {
        if (s.pendingDrops > 0) {
            TraceEvent& marker = s.ring[head & s.mask];
            marker = TraceEvent{};
            marker.time = event.time;
            marker.kind = TraceEvent::Kind::kDropped;
            marker.count = s.pendingDrops;
            s.pendingDrops = 0;
            ++head;
        }
        s.ring[head & s.mask] = event;
        s.head.store(head + 1, std::memory_order_release);
    }
    s.recording.clear(std::memory_order_release);
}

// Writes what it can of *pText without waiting more than a moment; false once the writing
// has ended (an error, or the close's time is up with the reader taking nothing).
bool Trace::Shared::writeOut(std::string* pText, bool stopping, Nanos* pGiveUpAt) {
    while (!pText->empty()) {
        const ssize_t written = ::write(fd, pText->data(), pText->size());
        if (written > 0) {
            pText->erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            // A FIFO that is full: wait for room a moment, then see to the ring again.
            if (stopping) {
                if (*pGiveUpAt == 0) {
                    *pGiveUpAt = steadyNanos() + kCloseWait;
                } else if (steadyNanos() >= *pGiveUpAt) {
                    gaveUp = true;
                    return false;
                }
            }
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, 2);
            return true;
        }
        writeError = written < 0 ? errno : EIO;
        return false;
    }
    return true;
}

void Trace::Shared::write() {
    std::string text;  // formatted and not yet written
    bool writing = true;
    Nanos giveUpAt = 0;
    for (;;) {
        const bool stopping = stop.load(std::memory_order_acquire);
        if (writing && !text.empty()) {
            writing = writeOut(&text, stopping, &giveUpAt);
            continue;
        }
        std::uint64_t from = tail.load(std::memory_order_relaxed);
        const std::uint64_t to = head.load(std::memory_order_acquire);
        if (from == to || (held.load(std::memory_order_acquire) && !stopping)) {
            if (stopping) {
                break;
            }
            std::this_thread::sleep_for(kWriterIdle);
            continue;
        }
        // Events are taken only when the last text is out, so a slow reader fills the ring
        // and events are dropped, rather than text piling up here.
        for (; from != to; ++from) {
            if (writing) {
                text += formatTraceEvent(ring[from & mask]);
                text += '\n';
            }
        }
        tail.store(from, std::memory_order_release);
    }
    // Every recorder has stopped: the drops since the last marker are counted at the end.
    if (writing && pendingDrops > 0) {
        TraceEvent marker;
        marker.time = lastTime;
        marker.kind = TraceEvent::Kind::kDropped;
        marker.count = pendingDrops;
        text = formatTraceEvent(marker) + "\n";
        while (writing && !text.empty()) {
            writing = writeOut(&text, true, &giveUpAt);
        }
    }
    finish();
}

void Trace::Shared::finish() {
    if (close(fd) != 0 && writeError == 0 && !gaveUp) {
        writeError = errno;
    }
    if (writeError != 0) {
        writeEventLine(EventPriority::error, "PC_TRACE=" + path + ": " + std::strerror(writeError) +
                                                 "; the trace is incomplete");
    } else if (gaveUp) {
        writeEventLine(EventPriority::error,
                       "PC_TRACE=" + path +
                           ": its reader took nothing at the end; the trace is "
                           "incomplete");
    }
    std::lock_guard<std::mutex> guard(doneMutex);
    done = true;
    doneChanged.notify_all();
}

}  // namespace pc
