// The bridge between a modelled UART and a host device: the part of every host line end that
// does not depend on what the device is (a tty, a pty we made, a TCP connection).
//
//   UART --transmit/modemOutputs/formatChanged--> [TX ring] --> I/O thread --> HostDevice
//   UART <--receive (one per character time)-- [RX ring] <----- I/O thread <-- HostDevice
//
// The UART's calls arrive inside register accesses, possibly at interrupt time while the
// program's flow is inside malloc or stdio, so they only put a record into a fixed ring and
// ring an eventfd; they never allocate, block or take a lock. The bridge's I/O thread (one per
// line end) waits in poll(2) on the device and the eventfd, writes transmitted characters as
// the UART's transmitter finishes them, applies settings in order with the characters around
// them, reads received characters into a bridge-side ring and watches the modem inputs.
// Received characters enter the UART from a ClockEvent, one per character time at the UART's
// programmed format, each due one character time after the one before it was due, so its
// FIFO, trigger level, time-out and overruns behave as on a wire even when the host hands over
// a whole burst at once. The first of a burst is due at once.
//
// Who reads the device: on the real-time clock, the CPU thread (arrivalFd, takeArrivals): a
// halted CPU waits on the device itself, so an arrival costs the host one wake-up, not one of
// the I/O thread and then one of the CPU; a running CPU looks every millisecond. The I/O thread
// keeps what must not wait for the CPU or may block: writing, settings after the output has
// drained, modem-input polls, device checks, bringing the line up again, and the losing of it
// when a read fails. With the manual clock the test's thread is the CPU and never waits on the
// host, so the I/O thread reads too, and arming the first character wakes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host_os.h"
#include "machine/core/clock.h"
#include "machine/lines/line.h"

namespace pc {
class Machine;
}

namespace pc::host {

// ---- Received characters

enum class RxKind : std::uint8_t { kData, kParityError, kFramingError, kBreak };

struct RxChar {
    std::uint8_t data = 0;
    RxKind kind = RxKind::kData;
    bool operator==(const RxChar&) const = default;
};

// Decodes what a tty set to PARMRK | INPCK delivers: FF FF is the data byte FFh, FF 00 c is c
// received with a parity or a framing error (the marks do not say which), FF 00 00 is a break
// or a 00h received with an error. The driver's counters tell them apart: every break,
// framing error and parity error counted since the baseline is a credit that the next mark it
// fits takes. Without counters FF 00 00 is a break and FF 00 c a parity error.
class InBandDecoder {
  public:
    // A new device: no mark in progress; pBaseline is the driver's counters now, or null when
    // the device has none.
    void reset(const LineCounts* pBaseline);
    // The driver's cumulative counters, read after the bytes about to be decoded arrived.
    void setCounts(const LineCounts& counts);
    // Decodes count bytes (a mark may be split across calls) into at most count characters;
    // gives how many.
    int decode(const std::uint8_t* pIn, int count, RxChar* pOut);

  private:
    RxChar resolveMark(std::uint8_t data);

    int state_ = 0;  // 0: data; 1: after FF; 2: after FF 00
    bool haveCounts_ = false;
    LineCounts last_{};           // counters at the last setCounts
    std::uint32_t breaks_ = 0;    // counted breaks no mark has taken yet
    std::uint32_t frames_ = 0;    // counted framing errors not yet taken
    std::uint32_t parities_ = 0;  // counted parity errors not yet taken
};

// The frame a character received by the host makes on the modelled wire: sent at the UART's
// own rate and format (so it decodes cleanly), with the parity bit, stop bit or break that the
// host's receiver reported.
Frame frameFor(const LineFormat& format, const RxChar& received);

// ---- A single-producer, single-consumer ring of fixed size that never allocates.

template <typename T, std::size_t N>
class SpscRing {
    static_assert((N & (N - 1)) == 0, "N must be a power of two");

  public:
    bool push(const T& item) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == N) {
            return false;
        }
        items_[tail & (N - 1)] = item;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool pop(T* pItem) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) {
            return false;
        }
        *pItem = items_[head & (N - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    std::size_t size() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }
    std::size_t room() const { return N - size(); }
    bool empty() const { return size() == 0; }
    // Only while neither side is active.
    void clear() { head_.store(tail_.load()); }

  private:
    T items_[N];
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

// ---- The device behind a bridge

// What the bridge needs of a host device. Every call but restoreAtPowerFail() is made on the
// bridge's I/O thread (or before it starts and after it stops), but for readData() and
// errorCounts() on the real-time clock, which the CPU thread makes while the line is up and
// the I/O thread makes no other call that changes what carries the line; so implementations
// keep no locks. "Up" means the device carries the line now; a device that is down says what to
// wait for before the bridge tries to bring it up again, so the thread never spins.
class HostDevice {
  public:
    virtual ~HostDevice() = default;

    // What the line is, for messages: "/dev/ttyUSB0", "/dev/pts/3", "127.0.0.1:5000".
    virtual std::string name() const = 0;

    // Up: the descriptor that carries the line's characters; -1 while down.
    virtual int dataFd() const = 0;
    virtual long readData(void* pBuffer, std::size_t count) {
        return readSome(dataFd(), pBuffer, count);
    }
    virtual long writeData(const void* pBuffer, std::size_t count) {
        return writeSome(dataFd(), pBuffer, count);
    }

    // Down: a descriptor to wait on (a listener, a connect in progress; fd -1: none) and the
    // host monotonic time of the next attempt (-1: none).
    virtual PollItem downWait() const { return PollItem{}; }
    virtual Nanos nextAttempt() const { return -1; }
    // Down: tries to bring the line up; true when it is up. Otherwise it has set up what to
    // wait for next.
    virtual bool tryUp() = 0;
    // Up again after tryUp() and with the UART's settings applied, before the UART sees the
    // line up: a device that was lost says that it is back.
    virtual void announceUp() {}
    // Up: the line was lost (error: the errno, 0 for end of file or hang-up). Closes what
    // carried it, says so on standard error and sets up the attempts to bring it back.
    virtual void lost(int error) = 0;
    // Up: a periodic check that the device is still the one opened (a node replaced under its
    // path). Host monotonic time of the next check, -1 for none; check() false: lost.
    virtual Nanos nextCheck() const { return -1; }
    virtual bool check() { return true; }

    // Up: line settings, in the order the UART made them. Failures are tolerated (a pty
    // refuses modem and break ioctls).
    virtual void applyFormat(const LineFormat& format) { (void)format; }
    virtual void applyBreak(bool on) { (void)on; }
    virtual void applyModemOutputs(bool dtr, bool rts) {
        (void)dtr;
        (void)rts;
    }
    // Up: characters written but not yet on the wire (settings wait until they have left).
    virtual int outputQueued() { return 0; }
    // Up: the modem inputs and the driver's counters (zero when it has none). False when the
    // device has no modem inputs: then a line that is up shows CTS, DSR and DCD.
    virtual bool modemInputs(ModemInputs* pInputs, LineCounts* pCounts) {
        (void)pInputs;
        (void)pCounts;
        return false;
    }
    // Up: whether reads carry in-band error marks, and the counters that resolve them.
    virtual bool errorsInBand() const { return false; }
    virtual bool errorCounts(LineCounts* pCounts) {
        (void)pCounts;
        return false;
    }

    // Power off, I/O thread stopped: drop DTR, put the device's settings back, close.
    virtual void restore() = 0;
    // The program is dying abnormally: the same with async-signal-safe calls only.
    virtual void restoreAtPowerFail() {}
};

// ---- The bridge

class HostBridge final : public LineEnd {
  public:
    // Bounds. The TX ring holds 17 s of characters at 2400 bit/s, and any burst a program
    // can make through a 16-byte FIFO while the host device is momentarily not writable; the
    // RX ring holds what a pty peer may write at once before it waits for the line's pace.
    static constexpr std::size_t kTxRecords = 4096;
    static constexpr std::size_t kRxChars = 4096;
    // Modem inputs are read this often while a device with modem lines is up; the driver's
    // counters catch pulses shorter than that.
    static constexpr Nanos kModemPoll = 10 * kMillisecond;
    // At power-off, pending characters get this long to leave.
    static constexpr Nanos kFinalFlush = 500 * kMillisecond;
    // Characters received before the UART's rate is set are held; they enter this long after
    // the program last changed the divisor or the format.
    static constexpr Nanos kHeldSettle = 50 * kMillisecond;

    explicit HostBridge(std::unique_ptr<HostDevice> device);
    ~HostBridge() override;

    // LineEnd
    void attach(LinePort& port) override;
    void detach() override;
    void transmit(const Frame& frame) override;
    void modemOutputs(bool dtr, bool rts) override;
    void formatChanged(const LineFormat& format) override;
    void powerOn() override;
    void powerOff() override;
    void powerFail() override;
    int arrivalFd() const override;
    void takeArrivals(bool hangup) override;

    // Test API.
    HostDevice& device() { return *device_; }
    bool lineUp() const { return up_.load(); }
    std::uint64_t transmitDropped() const { return txDropped_.load(); }
    std::size_t receivePending() const { return rx_.size(); }
    std::size_t transmitPending() const { return tx_.size(); }

  private:
    struct TxRecord {
        enum Kind : std::uint8_t { kData, kFormat, kModem };
        Kind kind = kData;
        std::uint8_t data = 0;
        bool dtr = false;
        bool rts = false;
        LineFormat format;
    };
    // What the UART has asked for (want) or what the device has now (applied).
    struct Settings {
        LineFormat format;
        bool haveFormat = false;  // a format with a programmed rate has been seen
        bool breakOn = false;
        bool dtr = false;
        bool rts = false;
        bool known = false;  // applied only: false for a device just opened
    };

    static void onDeliver(void* pContext);
    void deliverOne(Nanos at);  // lock held; at: the machine time the character is due
    void notify();              // from the UART's side: wake the thread if it sleeps

    void threadMain();
    void pumpTx();
    bool flushOut();  // false: the device is not writable now
    bool outputDrained();
    bool wantDiffers() const;
    void applyWanted();
    void takeResync();
    void readOnThread(bool hangup);
    bool readInput(bool hangup, int* pError);  // false: the line was lost (*pError, 0: hang-up)
    void pushReceived(const RxChar* pChars, int count);
    void pollModem();
    void bringUp(bool returned);  // returned: after a loss
    void goDown(int error);
    void setInputs(const ModemInputs& inputs);
    void finalFlush();
    Nanos charTimeApplied() const;

    std::unique_ptr<HostDevice> device_;
    Machine* machine_ = nullptr;
    LinePort* port_ = nullptr;  // machine lock

    // UART side (machine lock held) to I/O thread.
    SpscRing<TxRecord, kTxRecords> tx_;
    Settings desired_;                   // machine lock: the UART's latest settings
    std::atomic<bool> resync_{false};    // a control record did not fit: apply desired_
    std::atomic<bool> sleeping_{false};  // the thread is (about to be) in poll
    std::atomic<std::uint64_t> txDropped_{0};
    int wakeFd_ = -1;

    // The reader (the CPU thread on the real-time clock, else the I/O thread) to UART side.
    SpscRing<RxChar, kRxChars> rx_;
    // The CPU thread reads: the descriptor it reads while the line is up (-1: down), the lock
    // it holds while reading (the I/O thread takes it to bring the line up or down), and a
    // read that lost the line, which the I/O thread then takes down.
    bool cpuReads_ = false;
    std::atomic<int> arrivalFd_{-1};
    std::mutex readLock_;
    std::atomic<bool> readLost_{false};
    std::atomic<int> readError_{0};
    std::atomic<bool> rxStalled_{false};  // the thread waits for room in rx_
    ClockEvent deliverEvent_;
    Nanos lastDelivery_ = -kSecond;  // machine time of the last character handed over
    bool rxHeld_ = false;            // machine lock: rx_ waits for the UART's rate to be set

    // I/O thread.
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> up_{false};
    // Power failed (a signal is ending the program): the device has been put back as it was
    // found, and the I/O thread changes its settings no more. changing_ is up while the thread
    // changes them; with failed_ it makes a handshake, so that no change lands after the
    // device was put back. A power fail waits at most kPowerFailWaitMs for a change under way.
    std::atomic<bool> failed_{false};
    std::atomic<bool> changing_{false};
    static constexpr int kPowerFailWaitMs = 100;
    bool beginChange();  // false: power has failed, change nothing
    void endChange() { changing_.store(false); }
    Settings want_;
    Settings applied_;
    bool applyPending_ = false;  // want_ differs from applied_: apply once output has left
    bool hasHeld_ = false;       // held_ goes out once the pending settings are applied
    std::uint8_t held_ = 0;
    Nanos drainDeadline_ = 0;
    std::uint8_t out_[512];
    std::size_t outStart_ = 0;
    std::size_t outEnd_ = 0;
    bool hasModemInputs_ = false;
    ModemInputs lastInputs_{};
    LineCounts lastCounts_{};
    Nanos nextModemPoll_ = -1;
    InBandDecoder decoder_;
};

}  // namespace pc::host
