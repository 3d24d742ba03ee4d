// The README's transcripts of a user's path: the commands of a marked fenced block, each with
// the lines the README shows it printing, and the comparison of those lines with what a command
// printed ("..." standing for lines, or parts of a line, left out).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "program_tree.h"

namespace transcript {

constexpr char kFence[] = "```";
constexpr char kPrompt[] = "$ ";
constexpr char kGap[] = "...";

// A command of the block and the lines the README shows it printing.
struct Step {
  std::string command;
  std::vector<std::string> shown;
};

inline std::string Trim(const std::string& text) {
  const char* blank = " \t\r";
  const size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// The commands of the fenced block after the marker line: a line after the prompt starts one, a
// line ending in a backslash goes on in the next, and the other lines are what it shows.
inline bool ReadSteps(const std::string& text, const std::string& marker, std::vector<Step>* steps,
                      std::string* why) {
  steps->clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && Trim(line) != marker) {
  }
  if (!std::getline(in, line) || line.rfind(kFence, 0) != 0) {
    *why = "no fenced block after " + marker;
    return false;
  }
  bool continued = false;
  bool inCommand = false;
  while (std::getline(in, line)) {
    if (line.rfind(kFence, 0) == 0) return !steps->empty() || (*why = "an empty block", false);
    inCommand = continued || line.rfind(kPrompt, 0) == 0;
    if (continued) {
      steps->back().command += "\n" + line;
    } else if (inCommand) {
      steps->push_back(Step{line.substr(std::string(kPrompt).size()), {}});
    } else if (steps->empty()) {
      *why = "output before the first command: " + line;
      return false;
    } else {
      steps->back().shown.push_back(line);
    }
    continued = inCommand && !line.empty() && line.back() == '\\';
  }
  *why = "the block is not closed";
  return false;
}

// A shown line against a printed one: "..." inside it stands for any text, the rest is exact
// once both are trimmed.
inline bool LineMatches(const std::string& shown, const std::string& printed) {
  const std::string pattern = Trim(shown);
  const std::string line = Trim(printed);
  std::vector<std::string> pieces;
  for (size_t at = 0;;) {
    const size_t gap = pattern.find(kGap, at);
    pieces.push_back(pattern.substr(at, gap == std::string::npos ? gap : gap - at));
    if (gap == std::string::npos) break;
    at = gap + std::string(kGap).size();
  }
  if (pieces.size() == 1) return line == pieces[0];
  if (line.rfind(pieces.front(), 0) != 0) return false;
  size_t at = pieces.front().size();
  for (size_t piece = 1; piece + 1 < pieces.size(); ++piece) {
    const size_t found = line.find(pieces[piece], at);
    if (found == std::string::npos) return false;
    at = found + pieces[piece].size();
  }
  const std::string& last = pieces.back();
  return line.size() >= at + last.size() &&
         line.compare(line.size() - last.size(), last.size(), last) == 0;
}

inline std::vector<std::string> WithoutTrailingBlanks(std::vector<std::string> lines) {
  while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Whether the printed lines are what the README shows: the shown lines between two lines of
// "..." follow one another in the output, in the README's order; the output starts with the
// first of them unless a gap comes first, and ends with the last unless a gap comes last.
inline bool Shows(const std::vector<std::string>& shownLines,
                  const std::vector<std::string>& printedLines, std::string* why) {
  const std::vector<std::string> shown = WithoutTrailingBlanks(shownLines);
  const std::vector<std::string> printed = WithoutTrailingBlanks(printedLines);
  std::vector<std::vector<std::string>> runs(1);
  for (const std::string& line : shown) {
    if (Trim(line) == kGap) {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  auto standsAt = [&](const std::vector<std::string>& run, size_t from) {
    if (from + run.size() > printed.size()) return false;
    for (size_t line = 0; line < run.size(); ++line) {
      if (!LineMatches(run[line], printed[from + line])) return false;
    }
    return true;
  };
  // Each run at the first place it stands after the one before, which leaves the runs after it
  // the most room; the first and the last are held to the output's ends where no gap frees them.
  size_t next = 0;
  for (size_t index = 0; index < runs.size(); ++index) {
    const std::vector<std::string>& run = runs[index];
    const bool heldToStart = index == 0;
    const bool heldToEnd = index + 1 == runs.size();
    if (run.empty() && !(heldToStart && heldToEnd)) continue;
    size_t from = next;
    if (heldToEnd && !heldToStart) {
      from = printed.size() >= next + run.size() ? printed.size() - run.size() : printed.size() + 1;
    } else if (!heldToStart) {
      while (from + run.size() <= printed.size() && !standsAt(run, from)) ++from;
    }
    if (!standsAt(run, from) || (heldToStart && heldToEnd && run.size() != printed.size())) {
      *why = "not printed where the README shows it: ";
      // A run held to an end names its first line that differs, or what goes on past it.
      size_t line = 0;
      while (line < run.size() && from + line < printed.size() &&
             LineMatches(run[line], printed[from + line]))
        ++line;
      if (line < run.size())
        *why += Trim(run[line]);
      else
        *why = "printed past what the README shows: " + Trim(printed[from + line]);
      return false;
    }
    next = from + run.size();
  }
  return true;
}

inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A command of the README with the test's tree in place of the README's `readmeTree`, in bash
// as the README's reader runs it, from `sources`, the folder where the reader's own files go:
// its exit status and what it printed.
inline int RunInBash(const std::string& command, const std::string& readmeTree,
                     const std::filesystem::path& tree, const std::filesystem::path& sources,
                     std::vector<std::string>* lines) {
  const std::string line = Replaced(command, readmeTree, tree.string());
  lines->clear();
  // Nothing of the README's may reach the user's own home or a tree outside the test's.
  EXPECT_EQ(line.find('~'), std::string::npos) << line;
  EXPECT_EQ(line.find(readmeTree), std::string::npos) << line;
  if (line.find('~') != std::string::npos || line.find(readmeTree) != std::string::npos) return -1;
  std::error_code error;
  std::filesystem::create_directories(sources, error);
  EXPECT_FALSE(error) << sources;
  program_tree::Process shell;
  if (!shell.Start(program_tree::Launch{"/bin/bash", sources, tree / "root"}, {"-c", line}))
    return -1;
  shell.CloseInput();
  return node_fixture::NodeTest::Finish(
      &shell, std::chrono::steady_clock::now() + node_fixture::kJobBound, lines);
}

}  // namespace transcript
