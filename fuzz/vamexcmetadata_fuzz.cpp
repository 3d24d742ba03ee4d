// Fuzzes the backup metadata an Exchange writer stores with a database component, as a restore
// reads it back into the object's context: either it is refused with 175, or all six values
// came back, none empty and each a text the document held.
//
// Input: the metadata's bytes, up to its first NUL, as the component's text carries them.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_files.h"
#include "fuzz_refusal.h"
#include "kexcobjimp.h"
#include "sup++/kmemorytracker.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;
using fuzz_refusal::Refusable;

constexpr uint32_t kBadMetadata = 175;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<char const*>(data), size);
  const KB::KString metadata(text.c_str());
  Refusable(
      [&] {
        const vam::KExcBackupInfo info =
            vam::ParseExcBackupMetadata(metadata, KB::KString("<BackupComponents/>"));
        for (KB::KString const* value :
             {&info.databaseLocation, &info.databaseFileName, &info.logPath, &info.logBaseName,
              &info.databaseName, &info.databaseGuid}) {
          Require(!value->IsEmpty());
          Require(std::strlen(*value) <= text.size());
        }
      },
      kBadMetadata);
  return 0;
}
