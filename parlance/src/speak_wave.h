// Speech into a WAV file instead of the audio output.
#pragma once

#include <string>

#include "speak_espeak.h"

namespace parlance {

// Synthesises UTF-8 text with the voice at `rate` (-10..10) and `volume`
// (0..100, the gain of the audio output) and writes it as a 16-bit mono PCM
// WAV file, replacing `path` atomically. False when synthesis or the write
// fails; `path` is then left as it was.
bool SynthesizeToWave(Espeak& engine, const std::string& utf8, const EngineVoice& voice, int volume,
                      int rate, const std::string& path);

}  // namespace parlance
