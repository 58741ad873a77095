// The device object as a host uses it, with its receiving thread, over the
// emulated receiver: everything from the USB read to the getters is the
// library's own code.
#include <keylink/CommunicationDevice.h>
#include <keylink/EmulatedReceiver.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using keylink::EmulatedReceiver;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Only a guard against a hang: on a loaded machine under ThreadSanitizer the
// 2,000 pieces of ManyKeySetsInRandomPiecesWhileTheHostDrains took up to 10 s.
constexpr auto kWait = 60s;

// A device object owns its thread and queues: it is never copied.
static_assert(!std::is_copy_constructible_v<CCommunicationDevice>);
static_assert(
    !std::is_copy_assignable_v<CCommunicationDevice>);  // only reached when something is broken

std::vector<int> DrainStudents(CCommunicationDevice& device) {
    std::vector<int> ids;
    t_KeySetEvent e{};
    while (device.GetStudentData(&e) == 1) {
        ids.push_back(e.nId);
    }
    return ids;
}

std::vector<int> DrainExams(CCommunicationDevice& device) {
    std::vector<int> ids;
    t_ExamEvent e{};
    while (device.GetExamData(e) == 1) {
        ids.push_back(e.nId);
    }
    return ids;
}

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task"); d != nullptr) {
        while (dirent* entry = readdir(d)) {
            n += entry->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// Polls the host side until `done` holds; the receiving thread is not ours to join.
template <typename F>
bool Eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Device : public ::testing::Test {
  protected:
    void Start() {
        ASSERT_EQ(device->InitialDevice(), 1);
        ASSERT_EQ(device->SetChannelMode(5), 1);
    }
    void Send(const EmulatedReceiver::Packet& p) { rx.QueuePacket(p); }
    void Settle() { ASSERT_TRUE(rx.WaitIdle(kWait)); }

    EmulatedReceiver rx;
    std::unique_ptr<CCommunicationDevice> device = std::make_unique<CCommunicationDevice>();
};

TEST_F(Device, KeySetsComeOutInArrivalOrderWithTheirKeys) {
    Start();
    device->GetVoteData();
    Send(EmulatedReceiver::StudentPacket(11, {2}));
    Send(EmulatedReceiver::StudentPacket(12, {9, 14}));
    Send(EmulatedReceiver::StudentPacket(13, {5, 6, 17}));
    Settle();
    t_KeySetEvent e{};
    ASSERT_EQ(device->GetStudentData(&e), 1);
    EXPECT_EQ(+e.nId, 11);
    EXPECT_EQ(e.szKeys[0], 1);
    EXPECT_EQ(e.szKeys[1], 0);
    ASSERT_EQ(device->GetStudentData(&e), 1);
    EXPECT_EQ(+e.nId, 12);
    EXPECT_THAT(std::vector<uint8_t>(e.szKeys, e.szKeys + 3), ElementsAre(2, 3, 0));
    ASSERT_EQ(device->GetStudentData(&e), 1);
    EXPECT_EQ(+e.nId, 13);
    EXPECT_THAT(std::vector<uint8_t>(e.szKeys, e.szKeys + 4), ElementsAre('/', '-', '.', 0));

    std::memset(&e, 0x5A, sizeof e);
    EXPECT_EQ(device->GetStudentData(&e), 0);
    EXPECT_EQ(+e.nId, 0x5A5A5A5A) << "left untouched";
    EXPECT_EQ(device->GetStudentData(nullptr), 0);
}

TEST_F(Device, KeySetsAreQueuedOnlyWhileReceptionIsOn) {
    Start();
    Send(EmulatedReceiver::StudentPacket(1, {2}));  // before any activity
    Settle();
    device->GetRollCall();
    Send(EmulatedReceiver::StudentPacket(2, {2}));
    Settle();
    device->PauseReceiveStudentData();
    Send(EmulatedReceiver::StudentPacket(3, {2}));
    Settle();
    // Whichever activity switches it on again, a key set from the pause
    // never turns up.
    device->GetHandUpResult();
    Send(EmulatedReceiver::StudentPacket(4, {2}));
    Settle();
    EXPECT_THAT(DrainStudents(*device), ElementsAre(2, 4));
}

TEST_F(Device, EverySwitchOnCallIsTheSame) {
    Start();
    int (CCommunicationDevice::*const calls[])() = {
        &CCommunicationDevice::GetVoteData,       &CCommunicationDevice::GetDeviceIdNumber,
        &CCommunicationDevice::GetFirstResponder, &CCommunicationDevice::GetHandUpResult,
        &CCommunicationDevice::GetPickerAnswer,   &CCommunicationDevice::GetReplyTestAnswer,
        &CCommunicationDevice::GetRollCall};
    int id = 100;
    std::vector<int> expected;
    for (auto call : calls) {
        device->PauseReceiveStudentData();
        EXPECT_EQ((device.get()->*call)(), 1);
        Send(EmulatedReceiver::StudentPacket(static_cast<uint32_t>(id), {2}));
        expected.push_back(id++);
        Settle();
    }
    EXPECT_EQ(DrainStudents(*device), expected);
    EXPECT_EQ(device->RaiseEvent(0x401, -1), 1);
    EXPECT_TRUE(DrainStudents(*device).empty());
}

TEST_F(Device, OnlyTheLatestTeacherKeyIsKeptWhateverTheSwitches) {
    Start();
    Send(EmulatedReceiver::TeacherPacket(0x80000005, 3));
    Send(EmulatedReceiver::TeacherPacket(0x80000005, 4));
    Settle();
    t_KeyEvent key{};
    ASSERT_EQ(device->GetTeacherData(&key), 1);
    EXPECT_EQ(static_cast<uint32_t>(key.nId), 0x80000005u);
    EXPECT_EQ(+key.nKey, 4);
    key.nKey = 77;
    EXPECT_EQ(device->GetTeacherData(&key), 0);
    EXPECT_EQ(+key.nKey, 77);
}

TEST_F(Device, StopDropsThePendingTeacherKeyButNoQueuedRecord) {
    Start();
    device->GetVoteData();
    device->GetPaperTestAnswer();
    Send(EmulatedReceiver::StudentPacket(21, {2}));
    Send(EmulatedReceiver::ExamPacket(22, 1, 2, {3}));
    Send(EmulatedReceiver::TeacherPacket(0x80000001, 9));
    Settle();
    EXPECT_EQ(device->StopReceiveStudentData(), 1);
    t_KeyEvent key{};
    EXPECT_EQ(device->GetTeacherData(&key), 0);
    EXPECT_THAT(DrainStudents(*device), ElementsAre(21));
    EXPECT_THAT(DrainExams(*device), ElementsAre(22));

    Send(EmulatedReceiver::StudentPacket(23, {2}));
    Send(EmulatedReceiver::ExamPacket(24, 1, 2, {3}));
    Settle();
    EXPECT_TRUE(DrainStudents(*device).empty()) << "both switched off";
    EXPECT_TRUE(DrainExams(*device).empty());
}

TEST_F(Device, ExamRecordsFromPaperTestUntilStopPauseLeavesThemOn) {
    Start();
    std::vector<uint8_t> data(56);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(255 - i);
    }
    Send(EmulatedReceiver::ExamPacket(1, 1, 1, data));
    Settle();
    device->GetPaperTestAnswer();
    Send(EmulatedReceiver::ExamPacket(2, 0x10, 0x20, data));
    Settle();
    device->PauseReceiveStudentData();
    Send(EmulatedReceiver::ExamPacket(3, 1, 1, data));
    Settle();
    device->StopReceiveStudentData();
    Send(EmulatedReceiver::ExamPacket(4, 1, 1, data));
    Settle();

    t_ExamEvent exam{};
    ASSERT_EQ(device->GetExamData(exam), 1);
    EXPECT_EQ(+exam.nId, 2);
    EXPECT_EQ(exam.byInfo1, 0x10);
    EXPECT_EQ(exam.byInfo2, 0x20);
    EXPECT_EQ(std::vector<uint8_t>(exam.abyData, exam.abyData + 56), data);
    EXPECT_THAT(DrainExams(*device), ElementsAre(3));
}

TEST_F(Device, ChannelAndConfigurationCommands) {
    EXPECT_EQ(device->ConfigDevice(1), 1);
    EXPECT_TRUE(rx.SentPackets().empty()) << "no receiver interface yet";
    EXPECT_EQ(device->SetChannelMode(0), 0);
    EXPECT_EQ(device->SetChannelMode(29), 0);
    EXPECT_TRUE(rx.SentPackets().empty());
    EXPECT_FALSE(rx.IsOpen()) << "a refused channel opens nothing";

    Start();
    EXPECT_EQ(device->ConfigDevice(1), 1);
    EXPECT_EQ(device->ConfigDevice(0), 1);
    const auto sent = rx.SentPackets();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_THAT(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 6),
                ElementsAre(0x00, 0x10, 0x00, 0xFF, 0x05, 0x07));
    EXPECT_THAT(std::vector<uint8_t>(sent[1].begin(), sent[1].begin() + 6),
                ElementsAre(0x00, 0x10, 0x00, 0xFF, 0x01, 0x19));
    EXPECT_EQ(sent[2][5], 0x07);

    // A receiver that refuses its interface: the channel change reports it,
    // and the next attempt succeeds.
    rx.FailNextClaim();
    EXPECT_EQ(device->SetChannelMode(9), 0);
    EXPECT_FALSE(rx.IsOpen());
    rx.FailNextOpen();
    EXPECT_EQ(device->SetChannelMode(9), 0);
    EXPECT_EQ(device->SetChannelMode(9), 1);
    EXPECT_EQ(rx.SentPackets().back()[4], 9);
}

TEST_F(Device, SecondInitialDeviceOpensNothingMoreAndStartsNoSecondThread) {
    Start();
    const int threads = ThreadCount();
    const int opens = rx.OpenCount();
    EXPECT_EQ(device->InitialDevice(), 1);
    EXPECT_EQ(rx.OpenCount(), opens);
    EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(Device, WithNoReceiverTheThreadWaitsAndTheArrivalOpensIt) {
    rx.Unplug();
    ASSERT_EQ(device->InitialDevice(), 1);
    EXPECT_EQ(device->SetChannelMode(5), 0);
    EXPECT_EQ(device->ConfigDevice(1), 1);
    EXPECT_TRUE(rx.SentPackets().empty());
    const int threads = ThreadCount();
    rx.ClearCalls();
    EXPECT_EQ(device->InitialDevice(), 1) << "tries to open again";
    EXPECT_THAT(rx.Calls(), ::testing::Contains("usb_find_devices"));
    EXPECT_EQ(ThreadCount(), threads);

    device->GetVoteData();
    rx.Plug();
    EXPECT_TRUE(rx.IsOpen());
    EXPECT_TRUE(rx.SentPackets().empty()) << "no command on arrival";
    Send(EmulatedReceiver::StudentPacket(31, {2}));
    Settle();
    EXPECT_THAT(DrainStudents(*device), ElementsAre(31));
}

// A receiver pulled out mid-read loses nothing already queued, and after the
// replug the thread carries on, with no half packet from before spliced in.
TEST_F(Device, UnplugMidReadAndReplug) {
    Start();
    device->GetVoteData();
    Send(EmulatedReceiver::StudentPacket(41, {2}));
    Settle();
    const auto half = EmulatedReceiver::StudentPacket(42, {2});
    rx.QueueBytes(std::vector<uint8_t>(half.begin(), half.begin() + 40));
    Settle();
    rx.NotifyOtherDevice(/*arrival=*/false, 0x046D, 0xC077);
    rx.NotifyOtherDevice(/*arrival=*/true, 0x046D, 0xC077);
    EXPECT_TRUE(rx.IsOpen()) << "another device's plug events change nothing";
    EXPECT_EQ(rx.OpenCount(), 2) << "InitialDevice, SetChannelMode";
    rx.Unplug();
    EXPECT_FALSE(rx.IsOpen());
    rx.Plug();
    ASSERT_TRUE(rx.IsOpen());
    Send(EmulatedReceiver::StudentPacket(43, {9}));
    Settle();
    EXPECT_THAT(DrainStudents(*device), ElementsAre(41, 43));
}

TEST_F(Device, BadReadsAndStrayPacketsLoseNothing) {
    Start();
    device->GetVoteData();
    device->GetPaperTestAnswer();
    const auto a = EmulatedReceiver::StudentPacket(51, {2});
    rx.QueueBytes(std::vector<uint8_t>(a.begin(), a.begin() + 40));
    rx.QueueTimeout();
    rx.QueueError(-EIO);
    rx.QueueBytes(std::vector<uint8_t>(a.begin() + 40, a.end()));
    EmulatedReceiver::Packet ack{};
    Send(ack);
    EmulatedReceiver::Packet unknown = EmulatedReceiver::StudentPacket(52, {2});
    unknown[0] = 9;
    Send(unknown);
    Send(EmulatedReceiver::StudentPacket(0x80000053, {2}));
    Send(EmulatedReceiver::ExamPacket(0x80000054, 1, 2, {}));
    Send(EmulatedReceiver::StudentPacket(55, {2}));
    Settle();
    EXPECT_THAT(DrainStudents(*device), ElementsAre(51, 55));
    EXPECT_TRUE(DrainExams(*device).empty());
}

// The host that sets the channel before InitialDevice (the receiver is then
// already open) still gets its receiving thread.
TEST_F(Device, ChannelFirstThenInitialDeviceStillReceives) {
    ASSERT_EQ(device->SetChannelMode(7), 1);
    ASSERT_EQ(device->InitialDevice(), 1);
    device->GetVoteData();
    Send(EmulatedReceiver::StudentPacket(61, {2}));
    Settle();
    EXPECT_THAT(DrainStudents(*device), ElementsAre(61));
}

// A second device object after the first: the receiver stays open between
// them and the new object's thread reads it.
TEST_F(Device, ANewDeviceObjectTakesOverTheOpenReceiver) {
    Start();
    device.reset();
    EXPECT_TRUE(rx.IsOpen()) << "destroying the device object leaves the receiver open";
    device = std::make_unique<CCommunicationDevice>();
    ASSERT_EQ(device->InitialDevice(), 1);
    device->GetVoteData();
    Send(EmulatedReceiver::StudentPacket(71, {2}));
    Settle();
    EXPECT_THAT(DrainStudents(*device), ElementsAre(71));
}

// Two device objects at once: the second one's InitialDevice starts no
// thread of its own, so one thread reads the receiver and every key set
// reaches the first object, none lost, none split off to the second.
TEST_F(Device, TwoDeviceObjectsNeitherSplitNorLoseKeySets) {
    Start();
    CCommunicationDevice second;
    const int threads = ThreadCount();
    EXPECT_EQ(second.InitialDevice(), 1);
    EXPECT_EQ(ThreadCount(), threads) << "no second receiving thread";
    device->GetVoteData();
    second.GetVoteData();
    constexpr int kCount = 3000;
    auto next = std::make_shared<std::atomic<int>>(1);  // outlives the test body
    rx.SetPacketSource([next](uint8_t* packet) {
        const int id = next->load();
        if (id > kCount) {
            return false;
        }
        const auto p = EmulatedReceiver::StudentPacket(static_cast<uint32_t>(id), {2});
        std::memcpy(packet, p.data(), p.size());
        next->store(id + 1);
        return true;
    });
    std::vector<int> first;
    std::vector<int> other;
    t_KeySetEvent e{};
    ASSERT_TRUE(Eventually([&] {
        while (device->GetStudentData(&e) == 1) {
            first.push_back(e.nId);
        }
        while (second.GetStudentData(&e) == 1) {
            other.push_back(e.nId);
        }
        return first.size() + other.size() >= kCount;
    })) << first.size()
        << " + " << other.size() << " of " << kCount;
    Settle();
    EXPECT_TRUE(other.empty()) << other.size() << " key sets went to the second object";
    ASSERT_EQ(first.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(first[i], i + 1);
    }
}

// Once the reading object is gone, the other one's InitialDevice starts its
// thread and it receives.
TEST_F(Device, TheRemainingObjectReadsOnceTheReaderIsGone) {
    Start();
    auto second = std::make_unique<CCommunicationDevice>();
    ASSERT_EQ(second->InitialDevice(), 1);
    device.reset();
    ASSERT_EQ(second->InitialDevice(), 1);
    second->GetVoteData();
    Send(EmulatedReceiver::StudentPacket(91, {2}));
    Settle();
    EXPECT_THAT(DrainStudents(*second), ElementsAre(91));
}

// A key set that arrived while reception was off is not handed out once it
// is switched on, and the teacher key that follows it is not lost.
TEST_F(Device, AKeySetFromWhileOffNeitherComesOutLaterNorCostsATeacherKey) {
    Start();
    for (int round = 0; round < 5; ++round) {
        device->PauseReceiveStudentData();
        Send(EmulatedReceiver::StudentPacket(101, {2}));
        Settle();
        device->GetVoteData();
        Send(EmulatedReceiver::TeacherPacket(0x80000001, static_cast<uint16_t>(20 + round)));
        Settle();
        t_KeyEvent key{};
        ASSERT_EQ(device->GetTeacherData(&key), 1) << "round " << round;
        EXPECT_EQ(+key.nKey, 20 + round);
        EXPECT_TRUE(DrainStudents(*device).empty()) << "round " << round;
    }
    // The same for an exam record from before GetPaperTestAnswer.
    Send(EmulatedReceiver::ExamPacket(102, 1, 2, {}));
    Settle();
    device->GetPaperTestAnswer();
    Send(EmulatedReceiver::TeacherPacket(0x80000001, 30));
    Settle();
    t_KeyEvent key{};
    ASSERT_EQ(device->GetTeacherData(&key), 1);
    EXPECT_EQ(+key.nKey, 30);
    EXPECT_TRUE(DrainExams(*device).empty());
}

// Destroyed while its thread waits in a read: returns once that read has
// ended, and nothing reads afterwards. Records still queued are freed
// (the leak checker of the debug build watches this).
TEST_F(Device, DestructionWhileTheThreadWaitsInARead) {
    Start();
    device->GetVoteData();
    Send(EmulatedReceiver::StudentPacket(81, {2}));
    Settle();  // the thread is in its next read now
    device.reset();
    const size_t reads = rx.ReadSizes().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rx.ReadSizes().size(), reads) << "the thread has ended";
}

// Many packets in random pieces while the host drains at the same time:
// every key set arrives once, in order, with its keys.
TEST_F(Device, ManyKeySetsInRandomPiecesWhileTheHostDrains) {
    Start();
    device->GetVoteData();
    constexpr int kCount = 2000;
    std::thread feeder([this] {
        std::mt19937 rng(1234);
        for (int i = 1; i <= kCount; ++i) {
            const auto p = EmulatedReceiver::StudentPacket(static_cast<uint32_t>(i),
                                                           {static_cast<uint8_t>(2 + i % 16), 2});
            const int cut = std::uniform_int_distribution<int>(1, 64)(rng);
            rx.QueueBytes(std::vector<uint8_t>(p.begin(), p.begin() + cut));
            if (cut < 64) {
                rx.QueueBytes(std::vector<uint8_t>(p.begin() + cut, p.end()));
            }
        }
    });
    std::vector<t_KeySetEvent> got;
    const bool all = Eventually([&] {
        t_KeySetEvent e{};
        while (device->GetStudentData(&e) == 1) {
            got.push_back(e);
        }
        return got.size() >= kCount;
    });
    feeder.join();
    ASSERT_TRUE(all) << got.size() << " of " << kCount;
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(+got[i].nId, i + 1);
        // Raw codes 2..17 and what the keypad's keys mean to the host.
        static constexpr uint8_t kValue[18] = {0, 0, 1, 4,  7,  '/', '-', 7, 8,
                                               2, 5, 8, 10, 13, 3,   6,   9, '.'};
        EXPECT_EQ(got[i].szKeys[0], kValue[2 + (i + 1) % 16]);
        EXPECT_EQ(got[i].szKeys[1], 1);
    }
}

}  // namespace
