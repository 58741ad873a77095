// A stand-in for libFuzzer where it is not available (the gcc builds): runs
// the target on every seed, then on random mutations of them until the time
// given by -max_total_time=SECONDS (default 5) is up. Sanitizers catch the
// faults; a crash or a failed check ends the run with a non-zero status.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Input = std::vector<uint8_t>;

void Mutate(Input& in, std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 6);
    auto pos = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    switch (kind(rng)) {
        case 0:  // flip a bit
            if (!in.empty()) {
                in[pos(in.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            break;
        case 1:  // set a byte to an interesting value
            if (!in.empty()) {
                static const uint8_t values[] = {0, 1, 0x7F, 0x80, 0xFF, '.', '\\', '/'};
                in[pos(in.size() - 1)] = values[rng() % sizeof values];
            }
            break;
        case 2:  // cut
            in.resize(pos(in.size()));
            break;
        case 3:  // insert bytes
            in.insert(in.begin() + static_cast<long>(pos(in.size())), 1 + rng() % 8,
                      static_cast<uint8_t>(rng()));
            break;
        case 4:  // the header's dataLength, or the first length of the data area
            if (in.size() >= 8) {
                std::size_t at = (rng() % 2 == 0) ? 6 : std::min<std::size_t>(14, in.size() - 2);
                platform::EncodeFixed16(in.data() + at, static_cast<uint16_t>(rng()));
            }
            break;
        case 5:  // insert "..\"
        {
            static const char dots[] = "..\\";
            std::size_t at = pos(in.size());
            in.insert(in.begin() + static_cast<long>(at), dots, dots + 3);
        } break;
        default:  // random bytes
            for (int i = 0; i < 4 && !in.empty(); ++i) {
                in[pos(in.size() - 1)] = static_cast<uint8_t>(rng());
            }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    double seconds = 5;
    std::vector<Input> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-max_total_time=", 0) == 0) {
            seconds = std::atof(arg.c_str() + 16);
            continue;
        }
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg, ec)) {
            for (auto& e : std::filesystem::directory_iterator(arg, ec)) {
                files.push_back(e.path());
            }
        } else {
            files.emplace_back(arg);
        }
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty()) {
        seeds.emplace_back();
    }
    for (const Input& s : seeds) {
        LLVMFuzzerTestOneInput(s.data(), s.size());
    }
    std::mt19937 rng(std::random_device{}());
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long runs = seeds.size();
    while (std::chrono::steady_clock::now() < until) {
        Input in = seeds[rng() % seeds.size()];
        int rounds = 1 + static_cast<int>(rng() % 4);
        for (int r = 0; r < rounds; ++r) {
            Mutate(in, rng);
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
        ++runs;
    }
    std::printf("%lu inputs in %.0f s, no fault found\n", runs, seconds);
    return 0;
}
