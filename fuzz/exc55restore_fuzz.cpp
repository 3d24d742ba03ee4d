// Fuzzes the Exchange 5.5 agent's restore thread with streams from the input, over a stand-in
// world of an Exchange 5.5 server (the information store with its two databases, the
// directory with its one) with the kernel in process. Whatever the stream, a restore leaves no
// restore context open, no temporary of its own, and writes nowhere but the databases'
// folders. C: is put back after each input; the services' pauses take no time.
//
// Input: byte 0 bit 0 the database (0 the information store, 1 the directory); the stream
// after it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "exc55_int.h"
#include "fuzz_bundle.h"
#include "ods_fuzz_node.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/status.h"
#include "thread_int.h"
#include "w32sim/ese.h"
#include "w32sim/exchange.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

namespace fs = std::filesystem;
using ods_fuzz_node::Require;

constexpr size_t kInputLimit = 300000;
constexpr char16_t kStore[] = u"Information Store";
constexpr char16_t kDirectory[] = u"Directory";

class InputSource : public ExcSource {
 public:
  InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  EXC_RESULT Read(uint8_t* to, uint32_t size) override {
    if (size > size_ - at_) return ExcClientCode(109);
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

void NoSleep(uint32_t, void*) {}

void AddDatabase(const char16_t* instance, const char16_t* folder, const char16_t* name,
                 const std::u16string& file, uint32_t flags, uint8_t seed) {
  if (flags != 0) Require(W32SimAddEseInstance(instance, folder, nullptr, flags) == ERROR_SUCCESS);
  const GUID guid{0x55, seed, seed, {seed, seed, seed, seed, seed, seed, seed, seed}};
  const std::u16string files = file + u'\0';
  Require(W32SimAddEseDatabase(instance, name, &guid, files.c_str(), TRUE) == ERROR_SUCCESS);
  const std::string bytes(1000 + seed, static_cast<char>(seed));
  Require(W32SimEseWrite(instance, name, 0, 0, bytes.data(), static_cast<DWORD>(bytes.size())) ==
          ERROR_SUCCESS);
}

void StartNode() {
  const std::string program = ods_fuzz_node::PrepareTree("exc55restore_fuzz");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  g_volume = world / "c";
  fs::create_directories(g_volume / "temp");
  fs::create_directories(g_volume / "WINDOWS" / "system32");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n";
  std::ofstream(world / "identity") << "[machine]\nname=EXSRV\nsystemRoot=C:\\\\WINDOWS\n";
  std::ofstream(world / "modules") << "[C:\\WINDOWS\\System32\\ntdll.dll]\n"
                                   << "[C:\\WINDOWS\\System32\\fmifs.dll]\n";
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  const char* arguments[] = {program.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  Require(SvcLoadMessage(0x1F, "xxxods") == SVC_OK);
  PrvSetKernelSleep(NoSleep, nullptr);
  W32SIM_EXCHANGE server{};
  server.version = W32SIM_EXCHANGE_55;
  server.installPath = u"C:\\exchsrvr";
  server.running = TRUE;
  Require(W32SimAddExchange(&server) == ERROR_SUCCESS);
  AddDatabase(kStore, u"C:\\exchsrvr\\MDBDATA", u"Private Information Store",
              u"C:\\exchsrvr\\MDBDATA\\PRIV.EDB", W32SIM_ESE_STORE55, 1);
  AddDatabase(kStore, u"C:\\exchsrvr\\MDBDATA", u"Public Information Store",
              u"C:\\exchsrvr\\MDBDATA\\PUB.EDB", 0, 2);
  AddDatabase(kDirectory, u"C:\\exchsrvr\\DSADATA", kDirectory, u"C:\\exchsrvr\\DSADATA\\DIR.EDB",
              W32SIM_ESE_DIRECTORY55, 3);
  g_before = fuzz_bundle::TakeVolume(g_volume);
}

// Checks what the restore left and puts C: back as it was.
void CheckAndReset() {
  Require(W32SimEseContextCount() == 0);
  Require(fuzz_bundle::KeptToFolders(g_volume, g_before, {"exchsrvr/MDBDATA", "exchsrvr/DSADATA"},
                                     ".exrst"));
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
  const uint32_t classId = (data[0] & 1) != 0 ? exc55::kClassDirStore : exc55::kClassInfoStore;
  SUP_IGNORE_STATUS(exc55::RestoreStream(source, classId, true).code);
  CheckAndReset();
  return 0;
}
