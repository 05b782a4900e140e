#include "host_bridge.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "machine/core/machine.h"

namespace pc::host {

// ---- InBandDecoder

void InBandDecoder::reset(const LineCounts* pBaseline) {
    state_ = 0;
    breaks_ = frames_ = parities_ = 0;
    haveCounts_ = pBaseline != nullptr;
    last_ = haveCounts_ ? *pBaseline : LineCounts{};
}

void InBandDecoder::setCounts(const LineCounts& counts) {
    if (!haveCounts_) {
        return;
    }
    // Unsigned differences stay right when a counter wraps.
    breaks_ += counts.brk - last_.brk;
    frames_ += counts.frame - last_.frame;
    parities_ += counts.parity - last_.parity;
    last_ = counts;
}

RxChar InBandDecoder::resolveMark(std::uint8_t data) {
    const RxChar guess{data, data == 0 ? RxKind::kBreak : RxKind::kParityError};
    if (!haveCounts_) {
        return guess;
    }
    if (data == 0 && breaks_ > 0) {
        --breaks_;
        return RxChar{0, RxKind::kBreak};
    }
    if (frames_ > 0) {
        --frames_;
        return RxChar{data, RxKind::kFramingError};
    }
    if (parities_ > 0) {
        --parities_;
        return RxChar{data, RxKind::kParityError};
    }
    return guess;
}

int InBandDecoder::decode(const std::uint8_t* pIn, int count, RxChar* pOut) {
    int produced = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t byte = pIn[i];
        switch (state_) {
            case 0:
                if (byte == 0xFF) {
                    state_ = 1;
                } else {
                    pOut[produced++] = RxChar{byte, RxKind::kData};
                }
                break;
            case 1:
                if (byte == 0x00) {
                    state_ = 2;
                    break;
                }
                // FF FF is a data FFh. FF followed by anything else is no mark the line
                // discipline makes; take both bytes as data rather than lose them.
                pOut[produced++] = RxChar{0xFF, RxKind::kData};
                if (byte != 0xFF) {
                    pOut[produced++] = RxChar{byte, RxKind::kData};
                }
                state_ = 0;
                break;
            default:
                pOut[produced++] = resolveMark(byte);
                state_ = 0;
                break;
        }
    }
    return produced;
}

Frame frameFor(const LineFormat& format, const RxChar& received) {
    Frame frame;
    frame.format = format;
    if (received.kind == RxKind::kBreak) {
        frame.data = 0;
        frame.parityBit = false;
        frame.stopBitsValid = false;
        frame.isBreak = true;
        return frame;
    }
    const int bits = std::clamp(format.dataBits, 5, 8);
    frame.data = static_cast<std::uint16_t>(received.data & ((1u << bits) - 1u));
    const bool oddOnes = (std::popcount(static_cast<unsigned>(frame.data)) & 1) != 0;
    bool parityBit = false;
    switch (format.parity) {
        case Parity::kNone:
            break;
        case Parity::kOdd:
            parityBit = !oddOnes;
            break;
        case Parity::kEven:
            parityBit = oddOnes;
            break;
        case Parity::kMark:
            parityBit = true;
            break;
        case Parity::kSpace:
            parityBit = false;
            break;
    }
    if (received.kind == RxKind::kParityError && format.parity != Parity::kNone) {
        parityBit = !parityBit;
    }
    frame.parityBit = parityBit;
    frame.stopBitsValid = received.kind != RxKind::kFramingError;
    return frame;
}

// ---- HostBridge: the UART's side (machine lock held; no allocation, no blocking)

namespace {

bool formatDiffers(const LineFormat& a, const LineFormat& b) {
    return a.divisor != b.divisor || a.dataBits != b.dataBits || a.twoStopBits != b.twoStopBits ||
           a.parity != b.parity;
}

constexpr ModemInputs kPeerPresent{true, true, false, true};  // CTS, DSR, DCD
constexpr ModemInputs kLineCut{};

}  // namespace

HostBridge::HostBridge(std::unique_ptr<HostDevice> device)
    : device_(std::move(device)),
      wakeFd_(makeWakeFd()),
      deliverEvent_(&HostBridge::onDeliver, this) {}

HostBridge::~HostBridge() {
    if (thread_.joinable()) {
        powerOff();
    }
    closeFd(wakeFd_);
}

void HostBridge::attach(LinePort& port) {
    port_ = &port;
    machine_ = &port.machine();
    const LineFormat format = port.format();
    desired_.format = format;
    desired_.haveFormat = format.divisor != 0;
    desired_.breakOn = format.breakOn;
    desired_.dtr = port.dtr();
    desired_.rts = port.rts();
    resync_.store(true);
}

void HostBridge::detach() {
    port_ = nullptr;
}

void HostBridge::notify() {
    if (sleeping_.exchange(false)) {
        wake(wakeFd_);
    }
}

void HostBridge::transmit(const Frame& frame) {
    if (frame.isBreak) {
        return;  // a break is the LCR bit, which arrives through formatChanged
    }
    TxRecord record;
    record.kind = TxRecord::kData;
    record.data = static_cast<std::uint8_t>(frame.data);
    record.format = frame.format;  // what it went out with, the stick parity included
    if (!tx_.push(record)) {
        txDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    notify();
}

void HostBridge::modemOutputs(bool dtr, bool rts) {
    desired_.dtr = dtr;
    desired_.rts = rts;
    TxRecord record;
    record.kind = TxRecord::kModem;
    record.dtr = dtr;
    record.rts = rts;
    if (!tx_.push(record)) {
        resync_.store(true);
    }
    notify();
}

void HostBridge::formatChanged(const LineFormat& format) {
    desired_.format = format;
    desired_.haveFormat = desired_.haveFormat || format.divisor != 0;
    desired_.breakOn = format.breakOn;
    TxRecord record;
    record.kind = TxRecord::kFormat;
    record.format = format;
    if (!tx_.push(record)) {
        resync_.store(true);
    }
    notify();
    if (rxHeld_ && format.divisor != 0 && port_ != nullptr) {
        // Characters held until the rate was set enter once the program has finished setting
        // divisor and format (each change puts them off again), then at the line's pace.
        machine_->clock().arm(deliverEvent_, machine_->clock().now() + kHeldSettle);
    }
}

void HostBridge::onDeliver(void* pContext) {
    auto* self = static_cast<HostBridge*>(pContext);
    self->deliverOne(self->deliverEvent_.due());
}

void HostBridge::deliverOne(Nanos at) {
    // Characters the host received before the UART's rate is set are held, not paced at the
    // unprogrammed divisor (a character every 6 s); formatChanged lets them in.
    if (port_ != nullptr && port_->format().divisor == 0) {
        rxHeld_ = !rx_.empty();
        return;
    }
    RxChar received;
    if (!rx_.pop(&received)) {
        return;
    }
    rxHeld_ = false;
    if (rxStalled_.exchange(false)) {
        wake(wakeFd_);
    }
    if (port_ == nullptr) {
        return;
    }
    const LineFormat format = port_->format();
    port_->receive(frameFor(format, received));
    // The next character follows one character time after this one was due, so a burst keeps
    // the line's pace even when this event ran late.
    lastDelivery_ = at;
    if (!rx_.empty()) {
        const Nanos interval = machine_->config().pacing ? format.charTime() : 0;
        machine_->clock().arm(deliverEvent_, lastDelivery_ + interval);
    }
}

// ---- Power

void HostBridge::powerOn() {
    if (thread_.joinable() || machine_ == nullptr) {
        return;
    }
    cpuReads_ = machine_->clock().mode() == ClockMode::kRealTime;
    readLost_.store(false);
    stop_.store(false);
    SignalMask previous;
    blockAllSignals(&previous);  // the thread inherits a mask with every signal blocked
    thread_ = std::thread([this] { threadMain(); });
    restoreSignals(previous);
}

void HostBridge::powerOff() {
    if (thread_.joinable()) {
        stop_.store(true);
        wake(wakeFd_);
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> reading(readLock_);
        arrivalFd_.store(-1);
    }
    device_->restore();
    up_.store(false);
    if (machine_ != nullptr) {
        MachineLock guard(machine_->lock());
        machine_->clock().disarm(deliverEvent_);
        rx_.clear();
    }
}

void HostBridge::powerFail() {
    failed_.store(true);
    for (int waited = 0; waited < kPowerFailWaitMs && changing_.load(); ++waited) {
        const timespec step = {0, 1000 * 1000};  // nanosleep: async-signal-safe
        nanosleep(&step, nullptr);
    }
    device_->restoreAtPowerFail();
}

bool HostBridge::beginChange() {
    changing_.store(true);
    if (failed_.load()) {
        changing_.store(false);
        return false;
    }
    return true;
}

namespace {

// The host line's events in the machine's trace (I/O thread, machine lock not held).
void traceHostLine(Machine* machine, TraceEvent::Kind kind, const std::string& name) {
    if (machine == nullptr || machine->trace() == nullptr) {
        return;
    }
    MachineLock guard(machine->lock());
    TraceEvent e = traceEvent(machine->clock().machineTime(), kind);
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    if (Trace* trace = machine->trace()) {
        trace->record(e);
    }
}

}  // namespace

// ---- The I/O thread

Nanos HostBridge::charTimeApplied() const {
    return applied_.haveFormat ? applied_.format.charTime() : kMillisecond;
}

void HostBridge::setInputs(const ModemInputs& inputs) {
    MachineLock guard(machine_->lock());
    if (port_ != nullptr) {
        port_->setModemInputs(inputs);
    }
}

void HostBridge::takeResync() {
    if (!resync_.exchange(false)) {
        return;
    }
    {
        MachineLock guard(machine_->lock());
        want_.format = desired_.format;
        want_.haveFormat = desired_.haveFormat;
        want_.breakOn = desired_.breakOn;
        want_.dtr = desired_.dtr;
        want_.rts = desired_.rts;
    }
    if (up_.load() && wantDiffers()) {
        applyPending_ = true;
        drainDeadline_ = -1;
    }
}

bool HostBridge::wantDiffers() const {
    return !applied_.known || (want_.haveFormat && !applied_.haveFormat) ||
           (want_.haveFormat && formatDiffers(want_.format, applied_.format)) ||
           want_.breakOn != applied_.breakOn || want_.dtr != applied_.dtr ||
           want_.rts != applied_.rts;
}

void HostBridge::applyWanted() {
    applyPending_ = false;
    drainDeadline_ = -1;
    if (!beginChange()) {
        return;
    }
    if (want_.haveFormat &&
        (!applied_.known || !applied_.haveFormat || formatDiffers(want_.format, applied_.format))) {
        device_->applyFormat(want_.format);
    }
    if (applied_.known ? want_.breakOn != applied_.breakOn : want_.breakOn) {
        device_->applyBreak(want_.breakOn);
    }
    if (!applied_.known || want_.dtr != applied_.dtr || want_.rts != applied_.rts) {
        device_->applyModemOutputs(want_.dtr, want_.rts);
    }
    endChange();
    applied_ = want_;
    applied_.known = true;
}

bool HostBridge::outputDrained() {
    const int queued = device_->outputQueued();
    if (queued <= 0) {
        return true;
    }
    const Nanos now = monotonicNow();
    if (drainDeadline_ < 0) {
        // Twice the time the queued characters need, and a little: a device that stops
        // sending (a flow-controlled adapter) must not hold the settings back forever.
        drainDeadline_ = now + 2 * queued * charTimeApplied() + 100 * kMillisecond;
    }
    return now >= drainDeadline_;
}

bool HostBridge::flushOut() {
    while (outStart_ < outEnd_) {
        const long n = device_->writeData(out_ + outStart_, outEnd_ - outStart_);
        if (n == -EAGAIN) {
            return false;
        }
        if (n <= 0) {
            goDown(n == 0 ? 0 : static_cast<int>(-n));
            return true;
        }
        outStart_ += static_cast<std::size_t>(n);
    }
    outStart_ = outEnd_ = 0;
    return true;
}

void HostBridge::pumpTx() {
    for (;;) {
        if (outEnd_ > outStart_ && (outEnd_ == sizeof out_ || applyPending_) && !flushOut()) {
            return;  // wait until the device is writable
        }
        if (applyPending_) {
            if (!up_.load()) {
                applyPending_ = false;
            } else if (!outputDrained()) {
                return;  // settings change once the characters before them have left
            } else {
                applyWanted();
            }
        }
        if (hasHeld_) {
            hasHeld_ = false;
            if (up_.load()) {
                out_[outEnd_++] = held_;  // out_ was flushed before the settings changed
            }
        }
        TxRecord record;
        if (!tx_.pop(&record)) {
            if (resync_.load()) {
                // A control record did not fit after everything that was in the ring: the
                // settings it carried apply now that the ring is empty.
                takeResync();
                continue;
            }
            break;
        }
        if (record.kind == TxRecord::kData) {
            if (!up_.load()) {
                continue;  // the line is cut: the character is lost on the way
            }
            if (record.format.divisor != 0 && formatDiffers(record.format, want_.format)) {
                // The character went out in a format the device is not set to, as a ninth
                // bit carried in stick parity does when the parity changed after the format
                // was last seen: the device takes that format for this character.
                const bool breakOn = want_.breakOn;
                want_.format = record.format;
                want_.format.breakOn = breakOn;
                want_.haveFormat = true;
                held_ = record.data;
                hasHeld_ = true;
                applyPending_ = true;
                drainDeadline_ = -1;
                continue;
            }
            out_[outEnd_++] = record.data;
            continue;
        }
        if (record.kind == TxRecord::kFormat) {
            want_.format = record.format;
            want_.haveFormat = want_.haveFormat || record.format.divisor != 0;
            want_.breakOn = record.format.breakOn;
        } else {
            want_.dtr = record.dtr;
            want_.rts = record.rts;
        }
        if (up_.load() && !applyPending_ && wantDiffers()) {
            // (A setting made again as it was changes nothing and waits for nothing.)
            applyPending_ = true;
            drainDeadline_ = -1;
        }
    }
    if (outEnd_ > outStart_) {
        flushOut();
    }
}

void HostBridge::pushReceived(const RxChar* pChars, int count) {
    MachineLock guard(machine_->lock());
    for (int i = 0; i < count; ++i) {
        rx_.push(pChars[i]);  // room was checked before the read
    }
    if (port_ != nullptr && port_->format().divisor == 0) {
        rxHeld_ = !rx_.empty();  // until the UART's rate is set
        return;
    }
    if (port_ == nullptr || deliverEvent_.armed() || rx_.empty() || rxHeld_) {
        return;
    }
    Clock& clock = machine_->clock();
    // The host's present, also on the CPU thread, whose machine time may still stand where the
    // halt began.
    const Nanos now = clock.hostNow();
    const Nanos interval = machine_->config().pacing ? port_->format().charTime() : 0;
    // A character on a line that was idle is due now; one that follows another waits for that
    // one's character time. Arming it wakes a halted CPU, which runs the delivery.
    clock.arm(deliverEvent_, std::max(now, lastDelivery_ + interval));
}

int HostBridge::arrivalFd() const {
    // Waited on while there is room, busy or not: what arrives is read when it arrives, so it
    // enters the UART at its own time, and the device's buffer is emptied as it fills.
    const int fd = arrivalFd_.load(std::memory_order_acquire);
    return fd >= 0 && rx_.room() > 0 ? fd : -1;
}

void HostBridge::takeArrivals(bool hangup) {
    std::unique_lock<std::mutex> reading(readLock_, std::try_to_lock);
    if (!reading.owns_lock() || arrivalFd_.load() < 0) {
        return;  // the I/O thread is bringing the line up or down
    }
    int error = 0;
    if (!readInput(hangup, &error)) {
        // Lost: the I/O thread closes the device and tries to bring the line back.
        arrivalFd_.store(-1);
        readError_.store(error);
        readLost_.store(true);
        wake(wakeFd_);
    }
}

void HostBridge::readOnThread(bool hangup) {
    rxStalled_.store(true);
    if (rx_.room() == 0) {
        if (hangup) {
            goDown(0);  // a device that hung up is gone; no room to read what is left
        }
        return;  // the delivery event wakes us when there is room
    }
    rxStalled_.store(false);
    int error = 0;
    if (!readInput(hangup, &error)) {
        goDown(error);
    }
}

bool HostBridge::readInput(bool hangup, int* pError) {
    constexpr std::size_t kChunk = 512;
    const std::size_t room = rx_.room();
    if (room == 0) {
        *pError = 0;
        return !hangup;
    }
    std::uint8_t bytes[kChunk];
    const long n = device_->readData(bytes, std::min(kChunk, room));
    if (n == -EAGAIN) {
        *pError = 0;
        return !hangup;
    }
    if (n <= 0) {
        // A tty whose far side has just closed (a pty's master) says so by poll's hang-up at
        // once, and its reads answer EIO until the kernel has finished hanging it up: that is
        // the same hang-up, whichever of the two the read meets.
        *pError = n == 0 || (hangup && n == -EIO) ? 0 : static_cast<int>(-n);
        return false;
    }
    RxChar chars[kChunk];
    int count = 0;
    if (device_->errorsInBand()) {
        LineCounts counts;
        if (std::memchr(bytes, 0xFF, static_cast<std::size_t>(n)) != nullptr &&
            device_->errorCounts(&counts)) {
            decoder_.setCounts(counts);
        }
        count = decoder_.decode(bytes, static_cast<int>(n), chars);
    } else {
        for (long i = 0; i < n; ++i) {
            chars[count++] = RxChar{bytes[i], RxKind::kData};
        }
    }
    pushReceived(chars, count);
    return true;
}

void HostBridge::pollModem() {
    ModemInputs inputs;
    LineCounts counts;
    if (!device_->modemInputs(&inputs, &counts)) {
        return;
    }
    // A line whose counter moved but whose level is the same pulsed between two polls: show
    // the UART the pulse (first the opposite level, then the present one), so MSR's delta bit
    // is set and RI's trailing edge is seen.
    ModemInputs between = lastInputs_;
    bool pulse = false;
    bool change = false;
    auto look = [&](bool now, bool before, std::uint32_t moved, bool* pBetween) {
        if (now != before || moved != 0) {
            change = true;
        }
        if (now == before && moved != 0) {
            *pBetween = !before;
            pulse = true;
        }
    };
    look(inputs.cts, lastInputs_.cts, counts.cts - lastCounts_.cts, &between.cts);
    look(inputs.dsr, lastInputs_.dsr, counts.dsr - lastCounts_.dsr, &between.dsr);
    look(inputs.ri, lastInputs_.ri, counts.ri - lastCounts_.ri, &between.ri);
    look(inputs.dcd, lastInputs_.dcd, counts.dcd - lastCounts_.dcd, &between.dcd);
    lastInputs_ = inputs;
    lastCounts_ = counts;
    if (!change) {
        return;
    }
    MachineLock guard(machine_->lock());
    if (port_ != nullptr) {
        if (pulse) {
            port_->setModemInputs(between);
        }
        port_->setModemInputs(inputs);
    }
}

void HostBridge::bringUp(bool returned) {
    std::lock_guard<std::mutex> reading(readLock_);
    readLost_.store(false);
    LineCounts baseline;
    const bool haveCounts = device_->errorsInBand() && device_->errorCounts(&baseline);
    decoder_.reset(haveCounts ? &baseline : nullptr);
    applied_ = Settings{};  // a device just opened: settle everything
    applyWanted();
    ModemInputs inputs;
    lastCounts_ = LineCounts{};
    hasModemInputs_ = device_->modemInputs(&inputs, &lastCounts_);
    if (!hasModemInputs_) {
        inputs = kPeerPresent;
    }
    lastInputs_ = inputs;
    nextModemPoll_ = monotonicNow() + kModemPoll;
    if (returned) {
        // Said before the UART sees the line up, as a loss is said before it sees the cut:
        // whatever the program does about the line's return comes after the message.
        traceHostLine(machine_, TraceEvent::Kind::kHostLineBack, device_->name());
        device_->announceUp();
    }
    setInputs(inputs);
    up_.store(true);
    if (cpuReads_) {
        arrivalFd_.store(device_->dataFd(), std::memory_order_release);
        machine_->cpu().hostLinesChanged();  // a halted CPU waits on the new descriptor
    }
}

void HostBridge::goDown(int error) {
    std::lock_guard<std::mutex> reading(readLock_);
    if (arrivalFd_.exchange(-1) >= 0) {
        machine_->cpu().hostLinesChanged();  // the descriptor a halted CPU waits on is closed
    }
    readLost_.store(false);
    traceHostLine(machine_, TraceEvent::Kind::kHostLineLost, device_->name());
    device_->lost(error);
    up_.store(false);
    outStart_ = outEnd_ = 0;
    applyPending_ = false;
    hasHeld_ = false;
    hasModemInputs_ = false;
    {
        // What the device sent and the line has not carried yet is lost with the line, as on
        // a pulled cable; what the next peer or the returned device sends must not wait
        // behind it.
        MachineLock guard(machine_->lock());
        machine_->clock().disarm(deliverEvent_);
        rx_.clear();
        rxHeld_ = false;
        rxStalled_.store(false);
    }
    setInputs(kLineCut);
}

void HostBridge::finalFlush() {
    const Nanos deadline = monotonicNow() + kFinalFlush;
    for (;;) {
        pumpTx();
        const bool pending = up_.load() && (outEnd_ > outStart_ || applyPending_ || !tx_.empty());
        if (!pending || monotonicNow() >= deadline) {
            break;
        }
        PollItem item;
        item.fd = device_->dataFd();
        item.events = outEnd_ > outStart_ ? kWritable : 0;
        pollFds(&item, 1, kMillisecond);
    }
    if (up_.load() && applyPending_) {
        applyWanted();
    }
}

void HostBridge::threadMain() {
    takeResync();
    if (device_->dataFd() >= 0) {
        bringUp(false);
    } else {
        setInputs(kLineCut);
    }
    while (!stop_.load()) {
        pumpTx();

        Nanos now = monotonicNow();
        Nanos deadline = -1;
        auto consider = [&deadline](Nanos at) {
            if (at >= 0 && (deadline < 0 || at < deadline)) {
                deadline = at;
            }
        };
        PollItem items[2];
        items[0].fd = wakeFd_;
        items[0].events = kReadable;
        int count = 1;
        int dataIndex = -1;
        int downIndex = -1;
        const bool up = up_.load();
        if (up) {
            short events = 0;
            if (!cpuReads_ && !rxStalled_.load()) {
                events |= kReadable;
            }
            if (outEnd_ > outStart_) {
                events |= kWritable;
            }
            if (events != 0) {
                items[count].fd = device_->dataFd();
                items[count].events = events;
                dataIndex = count++;
            }
            if (hasModemInputs_) {
                consider(nextModemPoll_);
            }
            consider(device_->nextCheck());
            if (applyPending_) {
                consider(now + std::clamp(charTimeApplied(), kMillisecond, 20 * kMillisecond));
            }
        } else {
            const PollItem wait = device_->downWait();
            if (wait.fd >= 0) {
                items[count] = wait;
                downIndex = count++;
            }
            consider(device_->nextAttempt());
        }
        if (wakeFd_ < 0) {
            consider(now + kMillisecond);  // no eventfd: look at the ring every millisecond
        }
        Nanos timeout = deadline < 0 ? -1 : std::max<Nanos>(0, deadline - now);

        sleeping_.store(true);
        const bool canTake = !up || (!applyPending_ && outEnd_ == outStart_);
        if (stop_.load() || resync_.load() || (canTake && !tx_.empty())) {
            timeout = 0;
        }
        pollFds(items, count, timeout);
        sleeping_.store(false);
        if (items[0].revents & kReadable) {
            clearWake(wakeFd_);
        }

        now = monotonicNow();
        if (up_.load() && dataIndex >= 0) {
            const short revents = items[dataIndex].revents;
            if (revents & kWritable) {
                flushOut();
            }
            if (up_.load() && (revents & (kReadable | kHangup))) {
                readOnThread((revents & kHangup) != 0);
            }
        }
        if (up_.load() && readLost_.load()) {
            goDown(readError_.load());  // the CPU's read found the line gone
        }
        if (up_.load() && hasModemInputs_ && now >= nextModemPoll_) {
            pollModem();
            nextModemPoll_ = now + kModemPoll;
        }
        if (up_.load()) {
            const Nanos checkAt = device_->nextCheck();
            if (checkAt >= 0 && now >= checkAt && !device_->check()) {
                goDown(0);
            }
        }
        if (!up_.load()) {
            const bool ready = downIndex >= 0 && items[downIndex].revents != 0;
            const Nanos at = device_->nextAttempt();
            if ((ready || (at >= 0 && now >= at)) && beginChange()) {
                const bool nowUp = device_->tryUp();  // opening makes the device raw
                endChange();
                if (nowUp) {
                    bringUp(true);
                }
            }
        }
    }
    finalFlush();
}

}  // namespace pc::host
