// The receiver protocol: commands, packet types, key-code translation and the
// hand-out rules, on a transceiver of the test's own over the emulated USB.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <keylink/EmulatedReceiver.h>

#include "EmulatedUsb.h"
#include "VexaTransceiver.h"

namespace {

using keylink::EmulatedReceiver;
using keylink::EmulatedUsb;
using ::testing::ElementsAre;

// Builds the 64-byte packet a command is expected to put on the wire: byte 1 is 0x10 for each
// command, the four arguments fill bytes 2 to 5, and the rest stays zero. Command(0x00, 0xFF,
// 0x1C, 0x07) gives 00 10 00 FF 1C 07 and then 58 zeros.
std::vector<uint8_t> Command(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    std::vector<uint8_t> packet(64, 0);
    packet[1] = 0x10;
    packet[2] = a;
    packet[3] = b;
    packet[4] = c;
    packet[5] = d;
    return packet;
}

class Protocol : public ::testing::Test {
  protected:
    // Delivers one packet through the transport and hands out what it gave.
    int Receive(const EmulatedReceiver::Packet& packet) {
        // Queue first, then poll, because the poll takes what is already waiting. The result
        // covers key records only, so an exam packet gives 0 here and has to be fetched with
        // HandOutExamData.
        usb.QueueRead(std::vector<uint8_t>(packet.begin(), packet.end()));
        rx.PollRead();
        return rx.HandOutKeyData(&student, &teacher);
    }

    // Must stay declared before rx, which is built on it: members are destroyed in reverse order,
    // so the transceiver goes while its USB system still exists.
    EmulatedUsb usb;
    CVexaTransceiver rx{usb};
    t_KeySetEvent student{};
    t_KeyEvent teacher{};
    t_ExamEvent exam{};

    void SetUp() override { ASSERT_EQ(rx.OpenReceiver(), 1); }
};

TEST_F(Protocol, TranslatesStudentKeyCodes) {
    ASSERT_EQ(Receive(EmulatedReceiver::StudentPacket(0x00000007, {0x02, 0x09, 0x0E})), 1);
    // The unary plus hands the matcher a promoted copy, not a reference to the record's field.
    EXPECT_EQ(+student.nId, 7);
    EXPECT_THAT(std::vector<uint8_t>(student.szKeys, student.szKeys + 5),
                ElementsAre(1, 2, 3, 0, 0));

    // Every mapped code, and codes that pass unchanged (1, 7, 8, 13, above 17).
    ASSERT_EQ(
        Receive(EmulatedReceiver::StudentPacket(
            0x0000FFFF, {12, 2, 9, 14, 3, 10, 15, 4, 11, 16, 5, 17, 6, 1, 7, 8, 13, 18, 200})),
        1);
    EXPECT_EQ(+student.nId, 0xFFFF);
    // Nineteen codes went in. The twentieth byte checks that the key text still ends in zero.
    EXPECT_THAT(std::vector<uint8_t>(student.szKeys, student.szKeys + 20),
                ElementsAre(10, 1, 2, 3, 4, 5, 6, 7, 8, 9, '/', '.', '-', 1, 7, 8, 13, 18, 200, 0));
}

TEST_F(Protocol, TranslatesAll58KeysAndNothingAfterTheFirstZero) {
    EmulatedReceiver::Packet full{};
    full[0] = 3;
    // The only non-zero id byte. Without it the id would be 0 and the packet would give no record.
    full[5] = 9;
    // 58 keys run from byte 6 to the end of the 64-byte packet, leaving no terminating zero, so
    // translation has to stop at the length.
    std::memset(full.data() + 6, 2, 58);
    ASSERT_EQ(Receive(full), 1);
    EXPECT_EQ(std::vector<uint8_t>(student.szKeys, student.szKeys + 58),
              std::vector<uint8_t>(58, 1));

    EmulatedReceiver::Packet gap{};
    gap[0] = 3;
    gap[5] = 9;
    gap[6] = 2;
    gap[8] = 2;  // after the terminating zero: carried untranslated
    ASSERT_EQ(Receive(gap), 1);
    EXPECT_THAT(std::vector<uint8_t>(student.szKeys, student.szKeys + 3), ElementsAre(1, 0, 2));
}

TEST_F(Protocol, TeacherKeysKeepTheTopBitAndAreNeverTranslated) {
    // Code 12 would become 10 in a student key set; here it has to stay 12.
    ASSERT_EQ(Receive(EmulatedReceiver::TeacherPacket(0x80000005, 0x000C)), 1);
    EXPECT_EQ(static_cast<uint32_t>(teacher.nId), 0x80000005u);
    EXPECT_EQ(+teacher.nKey, 12);
    ASSERT_EQ(Receive(EmulatedReceiver::TeacherPacket(0x7FAB1234, 0x0102)), 1);
    EXPECT_EQ(+teacher.nId, 0x1234) << "only the top bit and the low 16 bits remain";
    EXPECT_EQ(+teacher.nKey, 0x0102);
}

TEST_F(Protocol, StudentAndExamPacketsWithTheTopBitSetAreIgnored) {
    // A stale id, so the 0 checked below shows that an empty hand-out clears the field.
    student.nId = 99;
    // The low 16 bits are a valid 7, which leaves the top bit as the only reason to drop the
    // packet.
    EXPECT_EQ(Receive(EmulatedReceiver::StudentPacket(0x80000007, {2})), 0);
    EXPECT_EQ(+student.nId, 0);
    EXPECT_EQ(Receive(EmulatedReceiver::ExamPacket(0x80000007, 1, 2, {3})), 0);
    EXPECT_EQ(rx.HandOutExamData(&exam), 0);
}

TEST_F(Protocol, ExamRecordsCarryTheirBytesUnchanged) {
    std::vector<uint8_t> data(56);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i + 2);  // codes that a key set would translate
    }
    EXPECT_EQ(Receive(EmulatedReceiver::ExamPacket(0x00120034, 0xA1, 0xB2, data)), 0)
        << "an exam record is not a key record";
    ASSERT_EQ(rx.HandOutExamData(&exam), 1);
    EXPECT_EQ(+exam.nId, 0x34);
    EXPECT_EQ(exam.byInfo1, 0xA1);
    EXPECT_EQ(exam.byInfo2, 0xB2);
    EXPECT_EQ(std::vector<uint8_t>(exam.abyData, exam.abyData + 56), data);
    // The first hand-out emptied the slot, so the second finds nothing and zeroes the id.
    EXPECT_EQ(rx.HandOutExamData(&exam), 0);
    EXPECT_EQ(+exam.nId, 0);
}

TEST_F(Protocol, AcknowledgementsUnknownTypesAndZeroIdsGiveNoRecord) {
    for (uint8_t type : {0, 2, 5, 0x7F, 0xFF}) {
        EmulatedReceiver::Packet p = EmulatedReceiver::StudentPacket(7, {2});
        // Only the type byte differs from a valid student packet, so a rejection can come from
        // nothing else.
        p[0] = type;
        EXPECT_EQ(Receive(p), 0) << int{type};
        EXPECT_EQ(rx.HandOutExamData(&exam), 0);
    }
    EXPECT_EQ(Receive(EmulatedReceiver::StudentPacket(0x00010000, {2})), 0) << "low 16 bits are 0";
    EXPECT_EQ(Receive(EmulatedReceiver::TeacherPacket(0x7FFF0000, 3)), 0);
    Receive(EmulatedReceiver::ExamPacket(0, 1, 2, {}));
    EXPECT_EQ(rx.HandOutExamData(&exam), 0);
}

TEST_F(Protocol, HandsOutTheStudentRecordBeforeTheTeacherRecord) {
    const auto s = EmulatedReceiver::StudentPacket(7, {2});
    const auto t = EmulatedReceiver::TeacherPacket(0x80000005, 12);
    // Receive() won't do here: it hands out after each poll and would empty the student slot
    // before the teacher packet arrived.
    usb.QueueRead(std::vector<uint8_t>(s.begin(), s.end()));
    rx.PollRead();
    usb.QueueRead(std::vector<uint8_t>(t.begin(), t.end()));
    rx.PollRead();  // both slots are full now
    teacher = {};
    ASSERT_EQ(rx.HandOutKeyData(&student, &teacher), 1);
    EXPECT_EQ(+student.nId, 7);
    EXPECT_EQ(+teacher.nId, 0) << "untouched";
    ASSERT_EQ(rx.HandOutKeyData(&student, &teacher), 1);
    EXPECT_EQ(static_cast<uint32_t>(teacher.nId), 0x80000005u);
    // With both slots empty, both ids are cleared, whereas a successful hand-out of one record
    // leaves the other argument alone.
    EXPECT_EQ(rx.HandOutKeyData(&student, &teacher), 0);
    EXPECT_EQ(+student.nId, 0);
    EXPECT_EQ(+teacher.nId, 0);
}

TEST_F(Protocol, ChannelsOutsideOneTo28AreRefusedWithoutTouchingTheReceiver) {
    // Drops the calls SetUp made when opening, so that empty lists below prove the refusal came
    // before any USB traffic.
    usb.ClearCalls();
    for (int channel : {0, 29, -1, 256}) {
        EXPECT_EQ(rx.SetChannel(channel), 0) << channel;
    }
    EXPECT_TRUE(usb.Calls().empty());
    EXPECT_TRUE(usb.Written().empty());
    EXPECT_TRUE(rx.IsOpen());
}

TEST_F(Protocol, ChannelChangeReopensThenSendsTheCommand) {
    usb.ClearCalls();
    ASSERT_EQ(rx.SetChannel(28), 1);
    // The old handle is released and closed before the search, and the write comes last because it
    // needs the newly claimed handle.
    EXPECT_THAT(usb.Calls(),
                ElementsAre("usb_release_interface(0)", "usb_close", "usb_find_devices",
                            "usb_get_busses", "usb_open(0)", "usb_set_configuration(1)",
                            "usb_claim_interface(0)", "usb_bulk_write(2,64,3000)"));
    // Channel 28 travels as 0x1C in byte 4.
    EXPECT_THAT(usb.Written(), ElementsAre(Command(0x00, 0xFF, 0x1C, 0x07)));
    ASSERT_EQ(rx.SetChannel(1), 1);
    EXPECT_EQ(usb.Written().back(), Command(0x00, 0xFF, 0x01, 0x07));
}

TEST_F(Protocol, ConfigurationCommandsGoOutWithoutAReopen) {
    usb.ClearCalls();
    EXPECT_EQ(rx.Configure(1), 1);
    EXPECT_EQ(rx.Configure(0), 1);
    // -5 sends the same bytes as 1, so the argument counts as zero or non-zero, not as a value.
    EXPECT_EQ(rx.Configure(-5), 1);
    EXPECT_THAT(usb.Written(),
                ElementsAre(Command(0x00, 0xFF, 0x01, 0x19), Command(0x00, 0xFF, 0x01, 0x07),
                            Command(0x00, 0xFF, 0x01, 0x19)));
    EXPECT_THAT(usb.Calls(), ElementsAre("usb_bulk_write(2,64,3000)", "usb_bulk_write(2,64,3000)",
                                         "usb_bulk_write(2,64,3000)"));
}

TEST_F(Protocol, AShortOrFailedWriteClearsTheHaltAndIsNotRetried) {
    // Half of the 64 bytes: a positive result still counts as failure unless the whole packet went
    // out.
    usb.QueueWriteResult(32);
    EXPECT_EQ(rx.Configure(1), 0);
    usb.QueueWriteResult(-EPIPE);
    EXPECT_EQ(rx.Configure(1), 0);
    EXPECT_EQ(usb.ClearHaltCount(), 2);
    usb.QueueWriteResult(-ETIMEDOUT);
    // A result of 1 therefore tells of the reopen, not that the command was delivered.
    EXPECT_EQ(rx.SetChannel(3), 1) << "the channel change still succeeds after the reopen";
    EXPECT_EQ(usb.ClearHaltCount(), 3);
    const auto calls = usb.Calls();
    // Three commands, three writes; a retry would raise the count.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "usb_bulk_write(2,64,3000)"), 3);
}

TEST_F(Protocol, WithoutAReceiverCommandsSendNothing) {
    // A channel change searches for the device again, so closing alone would leave it a receiver
    // to find.
    usb.Unplug();
    rx.CloseDevice();
    EXPECT_EQ(rx.Configure(1), 0);
    EXPECT_EQ(rx.SetChannel(5), 0);
    EXPECT_EQ(rx.OpenReceiver(), 0);
    // The list was not cleared after SetUp, so this also shows that opening the receiver writes
    // nothing.
    EXPECT_TRUE(usb.Written().empty());
}

}  // namespace
