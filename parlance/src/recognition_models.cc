/*
 * Finds pocketsphinx models on disk and turns them into recogniser tokens with stable addresses.
 * InstalledRecognizers scans the model folder, then its subfolders, and matches the results
 * against a process-wide list under a lock, so a known model set yields the same pointer. The disk
 * is read anew on each call.
 */
#include "recognition_models.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/text.h"

namespace parlance {
namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, which a signed char gives for
    // non-ASCII bytes; hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsLanguageModel(const std::string& name) {
    std::string lower = Lower(name);
    if (lower.find("phone") != std::string::npos) {
        return false;
    }
    return EndsWith(lower, ".lm.bin") || EndsWith(lower, ".lm") || EndsWith(lower, ".dmp");
}

bool IsDictionary(const std::string& name) {
    std::string lower = Lower(name);
    return EndsWith(lower, ".dict") || EndsWith(lower, ".dic");
}

bool IsAcousticModel(const fs::path& folder) {
    // The error_code overloads make a file that cannot be examined count as absent instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(folder / "mdef", ec) &&
           fs::is_regular_file(folder / "feat.params", ec);
}

// Entries of a folder in name order; empty when it cannot be read.
std::vector<fs::directory_entry> SortedEntries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    // Directory order is unspecified; sorting makes the choice of the first model repeatable.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    return entries;
}

void ScanLanguageFolder(const fs::path& folder, std::vector<RecognizerToken>& found) {
    std::vector<fs::path> acoustic;
    std::string lm, dict;
    for (const auto& entry : SortedEntries(folder)) {
        std::error_code ec;
        std::string name = entry.path().filename().string();
        if (entry.is_directory(ec)) {
            if (IsAcousticModel(entry.path())) {
                acoustic.push_back(entry.path());
            }
        } else if (entry.is_regular_file(ec)) {
            // The first match wins: of "a.lm" and "b.lm.bin", "a.lm" is taken. A later language
            // model falls through to the dictionary test, which its ending fails.
            if (lm.empty() && IsLanguageModel(name)) {
                lm = entry.path().string();
            } else if (dict.empty() && IsDictionary(name)) {
                dict = entry.path().string();
            }
        }
    }
    // Tested after the whole folder is read, as acoustic folders may sort before the files they
    // need.
    if (lm.empty() || dict.empty()) {
        return;
    }
    for (const auto& model : acoustic) {
        RecognizerToken token;
        std::string language = folder.filename().string();
        token.description = platform::FromUtf8(
            "pocketsphinx " + language + " (" + model.filename().string() + ", " +
            fs::path(lm).filename().string() + ", " + fs::path(dict).filename().string() + ")");
        token.acoustic_model = model.string();
        token.language_model = lm;
        token.dictionary = dict;
        found.push_back(std::move(token));
    }
}

std::mutex g_tokens_mutex;
// A deque, because push_back leaves references to its elements valid; a growing vector would move
// the tokens and break the pointers handed out. Use it under g_tokens_mutex.
std::deque<RecognizerToken>& Tokens() {
    static auto* tokens = new std::deque<RecognizerToken>();  // lives as long as the process
    return *tokens;
}

}  // namespace

std::string SpeechModelFolder() {
    const char* folder = std::getenv("TABULO_SPEECH_MODELS");
    if (folder != nullptr && *folder != '\0') {
        return folder;
    }
    return PARLANCE_POCKETSPHINX_MODELDIR;
}

std::vector<const RecognizerToken*> InstalledRecognizers() {
    fs::path root = SpeechModelFolder();
    std::vector<RecognizerToken> found;
    ScanLanguageFolder(root, found);
    for (const auto& entry : SortedEntries(root)) {
        std::error_code ec;
        // Acoustic folders directly under the root were handled by the scan above, so they are not
        // taken for language folders.
        if (entry.is_directory(ec) && !IsAcousticModel(entry.path())) {
            ScanLanguageFolder(entry.path(), found);
        }
    }
    std::vector<const RecognizerToken*> result;
    std::lock_guard lock(g_tokens_mutex);
    for (auto& token : found) {
        auto same = std::find_if(Tokens().begin(), Tokens().end(), [&](const RecognizerToken& t) {
            return t.acoustic_model == token.acoustic_model &&
                   t.language_model == token.language_model && t.dictionary == token.dictionary;
        });
        if (same == Tokens().end()) {
            Tokens().push_back(std::move(token));
            // push_back invalidates deque iterators, though not references, so the iterator is
            // fetched again.
            same = Tokens().end() - 1;
        }
        result.push_back(&*same);
    }
    return result;
}

}  // namespace parlance
