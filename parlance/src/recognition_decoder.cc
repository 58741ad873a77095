#include "recognition_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <map>
#include <mutex>

#include "platform/text.h"

namespace parlance {
namespace {

std::mutex g_kept_mutex;
// One kept decoder per model set; lives as long as the process.
std::map<const RecognizerToken*, ps_decoder_t*>& Kept() {
    static auto* kept = new std::map<const RecognizerToken*, ps_decoder_t*>();
    return *kept;
}

std::map<const RecognizerToken*, std::vector<mfcc_t>>& StartingMeans() {
    static auto* means = new std::map<const RecognizerToken*, std::vector<mfcc_t>>();
    return *means;
}

// The cepstral mean a decoder starts with; a kept decoder gets it back so that
// it decodes as a new one would (the mean adapts to each input's channel).
std::vector<mfcc_t> StartingMean(ps_decoder_t* ps) {
    cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
    return std::vector<mfcc_t>(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
}

void RestoreMean(ps_decoder_t* ps, const std::vector<mfcc_t>& mean) {
    cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
    if (static_cast<size_t>(cmn->veclen) == mean.size()) {
        cmn_live_set(cmn, mean.data());
    }
}

ps_decoder_t* LoadNew(const RecognizerToken& token) {
    static std::once_flag quiet;
    // pocketsphinx logs to stderr unless told otherwise; a library prints nothing.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    std::vector<const char*> argv = {"-hmm",  token.acoustic_model.c_str(),
                                     "-lm",   token.language_model.c_str(),
                                     "-dict", token.dictionary.c_str()};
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

}  // namespace

std::unique_ptr<Decoder> Decoder::Load(const RecognizerToken& token, std::wstring& error) {
    ps_decoder_t* ps = nullptr;
    {
        std::lock_guard lock(g_kept_mutex);
        auto it = Kept().find(&token);
        if (it != Kept().end()) {
            ps = it->second;
            Kept().erase(it);
        }
    }
    if (ps == nullptr) {
        ps = LoadNew(token);
        if (ps == nullptr) {
            error = L"The speech recognizer cannot load its models: " + token.description;
            return nullptr;
        }
        std::lock_guard lock(g_kept_mutex);
        StartingMeans()[&token] = StartingMean(ps);
    } else {
        std::lock_guard lock(g_kept_mutex);
        RestoreMean(ps, StartingMeans()[&token]);
    }
    if (ps_start_utt(ps) < 0) {
        ps_free(ps);
        error = L"The speech recognizer cannot start: " + token.description;
        return nullptr;
    }
    return std::unique_ptr<Decoder>(new Decoder(&token, ps));
}

Decoder::Decoder(const RecognizerToken* token, ps_decoder_t* ps) : token_(token), ps_(ps) {}

Decoder::~Decoder() {
    ps_end_utt(ps_);
    std::lock_guard lock(g_kept_mutex);
    auto [it, kept] = Kept().emplace(token_, ps_);
    if (!kept) {
        ps_free(ps_);
    }
}

void Decoder::Process(std::span<const int16_t> samples, std::vector<std::string>& finished) {
    if (!pending_.empty()) {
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

void Decoder::Feed(std::span<const int16_t> block, std::vector<std::string>& finished) {
    ps_process_raw(ps_, block.data(), block.size(), FALSE, FALSE);
    bool in_speech = ps_get_in_speech(ps_) != 0;
    if (in_speech) {
        in_utterance_ = true;
    }
    if (in_utterance_ && (!in_speech || ps_get_n_frames(ps_) >= kMaxUtteranceFrames)) {
        EndUtterance(&finished);
    }
}

void Decoder::EndUtterance(std::vector<std::string>* finished) {
    ps_end_utt(ps_);
    if (finished != nullptr && in_utterance_) {
        const char* hyp = ps_get_hyp(ps_, nullptr);
        if (hyp != nullptr && *hyp != '\0') {
            finished->emplace_back(hyp);
        }
    }
    in_utterance_ = false;
    ps_start_utt(ps_);
}

void Decoder::Finish(std::vector<std::string>& finished) {
    if (!pending_.empty()) {
        Feed(pending_, finished);
        pending_.clear();
    }
    EndUtterance(&finished);
}

void Decoder::Abandon() {
    pending_.clear();
    EndUtterance(nullptr);
}

int Decoder::PendingFrames() const {
    return ps_get_n_frames(ps_);
}

}  // namespace parlance
