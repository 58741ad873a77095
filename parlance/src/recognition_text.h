// The texts GetText hands out: the words of a recognition (as pocketsphinx
// gives them, lower case, separated by single spaces), the whole phrase in
// its display form, a run of its words, and the copy the caller releases.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace parlance {

// The words of a recognition, in order.
std::vector<std::string> RecognizedWords(const std::string& text);

// The whole phrase as it is shown: words separated by spaces, "I" and its
// contractions ("I'm", "I'll") in upper case, the first letter upper case.
std::wstring PhraseText(const std::string& text);

// `count` words from word `start`, as recognised, fewer when the phrase ends
// first; nothing when `start` is past the last word or `count` is 0.
std::optional<std::wstring> WordsText(const std::string& text, unsigned long start,
                                      unsigned long count);

// A copy for the caller, released with delete[].
wchar_t* CopyForCaller(const std::wstring& text);

}  // namespace parlance
