#include "speak_wave.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace parlance {

namespace {

void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

}  // namespace

std::optional<std::string> SynthesizeWave(Espeak& engine, const std::string& utf8,
                                          const EngineVoice& voice, int volume,
                                          const Prosody& prosody) {
    // The file is built in one buffer: a header whose sizes are filled in at
    // the end, then the samples, little-endian as on this machine (x86-64).
    std::string file(44, '\0');
    // About 2.5 kB of samples per character of text at the normal rate.
    file.reserve(std::min<size_t>(44 + utf8.size() * 2560, size_t{64} << 20));
    // The gain in 1/32768ths (it is at most 1, so no sample can overflow):
    // whole-number arithmetic the compiler vectorises, rounding to nearest.
    const auto gain = static_cast<int32_t>(std::lround(GainForVolume(volume) * 32768.0));
    bool ok = engine.Synthesize(utf8, voice, prosody, [&](std::span<const int16_t> block) {
        size_t at = file.size();
        file.resize(at + block.size() * sizeof(int16_t));
        char* out = file.data() + at;
        if (gain == 32768) {
            std::memcpy(out, block.data(), block.size() * sizeof(int16_t));
            return true;
        }
        for (size_t i = 0; i < block.size(); ++i) {
            auto scaled = static_cast<int16_t>((block[i] * gain + 16384) >> 15);
            std::memcpy(out + i * sizeof(int16_t), &scaled, sizeof scaled);
        }
        return true;
    });
    if (!ok) {
        return std::nullopt;
    }
    const auto data_bytes = static_cast<uint32_t>(file.size() - 44);
    const auto sample_rate = static_cast<uint32_t>(engine.SampleRate());
    std::string header;
    header += "RIFF";
    PutLe(header, 36 + data_bytes, 4);
    header += "WAVEfmt ";
    PutLe(header, 16, 4);
    PutLe(header, 1, 2);  // PCM
    PutLe(header, 1, 2);  // mono
    PutLe(header, sample_rate, 4);
    PutLe(header, sample_rate * 2, 4);
    PutLe(header, 2, 2);
    PutLe(header, 16, 2);
    header += "data";
    PutLe(header, data_bytes, 4);
    file.replace(0, header.size(), header);
    return file;
}

}  // namespace parlance
