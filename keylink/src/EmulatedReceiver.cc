/*
 * Builds 64-byte packets of three kinds and passes the other calls on to an EmulatedUsb, acting on
 * device 0. Constructing the object makes that emulator the current USB table and moves
 * theTransceiver onto it; destroying it puts the libusb table back. In between, a caller queues
 * packets, time-outs or errors for the host to read and then checks what was sent and called.
 */
#include <keylink/EmulatedReceiver.h>

#include <algorithm>

#include "EmulatedUsb.h"
#include "VexaTransceiver.h"

namespace keylink {

namespace {

// The id goes in high byte first on any machine: 0x00012345 becomes 00 01 23 45 in bytes 2 to 5.
void PutId(EmulatedReceiver::Packet& p, uint32_t idWord) {
    p[2] = static_cast<uint8_t>(idWord >> 24);
    p[3] = static_cast<uint8_t>(idWord >> 16);
    p[4] = static_cast<uint8_t>(idWord >> 8);
    p[5] = static_cast<uint8_t>(idWord);
}

}  // namespace

EmulatedReceiver::Packet EmulatedReceiver::StudentPacket(uint32_t idWord,
                                                         std::initializer_list<uint8_t> keys) {
    Packet p{};
    p[0] = 3;
    PutId(p, idWord);
    // Six leading bytes and at most 58 keys make 64; further keys are dropped.
    std::copy_n(keys.begin(), std::min<size_t>(keys.size(), 58), p.begin() + 6);
    return p;
}

EmulatedReceiver::Packet EmulatedReceiver::TeacherPacket(uint32_t idWord, uint16_t key) {
    Packet p{};
    p[0] = 1;
    PutId(p, idWord);
    p[6] = static_cast<uint8_t>(key >> 8);
    p[7] = static_cast<uint8_t>(key);
    return p;
}

EmulatedReceiver::Packet EmulatedReceiver::ExamPacket(uint32_t idWord, uint8_t info1, uint8_t info2,
                                                      const std::vector<uint8_t>& data) {
    Packet p{};
    p[0] = 4;
    PutId(p, idWord);
    p[6] = info1;
    p[7] = info2;
    // Data starts after the two info bytes, so 56 bytes fit and the rest is cut off.
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 56), p.begin() + 8);
    return p;
}

EmulatedReceiver::EmulatedReceiver(bool plugged) : usb_(std::make_unique<EmulatedUsb>(plugged)) {
    // The current table is one global pointer, so keep one instance alive at a time: the end of
    // either of two would clear it for both.
    SetCurrentUsbApi(usb_.get());
    theTransceiver.ReplaceUsbApi(*usb_);
}

EmulatedReceiver::~EmulatedReceiver() {
    SetCurrentUsbApi(nullptr);
    // Must happen in the body, while usb_ still exists: members are destroyed after it.
    theTransceiver.ReplaceUsbApi(LibUsb());
}

void EmulatedReceiver::Unplug() {
    usb_->Unplug(0);
}

void EmulatedReceiver::Plug() {
    usb_->Plug(0);
}

bool EmulatedReceiver::IsPlugged() const {
    return usb_->IsPlugged(0);
}

// A handle counts until it is closed, so pulling the device out does not by itself make this
// false.
bool EmulatedReceiver::IsOpen() const {
    return usb_->OpenHandleCount() > 0;
}

// Sends the notification alone; the device list stays as it is.
void EmulatedReceiver::NotifyOtherDevice(bool arrival, uint16_t vendorId, uint16_t productId) {
    usb_->Notify(arrival ? kDeviceArrival : kDeviceRemoveComplete,
                 DeviceInterfacePath(vendorId, productId, "OTHER", kGuidUsbDevice));
}

void EmulatedReceiver::QueuePacket(const Packet& packet) {
    usb_->QueueRead(std::vector<uint8_t>(packet.begin(), packet.end()));
}

void EmulatedReceiver::QueueBytes(std::vector<uint8_t> bytes) {
    usb_->QueueRead(std::move(bytes));
}

void EmulatedReceiver::QueueTimeout() {
    usb_->QueueTimeout();
}

void EmulatedReceiver::QueueError(int result) {
    usb_->QueueError(result);
}

void EmulatedReceiver::SetPacketSource(std::function<bool(uint8_t* packet)> source) {
    usb_->SetPacketSource(std::move(source));
}

void EmulatedReceiver::SetTransferSource(std::function<int(uint8_t* bytes, int size)> source) {
    usb_->SetTransferSource(std::move(source));
}

bool EmulatedReceiver::WaitIdle(std::chrono::milliseconds timeout) {
    return usb_->WaitIdle(timeout);
}

void EmulatedReceiver::SetReadPolling(bool on) {
    usb_->SetReadPolling(on);
}

std::vector<int> EmulatedReceiver::ReadSizes() const {
    return usb_->ReadSizes();
}

std::vector<std::vector<uint8_t>> EmulatedReceiver::SentPackets() const {
    return usb_->Written();
}

void EmulatedReceiver::QueueWriteResult(int result) {
    usb_->QueueWriteResult(result);
}

int EmulatedReceiver::ClearHaltCount() const {
    return usb_->ClearHaltCount();
}

void EmulatedReceiver::FailNextOpen() {
    usb_->FailNextOpen();
}

void EmulatedReceiver::FailNextSetConfiguration() {
    usb_->FailNextSetConfiguration();
}

void EmulatedReceiver::FailNextClaim() {
    usb_->FailNextClaim();
}

std::vector<std::string> EmulatedReceiver::Calls() const {
    return usb_->Calls();
}

void EmulatedReceiver::ClearCalls() {
    usb_->ClearCalls();
}

int EmulatedReceiver::OpenCount() const {
    return usb_->OpenCount(0);
}

}  // namespace keylink
