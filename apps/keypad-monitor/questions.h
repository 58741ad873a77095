// The questions of a lesson, read from a text file (keypad-monitor
// --answers): one line per question, its text and optionally, after a last
// '|', the correct key(s) as the keypads send them ("3", "1 2"). Empty lines
// and lines starting with '#' are skipped:
//
//   # Planets
//   Which planet is the largest? | 3
//   Name a planet with rings.
#pragma once

#include <string>
#include <vector>

namespace monitor {

struct Question {
    std::string text;
    std::string correct;  // the keys in the monitor's form ("1 2"); empty: not scored
};

// The keys of an answer in one form: values 1 to 10 as numbers, '/', '-' and
// '.' as themselves, separated by one space. Empty when `keys` holds
// anything else.
std::string NormalKeys(const std::string& keys);

// Reads the file; false with `error` ("FILE line 3: ...") when it cannot be
// read or a line is not a question.
bool LoadQuestions(const std::string& path, std::vector<Question>& questions, std::string& error);

}  // namespace monitor
