/*
 * Plays the far end of a UART's line under program control: queued characters, errors and breaks
 * are delivered to the UART one at a time, and the frames the UART sends are recorded for later
 * collection. Entries wait in a ring (queue_, head_, count_); startNext puts the head on the line
 * and arms arrival_, and frameArrived delivers it and starts the next. The calls that send, set
 * lines or read state go through locked, while the LineEnd callbacks rely on the lock being held
 * already.
 */
#include "scripted_peer.h"

#include "machine/core/board.h"

namespace pc {

std::shared_ptr<ScriptedPeer> ScriptedPeer::make(std::size_t recordCapacity) {
    return std::make_shared<ScriptedPeer>(recordCapacity);
}

ScriptedPeer::ScriptedPeer(std::size_t recordCapacity)
    : queue_(16), arrival_([](void* p) { static_cast<ScriptedPeer*>(p)->frameArrived(); }, this) {
    // The capacity reserved here is the limit transmit checks against, so recording a frame never
    // allocates.
    record_.reserve(recordCapacity);
}

ScriptedPeer::~ScriptedPeer() = default;

// Runs fn with the machine lock held: as a port access on the CPU thread (so that an interrupt
// it raises is taken afterwards), under a plain lock elsewhere, directly before boot.
template <class Fn>
void ScriptedPeer::locked(Fn&& fn) const {
    // fn has to be passed as a temporary: for a named lambda Fn would deduce to a reference, and
    // the Fn* cast below would not compile.
    if (port_ == nullptr) {
        fn();
        return;
    }
    Board& machine = port_->machine();
    if (machine.cpu().onCpuThread()) {
        machine.cpu().access([](void* p) { (*static_cast<Fn*>(p))(); }, &fn);
    } else {
        MachineLock guard(machine.lock());
        fn();
    }
}

// ---- Sending ----

void ScriptedPeer::setFormat(const LineFormat& format) {
    locked([&] { format_ = format; });
}

void ScriptedPeer::followUartFormat() {
    locked([&] { format_.reset(); });
}

void ScriptedPeer::send(std::uint16_t data) {
    enqueue(Entry{Kind::kData, data, Frame{}});
}

void ScriptedPeer::send(std::string_view bytes) {
    for (char c : bytes) {
        // The cast keeps a char above 0x7F from being sign-extended: 0xE9 is sent as 0x00E9, not
        // 0xFFE9. Each byte takes the lock by itself, so another thread's frames can fall in
        // between.
        send(static_cast<std::uint8_t>(c));
    }
}

void ScriptedPeer::sendParityError(std::uint16_t data) {
    enqueue(Entry{Kind::kParityError, data, Frame{}});
}

void ScriptedPeer::sendFramingError(std::uint16_t data) {
    enqueue(Entry{Kind::kFramingError, data, Frame{}});
}

void ScriptedPeer::sendBreak() {
    enqueue(Entry{Kind::kBreak, 0, Frame{}});
}

void ScriptedPeer::sendFrame(const Frame& frame) {
    enqueue(Entry{Kind::kFrame, 0, frame});
}

// Includes the frame now on the line, since an entry leaves the queue only when it arrives.
int ScriptedPeer::framesInFlight() const {
    int count = 0;
    locked([&] { count = static_cast<int>(count_); });
    return count;
}

void ScriptedPeer::enqueue(const Entry& entry) {
    locked([&] {
        // The shortcut needs an empty queue; otherwise this entry would overtake those still
        // waiting.
        if (port_ != nullptr && !port_->machine().config().pacing && count_ == 0) {
            port_->receive(resolve(entry));  // unpaced: at the UART at once
            return;
        }
        if (count_ == queue_.size()) {
            std::vector<Entry> grown(queue_.size() * 2);
            for (std::size_t i = 0; i < count_; ++i) {
                // Unrolls the ring so that the oldest entry lands at index 0. With 16 slots and
                // head_ at 5, slot 5 goes to 0 and slot 0 to 11.
                grown[i] = queue_[(head_ + i) % queue_.size()];
            }
            queue_.swap(grown);
            head_ = 0;
        }
        queue_[(head_ + count_) % queue_.size()] = entry;
        ++count_;
        // Only the first entry starts the line; later ones are started by frameArrived, and
        // entries queued without a port wait for attach.
        if (count_ == 1 && port_ != nullptr) {
            startNext(port_->machine().clock().now());
        }
    });
}

// Builds the frame an entry stands for. Unless the entry is a ready-made frame or format_ is set,
// the UART's current format is used, so port_ must not be null then.
Frame ScriptedPeer::resolve(const Entry& entry) const {
    if (entry.kind == Kind::kFrame) {
        return entry.frame;
    }
    LineFormat format = format_ ? *format_ : port_->format();
    // The UART's format may carry its own break bit, which concerns its transmitter and not this
    // peer's frames.
    format.breakOn = false;
    Frame frame = makeFrame(format, entry.data);
    switch (entry.kind) {
        case Kind::kParityError:
            // makeFrame gave the right parity bit, so inverting it makes the error; in a format
            // without parity the bit has no meaning.
            frame.parityBit = !frame.parityBit;
            break;
        case Kind::kFramingError:
            frame.stopBitsValid = false;
            break;
        case Kind::kBreak:
            frame.data = 0;
            frame.parityBit = false;
            frame.stopBitsValid = false;
            frame.isBreak = true;
            break;
        default:
            break;
    }
    return frame;
}

// The head of the queue goes on the line at `at` (lock held).
void ScriptedPeer::startNext(Nanos at) {
    // Resolved once and kept, so a format change while the frame travels does not alter it.
    onWire_ = resolve(queue_[head_]);
    Board& machine = port_->machine();
    // At divisor 12 with 8 data bits, no parity and one stop bit, a frame is 20 half bits, about
    // 1.04 ms. Unpaced frames still go through the clock, but with no delay.
    const Nanos travel = machine.config().pacing ? onWire_.format.charTime() : 0;
    machine.clock().arm(arrival_, at + travel);
}

void ScriptedPeer::frameArrived() {
    if (port_ == nullptr || count_ == 0) {
        return;
    }
    head_ = (head_ + 1) % queue_.size();
    --count_;
    port_->receive(onWire_);
    if (count_ > 0) {
        // Counting from the due time rather than the current time keeps a late event from pushing
        // back all the frames behind it.
        startNext(arrival_.due());  // back to back, from when this one was due
    }
}

// ---- Modem lines ----

void ScriptedPeer::setCts(bool level) {
    locked([&] {
        inputs_.cts = level;
        pushInputs();
    });
}

void ScriptedPeer::setDsr(bool level) {
    locked([&] {
        inputs_.dsr = level;
        pushInputs();
    });
}

void ScriptedPeer::setRi(bool level) {
    locked([&] {
        inputs_.ri = level;
        pushInputs();
    });
}

void ScriptedPeer::setDcd(bool level) {
    locked([&] {
        inputs_.dcd = level;
        pushInputs();
    });
}

void ScriptedPeer::setModemInputs(const ModemInputs& inputs) {
    locked([&] {
        inputs_ = inputs;
        pushInputs();
    });
}

// Without a port the levels are only stored, and attach passes them on.
void ScriptedPeer::pushInputs() {
    if (port_ != nullptr) {
        port_->setModemInputs(inputs_);
    }
}

ModemInputs ScriptedPeer::modemInputs() const {
    ModemInputs inputs;
    locked([&] { inputs = inputs_; });
    return inputs;
}

bool ScriptedPeer::dtr() const {
    bool level = false;
    locked([&] { level = dtr_; });
    return level;
}

bool ScriptedPeer::rts() const {
    bool level = false;
    locked([&] { level = rts_; });
    return level;
}

LineFormat ScriptedPeer::uartFormat() const {
    LineFormat format;
    locked([&] { format = uartFormat_; });
    return format;
}

// ---- What the UART sent ----

std::vector<Frame> ScriptedPeer::takeFrames() {
    std::vector<Frame> frames;
    locked([&] {
        frames = record_;  // a copy: the record keeps its capacity
        record_.clear();
    });
    return frames;
}

// Empties the record as takeFrames does, dropping breaks and keeping the low eight bits of each
// other frame, even one with a bad stop bit.
std::string ScriptedPeer::takeBytes() {
    std::string bytes;
    for (const Frame& frame : takeFrames()) {
        if (!frame.isBreak) {
            bytes += static_cast<char>(frame.data & 0xFF);
        }
    }
    return bytes;
}

std::size_t ScriptedPeer::framesDropped() const {
    std::size_t dropped = 0;
    locked([&] { dropped = dropped_; });
    return dropped;
}

// ---- LineEnd (lock held) ----

void ScriptedPeer::attach(LinePort& port) {
    port_ = &port;
    dtr_ = port.dtr();
    rts_ = port.rts();
    uartFormat_ = port.format();
    port.setModemInputs(inputs_);
    if (count_ > 0) {
        startNext(port_->machine().clock().now());
    }
}

void ScriptedPeer::detach() {
    if (port_ != nullptr) {
        // The clock is reached through the port, so this precedes clearing port_. The queue is
        // kept, and a frame cut off on the line is sent again in full after the next attach.
        port_->machine().clock().disarm(arrival_);
    }
    port_ = nullptr;
}

void ScriptedPeer::transmit(const Frame& frame) {
    // When the record is full the newest frame is lost and counted; taking the frames makes room
    // but does not reset the count.
    if (record_.size() < record_.capacity()) {
        record_.push_back(frame);
    } else {
        ++dropped_;
    }
}

void ScriptedPeer::modemOutputs(bool dtr, bool rts) {
    dtr_ = dtr;
    rts_ = rts;
}

void ScriptedPeer::formatChanged(const LineFormat& format) {
    uartFormat_ = format;
}

}  // namespace pc
