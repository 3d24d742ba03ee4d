// A terminal for krlinjob's tests: it answers the prompts from a script and keeps what was
// asked; past the script's end nobody answers.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "jobargs.h"

class ScriptedPrompter : public krjob::Prompter {
 public:
  explicit ScriptedPrompter(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  bool Ask(const char* prompt, krjob::Secret* answer) override {
    prompts_.push_back(prompt);
    if (answers_.empty()) return false;
    answer->text() = answers_.front();
    answers_.pop_front();
    return true;
  }
  std::vector<std::string> prompts_;

 private:
  std::deque<std::string> answers_;
};
