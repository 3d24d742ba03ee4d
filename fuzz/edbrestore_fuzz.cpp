// Fuzzes the EDB layer's restore with runs from the input, over a stand-in world with drive C:
// and a backup library of its own behind the layer's table, the files written by the layer's
// own writer. Whatever the run, a restore that fails registers nothing and completes with a
// failure state, one that succeeds registers once, no temporary of the writer is left, and
// with the library's locations every file written is one they name or beneath their log
// directory. C: is emptied after
// each input.
//
// Input: byte 0 bit 0 the library gives its live locations (else the run's recorded block
// serves); the run after it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "edb.h"
#include "ods/classdrv.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kHandle = 7;
const char16_t kLive[] =
    u"\x41"
    u"C:\\restore\\ntds.dit\0"
    u"\x82"
    u"C:\\restore\\logs\0"
    u"\x83"
    u"C:\\restore\0";

struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  bool live = false;
  int registered = 0;
  bool completed = false;
  uint32_t completeState = 0;
};
Input* g_input = nullptr;
fs::path* g_world = nullptr;

uint32_t Ok(EDB_CONTEXT*) {
  return 0;
}
uint32_t OkHandle(EDB_CONTEXT*, uint64_t) {
  return 0;
}
uint32_t End(EDB_CONTEXT*, uint64_t* handle) {
  *handle = 0;
  return 0;
}
uint32_t NoBackup(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t*, uint32_t*, uint32_t*) {
  return 3022;
}
uint32_t NoOpen(EDB_CONTEXT*, uint64_t, const char16_t*, uint32_t, uint64_t*) {
  return 3022;
}
uint32_t NoNames(EDB_CONTEXT*, uint64_t, uint32_t*, char16_t**) {
  return 3022;
}
uint32_t NoLocations(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t, uint32_t*, char16_t**) {
  return 3022;
}
uint32_t NoRead(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t, uint64_t*) {
  return 3022;
}
uint32_t NoPut(_tagODSOBJECT*, uint32_t, const void*, uint64_t*) {
  return 3022;
}
uint32_t Free(char16_t** list) {
  delete[] * list;
  *list = nullptr;
  return 0;
}
uint32_t Prepare(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t* handle) {
  *handle = kHandle;
  return 0;
}
uint32_t RestoreLocations(_tagODSOBJECT*, EDB_CONTEXT*, uint64_t, uint32_t* bytes,
                          char16_t** list) {
  if (!g_input->live) return 0;
  const size_t units = sizeof kLive / sizeof kLive[0];
  *list = new char16_t[units];
  std::memcpy(*list, kLive, sizeof kLive);
  *bytes = static_cast<uint32_t>(sizeof kLive);
  return 0;
}
uint32_t GetData(_tagODSOBJECT*, uint32_t count, void* buffer, uint64_t* offset) {
  Input& input = *g_input;
  if (count > input.size - input.at) return 3085;
  if (count != 0) std::memcpy(buffer, input.data + input.at, count);
  input.at += count;
  *offset += count;
  return 0;
}
uint32_t Register(EDB_CONTEXT*, uint64_t handle, const char16_t*, const char16_t*,
                  const EDB_RESTORE_MAP_ENTRY* map, uint32_t entries, const char16_t*, uint32_t,
                  uint32_t) {
  Require(handle == kHandle);
  Require(entries <= EDB_MAP_CAPACITY);
  for (uint32_t i = 0; i < entries; ++i)
    Require(map[i].backedUp != nullptr && map[i].target != nullptr);
  ++g_input->registered;
  return 0;
}
uint32_t Complete(EDB_CONTEXT*, uint64_t handle, uint32_t state) {
  Require(handle == kHandle);
  g_input->completed = true;
  g_input->completeState = state;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "edbfuzzXXXXXX").string();
  Require(mkdtemp(pattern.data()) != nullptr);
  g_world = new fs::path(pattern);
  fs::create_directories(*g_world / "c");
  std::ofstream(*g_world / "drives") << "[drives]\nC=c\n";
  Require(W32SimOpenWorld(g_world->c_str()) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  Input input;
  input.live = (data[0] & 1) != 0;
  input.data = data + 1;
  input.size = size - 1;
  g_input = &input;
  EDB_PARAMETERS parameters{};
  parameters.restoreMapCapacity = EDB_MAP_CAPACITY;
  parameters.transferKib = 4;
  (void)EdbSetBufferSize(&parameters);
  const EDB_API_TABLE api = {NoBackup,    Prepare,
                             NoOpen,      OkHandle,
                             NoNames,     NoNames,
                             Free,        OkHandle,
                             NoLocations, RestoreLocations,
                             GetData,     NoPut,
                             NoRead,      EdbWriteTargetFile,
                             Register,    Complete,
                             End,         End,
                             Ok,          Ok};
  _tagODSOBJECT object{};
  EDB_CONTEXT ctx{};
  Require(EdbInit(&object, &ctx, &parameters, &api, 0) == 0);
  uint64_t offset = 0;
  const uint32_t status = EdbRestore(&object, &ctx, &offset);
  Require(offset == input.at);
  Require(input.registered == (status == 0 ? 1 : 0));
  if (input.completed) Require((input.completeState == 0) == (status == 0));
  Require(EdbClose(&object, &ctx) == 0);
  Require(ctx.handle == 0);
  const fs::path c = *g_world / "c";
  for (const auto& entry : fs::recursive_directory_iterator(c)) {
    const std::string name = entry.path().filename().string();
    Require(name.size() < 7 || name.substr(name.size() - 7) != ".edbrst");
    if (input.live && entry.is_regular_file()) {
      const std::string relative = fs::relative(entry.path(), c).string();
      Require(relative == "restore/ntds.dit" || relative == "restore/logs" ||
              relative.rfind("restore/logs/", 0) == 0);
    }
  }
  for (const auto& entry : fs::directory_iterator(c)) fs::remove_all(entry.path());
  g_input = nullptr;
  return 0;
}
