/*
 * Turns recognised text into the strings handed to callers. PhraseText and WordsText both split it
 * with RecognizedWords and rebuild it as wide text with Join, the first adjusting case, the second
 * picking a range.
 */
#include "recognition_text.h"

#include <cwchar>
#include <cwctype>
#include <new>
#include <sstream>

#include "platform/text.h"

namespace parlance {
namespace {

std::wstring Join(const std::vector<std::string>& words, size_t from, size_t to) {
    std::string joined;
    for (size_t i = from; i < to; ++i) {
        if (i > from) {
            joined += ' ';
        }
        joined += words[i];
    }
    return platform::FromUtf8(joined);
}

// "i" alone or before an apostrophe ("i'm", "i'd") is the pronoun.
bool IsPronounI(const std::string& word) {
    // The size test keeps both indexes valid and leaves out a bare "i'".
    return word == "i" || (word.size() > 2 && word[0] == 'i' && word[1] == '\'');
}

}  // namespace

std::vector<std::string> RecognizedWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(std::move(word));
    }
    return words;
}

std::wstring PhraseText(const std::string& text) {
    std::vector<std::string> words = RecognizedWords(text);
    for (auto& word : words) {
        if (IsPronounI(word)) {
            word[0] = 'I';
        }
    }
    std::wstring phrase = Join(words, 0, words.size());
    if (!phrase.empty()) {
        phrase[0] = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(phrase[0])));
    }
    return phrase;
}

std::optional<std::wstring> WordsText(const std::string& text, unsigned long start,
                                      unsigned long count) {
    std::vector<std::string> words = RecognizedWords(text);
    if (start >= words.size() || count == 0) {
        return std::nullopt;
    }
    // Compares count with the words left, since start + count could overflow. Of 5 words, start 3
    // and count 10 give end 5; count 1 gives end 4.
    size_t end = words.size() - start < count ? words.size() : start + count;
    return Join(words, start, end);
}

wchar_t* CopyForCaller(const std::wstring& text) {
    // The extra element holds the terminating null, copied along with the text. The result is null
    // when memory runs out.
    auto* copy = new (std::nothrow) wchar_t[text.size() + 1];
    if (copy != nullptr) {
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

}  // namespace parlance
