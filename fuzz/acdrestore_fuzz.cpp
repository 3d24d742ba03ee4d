// Fuzzes the directory agent's restore with bundles from the input, over a stand-in domain
// controller in its restore mode with the kernel in process. Whatever the bundle, the restore
// writes nowhere but the places the directory's client names (its database file and the log
// files of its log folder), leaves no staged or temporary file, ends the client's restore
// context, and a failed restore changes no file. C: is put back after each input.
//
// Input: byte 0 bit 0 the object carries the backup's expiry token (else none); the bundle
// after it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "acd_int.h"
#include "bnd.h"
#include "fuzz_bundle.h"
#include "ods_fuzz_node.h"
#include "sup/attribute.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "w32sim/ntdsbcli.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 65536;
constexpr uint32_t kOpenRestore = 3;

using ods_fuzz_node::Require;

using fuzz_bundle::Input;
using fuzz_bundle::kCalls;

fs::path g_volume;
std::map<std::string, std::string> g_files;  // C:'s files before any input
std::set<std::string> g_folders;
std::string g_token;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Folded(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return text;
}

// A place the client names: the database file, or a log file directly in the log folder.
bool Place(const std::string& relative) {
  const std::string folded = Folded(relative);
  if (folded == "windows/ntds/ntds.dit") return true;
  constexpr std::string_view kLogs = "windows/ntds/";
  if (!folded.starts_with(kLogs)) return false;
  const std::string name = folded.substr(kLogs.size());
  return name.find('/') == std::string::npos && name.ends_with(".log") &&
         name.find(".acd.") == std::string::npos;
}

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("acdrestore_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = world / "c";
  fs::create_directories(g_volume / "Windows" / "System32");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  W32SIM_DIRECTORY directory{};
  directory.registryValues = TRUE;
  Require(W32SimAddDirectory(&directory) == ERROR_SUCCESS);
  const std::string bytes = "the directory as it is";
  Require(W32SimEseWrite(u"NTDS", u"ntds", 0, 0, bytes.data(), static_cast<DWORD>(bytes.size())) ==
          ERROR_SUCCESS);
  // The token of a backup, taken while the directory runs.
  void* token = nullptr;
  DWORD tokenBytes = 0;
  HDSBC context = nullptr;
  Require(DsBackupPrepareW(nullptr, 0, DS_BACKUP_FULL, &token, &tokenBytes, &context) == 0);
  g_token.assign(static_cast<const char*>(token), tokenBytes);
  DsBackupFree(token);
  Require(DsBackupEnd(context) == 0);
  Require(W32SimSetDirectoryRestoreMode(TRUE) == ERROR_SUCCESS);
  acd::FillParameters();
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    const std::string relative = fs::relative(entry.path(), g_volume).string();
    if (entry.is_directory()) g_folders.insert(relative);
    if (entry.is_regular_file()) g_files[relative] = Read(entry.path());
  }
}

// Checks what the restore left and puts C: back as it was.
void CheckAndReset(bool restored) {
  std::vector<fs::path> made;
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    const std::string relative = fs::relative(entry.path(), g_volume).string();
    if (entry.is_directory()) {
      Require(g_folders.count(relative) != 0);
      continue;
    }
    const auto before = g_files.find(relative);
    if (before != g_files.end() && Read(entry.path()) == before->second) continue;
    Require(restored && Place(relative));
    if (before == g_files.end()) made.push_back(entry.path());
  }
  for (const fs::path& path : made) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  for (const auto& [relative, bytes] : g_files) {
    if (Read(g_volume / relative) != bytes) Write(g_volume / relative, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    StartNode();
    started = true;
  }
  if (size < 1 || size > kInputLimit) return 0;
  _tagODSOBJECT object{};
  object.openMode = kOpenRestore;
  object.classId = acd::kClass;
  Require(SvcAllocateAttributeBuffer(&object.attributes) == SVC_OK);
  if ((data[0] & 1) != 0) {
    Require(SvcPutTagDword(&object.attributes, acd::kTagTokenSize,
                           static_cast<uint32_t>(g_token.size())) == SVC_OK);
    Require(SvcPutTagBytes(&object.attributes, acd::kTagToken,
                           static_cast<uint32_t>(g_token.size()), g_token.data()) == SVC_OK);
  }
  Input input{data + 1, size - 1};
  BND_CTX ctx;
  BndInitContext(&ctx, &input, &kCalls);
  uint32_t status = acd::Bind(&object);
  if (status == SVC_OK) status = acd::Restore(&object, &ctx);
  SUP_IGNORE_STATUS(acd::Unbind(&object));
  BndCloseContext(&ctx);
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(object.attributes));
  Require(W32SimEseContextCount() == 0);
  CheckAndReset(status == SVC_OK);
  return 0;
}
