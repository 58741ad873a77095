/*
 * Turns a lesson's answers into lines of text and puts them on the terminal. The text functions
 * keep no state: counts pass through ShownAnswers into Bars, and NotYet supplies both the number
 * in AnsweredText and names that Wrap can fold. Board remembers whether the terminal takes UTF-8
 * and whether it has drawn before. It changes the terminal's modes when constructed and restores
 * them when destroyed, so it must outlive the drawing.
 */
#include "board.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <set>

namespace monitor {

namespace {

// The value of an answer that is one key, 1 to 10, and 0 for others such as "", "0", "13" or
// "2,3". The length is tested before stoi, so the number cannot overflow.
int SingleKey(const std::string& answer) {
    if (answer.empty() || answer.size() > 2 ||
        answer.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const int v = std::stoi(answer);
    return v >= 1 && v <= 10 ? v : 0;
}

std::string Repeat(const char* piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace

std::vector<std::string> ShownAnswers(const std::map<std::string, int>& counts,
                                      const std::string& correct) {
    // Keys nobody chose still get a row: counts for "2", "6" and "13" with no correct answer give
    // the rows 1 to 6, then "13".
    int highest = std::max(4, SingleKey(correct));
    for (const auto& [answer, n] : counts) {
        highest = std::max(highest, SingleKey(answer));
    }
    std::vector<std::string> shown;
    for (int k = 1; k <= highest; ++k) {
        shown.push_back(std::to_string(k));
    }
    std::set<std::string> others;
    for (const auto& [answer, n] : counts) {
        if (SingleKey(answer) == 0) {
            others.insert(answer);
        }
    }
    if (!correct.empty() && SingleKey(correct) == 0) {
        others.insert(correct);
    }
    shown.insert(shown.end(), others.begin(), others.end());
    return shown;
}

std::string AnsweredText(const Lesson& lesson, int q, const Class& cls) {
    const int keypads = lesson.Answered(q);
    if (cls.roster != nullptr) {
        // Counted through NotYet so that a keypad matched to no student cannot raise the number.
        // With a size of 25, 13 names from NotYet and 2 unmatched keypads, the text is "12 of 25
        // answered + 2 keypads not in the class". This needs cls.size to be the roster's number of
        // students.
        const int students = cls.size - static_cast<int>(NotYet(lesson, q, cls).size());
        std::string text =
            std::to_string(students) + " of " + std::to_string(cls.size) + " answered";
        int others = 0;
        for (const auto& [keypad, answer] : lesson.Finals(q)) {
            others += cls.roster->ByKeypad(keypad) == nullptr;
        }
        if (others > 0) {
            text += " + " + std::to_string(others) + " keypad" + (others > 1 ? "s" : "") +
                    " not in the class";
        }
        return text;
    }
    if (cls.size > 0) {
        return std::to_string(keypads) + " of " + std::to_string(cls.size) + " answered";
    }
    return std::to_string(keypads) + " keypads answered";
}

std::vector<std::string> NotYet(const Lesson& lesson, int q, const Class& cls) {
    std::vector<std::string> names;
    if (cls.roster == nullptr) {
        return names;
    }
    const auto& finals = lesson.Finals(q);
    for (size_t i = 0; i < cls.roster->students.size(); ++i) {
        const Student& s = cls.roster->students[i];
        // When two students hold one keypad, byKeypad points to one of them; the other stays in
        // this list even after the keypad answers.
        auto owner = cls.roster->byKeypad.find(s.keypad);
        // A student counts as answered when the keypad matched to them did.
        const bool answered = s.keypad != 0 && owner != cls.roster->byKeypad.end() &&
                              owner->second == i && finals.count(s.keypad) != 0;
        if (!answered) {
            names.push_back(s.name);
        }
    }
    return names;
}

std::string KeypadName(int keypad, const Class& cls) {
    if (cls.roster != nullptr) {
        if (const Student* s = cls.roster->ByKeypad(keypad)) {
            return s->name;
        }
        return "keypad " + std::to_string(keypad) + " (not in the class)";
    }
    return "keypad " + std::to_string(keypad);
}

std::vector<std::string> Bars(const std::map<std::string, int>& counts, int answered,
                              const std::string& correct, size_t width, bool unicode,
                              bool markCorrect) {
    const std::vector<std::string> shown = ShownAnswers(counts, correct);
    size_t label = 1;
    for (const auto& a : shown) {
        label = std::max(label, a.size());
    }
    // "  " label "  " bar " " count(4) "  " pct(4) "  <- correct"
    const size_t fixed = 2 + label + 2 + 1 + 4 + 2 + 4 + 12;
    // Compared by addition because width - fixed would wrap around on a narrow terminal.
    // One-character labels make fixed 28, so a width of 80 leaves 52 columns for the bar.
    const size_t barWidth = width > fixed + 10 ? width - fixed : 10;
    std::vector<std::string> lines;
    for (const std::string& a : shown) {
        auto it = counts.find(a);
        const int n = it == counts.end() ? 0 : it->second;
        // Adding half the divisor rounds to the nearest percent: 7 of 12 is 706 / 12 = 58. The bar
        // rounds down, 52 * 7 / 12 = 30 columns. n must not exceed answered, or the padding
        // barWidth - filled would wrap.
        const int pct = answered == 0 ? 0 : (n * 100 + answered / 2) / answered;
        const size_t filled =
            answered == 0 ? 0 : barWidth * static_cast<size_t>(n) / static_cast<size_t>(answered);
        char tail[48];
        std::snprintf(tail, sizeof tail, " %4d  %3d%%", n, pct);
        std::string line = "  " + a + std::string(label - a.size(), ' ') + "  " +
                           Repeat(unicode ? "\u2588" : "#", filled) +
                           std::string(barWidth - filled, ' ') + tail;
        if (markCorrect && a == correct) {
            line += "  <- correct";
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Wrap(const std::vector<std::string>& names, size_t width,
                              size_t maxLines) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string piece = names[i] + (i + 1 < names.size() ? "," : "");
        if (!line.empty() && line.size() + 1 + piece.size() > width) {
            if (lines.size() + 1 == maxLines) {
                // names[i] is not placed yet, so it counts among the rest: Ann, Bob and Cleo at
                // width 10 with maxLines 1 give "Ann, Bob, ... and 1 more".
                line += " ... and " + std::to_string(names.size() - i) + " more";
                lines.push_back(line);
                return lines;
            }
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + piece;
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

Board::Board() {
    // Must precede nl_langinfo, which would otherwise report the character set of the "C" locale a
    // program starts in.
    std::setlocale(LC_CTYPE, "");
    unicode_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // No cursor blinking over the board, and no wrapping: a line longer than
    // the terminal is cut at its edge instead of pushing the board down.
    std::printf("\033[?25l\033[?7l");
}

Board::~Board() {
    std::printf("\033[?25h\033[?7h");
    std::fflush(stdout);
}

size_t Board::Width() const {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) {
        return ws.ws_col;
    }
    return 80;
}

void Board::Draw(const std::vector<std::string>& lines) {
    // A board taller than the terminal would scroll, and the next one would
    // no longer start at its top: the lines that do not fit are left out.
    winsize ws{};
    size_t rows = lines.size();
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 1) {
        // Each line ends in a newline, so one row stays free for the cursor: 24 rows show 23
        // lines.
        rows = std::min(rows, static_cast<size_t>(ws.ws_row - 1));
    }
    // Only the first board clears the screen. Later ones overwrite from the top, and the erase
    // codes after each line and at the end remove what a longer old board left.
    std::string out = drawn_ ? "\033[H" : "\033[H\033[2J";
    for (size_t i = 0; i < rows; ++i) {
        out += lines[i] + "\033[K\n";
    }
    out += "\033[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    drawn_ = true;
}

}  // namespace monitor
