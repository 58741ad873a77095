// The keypad receiver's protocol on top of the USB transport: its USB
// parameters, the two commands it accepts (radio channel, configuration), and
// the three records it sends (teacher key, student key set, exam record),
// each kept in a one-record slot until handed out.
//
// The receiver sends 64-byte packets on the bulk IN endpoint:
//   byte 0      type: 0 acknowledgement, 1 teacher key, 3 student key set,
//               4 exam record; anything else is ignored
//   byte 1      not interpreted
//   bytes 2-5   sender id word, big-endian
//   bytes 6-63  payload of the type
// and accepts 64-byte command packets on the bulk OUT endpoint:
//   00 10 <4 command bytes> <58 zeros>
//
// Threads: the slots are touched by the receiving thread only (OnReceive runs
// inside PollRead); commands come from the host's thread and hold the
// transport lock while they open, close or write.
#pragma once

#include <keylink/CommunicationDevice.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "PravikDevice.h"

class CVexaTransceiver : public CPravikDevice {
  public:
    static constexpr int kVendorId = 0x0138;
    static constexpr int kProductId = 0x0138;
    static constexpr int kPacketSize = 64;
    static constexpr int kFirstChannel = 1;
    static constexpr int kLastChannel = 28;

    CVexaTransceiver();
    explicit CVexaTransceiver(keylink::UsbApi& usb);
    ~CVexaTransceiver() override;

    // Closes the receiver if open, sets the receiver's USB parameters and
    // opens it again: 1 when it was found and opened.
    int OpenReceiver();
    // 0 for a channel outside 1..28 (nothing sent, nothing reopened) or when
    // the receiver cannot be opened; otherwise reopens, sends the channel
    // command and returns 1 whether or not the write went through.
    int SetChannel(int channel);
    // Sends the configuration command (0x19 for a non-zero flag, else 0x07)
    // without reopening: 1 when all 64 bytes were written.
    int Configure(int flag);
    // Sends one command packet: 1 when all 64 bytes were written; on a short
    // or failed write the halt on the OUT endpoint is cleared and 0 returned.
    int SendCommand(const uint8_t command[4]);

    void OnReceive(const uint8_t* packet, int length) override;

    // The hand-out rules: the student slot first, then the teacher slot.
    // Called on the receiving thread only.
    int HandOutKeyData(t_KeySetEvent* student, t_KeyEvent* teacher);
    int HandOutExamData(t_ExamEvent* exam);

  protected:
    // Each receives the packet from byte 2 on (the id word first).
    void OnTeacherPacket(const uint8_t* data);
    void OnStudentPacket(const uint8_t* data);
    void OnExamPacket(const uint8_t* data);

  private:
    void FillKeyTable();

    std::unique_ptr<t_KeySetEvent> m_pStudentSlot;
    std::unique_ptr<t_KeyEvent> m_pTeacherSlot;
    std::unique_ptr<t_ExamEvent> m_pExamSlot;
    std::map<int, int> m_mapKeyCodes;
    std::array<uint8_t, 256> m_abKeyTable{};  // m_mapKeyCodes indexed by the raw byte
    uint8_t m_abConfigCommand[4] = {0x00, 0xFF, 0x01, 0x07};
    uint8_t m_abChannelCommand[4] = {};
    uint8_t m_abOutPacket[kPacketSize] = {};
};

// The one receiver of the process, built when the library is loaded.
extern CVexaTransceiver theTransceiver;
