// Fuzzes the restores of the boot and protected-files agent and of the event log agent with
// bundles from the input, over a stand-in world of a Windows 2000 server with the kernel in
// process. Whatever the bundle, a restore writes nowhere but the places its agent backs up:
// every file then on C: was there before or is a side file (".SFP.TMP", ".EVT.TMP") of the
// agent (in recovery mode: a new file of a backed-up tree), no temporary of the restore is left,
// and a new folder lies only within a tree the boot and protected-files agent backs up. The world
// is put back after each input.
//
// Input: byte 0 bit 0 the agent (0 boot and protected files, 1 event logs), bit 1 recovery
// mode (every file in place); the bundle after it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bnd.h"
#include "evt_int.h"
#include "fuzz_bundle.h"
#include "global_int.h"
#include "ods_fuzz_node.h"
#include "sfp_int.h"
#include "sup/kernel.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 65536;
constexpr char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

using ods_fuzz_node::Require;

using fuzz_bundle::Folded;
using fuzz_bundle::Input;
using fuzz_bundle::kCalls;
using fuzz_bundle::Read;
using fuzz_bundle::Write;

fs::path g_volume;
std::map<std::string, std::string> g_files;  // C:'s files before any input
std::set<std::string> g_folders;
std::set<std::string> g_folded;  // the files' names, letter case folded
const char* const kTrees[] = {"Windows/system32/CatRoot", "Windows/system32/dllcache",
                              "Windows/system32/microsoft/protect", "Documents and Settings"};

std::string Key(const std::string& path) {
  std::string escaped;
  for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + escaped + "\n";
}

std::string Value(const std::string& name, const std::string& text, int type) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : text + '\0') hex += {kDigits[(c >> 4) & 15], kDigits[c & 15], '0', '0'};
  return "value=" + std::to_string(type) + "\\t" + hex + "\\t" + name + "\n";
}

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("sysstaterestore_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = world / "c";
  fs::create_directories(g_volume);
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
      << "[C:\\Windows\\system32\\sfc.dll]\nexport=SfcGetNextProtectedFile\n";
  std::ofstream(world / "sfc") << "[protected]\nfile=C:\\\\Windows\\\\system32\\\\kernel32.dll\n";
  std::ofstream(world / "environment")
      << "[variables]\nALLUSERSPROFILE=C:\\\\Documents and Settings\\\\All Users\n";
  const std::string logs = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
  std::ofstream(world / "registry")
      << Key("SYSTEM\\Setup") << Value("SystemPartition", "\\Device\\HarddiskVolume1", 1)
      << Key(logs) << Key(logs + "\\Application")
      << Value("File", "%SystemRoot%\\system32\\config\\AppEvent.Evt", 2)
      << Key("SOFTWARE\\Microsoft\\INetStp") << "value=4\\t06000000\\tMajorVersion\n"
      << Key(kSessionManager);
  for (const char* file : {"ntldr", "boot.ini", "ntdetect.com", "Windows/system32/kernel32.dll",
                           "Windows/system32/perfh009.dat", "Windows/system32/inetsrv/metabase.xml",
                           "Windows/system32/config/AppEvent.Evt",
                           "Windows/system32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/a.cat",
                           "Windows/system32/dllcache/kernel32.dll"}) {
    Write(g_volume / file, std::string("bytes of ") + file);
  }
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    const std::string relative = fs::relative(entry.path(), g_volume).string();
    if (entry.is_directory()) g_folders.insert(relative);
    if (entry.is_regular_file()) g_files[relative] = Read(entry.path());
    if (entry.is_regular_file()) g_folded.insert(Folded(relative));
  }
}

bool WithinTree(const std::string& relative) {
  for (const char* tree : kTrees) {
    if (Folded(relative).rfind(Folded(tree), 0) == 0) return true;
  }
  return false;
}

bool SideFile(const std::string& relative, bool sfp) {
  return relative.ends_with(sfp ? ".SFP.TMP" : ".EVT.TMP");
}

// Checks what the restore left and puts C: back as it was.
void CheckAndReset(bool sfp, bool recovery) {
  std::vector<fs::path> made;
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    const std::string relative = fs::relative(entry.path(), g_volume).string();
    if (entry.is_directory()) {
      if (g_folders.count(relative) != 0) continue;
      Require(sfp && WithinTree(relative));
    } else {
      if (g_files.count(relative) != 0) continue;
      if (recovery && sfp && WithinTree(relative)) {
        // Recovery writes in place, a tree's new files among them.
      } else {
        Require(!recovery && SideFile(relative, sfp));
        // Windows names fold letter case: a side file may name its target in any case.
        const std::string target = Folded(relative.substr(0, relative.size() - 8));
        Require(g_folded.count(target) != 0 || (sfp && WithinTree(target)));
      }
    }
    made.push_back(entry.path());
  }
  for (const fs::path& path : made) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  for (const auto& [relative, bytes] : g_files) {
    if (Read(g_volume / relative) != bytes) Write(g_volume / relative, bytes);
  }
  SVC_HKEY key = nullptr;
  if (SvcExtRegOpenKey(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, kSessionManager, 0, &key) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtRegDeleteValue(TRACE_CRITICAL, key, "PendingFileRenameOperations"));
    SUP_IGNORE_STATUS(SvcExtRegCloseKey(TRACE_CRITICAL, key));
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
  const bool sfp = (data[0] & 1) == 0;
  const bool recovery = (data[0] & 2) != 0;
  Input input{data + 1, size - 1};
  BND_CTX ctx;
  BndInitContext(&ctx, &input, &kCalls);
  uint64_t offset = 0;
  uint32_t processed = 0, sections = 0;
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  if (recovery) SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  if (sfp) {
    bool beside = false;
    SUP_IGNORE_STATUS(sfp::Restore(&ctx, recovery, &offset, &beside, &processed, &sections));
  } else {
    SUP_IGNORE_STATUS(evt::Restore(&ctx, recovery, &offset, &processed, &sections));
  }
  SvcGetGlobalDataEx()->startFlags.store(flags);
  BndCloseContext(&ctx);
  CheckAndReset(sfp, recovery);
  return 0;
}
