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
  bool Ask(const char* prompt, PrvSecret* answer) override {
    prompts_.push_back(prompt);
    if (answers_.empty() || krjob::TakePasswordRoom(answer) != SVC_OK) return false;
    for (char c : answers_.front()) krjob::AppendToPassword(answer, c);
    answers_.pop_front();
    return true;
  }
  std::vector<std::string> prompts_;

 private:
  std::deque<std::string> answers_;
};
