// A lesson as keypad-monitor follows it: numbered questions, each keypad's
// latest answer to each, and the count per answer of each question. The
// teacher's keypad moves the lesson on: a teacher key closes the current
// question and opens the next.
#pragma once

#include <map>
#include <set>
#include <string>

namespace monitor {

class Lesson {
  public:
    // The open question, from 1.
    int Question() const { return question_; }

    // A keypad's answer to the open question; a later answer replaces it.
    void Answer(int keypad, const std::string& keys) {
        finals_[question_][keypad] = keys;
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
    int Answered(int q) const {
        auto it = finals_.find(q);
        return it == finals_.end() ? 0 : static_cast<int>(it->second.size());
    }
    std::map<std::string, int> Counts(int q) const {
        std::map<std::string, int> counts;
        if (auto it = finals_.find(q); it != finals_.end()) {
            for (const auto& [keypad, answer] : it->second) {
                ++counts[answer];
            }
        }
        return counts;
    }
    int Exams(int q) const {
        auto it = exams_.find(q);
        return it == exams_.end() ? 0 : it->second;
    }
    // Question -> keypad -> final answer.
    const std::map<int, std::map<int, std::string>>& Finals() const { return finals_; }
    // Every keypad heard from so far.
    const std::set<int>& Keypads() const { return keypads_; }

  private:
    int question_ = 1;
    std::map<int, std::map<int, std::string>> finals_;
    std::map<int, int> exams_;
    std::set<int> keypads_;
};

}  // namespace monitor
