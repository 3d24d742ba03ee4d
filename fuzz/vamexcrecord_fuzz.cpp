// Fuzzes the Exchange restore target's record over arbitrary bytes: either it is refused with 36,
// or each text ended inside its field and each folder given is a drive path whose every entry
// below the root is a plain name, so a restore clears nothing outside it.
//
// Input: the record's bytes, in a block of their exact size, so a read past them is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "fuzz_files.h"
#include "fuzz_refusal.h"
#include "kexcrestorerecord.h"
#include "sup++/kmemorytracker.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;
using fuzz_refusal::Refusable;

// Checked apart from the decoder's own rule: "X:\" and entries that are neither empty nor dot
// names, with no separator or drive mark of another path inside.
void RequireFolder(std::string const& folder, size_t room) {
  Require(folder.size() < room);
  if (folder.empty()) return;
  Require(folder.size() > 3 && folder[1] == ':' && folder[2] == '\\');
  std::string rest = folder.substr(3);
  if (rest.back() == '\\') rest.pop_back();
  size_t at = 0;
  while (true) {
    const size_t next = rest.find('\\', at);
    const std::string name =
        rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
    Require(!name.empty() && name != "." && name != ".." && name.back() != '.');
    Require(name.find_first_of("/:") == std::string::npos);
    if (next == std::string::npos) break;
    at = next + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  if (size > 4096) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  Refusable([&] {
    const vam::KExcRestoreRecord record =
        vam::DecodeExcRestoreRecord(std::span<uint8_t const>(bytes.get(), size));
    Require(size >= vam::kExcRestoreRecordBytes);
    Require(std::strlen(record.databaseName) < vam::kExcRestoreNameBytes);
    RequireFolder(static_cast<char const*>(record.databaseFolder), vam::kExcRestoreFolderBytes);
    RequireFolder(static_cast<char const*>(record.logFolder), vam::kExcRestoreFolderBytes);
  });
  return 0;
}
