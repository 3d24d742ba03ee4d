// The Exchange agent wrapper "exw" (krwinexw.dll): never an instance itself; at the data
// stream's autodetection it tells the machine's Exchange version from the setup values, proves
// that the agent it needs loads from the program directory, and starts that agent.
#pragma once

#include <cstdint>
#include <string>

#include "sup/base.h"
#include "sup/module.h"

namespace exw {

enum : uint32_t {
  kVersionNone = 0,
  kVersion55 = 1,
  kVersion2000 = 2,  // Exchange 2000 and 2003
  // A "Services Version" whose first byte is below this is Exchange 5.5.
  kServicesVersion2000 = 60,
  kMessageAgent55Library = 0x1F000C,
  kMessageAgent2000Library = 0x1F000D,
  kValueBytes = 4096,
  kPathUnits = 4095,
  kTrace = 208,
  kTraceCritical = 1952,
  kStatusNotApplicable = 3,
  kStatusNoMemory = 14,
  kStatusLoadFailed = 40,
};

// The version of the machine's Exchange from HKLM\SOFTWARE\Microsoft\Exchange\Setup, each step
// traced.
uint32_t DetectVersion();
// `path` with `directory` appended after a ";" (none added when it ends with one); `path`
// unchanged when one of its entries already names `directory` (any case, a trailing "\"
// ignored).
std::u16string PathWith(const std::u16string& path, const std::u16string& directory);
// The autodetection: the agent the machine needs started as an instance with `startHandle`;
// 3, or 40 when its library does not load, or the system error of a failed PATH update.
uint32_t Autodetect(SVC_HANDLE startHandle);

}  // namespace exw

_tagSYSMOD* PrvExwModule();
