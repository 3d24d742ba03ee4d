// The tests' installer front end: its user-interface builtins and module-event handler record
// each call with the parameters it was given, and answer with the status a test set for the
// builtin (0 otherwise).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ins_frontend {

struct Call {
  std::string builtin;
  // Numbers in decimal, texts quoted, as the call passed them.
  std::vector<std::string> parameters;
  // The module's data slot the handler was given.
  void* moduleData;
};

struct SessionEvent {
  uint32_t event;
  void* moduleData;
};

class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::vector<Call>& Calls() const { return calls_; }
  const std::vector<SessionEvent>& Events() const { return events_; }
  // The status the builtin answers from now on.
  void Answer(const std::string& builtin, uint32_t status) { answers_[builtin] = status; }

  // Called by the front end's functions.
  static Recorder* Current();
  void Add(Call call) { calls_.push_back(std::move(call)); }
  void Add(SessionEvent event) { events_.push_back(event); }
  uint32_t AnswerFor(const std::string& builtin) const;

 private:
  std::vector<Call> calls_;
  std::vector<SessionEvent> events_;
  std::map<std::string, uint32_t> answers_;
};

}  // namespace ins_frontend
