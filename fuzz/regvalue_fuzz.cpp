// Value data the registry key object reads from outside (hives come from media): a string value
// through GetValueString and a link's target through GetValueLink, stored as the stand-in's
// registry keeps them. The first byte picks the value's type, the rest is its data. A read gives
// at most the data's UTF-16 units as text, the same text as the data up to its first zero unit,
// and fails only with the type error of a value of another type or, for a string, the short
// buffer's of data without a whole unit.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel_int.h"
#include "kwin_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/win/kregistry.h"
#include "sup/status.h"
#include "w32sim/world.h"

// The fuzzed key loads no hive, so its object never unloads one (the hive calls live with the
// key trees, which the target leaves out).
void KB::KRegistry::UnloadHiveInternal(HKEY, KB::KString const&) {
  std::abort();
}

namespace {

namespace fs = std::filesystem;

constexpr DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_BINARY};
constexpr char kLinkValue[] = "SymbolicLinkValue";

void Check(bool condition) {
  if (!condition) std::abort();
}

// The world lies in the working folder, which each fuzz run has of its own: a run ends without
// a chance to remove it, and the next run starts it afresh.
bool OpenWorld() {
  const fs::path folder = fs::absolute("regvalue-world");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!fs::create_directory(folder, ignored)) return false;
  std::ofstream(folder / "registry") << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\fuzz\n";
  return W32SimOpenWorld(folder.c_str()) == ERROR_SUCCESS;
}

// The text of the data's units up to the first zero unit, as Windows would be given it.
std::u16string Units(uint8_t const* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

void Read(KB::KRegistry& key, bool link, DWORD type, uint8_t const* data, size_t size) {
  const KB::KString name(link ? kLinkValue : "value");
  key.SetValue(name, type, data, static_cast<unsigned long>(size));
  const bool taken = link ? type == REG_LINK : type == REG_SZ || type == REG_EXPAND_SZ;
  KB::KString text;
  try {
    text = link ? key.GetValueLink() : key.GetValueString(name);
  } catch (KB::KError const& error) {
    // A string read needs one whole unit of data.
    const bool tooShort = taken && !link && size < 2;
    Check((!taken || tooShort) && error.GetOriginalCcode() == SVC_BAD_ARGUMENT);
    return;
  }
  Check(taken);
  const std::u16string wide = KB::WideText(text);
  Check(wide.size() <= size / 2);
  // What the registry stored comes back whole, up to the first zero unit.
  const std::u16string expected = Units(data, size);
  Check(text == KB::TextOfUnits(reinterpret_cast<WCHAR const*>(expected.c_str()), expected.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static KB::KRegistry* key = []() -> KB::KRegistry* {
    if (PrvInitMemoryManager() != SVC_OK) return nullptr;
    SupMemoryTracker = new KB::KMemoryTracker(false);
    if (!OpenWorld()) return nullptr;
    auto* opened = new KB::KRegistry();
    opened->Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\fuzz", 0, KEY_ALL_ACCESS);
    return opened;
  }();
  if (key == nullptr || size < 1) return 0;
  Read(*key, data[0] % 2 == 1, kTypes[data[0] / 2 % 4], data + 1, size - 1);
  return 0;
}
