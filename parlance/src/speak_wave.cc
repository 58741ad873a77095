#include "speak_wave.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/fs.h"

namespace parlance {

namespace {

void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

}  // namespace

bool SynthesizeToWave(Espeak& engine, const std::string& utf8, const EngineVoice& voice, int volume,
                      int rate, const std::string& path) {
    std::vector<int16_t> samples;
    const double gain = GainForVolume(volume);
    bool ok = engine.Synthesize(
        utf8, voice, WordsPerMinuteForRate(rate), [&](std::span<const int16_t> block) {
            for (int16_t s : block) {
                double v = std::round(s * gain);
                samples.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
            }
            return true;
        });
    if (!ok) {
        return false;
    }
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
    const auto sample_rate = static_cast<uint32_t>(engine.SampleRate());
    std::string file;
    file.reserve(44 + data_bytes);
    file += "RIFF";
    PutLe(file, 36 + data_bytes, 4);
    file += "WAVEfmt ";
    PutLe(file, 16, 4);
    PutLe(file, 1, 2);  // PCM
    PutLe(file, 1, 2);  // mono
    PutLe(file, sample_rate, 4);
    PutLe(file, sample_rate * 2, 4);
    PutLe(file, 2, 2);
    PutLe(file, 16, 2);
    file += "data";
    PutLe(file, data_bytes, 4);
    for (int16_t s : samples) {
        PutLe(file, static_cast<uint16_t>(s), 2);
    }
    return platform::WriteFileAtomically(path, file);
}

}  // namespace parlance
