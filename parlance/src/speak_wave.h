// Speech as a WAV file instead of the audio output.
#pragma once

#include <optional>
#include <string>

#include "speak_espeak.h"

namespace parlance {

// Synthesises UTF-8 text with the voice and prosody at `volume` (0..100, the
// gain of the audio output) into the bytes of a 16-bit mono PCM WAV file.
// Nothing when synthesis fails.
std::optional<std::string> SynthesizeWave(Espeak& engine, const std::string& utf8,
                                          const EngineVoice& voice, int volume,
                                          const Prosody& prosody);

}  // namespace parlance
