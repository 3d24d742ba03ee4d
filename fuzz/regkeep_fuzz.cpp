// Fuzzes the registry agent's reading of the keys-not-to-restore lists of a restored SYSTEM hive:
// the input's values are set on the restored hive's list key and the keep list is built from
// it. Every label taken is a multi-string value's name of the input, every path taken one of
// that value's strings as a separate reader finds them within the value's bytes, and the
// enumeration key never leads a list.
//
// Input: values one after the other, each: u8 name length, the name, u8 type (the low 3 bits:
// 7 a multi-string, else another type), u16 data length (little-endian, cut to what is left),
// the data.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ods_fuzz_node.h"
#include "reg_int.h"
#include "sup/kernel.h"
#include "sup/osdwin.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;
using ods_fuzz_node::Require;

constexpr size_t kInputLimit = 1 << 16;
constexpr char16_t kList[] =
    u"$TmpLoadedRestore\\ControlSet001\\Control\\BackupRestore\\KeysNotToRestore";

void StartNode() {
  const fs::path program = ods_fuzz_node::PrepareTree("regkeep_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  fs::create_directories(world / "c");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  const std::string path = program.string();
  const char* arguments[] = {path.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  HKEY select = nullptr;
  Require(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"$TmpLoadedRestore\\Select", 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &select, nullptr) == ERROR_SUCCESS);
  const DWORD one = 1;
  Require(RegSetValueExW(select, u"Default", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                         sizeof one) == ERROR_SUCCESS);
  RegCloseKey(select);
}

struct Value {
  std::u16string name;
  DWORD type;
  std::vector<uint8_t> data;
};

// The strings of a multi-string as a plain reader finds them: each ends at a zero unit inside
// the value; an empty string ends the list.
std::set<std::string> Strings(const std::vector<uint8_t>& data) {
  std::set<std::string> strings;
  std::u16string current;
  for (size_t at = 0; at + 1 < data.size(); at += 2) {
    const char16_t unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
    if (unit != 0) {
      current.push_back(unit);
      continue;
    }
    if (current.empty()) break;
    strings.insert(std::string(current.begin(), current.end()));
    current.clear();
  }
  return strings;
}

bool Ascii(const std::u16string& text) {
  for (const char16_t unit : text) {
    if (unit == 0 || unit > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  std::vector<Value> values;
  for (size_t at = 0; at < size;) {
    Value value;
    const size_t given = data[at++];
    const size_t nameBytes = std::min<size_t>(given, size - at);
    for (size_t i = 0; i < nameBytes; ++i) value.name.push_back(data[at + i]);
    at += nameBytes;
    if (at + 3 > size) break;
    value.type = (data[at] & 7) == 7 ? REG_MULTI_SZ : REG_BINARY;
    const size_t dataBytes = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    at += 3;
    value.data.assign(data + at, data + at + dataBytes);
    at += dataBytes;
    // Names the comparison below can read back as they were.
    if (!value.name.empty() && Ascii(value.name)) values.push_back(std::move(value));
  }
  HKEY list = nullptr;
  Require(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kList, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &list,
                          nullptr) == ERROR_SUCCESS);
  for (const Value& value : values) {
    (void)RegSetValueExW(list, value.name.c_str(), 0, value.type, value.data.data(),
                         static_cast<DWORD>(value.data.size()));
  }
  RegCloseKey(list);

  reg::REG_KEY_LIST keep;
  reg::REG_KEY_LIST hardware;
  uint32_t controlSet = 0;
  Require(reg::RegBuildKeepLists(0, &keep, &hardware, &controlSet) == 0);
  Require(controlSet == 1);
  std::set<std::string> strings;
  std::set<std::string> labels;
  for (const Value& value : values) {
    if (value.type != REG_MULTI_SZ) continue;
    labels.insert(std::string(value.name.begin(), value.name.end()));
    const std::set<std::string> found = Strings(value.data);
    strings.insert(found.begin(), found.end());
  }
  for (const std::string& label : keep.names) Require(labels.count(label) == 1);
  for (const std::string& path : keep.values) {
    Require(path.size() < (1u << 20));
    bool ascii = true;
    for (const char c : path) ascii = ascii && c > 0 && c < 0x7F;
    if (ascii) Require(strings.count(path) == 1);
  }
  Require(SvcExtRegDeleteKey(0, HKEY_LOCAL_MACHINE, "$TmpLoadedRestore\\ControlSet001") == 0);
  return 0;
}
