// Fuzzes the Win32 stand-in's hive file reader with arbitrary bytes: a file it takes must
// encode back into the same bytes, and each key it gives must name its parent before it.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "w32sim_int.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<w32sim::HiveKey> keys;
  if (!w32sim::DecodeHive(bytes, &keys)) return 0;
  Require(w32sim::EncodeHive(keys) == bytes);
  Require(!keys.empty() && keys.front().path.empty());
  std::set<std::string> seen = {""};
  for (size_t i = 1; i < keys.size(); ++i) {
    const std::string path = w32sim::FoldBytes(keys[i].path);
    const size_t slash = path.rfind('\\');
    Require(seen.count(slash == std::string::npos ? "" : path.substr(0, slash)) == 1);
    Require(seen.insert(path).second);
  }
  return 0;
}
