// A lesson as keypad-monitor follows it: numbered questions, each keypad's
// latest answer to each with the time it took, and the count per answer of
// each question. The teacher's keypad moves the lesson on: a teacher key
// closes the current question and opens the next.
#pragma once

#include <map>
#include <set>
#include <string>

namespace monitor {

class Lesson {
  public:
    struct Answer {
        std::string keys;
        double seconds = 0;  // from the question's opening to this answer
    };

    // The open question, from 1.
    int Question() const { return question_; }

    // A keypad's answer to the open question, `seconds` after it opened; a
    // later answer replaces it.
    void AddAnswer(int keypad, const std::string& keys, double seconds) {
        finals_[question_][keypad] = {keys, seconds};
        keypads_.insert(keypad);
    }
    // An exam record of a keypad during the open question.
    void Exam(int keypad) {
        ++exams_[question_];
        keypads_.insert(keypad);
    }
    // Closes the open question and opens the next.
    void NextQuestion() { ++question_; }

    // Keypads that answered question q, and the count per answer.
    int Answered(int q) const { return static_cast<int>(Finals(q).size()); }
    std::map<std::string, int> Counts(int q) const {
        std::map<std::string, int> counts;
        for (const auto& [keypad, answer] : Finals(q)) {
            ++counts[answer.keys];
        }
        return counts;
    }
    int Exams(int q) const {
        auto it = exams_.find(q);
        return it == exams_.end() ? 0 : it->second;
    }
    // Keypad -> final answer of question q.
    const std::map<int, Answer>& Finals(int q) const {
        static const std::map<int, Answer> kNone;
        auto it = finals_.find(q);
        return it == finals_.end() ? kNone : it->second;
    }
    // Every keypad heard from so far.
    const std::set<int>& Keypads() const { return keypads_; }

  private:
    int question_ = 1;
    std::map<int, std::map<int, Answer>> finals_;
    std::map<int, int> exams_;
    std::set<int> keypads_;
};

}  // namespace monitor
