// What keypad-monitor shows of a lesson: the open question with a bar per
// answer key (count and share), who has not answered yet, and the summary of
// the last closed question. On a terminal the whole board is redrawn in
// place; otherwise the open question's counts are plain lines, printed when
// they change (at most once a second).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "class_store.h"
#include "lesson.h"

namespace monitor {

// The answers a question's bars show: the keys 1 to 4 (or up to the highest
// single key given or correct), then any other answer given, as listed.
std::vector<std::string> ShownAnswers(const std::map<std::string, int>& counts,
                                      const std::string& correct);

// The lesson's class for counting: a roster from the store, or only a size.
struct Class {
    const Roster* roster = nullptr;  // null without a store
    int size = 0;                    // students in the class; 0: unknown
};

// "12 of 25 answered" for question q (students of the class, and "+ 2
// keypads not in the class" when others answered too), or "12 keypads
// answered" when the class size is unknown.
std::string AnsweredText(const Lesson& lesson, int q, const Class& cls);

// The students of the class who have not answered question q, by name.
std::vector<std::string> NotYet(const Lesson& lesson, int q, const Class& cls);

// A keypad as shown: the student's name, or "keypad N (not in the class)".
std::string KeypadName(int keypad, const Class& cls);

// Lines of a bar chart: one per shown answer, "  3  ██████   7  58%".
// `correct`, when not empty, is marked (only for closed questions).
std::vector<std::string> Bars(const std::map<std::string, int>& counts, int answered,
                              const std::string& correct, size_t width, bool unicode,
                              bool markCorrect);

// Names joined by ", " into lines at most `width` wide, at most `maxLines`
// lines ("... and 7 more" at the end when they do not fit).
std::vector<std::string> Wrap(const std::vector<std::string>& names, size_t width, size_t maxLines);

// The terminal board, redrawn in place.
class Board {
  public:
    Board();
    ~Board();  // leaves the cursor visible under the last board
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    void Draw(const std::vector<std::string>& lines);

    size_t Width() const;
    bool Unicode() const { return unicode_; }

  private:
    bool unicode_ = false;
    bool drawn_ = false;
};

}  // namespace monitor
