/*
 * Translates between 64-byte packets and the host's records and commands. Incoming packets are
 * dispatched by type, decoded into a slot and taken out by the hand-out calls, which empty the
 * slot; a newer record of the same type overwrites one not yet taken. Outgoing commands are
 * wrapped in a zero-padded packet and written under the transport lock. That lock is re-entrant,
 * which lets the command methods call one another while holding it.
 */
#include "VexaTransceiver.h"

#include <cstring>

namespace {

constexpr int kWriteTimeoutMs = 3000;
constexpr uint8_t kTypeTeacher = 1;
constexpr uint8_t kTypeStudent = 3;
constexpr uint8_t kTypeExam = 4;
constexpr int kKeyBytes = 58;

uint32_t BigEndian32(const uint8_t* p) {
    // Each byte is widened before the shift; as a promoted int, a first byte of 0x80 or more would
    // be shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t BigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

CVexaTransceiver theTransceiver;

CVexaTransceiver::CVexaTransceiver() : CVexaTransceiver(keylink::CurrentUsbApi()) {}

CVexaTransceiver::CVexaTransceiver(keylink::UsbApi& usb)
    : CPravikDevice(usb),
      m_pStudentSlot(new t_KeySetEvent{}),
      m_pTeacherSlot(new t_KeyEvent{}),
      m_pExamSlot(new t_ExamEvent{}) {
    FillKeyTable();
}

CVexaTransceiver::~CVexaTransceiver() {
    // No notification may reach the base class once this part is gone.
    UnregisterNotifications();
    m_mapKeyCodes.clear();
}

void CVexaTransceiver::FillKeyTable() {
    // Raw code of a student keypad to the value handed to the host.
    static constexpr std::pair<int, int> kCodes[] = {
        {12, 10}, {2, 1},  {9, 2},  {14, 3},  {3, 4},    {10, 5},  {15, 6},
        {4, 7},   {11, 8}, {16, 9}, {5, '/'}, {17, '.'}, {6, '-'},
    };
    for (const auto& [raw, value] : kCodes) {
        m_mapKeyCodes.emplace(raw, value);
    }
    for (int raw = 0; raw < 256; ++raw) {
        auto it = m_mapKeyCodes.find(raw);
        // Codes without an entry stand for themselves: raw 9 gives 2, while raw 7 stays 7. No
        // entry maps to 0, so translation never creates an early end of the key list.
        m_abKeyTable[static_cast<size_t>(raw)] =
            static_cast<uint8_t>(it != m_mapKeyCodes.end() ? it->second : raw);
    }
}

int CVexaTransceiver::OpenReceiver() {
    TransportGuard guard(*this);
    if (IsOpen()) {
        CloseDevice();
    }
    EnsureWindow();
    m_nVendorId = kVendorId;
    m_nProductId = kProductId;
    m_nConfiguration = 1;
    m_nInterface = 0;
    m_nReadEndpoint = 0x81;
    m_nWriteEndpoint = 0x02;
    // The size must be set before opening, since the packet handlers read up to byte 63 of what
    // the transport assembles.
    SetPacketSize(kPacketSize);
    return FindAndOpen();
}

int CVexaTransceiver::SetChannel(int channel) {
    if (channel < kFirstChannel || channel > kLastChannel) {
        return 0;
    }
    // Held across the reopen and the write, so a plug notification cannot close the new handle
    // before the command is sent.
    TransportGuard guard(*this);
    m_abChannelCommand[0] = 0x00;
    m_abChannelCommand[1] = 0xFF;
    m_abChannelCommand[2] = static_cast<uint8_t>(channel);
    m_abChannelCommand[3] = 0x07;
    if (IsOpen()) {
        CloseDevice();
    }
    if (OpenReceiver() == 0) {
        return 0;
    }
    SendCommand(m_abChannelCommand);
    return 1;
}

int CVexaTransceiver::Configure(int flag) {
    TransportGuard guard(*this);
    m_abConfigCommand[3] = flag != 0 ? 0x19 : 0x07;
    return SendCommand(m_abConfigCommand);
}

int CVexaTransceiver::SendCommand(const uint8_t command[4]) {
    TransportGuard guard(*this);
    m_abOutPacket[0] = 0x00;
    m_abOutPacket[1] = 0x10;  // the payload length (4) times four
    std::memcpy(m_abOutPacket + 2, command, 4);
    // The buffer is a member reused by every command, so the 58 bytes after the command are
    // cleared each time.
    std::memset(m_abOutPacket + 6, 0, sizeof m_abOutPacket - 6);
    usb_dev_handle* handle = m_hDevice.load();
    if (handle == nullptr) {
        return 0;
    }
    const int written =
        Usb().BulkWrite(handle, m_nWriteEndpoint, reinterpret_cast<const char*>(m_abOutPacket),
                        kPacketSize, kWriteTimeoutMs);
    if (written == kPacketSize) {
        return 1;
    }
    if (m_hDevice.load() != nullptr) {
        Usb().ClearHalt(m_hDevice.load(), static_cast<unsigned>(m_nWriteEndpoint));
    }
    return 0;
}

void CVexaTransceiver::OnReceive(const uint8_t* packet, int /*length*/) {
    switch (packet[0]) {
        case kTypeTeacher:
            OnTeacherPacket(packet + 2);
            break;
        case kTypeStudent:
            OnStudentPacket(packet + 2);
            break;
        case kTypeExam:
            OnExamPacket(packet + 2);
            break;
        default:  // acknowledgements and unknown types carry no record
            break;
    }
}

void CVexaTransceiver::OnTeacherPacket(const uint8_t* data) {
    // Keeps the top bit and the low 16 bits: 0x80120005 becomes 0x80000005. With the top bit set,
    // nId is negative as a signed number.
    m_pTeacherSlot->nId = static_cast<int32_t>(BigEndian32(data) & 0x8000FFFFu);
    m_pTeacherSlot->nKey = static_cast<int16_t>(BigEndian16(data + 4));
}

void CVexaTransceiver::OnStudentPacket(const uint8_t* data) {
    const uint32_t word = BigEndian32(data);
    // A word with the top bit set is dropped before the slot is touched, so a record already
    // waiting there survives.
    if ((word & 0x80000000u) != 0) {
        return;
    }
    uint8_t keys[kKeyBytes];
    // The 4-byte id word and 58 key bytes make 62, exactly what remains of the packet after its
    // first two bytes.
    std::memcpy(keys, data + 4, kKeyBytes);
    // Stops at the first zero, which ends the key list: raw 9, 14, 0 becomes 2, 3, 0. Each byte is
    // looked up once, so the 2 made from 9 is not translated again to 1.
    for (int i = 0; i < kKeyBytes && keys[i] != 0; ++i) {
        keys[i] = m_abKeyTable[keys[i]];
    }
    *m_pStudentSlot = t_KeySetEvent{};
    m_pStudentSlot->nId = static_cast<int32_t>(word & 0xFFFFu);
    std::memcpy(m_pStudentSlot->szKeys, keys, kKeyBytes);
}

void CVexaTransceiver::OnExamPacket(const uint8_t* data) {
    const uint32_t word = BigEndian32(data);
    if ((word & 0x80000000u) != 0) {
        return;
    }
    *m_pExamSlot = t_ExamEvent{};
    m_pExamSlot->nId = static_cast<int32_t>(word & 0xFFFFu);
    m_pExamSlot->byInfo1 = data[4];
    m_pExamSlot->byInfo2 = data[5];
    // The data starts at packet byte 8, after the type, the unused byte, the id word and the two
    // info bytes.
    std::memcpy(m_pExamSlot->abyData, data + 6, sizeof m_pExamSlot->abyData);
}

int CVexaTransceiver::HandOutKeyData(t_KeySetEvent* student, t_KeyEvent* teacher) {
    // An id of 0 marks a slot as empty. A filled slot is cleared and reported even when the caller
    // passes null, so that record is then gone.
    if (m_pStudentSlot->nId != 0) {
        if (student != nullptr) {
            student->nId = m_pStudentSlot->nId;
            std::memcpy(student->szKeys, m_pStudentSlot->szKeys, kKeyBytes);
        }
        *m_pStudentSlot = t_KeySetEvent{};
        return 1;
    }
    // Reached only with an empty student slot. When both are filled, the teacher key stays for the
    // next call, and the caller's teacher record is left unwritten this time.
    if (m_pTeacherSlot->nId != 0) {
        if (teacher != nullptr) {
            teacher->nId = m_pTeacherSlot->nId;
            teacher->nKey = m_pTeacherSlot->nKey;
        }
        *m_pTeacherSlot = t_KeyEvent{};
        return 1;
    }
    // With nothing to hand out, only the ids are zeroed; the key fields keep what the caller had
    // in them.
    if (student != nullptr) {
        student->nId = 0;
    }
    if (teacher != nullptr) {
        teacher->nId = 0;
    }
    return 0;
}

// Independent of the key slots, so an exam record can be taken whether or not a key is waiting.
int CVexaTransceiver::HandOutExamData(t_ExamEvent* exam) {
    if (m_pExamSlot->nId != 0) {
        if (exam != nullptr) {
            *exam = *m_pExamSlot;
        }
        *m_pExamSlot = t_ExamEvent{};
        return 1;
    }
    if (exam != nullptr) {
        exam->nId = 0;
    }
    return 0;
}
