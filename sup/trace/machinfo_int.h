// Internals of the machine information dump and the computer-model probe: the Linux readers
// beneath them, which hand over text lines one by one.
#pragma once

#include <cstdint>

#include "sup/machinfo.h"

// Receives one line, its line feed and carriage return removed.
typedef void (*MACHINE_LINE_SINK)(const char* line, void* context);

// Lines of a file beneath the root prefix, in pieces of at most 1023 bytes. A file that cannot
// be opened writes "Osd: Failed to open %s: errno = %d" (CRITICAL) and gives its status.
[[nodiscard]] uint32_t OsdReadFileLines(const char* path, MACHINE_LINE_SINK sink, void* context);
// Output lines of a shell command line, waited for with a bound. A command that cannot be run
// writes "Osd: Executing command %s failed: errno = %d" (CRITICAL) and gives its status.
[[nodiscard]] uint32_t OsdReadCommandLines(const char* command, MACHINE_LINE_SINK sink,
                                           void* context);
// Names of a directory's entries beneath the root prefix, in directory order, without "."
// and ".."; nothing for a missing directory.
void OsdListDirectory(const char* path, MACHINE_LINE_SINK sink, void* context);
// 1 when the path beneath the root prefix exists.
uint32_t OsdMachinePathExists(const char* path);
// The path beneath the root prefix as a program would be started from it; false when too long.
bool OsdRootedProgramPath(const char* path, uint32_t size, char* rooted);

// Parses firmware-table output lines into manufacturer and model (256 bytes each); fed line by
// line, then read back.
class ComputerModelParser {
 public:
  void Feed(const char* line);
  bool done() const { return done_; }
  const char* manufacturer() const { return manufacturer_; }
  const char* model() const { return model_; }

 private:
  bool inSystemInformation_ = false;
  bool done_ = false;
  char manufacturer_[MACHINE_TEXT_BYTES] = {};
  char model_[MACHINE_TEXT_BYTES] = {};
};
