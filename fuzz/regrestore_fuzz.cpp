// Fuzzes the registry agent's restore with registry bundles from the input, in disaster-recovery
// mode on an offline world (a machine's disk seen from a recovery system, no hive loaded).
// Whatever the bundle, every hive file of the machine is still there afterwards, all of them as
// they were unless the restore succeeded; nothing is written outside the configuration folder
// and the profile's folder; a restore that reports success leaves no side file.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bnd.h"
#include "fuzz_bundle.h"
#include "ods_fuzz_node.h"
#include "reg_int.h"
#include "registry_text.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;
using ods_fuzz_node::Require;

constexpr size_t kInputLimit = 1 << 16;
constexpr char kOld[] = "the hive that was there";

fs::path g_volume;

const std::vector<std::string>& HiveFiles() {
  static const std::vector<std::string> files = {
      "WINNT/System32/CONFIG/SYSTEM", "WINNT/System32/CONFIG/SOFTWARE", "Profiles/ann/ntuser.dat"};
  return files;
}

using registry_text::Key;
using registry_text::Text;

// The machine's world, offline: SOFTWARE and SYSTEM in C:\WINNT\System32\CONFIG and one profile.
void StartNode() {
  const fs::path program = ods_fuzz_node::PrepareTree("regrestore_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = world / "c";
  fs::create_directories(g_volume / "WINNT/System32/CONFIG");
  fs::create_directories(g_volume / "Profiles/ann");
  fs::create_directories(g_volume / "Temp");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
                                        "device=\\\\Device\\\\HarddiskVolume1\n";
  std::ofstream(world / "identity")
      << "[machine]\nname=HOST\nsystemRoot=C:\\\\WINNT\noffline=yes\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(world / "environment") << "[variables]\nTEMP=C:\\\\Temp\nTMP=C:\\\\Temp\n";
  std::ofstream(world / "token") << "[token]\nprivilege=SeBackupPrivilege\n"
                                    "privilege=SeRestorePrivilege\nenabled=SeBackupPrivilege\n"
                                    "enabled=SeRestorePrivilege\n";
  std::ofstream(world / "modules")
      << "[C:\\WINNT\\System32\\ntdll.dll]\n[C:\\WINNT\\System32\\fmifs.dll]\n";
  const std::string hklm = "HKEY_LOCAL_MACHINE\\";
  const std::string profiles =
      hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  const std::u16string config = u"\\Device\\HarddiskVolume1\\WINNT\\System32\\CONFIG\\";
  std::ofstream(world / "registry")
      << Key(hklm + "SOFTWARE") + Key(hklm + "SOFTWARE\\Microsoft") +
             Key(hklm + "SOFTWARE\\Microsoft\\Windows NT") +
             Key(hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") + Key(profiles) +
             Key(profiles + "\\S-1-5-21-1", {Text("ProfileImagePath", u"C:\\Profiles\\ann")}) +
             Key(hklm + "SYSTEM") + Key(hklm + "SYSTEM\\CurrentControlSet") +
             Key(hklm + "SYSTEM\\CurrentControlSet\\Control") +
             Key(hklm + "SYSTEM\\CurrentControlSet\\Control\\hivelist",
                 {Text("\\REGISTRY\\MACHINE\\SOFTWARE", config + u"SOFTWARE"),
                  Text("\\REGISTRY\\MACHINE\\SYSTEM", config + u"SYSTEM")});
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  const std::string path = program.string();
  const char* arguments[] = {path.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags | SVC_START_DR_MODE, 1, arguments) == SVC_OK);
  Require(SvcIsDrMode() == 1);
}

// The bundle's bytes as the object's data stream: gets consume, the end is the object's end.
using fuzz_bundle::Input;

// The places a restore may write: beneath the hives' folders; the product's temporary folder.
bool Allowed(const fs::path& entry) {
  const std::string relative = fs::relative(entry, g_volume).generic_string();
  for (const char* place :
       {"WINNT", "WINNT/System32", "WINNT/System32/CONFIG", "Profiles", "Profiles/ann", "Temp"}) {
    if (relative == place) return true;
  }
  for (const char* folder : {"WINNT/System32/CONFIG/", "Profiles/ann/"}) {
    if (relative.starts_with(folder)) return true;
  }
  return relative.starts_with("Temp/") && relative.find('/', 5) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  for (const std::string& file : HiveFiles()) {
    std::ofstream(g_volume / file, std::ios::binary | std::ios::trunc) << kOld;
  }
  Input input{data, size, 0};
  using fuzz_bundle::kCalls;
  BND_CTX ctx{};
  BndInitContext(&ctx, &input, &kCalls);
  uint64_t offset = 0;
  const uint32_t status = reg::RegRestoreBundle(&ctx, 0, &offset);
  BndCloseContext(&ctx);
  Require(status != bnd::kStatusEndOfObject);
  for (const std::string& file : HiveFiles()) {
    const fs::path path = g_volume / file;
    // Never missing; a failed restore puts none of the set in place.
    Require(fs::is_regular_file(path));
    if (status != 0) {
      std::ifstream in(path, std::ios::binary);
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Require(now == kOld);
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    Require(Allowed(entry.path()));
    const std::string name = entry.path().filename().string();
    if (status == 0) Require(!name.ends_with(".NEW") && !name.ends_with(".OLD"));
  }
  // What the input left beside the hives goes before the next.
  for (const char* folder : {"WINNT/System32/CONFIG", "Profiles/ann", "Temp"}) {
    for (const auto& entry : fs::directory_iterator(g_volume / folder)) {
      const std::string relative = fs::relative(entry.path(), g_volume).generic_string();
      bool hive = false;
      for (const std::string& file : HiveFiles()) hive = hive || relative == file;
      if (!hive) fs::remove_all(entry.path());
    }
  }
  return 0;
}
