// Fuzzes the certificate services agent's restore with bundles from the input, over a stand-in
// world of a Windows 2000 server holding a certificate authority, with the kernel in process.
// Whatever the bundle, the restore writes nowhere but the authority's folder, and only where
// the locations the library names now match those the bundle recorded: every file then on C:
// was there before or is new in that folder, and no temporary of the restore is left; a failed
// restore leaves no registration for the service's next start. The world is put back after
// each input.
//
// Input: the bundle.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bnd.h"
#include "crt_int.h"
#include "fuzz_bundle.h"
#include "ods/classdrv.h"
#include "ods_fuzz_node.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "w32sim/certadm.h"
#include "w32sim/service.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 65536;
constexpr char kFolder[] = "Windows/system32/CertLog";

using ods_fuzz_node::Require;

using fuzz_bundle::Input;
using fuzz_bundle::kCalls;

fs::path g_world;
fs::path g_volume;
std::map<std::string, std::string> g_files;  // C:'s files before any input

using fuzz_bundle::Read;
using fuzz_bundle::Write;

void SetRunning(const char16_t* name, bool running) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  const SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  Require(service != nullptr && QueryServiceStatus(service, &status));
  if (running && status.dwCurrentState != SERVICE_RUNNING) {
    Require(StartServiceW(service, 0, nullptr) != FALSE);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// The restore registered for the service's next start, in the world's file.
std::string Registered() {
  Require(W32SimSaveWorld() == ERROR_SUCCESS);
  return Read(g_world / "certsrv");
}

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("crtrestore_fuzz");
  g_world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = g_world / "c";
  fs::create_directories(g_volume / "Windows" / "system32");
  std::ofstream(g_world / "drives") << "[drives]\nC=c\n";
  std::ofstream(g_world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(g_world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(g_world / "identity") << "[machine]\nname=CA1SRV\n";
  std::ofstream(g_world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  Require(W32SimOpenWorld(g_world.c_str()) == ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  Require(W32SimAddCertificateAuthority(u"CA1", u"C:\\Windows\\system32\\CertLog", 0, TRUE) ==
          ERROR_SUCCESS);
  const std::string change = "issued certificates";
  Require(W32SimEseWrite(u"CA1", u"CA1", 0, 0, change.data(), static_cast<DWORD>(change.size())) ==
          ERROR_SUCCESS);
  Require(W32SimEseRollLog(u"CA1") == ERROR_SUCCESS);
  Write(g_volume / "Windows" / "system32" / "kernel32.dll", "kernel");
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    if (entry.is_regular_file()) {
      g_files[fs::relative(entry.path(), g_volume).string()] = Read(entry.path());
    }
  }
}

// Checks what the restore left and puts the world back as it was.
void CheckAndReset(uint32_t status, const std::string& registeredBefore) {
  // A failed restore registers nothing: an earlier registration stays, or goes with it.
  if (status != SVC_OK) {
    const std::string registered = Registered();
    Require(registered == registeredBefore || registered.find("[restore]") == std::string::npos);
  }
  // The next start takes a registered restore; the files are put back after it.
  SetRunning(u"CertSvc", true);
  std::vector<fs::path> made;
  for (const auto& entry : fs::recursive_directory_iterator(g_volume)) {
    const std::string relative = fs::relative(entry.path(), g_volume).string();
    if (entry.is_directory()) {
      Require(fs::path(kFolder).string().rfind(relative, 0) == 0);
      continue;
    }
    const auto known = g_files.find(relative);
    if (known != g_files.end() && known->second == Read(entry.path())) continue;
    // Written or made: only a file of the authority's folder itself, never a temporary.
    Require(fs::path(relative).parent_path() == fs::path(kFolder));
    Require(status == SVC_OK);
    Require(relative.find(".tmp") == std::string::npos &&
            relative.find(".TMP") == std::string::npos &&
            relative.find(".CRT.") == std::string::npos);
    if (known == g_files.end()) made.push_back(entry.path());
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
  if (size > kInputLimit) return 0;
  const std::string registered = Registered();
  Input input{data, size};
  _tagODSOBJECT object{};
  object.classId = crt::kClass;
  object.openMode = crt::kOpenRestore;
  auto* state = new crt::CRT_OBJECT{};
  state->restore = true;
  state->staged = {"Crt", crt::kStageSuffix, crt::kAsideSuffix, {}, {}};
  crt::DefaultParameters(&state->parameters);
  BndInitContext(&state->bnd, &input, &kCalls);
  crt::Track(&object, state);
  uint32_t status = EdbInit(&object, &state->edb, &state->parameters, crt::ApiTable(), 0);
  if (status == SVC_OK) status = crt::RestoreObject(&object, state);
  Require(((object.restoreEndFlags & crt::kRestartNeeded) != 0) == (status == SVC_OK));
  SUP_IGNORE_STATUS(EdbClose(&object, &state->edb));
  crt::Untrack(&object);
  BndCloseContext(&state->bnd);
  delete state;
  CheckAndReset(status, registered);
  return 0;
}
