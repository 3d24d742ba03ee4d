// A naming object for a thread: it holds nothing and does nothing.
#pragma once

namespace KB {

class KThreadName {
 public:
  explicit KThreadName(char const*) {}
};

}  // namespace KB
