// Arbitrary bytes as an install script whose section "S" is selected: the selection either
// lists its rules or refuses the script with 7000 (an unknown keyword, a cycle of includes, a
// chain too deep, too many rules), never crashes, never recurses without end, and the list it
// leaves counts no more rules than it holds.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_ins.h"
#include "sup++/kprofile.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static char folder[] = "/tmp/krfuzz-insscript-XXXXXX";
  static bool const started = (fuzz_ins::Start(folder), true);
  if (!started || size > 16384) return 0;
  std::string const path = std::string(folder) + "/script.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
  KB::KProfile script;
  script.Open(path.c_str());
  fuzz_ins::Manager manager;
  try {
    manager.LoadSection(script, "S");
  } catch (KB::KError const& error) {
    fuzz_files::Require(error.GetCcode() == 7000);
  }
  fuzz_files::Require(manager.GetCompletedCount() == 0);
  fuzz_files::Require(manager.GetRuleCount() <= 10000);
  manager.Clear();
  fuzz_files::Require(manager.GetRuleCount() == 0);
  return 0;
}
