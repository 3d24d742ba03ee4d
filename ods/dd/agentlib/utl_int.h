// The agent utility library's own helpers, shared by its files and by the two builds' forms of
// what the systems do differently (the Linux build's here, the Windows build's in win/).
#pragma once

#include <cstdint>
#include <string>

namespace utl {

// Copies the text into `out` when it fits `size` bytes with its terminator, else 14.
uint32_t Store(const std::string& text, uint32_t size, char* out);
// Cut to the output's size; an output of size 0 or null takes nothing.
void StoreCut(const std::string& text, uint32_t size, char* out);
// An expansion that gave nothing: the text copied as it is, the CRITICAL line, the status.
uint32_t ExpansionFailed(uint32_t status, uint32_t osError, const char* text, uint32_t size,
                         char* out);

// What the two systems do differently beside the expansion (utlos.cpp, win/utlos.cpp): whether
// a directory holds an entry of exactly that name; the directory of temporary names where the
// caller names none; the separator that joins a directory and a name; whether a path names
// an entry.
bool EntryExists(const std::string& directory, const std::string& name);
bool PathExists(const char* path);
uint32_t DefaultTempDirectory(std::string* directory);
char Separator();

}  // namespace utl
