// Helpers of the dictation tests: the recordings of pocketsphinx-testdata,
// WAV files made from them, environment settings for one test, and counting
// the notifications a host window receives.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/message_window.h"

namespace recotest {

// Two recordings of human speech (16 kHz mono 16-bit), about 3 s each.
inline const char kShortSpeech[] = "librivox/sense_and_sensibility_01_austen_64kb-0880.wav";
inline const char kShortSpeechSaid[] = "he was not an ill disposed young man";
inline const char kOtherSpeech[] = "librivox/sense_and_sensibility_01_austen_64kb-0930.wav";
inline const char kOtherSpeechSaid[] = "he might even have been made amiable himself";

inline std::string TestData(const std::string& name) {
    const char* folder = std::getenv("PARLANCE_SPEECH_TESTDATA");
    return std::string(folder != nullptr ? folder : "/usr/share/pocketsphinx/test/data") + "/" +
           name;
}

// The samples of a 16 kHz mono 16-bit WAV (after its 44-byte header).
inline std::vector<int16_t> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> samples;
    if (bytes.size() > 44) {
        samples.resize((bytes.size() - 44) / 2);
        std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    }
    return samples;
}

inline void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A WAV file of the given format around raw sample bytes.
inline void WriteWav(const std::string& path, const std::string& data, uint16_t format,
                     uint16_t channels, uint32_t rate, uint16_t bits) {
    std::string out = "RIFF";
    PutLe(out, static_cast<uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    PutLe(out, 16, 4);
    PutLe(out, format, 2);
    PutLe(out, channels, 2);
    PutLe(out, rate, 4);
    PutLe(out, rate * channels * bits / 8, 4);
    PutLe(out, channels * bits / 8, 2);
    PutLe(out, bits, 2);
    out += "data";
    PutLe(out, static_cast<uint32_t>(data.size()), 4);
    out += data;
    std::ofstream(path, std::ios::binary)
        .write(out.data(), static_cast<std::streamsize>(out.size()));
}

inline void WriteWav16(const std::string& path, const std::vector<int16_t>& samples) {
    WriteWav(path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2),
             1, 1, 16000, 16);
}

// `seconds` of quiet room noise (a few units of amplitude).
inline std::vector<int16_t> Quiet(double seconds) {
    std::vector<int16_t> samples(static_cast<size_t>(seconds * 16000));
    uint32_t seed = 12345;
    for (auto& s : samples) {
        seed = seed * 1103515245 + 12345;
        s = static_cast<int16_t>(static_cast<int>((seed >> 16) % 9) - 4);
    }
    return samples;
}

inline void Append(std::vector<int16_t>& to, const std::vector<int16_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Word errors of `heard` against `said` (edit distance over lower-case words).
inline size_t WordErrors(const std::string& said, const std::string& heard) {
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string w; in >> w;) {
            for (auto& c : w) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            out.push_back(w);
        }
        return out;
    };
    auto a = words(said), b = words(heard);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace recotest
