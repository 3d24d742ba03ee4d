// Fuzzes the Win32 stand-in's storage engine on a world of one storage group: the first byte
// picks what the rest is. 0: a restored log, replayed by a restore's completion, which must
// apply it or refuse it whole; 1: a restore environment saved in a restore folder, taken up by
// a reopen, which must give back a context or refuse it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "w32sim/ese.h"
#include "w32sim/exchange.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

constexpr WCHAR kGroup[] = u"First Storage Group";
constexpr WCHAR kMailbox[] = u"Mailbox Store";
constexpr WCHAR kRestore[] = u"C:\\restore";
constexpr GUID kGuid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

void Require(bool condition) {
  if (!condition) std::abort();
}

// The world, made once for the run; its directory is removed at the end.
const fs::path& World() {
  static const fs::path* const world = [] {
    std::string pattern = (fs::temp_directory_path() / "w32simese-fuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    static const fs::path directory = pattern;
    fs::create_directories(directory / "c" / "Windows" / "System32");
    fs::create_directories(directory / "c" / "restore");
    std::ofstream(directory / "drives") << "[drives]\nC=c\n";
    std::ofstream(directory / "identity") << "[machine]\nname=EXSRV\n";
    Require(W32SimOpenWorld(directory.c_str()) == ERROR_SUCCESS);
    W32SIM_EXCHANGE server{};
    server.version = W32SIM_EXCHANGE_2003;
    server.running = TRUE;
    Require(W32SimAddExchange(&server) == ERROR_SUCCESS);
    Require(W32SimAddEseInstance(kGroup, u"C:\\data", nullptr, 0) == ERROR_SUCCESS);
    const std::u16string files = std::u16string(u"C:\\data\\a.edb") + u'\0' + u"C:\\data\\a.stm";
    Require(W32SimAddEseDatabase(kGroup, kMailbox, &kGuid, (files + u'\0').c_str(), FALSE) ==
            ERROR_SUCCESS);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(directory, ignored);
    });
    return &directory;
  }();
  return *world;
}

void Put(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void Replay(const uint8_t* data, size_t size) {
  Put(World() / "c" / "restore" / "E0000001.log", data, size);
  HCCX context = nullptr;
  Require(HrESERestoreOpen(u"EXSRV", nullptr, kGroup, kRestore, &context) == 0);
  const std::u16string sources = std::u16string(u"a.edb") + u'\0' + u"a.stm" + u'\0';
  LPWSTR destinations = nullptr;
  Require(HrESERestoreAddDatabase(context, kMailbox, &kGuid, sources.c_str(), &destinations) == 0);
  ESEBackupFree(destinations);
  const HRESULT result = HrESERestoreComplete(context, kRestore, kRestore, kGroup, 0);
  Require(result == 0 || result == ESE_E_LOG_SEQUENCE);
  if (result != 0) {
    // Refused whole: nothing of it reached the files.
    Require(fs::file_size(World() / "c" / "data" / "a.edb") == 0);
    Require(fs::file_size(World() / "c" / "data" / "a.stm") == 0);
  }
  Require(HrESERestoreClose(context, 0) == 0);
  fs::resize_file(World() / "c" / "data" / "a.edb", 0);
  fs::resize_file(World() / "c" / "data" / "a.stm", 0);
}

void Reopen(const uint8_t* data, size_t size) {
  Put(World() / "c" / "restore" / "restore.env", data, size);
  HCCX context = nullptr;
  const HRESULT result = HrESERestoreReopen(u"EXSRV", nullptr, kRestore, &context);
  Require(result == 0 || result == ESE_E_LOG_SEQUENCE || result == ESE_E_DATABASE_NOT_FOUND);
  Require((result == 0) == (context != nullptr));
  if (context == nullptr) return;
  ESE_RESTORE_ENVIRONMENT* environment = nullptr;
  Require(HrESERestoreGetEnvironment(context, &environment) == 0);
  ESERestoreFreeEnvironment(environment);
  Require(HrESERestoreClose(context, ESE_RESTORE_CLOSE_ABORT) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World();
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Replay(data + 1, size - 1);
  } else {
    Reopen(data + 1, size - 1);
  }
  std::error_code ignored;
  fs::remove(World() / "c" / "restore" / "E0000001.log", ignored);
  fs::remove(World() / "c" / "restore" / "restore.env", ignored);
  return 0;
}
