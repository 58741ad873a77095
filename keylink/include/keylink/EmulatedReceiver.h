// An emulated keypad receiver: the receiver and its USB bus in software, so
// that the library can be tried and tested on a machine without one.
//
// While an EmulatedReceiver exists it is the process's USB system: the
// library's receiver talks to it instead of libusb, and everything above that
// boundary (packet assembly, the protocol, the device object and its thread)
// is the real code. Create it before the CCommunicationDevice and destroy it
// after; only one may exist at a time.
//
//     keylink::EmulatedReceiver receiver;          // plugged in
//     CCommunicationDevice device;
//     device.InitialDevice();
//     device.GetVoteData();
//     receiver.QueuePacket(keylink::EmulatedReceiver::StudentPacket(7, {2, 9, 14}));
//     receiver.WaitIdle(std::chrono::seconds(5));
//     t_KeySetEvent answer;
//     device.GetStudentData(&answer);             // id 7, keys 1 2 3
//
// All members are thread-safe. Plug and Unplug deliver their notifications
// on the calling thread before they return.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <keylink/keylink_export.h>

namespace keylink {

class EmulatedUsb;

class KEYLINK_EXPORT EmulatedReceiver {
  public:
    using Packet = std::array<uint8_t, 64>;
    static constexpr uint16_t kVendorId = 0x0138;
    static constexpr uint16_t kProductId = 0x0138;

    // The receiver's packets, as a keypad's press reaches the host.
    // `idWord` is the 32-bit sender id word; `keys` are raw key codes.
    static Packet StudentPacket(uint32_t idWord, std::initializer_list<uint8_t> keys);
    static Packet TeacherPacket(uint32_t idWord, uint16_t key);
    static Packet ExamPacket(uint32_t idWord, uint8_t info1, uint8_t info2,
                             const std::vector<uint8_t>& data);

    // Becomes the process's USB system; the receiver is plugged in or not.
    explicit EmulatedReceiver(bool plugged = true);
    // Gives the USB system back (an open receiver is closed first).
    ~EmulatedReceiver();
    EmulatedReceiver(const EmulatedReceiver&) = delete;
    EmulatedReceiver& operator=(const EmulatedReceiver&) = delete;

    // Pulls the receiver out (a read in progress fails, the removal
    // notification follows) or plugs it in (the arrival notification).
    void Unplug();
    void Plug();
    bool IsPlugged() const;
    // True while the library holds the receiver open.
    bool IsOpen() const;
    // A plug notification of some other device.
    void NotifyOtherDevice(bool arrival, uint16_t vendorId, uint16_t productId);

    // The receiver's IN endpoint. Each queued item is one transfer; a
    // transfer shorter than 64 bytes is a partial read.
    void QueuePacket(const Packet& packet);
    void QueueBytes(std::vector<uint8_t> bytes);
    void QueueTimeout();
    void QueueError(int result);  // a negative errno, as libusb returns
    // Called for the next packet whenever nothing is queued (a receiver that
    // always has something to say); it fills the packet and returns true, or
    // returns false when it has nothing yet. Setting it (again) wakes a reader
    // that found nothing before.
    void SetPacketSource(std::function<bool(uint8_t* packet)> source);
    // The same for reads of any shape: called with the size the read asks
    // for whenever nothing is queued, it writes up to that many bytes and
    // returns their count, returns a negative errno for a failed read, or
    // returns 0 when it has nothing yet. Setting it (again) wakes a reader.
    void SetTransferSource(std::function<int(uint8_t* bytes, int size)> source);
    // Waits until everything queued has been read and the reader has come
    // back for more; false on time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // A read with nothing to deliver wakes every millisecond until its
    // time-out, as libusb 0.1 does on Linux (off by default: it sleeps).
    void SetReadPolling(bool on);
    std::vector<int> ReadSizes() const;

    // The receiver's OUT endpoint: every packet written, in order.
    std::vector<std::vector<uint8_t>> SentPackets() const;
    void QueueWriteResult(int result);
    int ClearHaltCount() const;

    // Makes the next open, configuration or interface claim fail.
    void FailNextOpen();
    void FailNextSetConfiguration();
    void FailNextClaim();

    // The libusb calls made so far other than reads, e.g. "usb_open(0)".
    std::vector<std::string> Calls() const;
    void ClearCalls();
    int OpenCount() const;

  private:
    std::unique_ptr<EmulatedUsb> usb_;
};

}  // namespace keylink
