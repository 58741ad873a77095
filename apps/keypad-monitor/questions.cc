/*
 * Turns a plain text file into a list of questions and puts answer keys into one comparable form.
 * LoadQuestions trims each line, splits it into text and key, and passes the key through
 * NormalKeys, whose empty result means failure. Loading stops at the first bad line, so on failure
 * the list may already hold the earlier questions.
 */
#include "questions.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace monitor {

namespace {

// Carriage returns count as blanks, so files with CRLF line ends read the same. A string of blanks
// only gives "".
std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) {
        return "";
    }
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

}  // namespace

std::string NormalKeys(const std::string& keys) {
    std::istringstream words(keys);
    std::string word, out;
    while (words >> word) {
        const bool mark = word == "/" || word == "-" || word == ".";
        // Two digits at most, so std::stoi below cannot overflow.
        bool number = !word.empty() && word.size() <= 2 &&
                      word.find_first_not_of("0123456789") == std::string::npos;
        if (number) {
            const int v = std::stoi(word);
            // The comparison with `word` refuses leading zeros: "01" gives 1, whose text "1"
            // differs. "0" and "11" fail the range.
            number = v >= 1 && v <= 10 && std::to_string(v) == word;
        }
        if (!mark && !number) {
            return "";
        }
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

bool LoadQuestions(const std::string& path, std::vector<Question>& questions, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    questions.clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') {
            continue;
        }
        Question q;
        // The last bar splits, so the text may hold others: "A | B? | 3" gives "A | B?" and "3".
        // Without a bar, substr(0, npos) takes the whole line.
        const size_t bar = trimmed.rfind('|');
        q.text = Trim(trimmed.substr(0, bar));
        if (bar != std::string::npos) {
            const std::string key = Trim(trimmed.substr(bar + 1));
            q.correct = NormalKeys(key);
            if (q.correct.empty()) {
                error = path + " line " + std::to_string(number) + ": the correct key '" + key +
                        "' is not keys of a keypad (1 to 10, / - ., separated by spaces)";
                return false;
            }
            // Measured after normalising, separators included: "1 2 3 4 5 6 7 8" is 15 characters
            // and fits, one more key makes 17.
            if (q.correct.size() > 16) {
                error = path + " line " + std::to_string(number) +
                        ": the correct keys are longer than the store keeps (16 characters)";
                return false;
            }
        }
        if (q.text.empty()) {
            error = path + " line " + std::to_string(number) + ": no question text";
            return false;
        }
        questions.push_back(std::move(q));
    }
    // The loop ends both at the end of the file and on a read error; only the latter sets bad().
    if (in.bad()) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace monitor
