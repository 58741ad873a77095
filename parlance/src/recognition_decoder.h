// One pocketsphinx decoder loaded with an installed recogniser's models (or a
// program's own settings), and the cutting of its audio into utterances at
// silences (pocketsphinx's own voice activity detection, as
// pocketsphinx_continuous does it), each with where it lies in the input.
//
// Loading the models takes most of a second, so decoders of installed
// recognisers are kept: a decoder let go of waits for the next recogniser of
// the same models (one per model set is kept). Decoders of a program's own
// settings are not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "parlance/SpeechRecognition.h"
#include "recognition_engine.h"

typedef struct ps_decoder_s ps_decoder_t;

namespace parlance {

// The search settings every decoder runs with, beside the three model files
// (pocketsphinx_continuous arguments). The flat second pass is left out: it
// doubles the decoding time and does not pay on dictation.
inline constexpr const char* kDecoderSettings[] = {"-fwdflat", "no"};

class Decoder {
  public:
    // The first installed recogniser's decoder; null with `error` set when
    // none is installed or it cannot be loaded.
    static std::unique_ptr<Decoder> Load(std::wstring& error);
    // Loads (or takes a kept) decoder; null with `error` set on failure.
    static std::unique_ptr<Decoder> Load(const RecognizerToken& token, std::wstring& error);
    // A decoder of a program's settings (the audio file aside).
    static std::unique_ptr<Decoder> Load(const RecognizerSettings& settings, std::wstring& error);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Feeds samples; appends every utterance that ended in them (utterances
    // without words give none).
    void Process(std::span<const int16_t> samples, std::vector<Recognition>& finished);
    // The input ended: decodes what is pending and appends it, if any.
    void Finish(std::vector<Recognition>& finished);
    // Drops the utterance in progress without a result.
    void Abandon();

    // Speech frames (10 ms) of the utterance in progress.
    int PendingFrames() const;

    // An utterance with more speech than this is cut and decoded (60 s).
    static constexpr int kMaxUtteranceFrames = 6000;
    // Samples handed to pocketsphinx at a time.
    static constexpr size_t kBlock = 2048;

  private:
    Decoder(const RecognizerToken* kept_as, ps_decoder_t* ps);
    void Feed(std::span<const int16_t> block, std::vector<Recognition>& finished);
    void EndUtterance(std::vector<Recognition>* finished);

    const RecognizerToken* kept_as_;  // null: not kept
    ps_decoder_t* ps_;
    std::vector<int16_t> pending_;  // fewer than kBlock samples
    bool in_utterance_ = false;     // speech seen since the utterance began
    int sample_rate_ = 16000;
    int samples_per_frame_ = 160;
};

}  // namespace parlance
