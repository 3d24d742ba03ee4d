// A stand-in for report printing and the platform's printer functions in the console's tests:
// a report print hands its callback to the test, which plays the run's events itself; the
// node's class of operating system can be set; the printer and font dialogs choose the names
// the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dtb/control.h"
#include "sup/stream.h"

namespace print_standin {

// Where the stand-in's dialogs keep their choices in a set-up's platform bytes.
inline constexpr uint32_t kPrinterNameAt = 2048;
inline constexpr uint32_t kFontNameAt = 2048 + 256;

// What a report print was given.
struct Print {
  _tagDTBPRP_REPORT report;
  SVC_PRINTER_SETUP printer;
};

// The run of a print: the callback and its user data; its answer is the print's status.
void Run(std::function<uint32_t(DTB_PRINT_CALLBACK, void*)> run);
const std::vector<Print>& Prints();
// The class this node answers (-1: the real one).
void SetClass(int32_t osClass);
// The names the printer and font dialogs choose ("" chooses nothing).
void Choose(std::string printer, std::string font);
void Reset();

}  // namespace print_standin
