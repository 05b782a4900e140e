// The 8259A pair as the CPU's bus sees it: priority, masking, EOI, cascade, edges, OCW3.
#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>

#include "machine/support/test_machine.h"

namespace {

using pc::Machine;
using pc::MachineLock;

class PicTest : public ::testing::Test {
  protected:
    PicTest() : machine_(support::bareConfig()) {}
    void SetUp() override {
        // Not booted: nothing is delivered, so the controller's state can be looked at
        // between steps.
        pc::MachineLock guard(machine_.lock());
        machine_.pic().master().setImr(0x00);
        machine_.pic().slave().setImr(0x00);
    }
    void raise(int irq, bool level = true) {
        MachineLock guard(machine_.lock());
        machine_.pic().setIrq(irq, level);
    }
    int acknowledge() {
        MachineLock guard(machine_.lock());
        return machine_.pic().acknowledge();
    }
    bool intr() {
        MachineLock guard(machine_.lock());
        return machine_.pic().intr();
    }
    Machine machine_;
};

TEST_F(PicTest, FixedPriorityAndFullNesting) {
    raise(4);
    raise(3);
    raise(0);
    EXPECT_EQ(acknowledge(), 0x08) << "IRQ 0 outranks 3 and 4";
    EXPECT_FALSE(intr()) << "IRQ 0 in service blocks every lower line";
    machine_.pokeIo(0x20, 0x20);
    EXPECT_EQ(acknowledge(), 0x0B);
    machine_.pokeIo(0x20, 0x20);
    EXPECT_EQ(acknowledge(), 0x0C);
    EXPECT_EQ(machine_.pic().master().isr(), 0x10);
    machine_.pokeIo(0x20, 0x20);
    EXPECT_EQ(machine_.pic().master().isr(), 0x00);
}

TEST_F(PicTest, HigherLineNestsOverOneInService) {
    raise(4);
    EXPECT_EQ(acknowledge(), 0x0C);
    raise(3);
    EXPECT_TRUE(intr()) << "IRQ 3 outranks IRQ 4 in service";
    EXPECT_EQ(acknowledge(), 0x0B);
    EXPECT_EQ(machine_.pic().master().isr(), 0x18);
    machine_.pokeIo(0x20, 0x20);  // non-specific EOI clears the highest: IRQ 3
    EXPECT_EQ(machine_.pic().master().isr(), 0x10);
    machine_.pokeIo(0x20, 0x64);  // specific EOI for line 4
    EXPECT_EQ(machine_.pic().master().isr(), 0x00);
}

TEST_F(PicTest, EdgeWhileMaskedIsDeliveredOnUnmaskOnlyIfTheLineIsStillHigh) {
    machine_.pokeIo(0x21, 0x10);
    raise(4);
    EXPECT_FALSE(intr());
    machine_.pokeIo(0x21, 0x00);
    EXPECT_TRUE(intr()) << "line still high: the latched edge is delivered";
    EXPECT_EQ(acknowledge(), 0x0C);
    machine_.pokeIo(0x20, 0x20);
    raise(4, false);

    machine_.pokeIo(0x21, 0x10);
    raise(4);
    raise(4, false);
    machine_.pokeIo(0x21, 0x00);
    EXPECT_FALSE(intr()) << "the line dropped before unmasking: no request is left";
}

TEST_F(PicTest, LevelHeldHighAfterEoiGivesNoSecondInterrupt) {
    raise(3);
    EXPECT_EQ(acknowledge(), 0x0B);
    machine_.pokeIo(0x20, 0x20);
    EXPECT_FALSE(intr()) << "edge-triggered: a line held high makes no new request";
    raise(3, false);
    raise(3);
    EXPECT_TRUE(intr());
}

TEST_F(PicTest, SlaveLinesArriveThroughMasterLineTwo) {
    raise(10);
    EXPECT_EQ(machine_.pic().master().irr() & 0x04, 0x04);
    EXPECT_EQ(acknowledge(), 0x72);
    EXPECT_EQ(machine_.pic().master().isr(), 0x04);
    EXPECT_EQ(machine_.pic().slave().isr(), 0x04);
    raise(3);
    EXPECT_FALSE(intr()) << "a slave line in service ranks above IRQ 3";
    machine_.pokeIo(0xA0, 0x20);
    machine_.pokeIo(0x20, 0x20);
    EXPECT_EQ(machine_.pic().slave().isr(), 0x00);
    EXPECT_EQ(acknowledge(), 0x0B);
}

TEST_F(PicTest, MaskingASlaveLineTouchesOnlyTheSlaveRegister) {
    machine_.pokeIo(0xA1, 0x01);
    raise(8);
    EXPECT_FALSE(intr());
    EXPECT_EQ(machine_.peekIo(0x21), 0x00);
    machine_.pokeIo(0xA1, 0x00);
    EXPECT_EQ(acknowledge(), 0x70);
}

TEST_F(PicTest, Ocw3SelectsIrrOrIsrForReads) {
    raise(4);
    raise(1);
    EXPECT_EQ(machine_.peekIo(0x20), 0x12) << "IRR is read by default";
    acknowledge();
    machine_.pokeIo(0x20, 0x0B);
    EXPECT_EQ(machine_.peekIo(0x20), 0x02) << "ISR after OCW3 0Bh";
    machine_.pokeIo(0x20, 0x0A);
    EXPECT_EQ(machine_.peekIo(0x20), 0x10) << "IRR again after OCW3 0Ah";
    EXPECT_EQ(machine_.peekIo(0x21), 0x00) << "data port reads IMR";
}

TEST_F(PicTest, RequestGoneBeforeAcknowledgeIsSpuriousIrq7) {
    raise(5);
    raise(5, false);
    EXPECT_EQ(acknowledge(), 0x0F);
    EXPECT_EQ(machine_.pic().master().isr(), 0x00) << "no ISR bit for a spurious IRQ 7";
}

// Devices connected to one line drive it as a wire: high while any of them drives it, and the
// controller sees an edge only when the wire itself goes from low to high, not when a second
// device joins a line already high.
TEST_F(PicTest, DevicesOnOneLineDriveItAsAWire) {
    pc::IrqDriver drivers[2] = {machine_.pic().connect(5), machine_.pic().connect(5)};
    struct Step {
        int device;
        bool high;
        bool line;     // the controller's input afterwards
        bool request;  // IRR bit 5 afterwards
    };
    const Step kSteps[] = {
        {0, true, true, true},    // the first device raises the line: an edge
        {1, true, true, false},   // (after the acknowledge) the second joins: no new edge
        {0, false, true, false},  // the first lets go: the second still holds the line
        {1, false, false, false}, {1, true, true, true},  // the second alone: an edge of its own
    };
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        const Step& step = kSteps[i];
        MachineLock guard(machine_.lock());
        drivers[step.device].drive(step.high);
        EXPECT_EQ(drivers[step.device].driving(), step.high) << "step " << i;
        EXPECT_EQ(machine_.pic().irqLevel(5), step.line) << "step " << i;
        EXPECT_EQ((machine_.pic().master().irr() & 0x20) != 0, step.request) << "step " << i;
        if (i == 0) {
            EXPECT_EQ(machine_.pic().acknowledge(), 0x0D);
            machine_.pic().ioWrite(0x20, 0x20);  // EOI
        }
    }
}

TEST_F(PicTest, ALineTakesAtMost64DevicesAndOnlyLines0To15Exist) {
    for (int i = 0; i < pc::PicPair::kMaxDrivers; ++i) {
        machine_.pic().connect(6);
    }
    EXPECT_THROW(machine_.pic().connect(6), std::invalid_argument);
    EXPECT_NO_THROW(machine_.pic().connect(7));
    EXPECT_THROW(machine_.pic().connect(16), std::invalid_argument);
    EXPECT_THROW(machine_.pic().connect(-1), std::invalid_argument);
}

TEST_F(PicTest, BootStateLeavesSerialLinesMaskedAndCascadeOpen) {
    pc::Machine booted(support::bareConfig());
    booted.boot();
    const std::uint8_t master = booted.in(0x21);
    EXPECT_EQ(master & 0x18, 0x18) << "IRQ 3 and 4 masked";
    EXPECT_EQ(master & 0x05, 0x00) << "IRQ 0 and the cascade open";
    EXPECT_EQ(booted.pic().master().vectorBase(), 0x08);
    EXPECT_EQ(booted.pic().slave().vectorBase(), 0x70);
}

}  // namespace
