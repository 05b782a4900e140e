// The scripted peer's own edges: characters queued before boot, the bounded record, and the
// pace of back-to-back characters.
#include <gtest/gtest.h>

#include "machine/uart/support/uart_rig.h"

namespace {

using namespace support;

TEST(ScriptedPeerTest, QueuedBeforeBootSentAfterAndRecordIsBounded) {
    auto peer = pc::ScriptedPeer::make(2);
    pc::LineFormat format;
    format.divisor = kDivisor9600;
    format.dataBits = 8;
    peer->setFormat(format);  // the UART's power-on format would be unprogrammed
    peer->send("hi");         // no machine yet: waits for boot
    EXPECT_EQ(peer->framesInFlight(), 2);
    pc::MachineConfig config;
    config.systemTimer = false;
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, peer});
    pc::Machine machine(config);
    machine.boot();
    machine.out(0x3FB, 0x80);
    machine.out(0x3F8, 12);
    machine.out(0x3F9, 0);
    machine.out(0x3FB, kLcr8N1);
    machine.out(0x3FA, 0x07);
    const pc::Nanos t = machine.uart(0).format().charTime();
    machine.clock().advance(2 * t);
    EXPECT_EQ(peer->framesInFlight(), 0);
    EXPECT_EQ(machine.in(0x3F8), 'h');
    EXPECT_EQ(machine.in(0x3F8), 'i');

    for (char c : std::string("abc")) {
        machine.out(0x3F8, static_cast<std::uint8_t>(c));
    }
    machine.clock().advance(3 * t);
    EXPECT_EQ(peer->takeBytes(), "ab");
    EXPECT_EQ(peer->framesDropped(), 1u);
    machine.out(0x3F8, 'd');  // room again after the take
    machine.clock().advance(t);
    EXPECT_EQ(peer->takeBytes(), "d");
}

TEST(ScriptedPeerTest, CharactersFollowEachOtherAtTheirOwnCharacterTime) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kFcr, 0x07);
    pc::LineFormat slow = rig.format();
    slow.divisor = kDivisor2400;  // the peer's characters take four times as long
    rig.peer->setFormat(slow);
    rig.peer->send(0x00);
    rig.peer->followUartFormat();  // takes effect for characters not yet started
    rig.peer->send(0x41);
    rig.advance(slow.charTime() - 1);
    EXPECT_EQ(rig.uart().rxLevel(), 0);
    rig.advance(1);
    EXPECT_GT(rig.uart().rxLevel(), 0);  // a slow 00h: garbage at 9600
    rig.advance(rig.charTime() - 1);
    const int before = rig.uart().rxLevel();
    rig.advance(1);
    EXPECT_EQ(rig.uart().rxLevel(), before + 1);
}

}  // namespace
