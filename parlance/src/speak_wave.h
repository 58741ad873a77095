// Speech as a WAV file instead of the audio output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "speak_espeak.h"

namespace parlance {

// The 44-byte header of a 16-bit mono PCM WAV file with `dataBytes` bytes
// of samples.
std::string WaveHeader(int sampleRate, uint32_t dataBytes);

// Synthesises UTF-8 text with the voice and prosody at `volume` (0..100, the
// gain of the audio output) and hands the samples, as the little-endian
// bytes of a WAV file's data, to `write` as they come (false from it ends the
// synthesis). The number of bytes written; nothing when synthesis or a write
// failed.
std::optional<uint64_t> SynthesizeWave(Espeak& engine, const std::string& utf8,
                                       const EngineVoice& voice, int volume, const Prosody& prosody,
                                       const std::function<bool(std::string_view)>& write);

}  // namespace parlance
