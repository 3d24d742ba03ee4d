// The Windows layer's command line from an argument vector: the quoting that the system's own
// split of a command line (CommandLineToArgvW, and every C run-time's start-up) reverses, so
// that each argument reaches the program as it was given, blanks, quotes and backslashes kept.
#pragma once

#include <string>
#include <vector>

namespace oswin {

// The program first, always in quotes (its name is taken to the next quote, backslashes and
// all); each argument after a blank, bare where it holds no blank or quote and is not empty,
// else quoted with the backslashes before a quote or the closing quote doubled. False, the line
// untouched, for no program or a program name with a quote, which no line can carry.
bool JoinCommandLine(const std::vector<std::u16string>& arguments, std::u16string* line);

}  // namespace oswin
