/*
 * Cuts a stream of 16-bit samples into utterances with pocketsphinx and turns the text found into
 * Recognitions with times and a confidence. Samples go from Process through Feed in blocks of
 * kBlock, and EndUtterance reads the result and opens the next utterance, so one is open between
 * calls. Decoders loaded for a plain token outlive their Decoder: the destructor puts them in a
 * map under a mutex and the next Load takes them out. Those built from a caller's own models, key
 * phrase or grammar are freed instead.
 */
#include "recognition_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/text.h"
#include "recognition_models.h"

namespace parlance {
namespace {

// Guards both maps below. It is not held while models load, so a slow load does not block other
// threads.
std::mutex g_kept_mutex;
// One kept decoder per model set; lives as long as the process.
std::map<const RecognizerToken*, ps_decoder_t*>& Kept() {
    // Allocated and not freed, so that no static destructor takes the map away from a Decoder
    // destroyed late in process exit.
    static auto* kept = new std::map<const RecognizerToken*, ps_decoder_t*>();
    return *kept;
}

// Keyed by address like Kept(): two equal tokens at different addresses have separate entries.
std::map<const RecognizerToken*, std::vector<mfcc_t>>& StartingMeans() {
    static auto* means = new std::map<const RecognizerToken*, std::vector<mfcc_t>>();
    return *means;
}

// The cepstral mean a decoder starts with; a kept decoder gets it back so that
// it decodes as a new one would (the mean adapts to each input's channel).
std::vector<mfcc_t> StartingMean(ps_decoder_t* ps) {
    cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
    // A copy, because cmn_mean itself changes as the decoder adapts.
    return std::vector<mfcc_t>(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
}

void RestoreMean(ps_decoder_t* ps, const std::vector<mfcc_t>& mean) {
    cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
    // A mean of another length, such as an empty one, is left unused, as cmn_live_set reads veclen
    // values.
    if (static_cast<size_t>(cmn->veclen) == mean.size()) {
        cmn_live_set(cmn, mean.data());
    }
}

// The arguments of a decoder, as pocketsphinx_continuous takes them.
struct Arguments {
    std::vector<std::string> words;
    void Add(const char* name, const std::string& value) {
        // An empty value drops the name too, leaving the option at pocketsphinx's default;
        // otherwise the next name would be taken as its value.
        if (!value.empty()) {
            words.push_back(name);
            words.push_back(value);
        }
    }
};

ps_decoder_t* LoadNew(const Arguments& arguments) {
    static std::once_flag quiet;
    // pocketsphinx logs to stderr unless told otherwise; a library prints nothing.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    // The pointers borrow from arguments.words, which must stay unchanged until the parse is done.
    std::vector<const char*> argv;
    for (const auto& word : arguments.words) {
        argv.push_back(word.c_str());
    }
    for (const char* setting : kDecoderSettings) {
        argv.push_back(setting);
    }
    cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()),
                                      const_cast<char**>(argv.data()), FALSE);
    if (config == nullptr) {
        return nullptr;
    }
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);  // the decoder holds its own reference
    return ps;
}

// True when the file begins as a JSGF grammar must ("#JSGF", after a byte
// order mark and white space). pocketsphinx's grammar reader copies what it
// cannot read to standard output, so anything else is refused before it.
bool LooksLikeJsgf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cut to what was read: a missing or empty file leaves nothing, finds no first character and
    // so is refused.
    head.resize(static_cast<size_t>(in.gcount()));
    size_t at = head.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    // With a byte order mark and a newline before #JSGF the search starts at 3 and stops at 4. The
    // keyword must lie whole within the 64 bytes read.
    at = head.find_first_not_of(" \t\r\n", at);
    return at != std::string::npos && head.compare(at, 5, "#JSGF") == 0;
}

Arguments ModelArguments(const RecognizerToken& token) {
    Arguments arguments;
    arguments.Add("-hmm", token.acoustic_model);
    arguments.Add("-lm", token.language_model);
    arguments.Add("-dict", token.dictionary);
    return arguments;
}

}  // namespace

std::unique_ptr<Decoder> Decoder::Load(std::wstring& error) {
    auto installed = InstalledRecognizers();
    if (installed.empty()) {
        error = L"No speech recognizer is installed (no models under " +
                platform::FromUtf8(SpeechModelFolder()) + L")";
        return nullptr;
    }
    return Load(*installed.front(), error);
}

std::unique_ptr<Decoder> Decoder::Load(const RecognizerToken& token, std::wstring& error) {
    ps_decoder_t* ps = nullptr;
    {
        std::lock_guard lock(g_kept_mutex);
        auto it = Kept().find(&token);
        if (it != Kept().end()) {
            ps = it->second;
            // Taken out of the map, so that no two Decoders share one ps_decoder_t. A second Load
            // of the same token meanwhile loads its own.
            Kept().erase(it);
        }
    }
    if (ps == nullptr) {
        ps = LoadNew(ModelArguments(token));
        if (ps == nullptr) {
            error = L"The speech recognizer cannot load its models: " + token.description;
            return nullptr;
        }
        std::lock_guard lock(g_kept_mutex);
        // Recorded before any audio is processed, while the mean is still the one the models gave.
        StartingMeans()[&token] = StartingMean(ps);
    } else {
        std::lock_guard lock(g_kept_mutex);
        RestoreMean(ps, StartingMeans()[&token]);
    }
    // A stream per input: the noise level is measured afresh and times count
    // from its start.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) {
        // A kept decoder that fails to start is freed rather than put back, so the next Load
        // builds a new one.
        ps_free(ps);
        error = L"The speech recognizer cannot start: " + token.description;
        return nullptr;
    }
    return std::unique_ptr<Decoder>(new Decoder(&token, ps));
}

std::unique_ptr<Decoder> Decoder::Load(const RecognizerSettings& settings, std::wstring& error) {
    bool own = !settings.acoustic_model.empty() || !settings.language_model.empty() ||
               !settings.dictionary.empty() || !settings.keyphrase.empty() ||
               !settings.grammar.empty();
    const RecognizerToken* token = settings.recognizer;
    // Complete means that nothing has to come from an installed recognizer. An acoustic model, a
    // dictionary and a grammar are enough; a key phrase alone is not, and borrows the models of
    // the first one installed.
    bool complete = !settings.acoustic_model.empty() && !settings.dictionary.empty() &&
                    (!settings.language_model.empty() || !settings.keyphrase.empty() ||
                     !settings.grammar.empty());
    if (token == nullptr && !complete) {
        auto installed = InstalledRecognizers();
        if (installed.empty()) {
            error = L"No speech recognizer is installed (no models under " +
                    platform::FromUtf8(SpeechModelFolder()) + L")";
            return nullptr;
        }
        token = installed.front();
    }
    // With nothing of its own, the request cannot be complete either, so token is set by now.
    if (!own) {
        return Load(*token, error);
    }
    // A copy, so that the caller's overrides do not alter the shared token. Models not given stay
    // as the token has them.
    RecognizerToken models = token != nullptr ? *token : RecognizerToken{};
    for (auto [mine, given] : {std::pair{&models.acoustic_model, &settings.acoustic_model},
                               std::pair{&models.language_model, &settings.language_model},
                               std::pair{&models.dictionary, &settings.dictionary}}) {
        if (!given->empty()) {
            *mine = *given;
        }
    }
    if (!settings.keyphrase.empty() || !settings.grammar.empty()) {
        // pocketsphinx takes a language model before any other search.
        models.language_model.clear();
    }
    Arguments arguments = ModelArguments(models);
    std::wstring search = L"dictation";
    // A key phrase wins over a grammar: when both are given, the grammar is neither checked nor
    // passed on.
    if (!settings.keyphrase.empty()) {
        arguments.Add("-keyphrase", settings.keyphrase);
        if (settings.keyphrase_threshold > 0) {
            char threshold[32];
            // %g keeps very small thresholds: 1e-20 is passed as "1e-20", where %f would give
            // 0.000000.
            std::snprintf(threshold, sizeof threshold, "%g", settings.keyphrase_threshold);
            arguments.Add("-kws_threshold", threshold);
        }
        search = L"the key phrase \"" + platform::FromUtf8(settings.keyphrase) + L"\"";
    } else if (!settings.grammar.empty()) {
        if (!LooksLikeJsgf(settings.grammar)) {
            error = L"The grammar " + platform::FromUtf8(settings.grammar) +
                    L" cannot be read as JSGF (it must begin with #JSGF)";
            return nullptr;
        }
        arguments.Add("-jsgf", settings.grammar);
        search = L"the grammar " + platform::FromUtf8(settings.grammar);
    }
    ps_decoder_t* ps = LoadNew(arguments);
    if (ps == nullptr) {
        error = L"The speech recognizer cannot load " + platform::FromUtf8(models.acoustic_model) +
                L" with " + platform::FromUtf8(models.dictionary) + L" for " + search +
                L" (a missing or malformed file, or a word the dictionary lacks)";
        return nullptr;
    }
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) {
        ps_free(ps);
        error = L"The speech recognizer cannot start";
        return nullptr;
    }
    // The null token tells the destructor to free this decoder, as its models match no token's
    // entry.
    return std::unique_ptr<Decoder>(new Decoder(nullptr, ps));
}

Decoder::Decoder(const RecognizerToken* kept_as, ps_decoder_t* ps) : kept_as_(kept_as), ps_(ps) {
    cmd_ln_t* config = ps_get_config(ps_);
    int32 rate = static_cast<int32>(cmd_ln_float32_r(config, "-samprate"));
    int32 frame_rate = cmd_ln_int32_r(config, "-frate");
    if (rate > 0 && frame_rate > 0) {
        sample_rate_ = rate;
        // For example, 16000 samples a second at 100 frames a second make 160 samples a frame.
        // Times are computed from this later.
        samples_per_frame_ = rate / frame_rate;
    }
}

Decoder::~Decoder() {
    // Closes the open utterance before the decoder can reach the map, where another thread may
    // take it and start a stream.
    ps_end_utt(ps_);
    if (kept_as_ == nullptr) {
        ps_free(ps_);
        return;
    }
    std::lock_guard lock(g_kept_mutex);
    // emplace does not overwrite. Of two Decoders on one token, the first destroyed is kept and
    // the second is freed.
    auto [it, kept] = Kept().emplace(kept_as_, ps_);
    if (!kept) {
        ps_free(ps_);
    }
}

void Decoder::Process(std::span<const int16_t> samples, std::vector<Recognition>& finished) {
    if (!pending_.empty()) {
        // pending_ holds less than kBlock between calls, so the subtraction cannot wrap. Were
        // kBlock 1000, with 300 pending and 2500 new samples, 700 would complete the first block,
        // 1000 would be fed directly and 800 would wait.
        size_t take = std::min(kBlock - pending_.size(), samples.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (pending_.size() < kBlock) {
            return;
        }
        Feed(pending_, finished);
        pending_.clear();
    }
    while (samples.size() >= kBlock) {
        Feed(samples.first(kBlock), finished);
        samples = samples.subspan(kBlock);
    }
    pending_.assign(samples.begin(), samples.end());
}

void Decoder::Feed(std::span<const int16_t> block, std::vector<Recognition>& finished) {
    ps_process_raw(ps_, block.data(), block.size(), FALSE, FALSE);
    bool in_speech = ps_get_in_speech(ps_) != 0;
    // Stays set through the block in which speech stops, so that silence before the first word
    // does not end an utterance but silence after it does.
    if (in_speech) {
        in_utterance_ = true;
    }
    if (in_utterance_ && !in_speech) {
        EndUtterance(&finished);
    } else if (in_utterance_ && ps_get_n_frames(ps_) >= kMaxUtteranceFrames) {
        // Speech without a pause is cut here, which bounds the utterance's length; if it goes on,
        // the next block sets in_utterance_ again.
        EndUtterance(&finished);
    }
}

void Decoder::EndUtterance(std::vector<Recognition>* finished) {
    // The search is finalised here, so the hypothesis, segments and probability are read after it.
    ps_end_utt(ps_);
    if (finished != nullptr && in_utterance_) {
        const char* hyp = ps_get_hyp(ps_, nullptr);
        if (hyp != nullptr && *hyp != '\0') {
            Recognition recognition;
            recognition.text = hyp;
            // The span of the words, leaving out silences and fillers.
            int first = -1, last = -1;
            // ps_seg_next frees the iterator when it runs out; leaving the loop early would need
            // ps_seg_free.
            for (ps_seg_t* seg = ps_seg_iter(ps_); seg != nullptr; seg = ps_seg_next(seg)) {
                const char* word = ps_seg_word(seg);
                if (word == nullptr || word[0] == '<' || word[0] == '[' || word[0] == '+') {
                    continue;
                }
                int sf = 0, ef = 0;
                ps_seg_frames(seg, &sf, &ef);
                if (first < 0) {
                    first = sf;
                }
                // ef is the word's last frame, so the end is one past it. Words over frames 120 to
                // 179, at 160 samples a frame and 16000 Hz, run from 1.2 to 1.8 seconds.
                last = ef + 1;
            }
            if (first < 0) {
                first = last = 0;
            }
            // Frames count from the start of the stream, the input's start.
            auto seconds = [this](int frame) {
                return static_cast<double>(frame) * samples_per_frame_ / sample_rate_;
            };
            recognition.start = seconds(first);
            recognition.end = seconds(last);
            // ps_get_prob gives a logarithm in the decoder's own base, which logmath_exp turns
            // into a plain probability.
            double probability = logmath_exp(ps_get_logmath(ps_), ps_get_prob(ps_));
            recognition.confidence = std::clamp(probability, 0.0, 1.0);
            finished->push_back(std::move(recognition));
        }
    }
    in_utterance_ = false;
    // Opened on every path, even when nothing was reported, since Feed needs an open utterance.
    // The stream is not restarted, so times keep counting.
    ps_start_utt(ps_);
}

void Decoder::Finish(std::vector<Recognition>& finished) {
    if (!pending_.empty()) {
        Feed(pending_, finished);
        pending_.clear();
    }
    // Reports speech that no silence has closed. If the last Feed already ended the utterance,
    // in_utterance_ is false and nothing is added twice.
    EndUtterance(&finished);
}

void Decoder::Abandon() {
    pending_.clear();
    // The null list discards the words heard so far, yet the decoder is ready for more samples.
    EndUtterance(nullptr);
}

int Decoder::PendingFrames() const {
    // Counts frames of the open utterance; samples still waiting in pending_ are not included.
    return ps_get_n_frames(ps_);
}

}  // namespace parlance
