// Fuzzes the registry object's reading of a keys-not-to-restore value: arbitrary bytes as a
// multi-string value the registry returned. Only a first string ended within those bytes is
// taken; its entry has one of the three modes and one of the six hive names, its key path is
// what the text holds after the root and hive (the trailing stars of a merge removed), and the
// text parses again to the same entry.
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "kregistryobjimp.h"
#include "sup++/kmemorytracker.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;

bool IsParsedHive(std::string const& hive) {
  for (char const* name : {"SYSTEM", "SOFTWARE", "COMPONENTS", "SECURITY", "SAM", "HARDWARE"}) {
    if (hive == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  if (size > (1u << 16)) return 0;
  KB::KString text;
  if (!vam::KRegistryObjImp::FirstKeyText(data, static_cast<unsigned long>(size), text)) return 0;
  Require(!text.IsEmpty());
  vam::KKeyNotToRestoreEntry entry;
  vam::KRegistryObjImp::ParseKeyNotToRestore(text, entry);
  const std::string keyPath = static_cast<char const*>(entry.keyPath);
  std::string whole = static_cast<char const*>(text);
  Require(IsParsedHive(static_cast<char const*>(entry.hive)));
  switch (entry.restoreMode) {
    case vam::KKeyNotToRestoreEntry::kMergeSubKeys:
      Require(!whole.empty() && whole.back() == '*');
      while (!whole.empty() && whole.back() == '*') whole.pop_back();
      Require(keyPath.empty() || keyPath.back() != '*');
      break;
    case vam::KKeyNotToRestoreEntry::kKeepKey:
      Require(!keyPath.empty() && keyPath.back() == '\\');
      break;
    case vam::KKeyNotToRestoreEntry::kKeepValue:
      Require(keyPath.empty() || (keyPath.back() != '\\' && keyPath.back() != '*'));
      break;
    default:
      Require(false);
  }
  Require(whole.size() >= keyPath.size() &&
          whole.compare(whole.size() - keyPath.size(), keyPath.size(), keyPath) == 0);
  vam::KKeyNotToRestoreEntry again;
  vam::KRegistryObjImp::ParseKeyNotToRestore(text, again);
  Require(again.IsDuplicateOf(entry));
  return 0;
}
