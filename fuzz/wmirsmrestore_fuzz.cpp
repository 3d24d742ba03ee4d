// Fuzzes the restores of the WMI repository agent and of the removable storage agent with
// bundles from the input, over a stand-in world of a Windows 2000 server whose management
// service holds its repository and whose removable storage service keeps its database, the
// kernel in process. Whatever the bundle, a restore writes nowhere but its places (the
// repository folder, beside the live files or in recovery mode in place; the export folder),
// a failed restore changes no file outside the export folder, which it may have emptied, and no
// side, staged or temporary file of it is left but the import's, which a whole restore leaves
// for the next start. The world is put back after each input.
//
// Input: byte 0 bit 0 the agent (0 WMI, 1 removable storage), bit 1 recovery mode, bit 2 the
// WMI instance without the extended interface; the bundle after it.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bnd.h"
#include "fuzz_bundle.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "ods_fuzz_node.h"
#include "rsm_int.h"
#include "sup/kernel.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "w32sim/ntms.h"
#include "w32sim/registry.h"
#include "w32sim/wbem.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"
#include "wmi_int.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 65536;
constexpr char kRepository[] = "windows/system32/wbem/repository";
constexpr char kExport[] = "windows/system32/ntmsdata/export";
// Where the agents' temporaries go: the world has no temporary folder but the Windows folder.
constexpr char kTemporaries[] = "windows";
constexpr char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char* const kLeftovers[] = {".wmi.new", ".wmi.old", ".wmitmp", ".rst"};

using ods_fuzz_node::Require;

using fuzz_bundle::Folded;
using fuzz_bundle::Input;
using fuzz_bundle::kCalls;
using fuzz_bundle::Read;
using fuzz_bundle::Write;

fs::path g_world;
fs::path g_volume;
std::map<std::string, std::string> g_files;  // C:'s files before any input
std::set<std::string> g_folders;
std::string g_ntms;  // the service's database before any input
_tagODSOBJECT* g_object = nullptr;

bool Beneath(const std::string& relative, const char* tree) {
  const std::string folded = Folded(relative);
  return folded == tree || folded.starts_with(std::string(tree) + "/");
}

// An export the WMI import took, left for the next start: a temporary directly in the folder.
bool ImportLeftover(const std::string& relative) {
  const std::string folded = Folded(relative);
  return folded.starts_with(std::string(kTemporaries) + "/") &&
         folded.find('/', std::strlen(kTemporaries) + 1) == std::string::npos &&
         folded.ends_with(".wmitmp");
}

bool InPlace(const std::string& relative, bool wmi) {
  return Beneath(relative, wmi ? kRepository : kExport);
}

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("wmirsmrestore_fuzz");
  g_world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = g_world / "c";
  fs::create_directories(g_volume);
  std::ofstream(g_world / "drives") << "[drives]\nC=c\n";
  std::ofstream(g_world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(g_world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(g_world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  std::ofstream(g_world / "ntms")
      << "[object {11111111-2222-3333-4444-555555555555}]\ntype=1\nname=Changer\n";
  for (const char* file :
       {"boot.ini", "Windows/system32/kernel32.dll", "Windows/system32/wbem/Repository/cim.rep",
        "Windows/system32/wbem/Repository/FS/OBJECTS.DATA", "Windows/system32/wbem/other.mof",
        "Windows/system32/NtmsData/Export/ntmsdb.exp", "Windows/system32/NtmsData/ntmsdata.mdb"}) {
    Write(g_volume / file, std::string("bytes of ") + file);
  }
  Require(W32SimOpenWorld(g_world.c_str()) == ERROR_SUCCESS);
  Require(W32SimAddWmiRepository(u"%SystemRoot%\\system32\\wbem\\Repository", TRUE) ==
          ERROR_SUCCESS);
  Require(W32SimAddNtmsService() == ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    const std::string relative = fs::relative(entry.path(), g_volume).string();
    if (entry.is_directory()) g_folders.insert(relative);
    if (entry.is_regular_file()) g_files[relative] = Read(entry.path());
  }
  g_ntms = Read(g_world / "ntms");
  g_object = new _tagODSOBJECT{};
}

// Checks what the restore left and puts C: and the service's database back as they were.
void CheckAndReset(bool wmi, uint32_t status, const std::string& input) {
  std::vector<fs::path> made;
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    const std::string relative = fs::relative(entry.path(), g_volume).string();
    const bool leftover = ImportLeftover(relative);
    const std::string name = Folded(entry.path().filename().string());
    for (const char* suffix : kLeftovers) {
      // A name of the side, staged or temporary kind stays only after a whole restore: where
      // the bundle recorded it, as a repository file beside its live one for the next start, or
      // as an import's export.
      if (!name.ends_with(suffix)) continue;
      const std::string recorded = name.substr(0, name.size() - std::strlen(suffix));
      const bool beside = wmi && InPlace(relative, wmi) && std::strcmp(suffix, ".wmitmp") == 0 &&
                          Folded(input).find(recorded) != std::string::npos;
      const bool allowed =
          status == SVC_OK && (leftover || beside || Folded(input).find(name) != std::string::npos);
      if (!allowed) std::fprintf(stderr, "left: %s after %u\n", relative.c_str(), status);
      Require(allowed);
    }
    if (entry.is_directory()) {
      if (g_folders.count(relative) == 0) {
        Require(InPlace(relative, wmi));
        made.push_back(entry.path());
      }
      continue;
    }
    const auto before = g_files.find(relative);
    if (before == g_files.end()) {
      Require((status == SVC_OK && (InPlace(relative, wmi) || leftover)) ||
              (!wmi && InPlace(relative, wmi)));
      made.push_back(entry.path());
    } else if (Read(entry.path()) != before->second) {
      // A failed removable storage restore may have emptied and part written its export.
      Require((status == SVC_OK || !wmi) && InPlace(relative, wmi));
    }
  }
  for (const fs::path& path : made) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  for (const auto& [relative, bytes] : g_files) {
    if (Read(g_volume / relative) != bytes) Write(g_volume / relative, bytes);
  }
  // The moves and deletions a repository restore left for the next start go, so that their
  // list does not grow from input to input.
  SVC_HKEY key = nullptr;
  if (SvcExtRegOpenKey(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, kSessionManager, KEY_ALL_ACCESS, &key) ==
      SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtRegDeleteValue(TRACE_CRITICAL, key, "PendingFileRenameOperations"));
    SUP_IGNORE_STATUS(SvcExtRegCloseKey(TRACE_CRITICAL, key));
  }
  if (Read(g_world / "ntms") != g_ntms) {
    W32SimCloseWorld();
    Write(g_world / "ntms", g_ntms);
    Require(W32SimOpenWorld(g_world.c_str()) == ERROR_SUCCESS);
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
  const bool wmi = (data[0] & 1) == 0;
  const bool recovery = (data[0] & 2) != 0;
  const uint32_t capability =
      (data[0] & 4) != 0 ? uint32_t{wmi::kHasBasic} : uint32_t{wmi::kHasBasic | wmi::kHasExtended};
  Input input{data + 1, size - 1};
  BND_CTX ctx;
  BndInitContext(&ctx, &input, &kCalls);
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  if (recovery) SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  g_object->restoreEndFlags = 0;
  const uint32_t status =
      wmi ? wmi::RestoreWith(g_object, &ctx, capability) : rsm::Restore(g_object, &ctx);
  SvcGetGlobalDataEx()->startFlags.store(flags);
  BndCloseContext(&ctx);
  // Only a whole repository restore asks for the restart that finishes it; the removable
  // storage's never does.
  Require((g_object->restoreEndFlags != 0) == (wmi && status == SVC_OK));
  Require(W32SimWmiPaused() == FALSE);
  CheckAndReset(wmi, status, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
