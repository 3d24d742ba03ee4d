// Fuzzes the restores of the content indexing agent and of the system volume agent with bundles
// from the input, over a stand-in world of a Windows 2000 server with an indexing catalog and a
// system volume replica set, the kernel in process. Whatever the bundle, a restore writes
// nowhere but the places its agent backs up (the catalog's "catalog.wci" tree; the system
// volume's roots, or the system root's SYSVOL in recovery mode), a failed restore changes no
// file at all, and no staged or temporary file of the restore is left (but one the bundle names).
// The world is put back after each input.
//
// Input: byte 0 bit 0 the agent (0 content indexing, 1 system volume), bit 1 recovery mode;
// the bundle after it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bnd.h"
#include "cis_int.h"
#include "dtb/path.h"
#include "fuzz_bundle.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "ods_fuzz_node.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "svl_int.h"
#include "w32sim/ntfrs.h"
#include "w32sim/query.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 65536;
constexpr char kCatalogTree[] = "inetpub/catalog/catalog.wci";
const char* const kSysvolRoots[] = {"windows/sysvol/domain", "windows/sysvol/staging areas"};
constexpr char kRecoveryTree[] = "windows/sysvol";

using ods_fuzz_node::Require;

using fuzz_bundle::Folded;
using fuzz_bundle::Input;
using fuzz_bundle::kCalls;
using fuzz_bundle::Write;

fs::path g_volume;
fuzz_bundle::VolumeState g_before;  // C: before any input
_tagODSOBJECT* g_object = nullptr;

bool Beneath(const std::string& relative, const char* tree) {
  const std::string folded = Folded(relative);
  return folded == tree || folded.starts_with(std::string(tree) + "/");
}

// Whether a restore of that agent in that mode may write the entry.
bool InPlace(const std::string& relative, bool cis, bool recovery) {
  if (cis) return Beneath(relative, kCatalogTree);
  if (recovery) return Beneath(relative, kRecoveryTree);
  for (const char* root : kSysvolRoots) {
    if (Beneath(relative, root)) return true;
  }
  return false;
}

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("cissvlrestore_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = world / "c";
  fs::create_directories(g_volume);
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  std::ofstream(world / "registry")
      << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\"
         "ContentIndex\\\\Catalogs\\\\Web\n"
      << "value=1\\t" <<
      [] {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string hex;
        for (const char c : std::string("C:\\Inetpub\\catalog") + '\0') {
          hex += {kDigits[(c >> 4) & 15], kDigits[c & 15], '0', '0'};
        }
        return hex;
      }()
      << "\\tLocation\n";
  for (const char* file :
       {"boot.ini", "Windows/system32/kernel32.dll", "Inetpub/catalog/catalog.wci/00010002.ci",
        "Inetpub/catalog/catalog.wci/sub/INDEX.000", "Inetpub/catalog/other.txt",
        "Windows/SYSVOL/domain/scripts/logon.cmd", "Windows/SYSVOL/staging areas/domain/x.stg",
        "Windows/SYSVOL/sysvol.ini", "dfs/data.txt"}) {
    Write(g_volume / file, std::string("bytes of ") + file);
  }
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  Require(W32SimAddCatalog(u"Web", u"C:\\Inetpub\\catalog", CICAT_WRITABLE) == ERROR_SUCCESS);
  Require(W32SimAddReplicaSet(u"DFS", FALSE, u"C:\\dfs\0", nullptr) == ERROR_SUCCESS);
  Require(W32SimAddReplicaSet(
              u"SYSVOL", TRUE,
              u"\\\\?\\C:\\Windows\\SYSVOL\\domain\0C:\\Windows\\SYSVOL\\staging areas\0",
              u"C:\\Windows\\SYSVOL\\domain\\DO_NOT_REMOVE_NtFrs_PreInstall_Directory\0") ==
          ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  g_before = fuzz_bundle::TakeVolume(g_volume);
  // The catalog's object as the data stream opens it: its path names the catalog.
  g_object = new _tagODSOBJECT{};
  const std::pair<uint32_t, const char*> components[] = {
      {1027, "host"}, {1808, "System State"}, {cis::kClass, "Content Indexing Database - Web"}};
  for (const auto& [id, name] : components) {
    _tagDTBCOMP component{};
    component.classId = id;
    std::snprintf(component.name, sizeof component.name, "%s", name);
    Require(EntAppendPathComponent(&g_object->path, &component, sizeof g_object->path) == SVC_OK);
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
  const bool cis = (data[0] & 1) == 0;
  const bool recovery = (data[0] & 2) != 0;
  Input input{data + 1, size - 1};
  BND_CTX ctx;
  BndInitContext(&ctx, &input, &kCalls);
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  if (recovery) SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  g_object->restoreEndFlags = 0;
  const uint32_t status = cis ? cis::Restore(g_object, &ctx) : svl::Restore(g_object, &ctx);
  SvcGetGlobalDataEx()->startFlags.store(flags);
  BndCloseContext(&ctx);
  // Only a whole restore asks for the restart that finishes it.
  Require((g_object->restoreEndFlags != 0) == (status == SVC_OK));
  Require(fuzz_bundle::CheckAndResetVolume(
      g_volume, g_before, {".cis.new", ".cis.old", ".svl.new", ".svl.old", ".rst"},
      [&](const std::string& relative) { return InPlace(relative, cis, recovery); },
      status == SVC_OK, std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  return 0;
}
