// The receiver path from the USB read to GetStudentData, with the emulated
// receiver answering at once (whole packets, with one or two device objects;
// reads of fuzzed shapes), each checked for lost, reordered or split key
// sets, against the most 64-byte bulk packets a full-speed USB bus delivers
// (19,000 per second); and the CPU time the receiving thread takes while
// nothing arrives, against a bare thread that waits the same way.
#include <keylink/CommunicationDevice.h>
#include <keylink/EmulatedReceiver.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "anchor_report.h"

// CPU figures are milliseconds of CPU per second of wall time: lower is better,
// and a ratio of 1 means no more than the bare anchor thread.

namespace {

using keylink::EmulatedReceiver;

constexpr double kFullSpeedBulkPacketsPerSecond = 19000;
constexpr int kKeySetsPerIteration = 100000;
constexpr int kCpuSeconds = 2;

// Key bytes that pass untranslated (18..255) carry the packet's sequence number.
constexpr int kBase = 238;
void Encode(uint32_t seq, uint8_t* keys) {
    keys[0] = static_cast<uint8_t>(18 + seq % kBase);
    keys[1] = static_cast<uint8_t>(18 + seq / kBase % kBase);
    keys[2] = static_cast<uint8_t>(18 + seq / kBase / kBase % kBase);
}
uint32_t Decode(const uint8_t* keys) {
    return static_cast<uint32_t>((keys[0] - 18) + (keys[1] - 18) * kBase +
                                 (keys[2] - 18) * kBase * kBase);
}
constexpr uint32_t kSeqWrap = kBase * kBase * kBase;

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time per second of wall time taken by the process's other threads
// while this one sleeps for `seconds`.
double OtherThreadsCpuMsPerSecond(int seconds) {
    const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double others = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                          (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self0);
    return others * 1000.0 / seconds;
}

// Takes key sets from `device` until `count` have come, checking that each
// is the next of the sequence; false when one was lost, reordered or changed.
bool TakeInOrder(CCommunicationDevice& device, int count, uint32_t& expected,
                 CCommunicationDevice* other = nullptr) {
    int got = 0;
    t_KeySetEvent e{};
    while (got < count) {
        if (other != nullptr && other->GetStudentData(&e) == 1) {
            return false;  // split off to the other device object
        }
        if (device.GetStudentData(&e) == 0) {
            std::this_thread::yield();
            continue;
        }
        const int id = e.nId;
        if (id != static_cast<int>(expected % 65535 + 1) ||
            Decode(e.szKeys) != expected % kSeqWrap || e.szKeys[3] != 0) {
            return false;
        }
        ++expected;
        ++got;
    }
    return true;
}

// The key set of sequence number `seq`, as the receiver sends it.
void FillKeySet(uint32_t seq, uint8_t* packet) {
    std::memset(packet, 0, 64);
    packet[0] = 3;
    const uint32_t id = seq % 65535 + 1;
    packet[4] = static_cast<uint8_t>(id >> 8);
    packet[5] = static_cast<uint8_t>(id);
    Encode(seq % kSeqWrap, packet + 6);
}

// Whole packets as fast as the reader takes them. Argument 1: a second
// device object exists and has called InitialDevice and GetVoteData too;
// every key set must still reach the first one, none the second.
void BM_KeySetsFromReadToGetStudentData(benchmark::State& state) {
    EmulatedReceiver rx;
    std::atomic<int> budget{0};
    uint32_t produced = 0;  // the reading thread's only
    auto source = [&](uint8_t* packet) {
        if (budget.load(std::memory_order_relaxed) <= 0) {
            return false;
        }
        budget.fetch_sub(1, std::memory_order_relaxed);
        FillKeySet(produced++, packet);
        return true;
    };
    CCommunicationDevice device;
    device.InitialDevice();
    if (device.SetChannelMode(1) != 1) {
        state.SkipWithError("the emulated receiver did not open");
        return;
    }
    std::unique_ptr<CCommunicationDevice> second;
    if (state.range(0) != 0) {
        second = std::make_unique<CCommunicationDevice>();
        second->InitialDevice();
        second->GetVoteData();
    }
    device.GetVoteData();
    uint32_t expected = 0;
    int64_t total = 0;
    for (auto _ : state) {
        budget.store(kKeySetsPerIteration);
        rx.SetPacketSource(source);  // wakes the reader
        if (!TakeInOrder(device, kKeySetsPerIteration, expected, second.get())) {
            state.SkipWithError("a key set was lost, reordered, changed or split off");
            return;
        }
        total += kKeySetsPerIteration;
    }
    t_KeySetEvent e{};
    if (device.GetStudentData(&e) == 1 || (second && second->GetStudentData(&e) == 1)) {
        state.SkipWithError("more key sets came out than went in");
        return;
    }
    state.counters["key_sets_per_second"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeySetsFromReadToGetStudentData)
    ->ArgName("device_objects")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// Reads of the shapes the fuzz target tries: packets cut at random points,
// stray packets that carry no record (acknowledgements, unknown types,
// top-bit ids, id 0) between the key sets, and now and then a read that
// times out or fails. Every key set must come out once, in order.
void BM_KeySetsFromFuzzedReads(benchmark::State& state) {
    EmulatedReceiver rx;
    std::atomic<int> budget{0};
    // The reading thread's only: the packet being sent and how much of it.
    std::mt19937 rng(20261215);
    uint8_t packet[64];
    int sent = 64;
    uint32_t produced = 0;
    auto source = [&](uint8_t* bytes, int size) -> int {
        if (sent == 64) {
            // Failed reads cost the thread its 1-ms pause: rare, as on a bus.
            const uint32_t roll = rng() % 65536;
            if (roll < 2) {
                return roll == 0 ? -ETIMEDOUT : -EIO;
            }
            if (roll < 6554) {  // a stray packet, one in ten
                static constexpr uint8_t kStray[][6] = {{0, 0, 0, 0, 0, 5},
                                                        {9, 0, 0, 0, 0, 5},
                                                        {3, 0, 0x80, 0, 0, 5},
                                                        {4, 0, 0x80, 0, 0, 5},
                                                        {3, 0, 0, 0, 0, 0}};
                std::memset(packet, 0, 64);
                std::memcpy(packet, kStray[roll % 5], 6);
                packet[6] = 2;
            } else {
                if (budget.load(std::memory_order_relaxed) <= 0) {
                    return 0;
                }
                budget.fetch_sub(1, std::memory_order_relaxed);
                FillKeySet(produced++, packet);
            }
            sent = 0;
        }
        const int left = 64 - sent;
        int n = rng() % 2 == 0 ? left : 1 + static_cast<int>(rng() % static_cast<uint32_t>(left));
        n = std::min(n, size);
        std::memcpy(bytes, packet + sent, static_cast<size_t>(n));
        sent += n;
        return n;
    };
    CCommunicationDevice device;
    device.InitialDevice();
    if (device.SetChannelMode(1) != 1) {
        state.SkipWithError("the emulated receiver did not open");
        return;
    }
    device.GetVoteData();
    constexpr int kPerIteration = 20000;
    uint32_t expected = 0;
    int64_t total = 0;
    for (auto _ : state) {
        budget.store(kPerIteration);
        rx.SetTransferSource(source);
        if (!TakeInOrder(device, kPerIteration, expected)) {
            state.SkipWithError("a key set was lost, reordered or changed");
            return;
        }
        total += kPerIteration;
    }
    state.counters["key_sets_per_second"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeySetsFromFuzzedReads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The anchor: a full-speed bus delivers at most 19 64-byte bulk packets per
// 1-ms frame. Reported, not measured: it is the bus's own limit.
void BM_Anchor_FullSpeedUsbBus(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(kKeySetsPerIteration / kFullSpeedBulkPacketsPerSecond);
    }
    state.counters["key_sets_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kKeySetsPerIteration,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Anchor_FullSpeedUsbBus)->UseManualTime()->Iterations(3);

// (a) The receiver is open and silent: the thread waits in 100-ms reads.
// Argument 1: the read polls in 1-ms steps as Debian's libusb 0.1.12 does on
// Linux (what a real receiver costs); 0: the read sleeps until its time-out.
void BM_ThreadCpu_ReceiverOpenNoTraffic(benchmark::State& state) {
    EmulatedReceiver rx;
    rx.SetReadPolling(state.range(0) != 0);
    CCommunicationDevice device;
    device.InitialDevice();
    device.SetChannelMode(1);
    device.GetVoteData();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double ms = 0;
    for (auto _ : state) {
        ms = OtherThreadsCpuMsPerSecond(kCpuSeconds);
    }
    state.counters["cpu_ms_per_s"] = ms;
}
BENCHMARK(BM_ThreadCpu_ReceiverOpenNoTraffic)
    ->ArgName("libusb_polling")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Its anchor: a bare thread that waits the same way (100-ms timed waits).
void BM_Anchor_ThreadInTimedWaits(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    std::thread waiter([&] {
        std::unique_lock lock(mu);
        while (!stop.load()) {
            cv.wait_for(lock, std::chrono::milliseconds(100));
        }
    });
    double ms = 0;
    for (auto _ : state) {
        ms = OtherThreadsCpuMsPerSecond(kCpuSeconds);
    }
    stop.store(true);
    cv.notify_all();
    waiter.join();
    state.counters["cpu_ms_per_s"] = ms;
}
BENCHMARK(BM_Anchor_ThreadInTimedWaits)->Iterations(1)->Unit(benchmark::kMillisecond);

// (b) No receiver plugged in: the thread polls with 1-ms pauses.
void BM_ThreadCpu_NoReceiver(benchmark::State& state) {
    EmulatedReceiver rx(/*plugged=*/false);
    CCommunicationDevice device;
    device.InitialDevice();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double ms = 0;
    for (auto _ : state) {
        ms = OtherThreadsCpuMsPerSecond(kCpuSeconds);
    }
    state.counters["cpu_ms_per_s"] = ms;
}
BENCHMARK(BM_ThreadCpu_NoReceiver)->Iterations(1)->Unit(benchmark::kMillisecond);

// Its anchor: a bare thread sleeping 1 ms in a loop.
void BM_Anchor_ThreadSleeping1ms(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    double ms = 0;
    for (auto _ : state) {
        ms = OtherThreadsCpuMsPerSecond(kCpuSeconds);
    }
    stop.store(true);
    sleeper.join();
    state.counters["cpu_ms_per_s"] = ms;
}
BENCHMARK(BM_Anchor_ThreadSleeping1ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::RunWithRatios(
        argc, argv,
        {
            {"key sets/s vs full-speed USB bus (19,000/s)",
             "BM_KeySetsFromReadToGetStudentData/device_objects:0/min_time:2.000/real_time",
             "BM_Anchor_FullSpeedUsbBus/iterations:3/manual_time", "key_sets_per_second", 1.0},
            {"key sets/s, two device objects, vs the bus",
             "BM_KeySetsFromReadToGetStudentData/device_objects:1/min_time:2.000/real_time",
             "BM_Anchor_FullSpeedUsbBus/iterations:3/manual_time", "key_sets_per_second", 1.0},
            {"key sets/s, fuzzed read shapes, vs the bus",
             "BM_KeySetsFromFuzzedReads/min_time:2.000/real_time",
             "BM_Anchor_FullSpeedUsbBus/iterations:3/manual_time", "key_sets_per_second", 1.0},
            {"CPU ms/s open, silent, libusb-style 1-ms polls vs 1-ms sleeps",
             "BM_ThreadCpu_ReceiverOpenNoTraffic/libusb_polling:1/iterations:1",
             "BM_Anchor_ThreadSleeping1ms/iterations:1", "cpu_ms_per_s"},
            {"CPU ms/s open, silent, sleeping reads vs bare timed waits",
             "BM_ThreadCpu_ReceiverOpenNoTraffic/libusb_polling:0/iterations:1",
             "BM_Anchor_ThreadInTimedWaits/iterations:1", "cpu_ms_per_s"},
            {"CPU ms/s no receiver vs bare 1-ms sleeps", "BM_ThreadCpu_NoReceiver/iterations:1",
             "BM_Anchor_ThreadSleeping1ms/iterations:1", "cpu_ms_per_s"},
        });
}
