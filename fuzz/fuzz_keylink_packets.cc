// The receiver's packet assembly and protocol on any sequence of reads: each
// input is a script of USB reads of any length and content (partial packets,
// stray bytes, packets of unknown types, time-outs, errors, a backend that
// reports more than it was asked for) mixed with closes, reopens and channel
// changes. After every read the records are handed out as the receiving
// thread does, and compared with what a plain model of the byte stream
// expects: nothing lost, nothing invented, nothing changed.
//
// Script, one step per control byte c:
//   c < 0x80          a transfer of c bytes (taken from the input that follows)
//   0x80..0x9F        a transfer of (c & 0x1F) bytes reported as 64 + that many
//   0xA0..0xBF        a read that fails: 0, a time-out, an error or a vanished device
//   0xC0..0xDF        the device is closed (pulled out)
//   0xE0..0xFF        the receiver is (re)opened: OpenReceiver, or SetChannel
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "UsbApi.h"
#include "VexaTransceiver.h"

#define CHECK(cond)       \
    do {                  \
        if (!(cond))      \
            std::abort(); \
    } while (0)

namespace {

constexpr int kPacket = 64;

// One receiver on one bus; each read returns the result the script set.
class ScriptedUsb final : public keylink::UsbApi {
  public:
    ScriptedUsb() {
        std::memset(&bus_, 0, sizeof bus_);
        std::memset(&device_, 0, sizeof device_);
        device_.descriptor.idVendor = CVexaTransceiver::kVendorId;
        device_.descriptor.idProduct = CVexaTransceiver::kProductId;
        device_.bus = &bus_;
        bus_.devices = &device_;
    }

    struct Read {
        std::vector<uint8_t> bytes;
        int result = 0;  // bytes.size() for a plain transfer
    };
    void SetNextRead(Read read) { next_ = std::move(read); }
    int reads = 0;
    int writes = 0;

    void Init() override {}
    int FindBusses() override { return 1; }
    int FindDevices() override { return 0; }
    usb_bus* GetBusses() override { return &bus_; }
    usb_dev_handle* Open(struct usb_device*) override {
        return reinterpret_cast<usb_dev_handle*>(&handle_);
    }
    int Close(usb_dev_handle*) override { return 0; }
    int SetConfiguration(usb_dev_handle*, int) override { return 0; }
    int ClaimInterface(usb_dev_handle*, int) override { return 0; }
    int ReleaseInterface(usb_dev_handle*, int) override { return 0; }
    int BulkRead(usb_dev_handle*, int endpoint, char* bytes, int size, int) override {
        CHECK(endpoint == 0x81 && size > 0 && size <= kPacket);
        ++reads;
        const size_t n = std::min(next_.bytes.size(), static_cast<size_t>(size));
        if (n > 0) {
            std::memcpy(bytes, next_.bytes.data(), n);
        }
        return next_.result;
    }
    int BulkWrite(usb_dev_handle*, int endpoint, const char*, int size, int) override {
        CHECK(endpoint == 0x02 && size == kPacket);
        ++writes;
        return size;
    }
    int ClearHalt(usb_dev_handle*, unsigned int) override { return 0; }
    keylink::NotificationHandle RegisterDeviceNotification(keylink::DeviceChangeSink*,
                                                           const keylink::Guid&) override {
        return nullptr;
    }
    void UnregisterDeviceNotification(keylink::NotificationHandle) override {}

  private:
    usb_bus bus_;
    struct usb_device device_;
    int handle_ = 0;
    Read next_;
};

class Transceiver final : public CVexaTransceiver {
  public:
    using CVexaTransceiver::CVexaTransceiver;
    void PauseAfterIdleRead() override { ++pauses; }
    int Filled() const { return m_nFilled; }
    int pauses = 0;
};

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// What a student keypad's raw key code means to the host.
uint8_t KeyValue(uint8_t raw) {
    switch (raw) {
        case 2:
            return 1;
        case 9:
            return 2;
        case 14:
            return 3;
        case 3:
            return 4;
        case 10:
            return 5;
        case 15:
            return 6;
        case 4:
            return 7;
        case 11:
            return 8;
        case 16:
            return 9;
        case 12:
            return 10;
        case 5:
            return '/';
        case 6:
            return '-';
        case 17:
            return '.';
        default:
            return raw;
    }
}

// Hands out what the transceiver holds and checks it against `packet`, the
// packet the model saw completed by this read (null when none).
void CheckHandOut(Transceiver& rx, const uint8_t* packet) {
    t_KeySetEvent student;
    t_KeyEvent teacher;
    t_ExamEvent exam;
    std::memset(&student, 0xA5, sizeof student);
    std::memset(&teacher, 0xA5, sizeof teacher);
    std::memset(&exam, 0xA5, sizeof exam);
    const int key = rx.HandOutKeyData(&student, &teacher);
    const int examOut = rx.HandOutExamData(&exam);

    const uint8_t type = packet != nullptr ? packet[0] : 0;
    const uint32_t word = packet != nullptr ? Be32(packet + 2) : 0;
    const bool topBit = (word & 0x80000000u) != 0;
    if (type == 3 && !topBit && (word & 0xFFFFu) != 0) {
        CHECK(key == 1 && examOut == 0);
        CHECK(student.nId == static_cast<int32_t>(word & 0xFFFFu));
        bool ended = false;
        for (int i = 0; i < 58; ++i) {
            const uint8_t raw = packet[6 + i];
            ended = ended || raw == 0;
            CHECK(student.szKeys[i] == (ended ? raw : KeyValue(raw)));
        }
        CHECK(teacher.nId == static_cast<int32_t>(0xA5A5A5A5u));  // untouched
    } else if (type == 1 && (word & 0x8000FFFFu) != 0) {
        CHECK(key == 1 && examOut == 0);
        CHECK(static_cast<uint32_t>(teacher.nId) == (word & 0x8000FFFFu));
        CHECK(static_cast<uint16_t>(teacher.nKey) == ((packet[6] << 8) | packet[7]));
        CHECK(student.nId == static_cast<int32_t>(0xA5A5A5A5u));
    } else if (type == 4 && !topBit && (word & 0xFFFFu) != 0) {
        CHECK(key == 0 && examOut == 1);
        CHECK(exam.nId == static_cast<int32_t>(word & 0xFFFFu));
        CHECK(exam.byInfo1 == packet[6] && exam.byInfo2 == packet[7]);
        CHECK(std::memcmp(exam.abyData, packet + 8, 56) == 0);
    } else {
        // Acknowledgements, unknown types, top-bit ids, id 0, or no packet.
        CHECK(key == 0 && examOut == 0);
        CHECK(student.nId == 0 && teacher.nId == 0 && exam.nId == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScriptedUsb usb;
    Transceiver rx(usb);
    CHECK(rx.OpenReceiver() == 1);

    // The model: the bytes of the packet being assembled.
    std::vector<uint8_t> partial;
    bool open = true;
    size_t at = 0;
    while (at < size) {
        const uint8_t c = data[at++];
        if (c >= 0xC0) {
            if (c < 0xE0) {
                rx.CloseDevice();
                open = false;
            } else if ((c & 1) == 0) {
                CHECK(rx.OpenReceiver() == 1);
                open = true;
            } else {
                const int writes = usb.writes;
                CHECK(rx.SetChannel(1 + (c >> 1) % 28) == 1);
                CHECK(usb.writes == writes + 1);
                open = true;
            }
            // A new handle starts at a packet boundary: what the old one
            // left half-read (kept while the device is closed) is dropped.
            if (open) {
                partial.clear();
            }
            CHECK(rx.IsOpen() == open);
            continue;
        }
        ScriptedUsb::Read read;
        if (c < 0xA0) {
            const size_t want = c < 0x80 ? c : (c & 0x1Fu);
            const size_t n = std::min(want, size - at);
            read.bytes.assign(data + at, data + at + n);
            at += n;
            read.result = static_cast<int>(n) + (c < 0x80 ? 0 : kPacket);
        } else {
            static constexpr int kFailures[] = {0, -ETIMEDOUT, -EIO, -ENODEV, -EPIPE, -EOVERFLOW};
            read.result = kFailures[(c & 0x1F) % 6];
        }
        usb.SetNextRead(read);

        const int reads = usb.reads;
        const int pauses = rx.pauses;
        rx.PollRead();
        const uint8_t* completed = nullptr;
        uint8_t packet[kPacket];
        if (!open) {
            CHECK(usb.reads == reads && rx.pauses == pauses + 1);
        } else {
            CHECK(usb.reads == reads + 1);
            const size_t wanted = kPacket - partial.size();
            const size_t accepted =
                read.result > 0 ? std::min(read.bytes.size(), wanted) : size_t{0};
            // Bytes the backend reported but did not deliver (a count above
            // what was asked for) cannot be told apart from real ones: the
            // transport takes the count, capped at what it asked for.
            const size_t taken =
                read.result > 0 ? std::min(static_cast<size_t>(read.result), wanted) : size_t{0};
            CHECK(rx.pauses == pauses + (taken == 0 ? 1 : 0));
            partial.insert(partial.end(), read.bytes.begin(),
                           read.bytes.begin() + static_cast<long>(accepted));
            // What was reported beyond the delivered bytes is whatever the
            // buffer held; the model cannot know it, so it only follows the
            // fill count from here.
            if (taken > accepted) {
                partial.resize(partial.size() + (taken - accepted), 0);
                if (partial.size() == kPacket) {
                    // The packet holds unknown bytes: only the count is checked.
                    partial.clear();
                    CHECK(rx.Filled() == 0);
                    rx.HandOutKeyData(nullptr, nullptr);
                    rx.HandOutExamData(nullptr);
                    continue;
                }
            }
            if (partial.size() == kPacket) {
                std::memcpy(packet, partial.data(), kPacket);
                completed = packet;
                partial.clear();
            }
        }
        CHECK(rx.Filled() == static_cast<int>(partial.size()));
        CHECK(rx.Filled() >= 0 && rx.Filled() < kPacket);
        CheckHandOut(rx, completed);
    }
    return 0;
}
