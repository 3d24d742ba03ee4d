// Fuzzes the restores of the terminal services licensing database agent and of the DHCP database
// agent with bundles from the input, over a stand-in world of a Windows 2000 server with a
// licensing server and a DHCP server, the kernel in process. Whatever the bundle, a restore
// writes nowhere but the place its agent backs up (the licensing database's export file, which
// a restore that succeeds then imports into the live database; the DHCP folder's tree), a
// failed restore changes no file at all and imports nothing, and no staged or temporary file of
// the restore is left (but one the bundle names). The DHCP server is stopped in this world, so
// that a run does not wait on the service manager; it must stay stopped. The world is put back
// after each input.
//
// Input: byte 0 bit 0 the agent (0 licensing, 1 DHCP); the bundle after it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bnd.h"
#include "dhc_int.h"
#include "fuzz_bundle.h"
#include "ods/classdrv.h"
#include "ods_fuzz_node.h"
#include "sup/kernel.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "trm_int.h"
#include "w32sim/service.h"
#include "w32sim/tls.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 65536;
constexpr char kExportFile[] = "windows/system32/lserver/export/tlslic.edb";
constexpr char kLiveDatabase[] = "windows/system32/lserver/tlslic.edb";
constexpr char kDhcpTree[] = "windows/system32/dhcp";

using ods_fuzz_node::Require;

using fuzz_bundle::Folded;
using fuzz_bundle::Input;
using fuzz_bundle::kCalls;
using fuzz_bundle::Write;

fs::path g_volume;
fuzz_bundle::VolumeState g_before;  // C: before any input
_tagODSOBJECT* g_object = nullptr;

// How many imports the licensing library took.
size_t Imports() {
  std::string text(W32SimTlsImports(nullptr, 0), '\0');
  Require(W32SimTlsImports(text.data(), static_cast<DWORD>(text.size())) == text.size());
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether a restore of that agent may write the entry; a licensing restore that succeeded has
// also imported the export into the live database.
bool InPlace(const std::string& relative, bool trm, bool succeeded) {
  const std::string folded = Folded(relative);
  if (trm) return folded == kExportFile || (succeeded && folded == kLiveDatabase);
  return folded == kDhcpTree || folded.starts_with(std::string(kDhcpTree) + "/");
}

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("trmdhcrestore_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = world / "c";
  fs::create_directories(g_volume);
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  for (const char* file :
       {"boot.ini", "Windows/system32/kernel32.dll", "Windows/system32/LServer/TLSLic.edb",
        "Windows/system32/LServer/Export/TLSLic.edb", "Windows/system32/LServer/other.log",
        "Windows/system32/dhcp/dhcp.mdb", "Windows/system32/dhcp/j50.log",
        "Windows/system32/dhcp/backup/dhcp.mdb", "Windows/system32/dhcpother/x.txt"}) {
    Write(g_volume / file, std::string("bytes of ") + file);
  }
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  Require(W32SimAddTlsLicensing(u"C:\\Windows\\system32\\LServer") == ERROR_SUCCESS);
  Require(W32SimAddDhcpServer(FALSE) == ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  g_before = fuzz_bundle::TakeVolume(g_volume);
  g_object = new _tagODSOBJECT{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    StartNode();
    started = true;
  }
  if (size < 1 || size > kInputLimit) return 0;
  const bool trm = (data[0] & 1) == 0;
  Input input{data + 1, size - 1};
  BND_CTX ctx;
  BndInitContext(&ctx, &input, &kCalls);
  const size_t imports = Imports();
  g_object->restoreEndFlags = 0;
  const uint32_t status = trm ? trm::Restore(g_object, &ctx) : dhc::Restore(g_object, &ctx);
  BndCloseContext(&ctx);
  // Neither restore asks for a restart; only a licensing restore that succeeded imports, once.
  Require(g_object->restoreEndFlags == 0);
  Require(Imports() == imports + (trm && status == SVC_OK ? 1 : 0));
  Require(SvcExtIsServiceRunning(1, dhc::kService) == 0);
  const bool succeeded = status == SVC_OK;
  Require(fuzz_bundle::CheckAndResetVolume(
      g_volume, g_before, {".trm.new", ".trm.old", ".dhc.new", ".dhc.old", ".rst", ".new"},
      [&](const std::string& relative) { return InPlace(relative, trm, succeeded); }, succeeded,
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  return 0;
}
