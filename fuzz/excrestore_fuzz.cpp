// Fuzzes the Exchange 2000/2003 agent's restores with streams from the input, over a stand-in
// world of an Exchange 2003 server (one storage group with a mailbox store, the MTA's folders)
// with the kernel in process: the storage-group restore in the current data format and in
// format 1, redirected into a configured folder, and the MTA restore. Whatever the stream, a
// restore leaves no restore context open, no temporary of its own, and writes nowhere but its
// folders: the restore log folder, the redirect folder, the databases' folder and the MTA's.
// C: is put back after each input.
//
// Input: byte 0 bits 0-1 the restore (0 current format, 1 format 1, 2 redirected, 3 MTA), bit 2
// finalize; the stream after it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ex2xfer.h"
#include "excmta.h"
#include "fuzz_bundle.h"
#include "ods_fuzz_node.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "w32sim/ese.h"
#include "w32sim/exchange.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;
using ods_fuzz_node::Require;

constexpr size_t kInputLimit = 300000;
constexpr char16_t kGroup[] = u"First Storage Group";
constexpr char16_t kStore[] = u"Mailbox Store";
constexpr char16_t kServer[] = u"EXCH1";

class InputSource : public ExcSource {
 public:
  InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  EXC_RESULT Read(uint8_t* to, uint32_t size) override {
    if (size > size_ - at_) return ExcStatus(18);
    if (size > 0) std::memcpy(to, data_ + at_, size);
    at_ += size;
    return {};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

fs::path g_volume;
fuzz_bundle::VolumeState g_before;  // C: before any input
EXC_MTA_PATHS g_mta;

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("excrestore_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = world / "c";
  fs::create_directories(g_volume / "temp" / "exc");
  fs::create_directories(g_volume / "WINDOWS" / "system32");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\n";
  std::ofstream(world / "identity") << "[machine]\nname=EXCH1\nsystemRoot=C:\\\\WINDOWS\n";
  std::ofstream(world / "modules") << "[C:\\WINDOWS\\System32\\ntdll.dll]\n"
                                   << "[C:\\WINDOWS\\System32\\fmifs.dll]\n";
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  Require(SvcLoadMessage(0x1F, "xxxods") == SVC_OK);
  W32SIM_EXCHANGE server{};
  server.version = W32SIM_EXCHANGE_2003;
  server.servicePackBuild = 6249;
  server.running = TRUE;
  Require(W32SimAddExchange(&server) == ERROR_SUCCESS);
  Require(W32SimAddEseInstance(kGroup, u"C:\\Program Files\\Exchsrvr\\mdbdata", u"E00", 0) ==
          ERROR_SUCCESS);
  const std::u16string files = std::u16string(u"C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.edb") +
                               u'\0' + u"C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.stm" + u'\0';
  const GUID guid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  Require(W32SimAddEseDatabase(kGroup, kStore, &guid, files.c_str(), FALSE) == ERROR_SUCCESS);
  // The MTA's files are written only while its service is stopped.
  Require(ExcStopService(kServer, u"MSExchangeMTA") == SVC_OK);
  Require(ExcReadMtaPaths(&g_mta) == SVC_OK);
  fuzz_bundle::Write(g_volume / "Program Files/Exchsrvr/mtadata/mta.cfg", "config");
  Require(SvcSetPathMap(PATH_MAP_TEMP, (g_volume / "temp" / "exc").c_str()) == SVC_OK);
  g_before = fuzz_bundle::TakeVolume(g_volume);
}

// Checks what the restore left and puts C: back as it was.
void CheckAndReset() {
  Require(W32SimEseContextCount() == 0);
  Require(fuzz_bundle::KeptToFolders(
      g_volume, g_before,
      {"temp/exc/First Storage Group", "redirect", "Program Files/Exchsrvr/mdbdata",
       "Program Files/Exchsrvr/mtadata"},
      ".exrst"));
  SUP_IGNORE_STATUS(W32SimEseMount(kGroup, kStore, FALSE));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    StartNode();
    started = true;
  }
  if (size < 1 || size > kInputLimit) return 0;
  InputSource source(data + 1, size - 1);
  const uint32_t kind = data[0] & 3;
  if (kind == 3) {
    SUP_IGNORE_STATUS(ExcRestoreMta(source, g_mta, true, 6249).code);
  } else {
    ex2::RESTORE_JOB job;
    job.server = kServer;
    job.storageGroup = kGroup;
    job.format = kind == 1 ? EXC_FORMAT_V1 : EXC_FORMAT_CURRENT;
    job.finalize = (data[0] & 4) != 0;
    job.redirect = kind == 2;
    job.redirectFolder = u"C:\\redirect\\sg\\";
    job.installedKnown = true;
    job.installedBuild = 6249;
    bool inUse = false;
    SUP_IGNORE_STATUS(ex2::RestoreWork(source, job, &inUse).code);
  }
  CheckAndReset();
  return 0;
}
