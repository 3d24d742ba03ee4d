// What the end-to-end tests' client programs share: the fields of a step as the command line
// gives it, and the line each step writes for the test to read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace peer_lines {

// The text cut at every separator; an empty text is one empty field.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos;
       at = text.find(separator, start)) {
    fields.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

// "STEP STATUS [VALUE]", flushed at once: the test reads it while the program runs on.
inline void Say(const std::string& step, uint32_t status, const std::string& value = "") {
  std::printf("%s %u%s%s\n", step.c_str(), status, value.empty() ? "" : " ", value.c_str());
  std::fflush(stdout);
}

}  // namespace peer_lines
