/*
 * Makes the parts of a 16-bit mono WAV file from text. One function builds the header; the other
 * scales the engine's samples by the volume and passes them on block by block, counting bytes. The
 * header needs the length of the data, which SynthesizeWave returns only once synthesis has ended.
 */
#include "speak_wave.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace parlance {

namespace {

void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

}  // namespace

std::string WaveHeader(int sampleRate, uint32_t dataBytes) {
    const auto rate = static_cast<uint32_t>(sampleRate);
    std::string header;
    header += "RIFF";
    // This size counts what follows the field: the 44-byte header less its first 8 bytes, plus the
    // data.
    PutLe(header, 36 + dataBytes, 4);
    header += "WAVEfmt ";
    PutLe(header, 16, 4);
    PutLe(header, 1, 2);  // PCM
    PutLe(header, 1, 2);  // mono
    PutLe(header, rate, 4);
    PutLe(header, rate * 2, 4);
    PutLe(header, 2, 2);
    PutLe(header, 16, 2);
    header += "data";
    PutLe(header, dataBytes, 4);
    return header;
}

std::optional<uint64_t> SynthesizeWave(Espeak& engine, const std::string& utf8,
                                       const EngineVoice& voice, int volume, const Prosody& prosody,
                                       const std::function<bool(std::string_view)>& write) {
    // The gain in 1/32768ths (it is at most 1, so no sample can overflow):
    // whole-number arithmetic the compiler vectorises, rounding to nearest.
    // Samples are little-endian, as on this machine (x86-64).
    const auto gain = static_cast<int32_t>(std::lround(GainForVolume(volume) * 32768.0));
    std::vector<int16_t> scaled;
    uint64_t written = 0;
    bool failed = false;
    bool ok = engine.Synthesize(utf8, voice, prosody, [&](std::span<const int16_t> block) {
        const int16_t* samples = block.data();
        if (gain != 32768) {
            scaled.resize(block.size());
            for (size_t i = 0; i < block.size(); ++i) {
                // Adding half of 32768 before the shift rounds to nearest, halves upwards: at gain
                // 16384 a sample of 3 becomes 65536 >> 15 = 2, and -3 becomes -1.
                scaled[i] = static_cast<int16_t>((block[i] * gain + 16384) >> 15);
            }
            samples = scaled.data();
        }
        std::string_view bytes(reinterpret_cast<const char*>(samples),
                               block.size() * sizeof(int16_t));
        if (!write(bytes)) {
            // Kept apart from Synthesize's own result, so a refused write gives nullopt whatever
            // Synthesize returns after its callback stopped it.
            failed = true;
            return false;
        }
        written += bytes.size();
        return true;
    });
    if (!ok || failed) {
        return std::nullopt;
    }
    return written;
}

}  // namespace parlance
