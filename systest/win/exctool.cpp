// The Exchange 2003 server of a stand-in world with no node on it, for the end-to-end tests
// (never installed). "WORLD lay KIB" lays the server out with one storage group holding a
// mailbox and a public store, each of two files given KIB KiB of changes; "WORLD change DATABASE
// FILE OFFSET TEXT" changes a database file (logging the change); "WORLD roll" closes the current
// log; "WORLD mount DATABASE yes|no" mounts or dismounts it; "WORLD facts DATABASE" prints
// "mounted|dismounted GENERATION"; "WORLD service NAME" prints "running" or "stopped". All but
// the last two save the world. Exit code 1 with
// "failed ERROR" on any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "w32sim/ese.h"
#include "w32sim/exchange.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

constexpr char16_t kGroup[] = u"First Storage Group";

int Failed(DWORD error) {
  std::printf("failed %lu\n", static_cast<unsigned long>(error));
  W32SimCloseWorld();
  return 1;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

DWORD Lay(uint32_t kib) {
  W32SIM_EXCHANGE server{};
  server.version = W32SIM_EXCHANGE_2003;
  server.servicePackBuild = 6249;
  server.running = TRUE;
  server.binOnPath = TRUE;
  DWORD error = W32SimAddExchange(&server);
  const std::u16string data = u"C:\\Program Files\\Exchsrvr\\mdbdata";
  if (error == 0) error = W32SimAddEseInstance(kGroup, data.c_str(), u"E00", 0);
  const GUID mailbox = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  const GUID folders = {0x55667788, 0x1122, 0x3344, {8, 7, 6, 5, 4, 3, 2, 1}};
  const std::u16string mailboxFiles = data + u"\\priv1.edb" + u'\0' + data + u"\\priv1.stm" + u'\0';
  const std::u16string folderFiles = data + u"\\pub1.edb" + u'\0' + data + u"\\pub1.stm" + u'\0';
  if (error == 0) {
    error = W32SimAddEseDatabase(kGroup, u"Mailbox Store (WIN-NODE)", &mailbox,
                                 mailboxFiles.c_str(), TRUE);
  }
  if (error == 0) {
    error = W32SimAddEseDatabase(kGroup, u"Public Folder Store (WIN-NODE)", &folders,
                                 folderFiles.c_str(), TRUE);
  }
  std::vector<char> block(1024);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (const char16_t* database :
       {u"Mailbox Store (WIN-NODE)", u"Public Folder Store (WIN-NODE)"}) {
    for (DWORD file = 0; error == 0 && file < 2; ++file) {
      for (uint32_t at = 0; error == 0 && at < kib; ++at) {
        for (char& c : block) {
          state = state * 6364136223846793005u + 1442695040888963407u;
          c = static_cast<char>(state >> 56);
        }
        error = W32SimEseWrite(kGroup, database, file, uint64_t{at} * block.size(), block.data(),
                               static_cast<DWORD>(block.size()));
      }
    }
  }
  if (error == 0) error = W32SimEseRollLog(kGroup);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(
        "usage: %s WORLD lay KIB | change DATABASE FILE OFFSET TEXT | roll | mount DATABASE "
        "yes|no | facts DATABASE | service NAME\n",
        argv[0]);
    return 2;
  }
  DWORD error = W32SimOpenWorld(argv[1]);
  if (error != 0) return Failed(error);
  const std::string command = argv[2];
  if (command == "lay" && argc == 4) {
    error = Lay(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  } else if (command == "change" && argc == 7) {
    const std::string text = argv[6];
    error = W32SimEseWrite(
        kGroup, Wide(argv[3]).c_str(), static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)),
        std::strtoull(argv[5], nullptr, 10), text.data(), static_cast<DWORD>(text.size()));
  } else if (command == "roll" && argc == 3) {
    error = W32SimEseRollLog(kGroup);
  } else if (command == "mount" && argc == 5) {
    error = W32SimEseMount(kGroup, Wide(argv[3]).c_str(),
                           std::strcmp(argv[4], "yes") == 0 ? TRUE : FALSE);
  } else if (command == "facts" && argc == 4) {
    W32SIM_ESE_STATE state{};
    error = W32SimEseState(kGroup, Wide(argv[3]).c_str(), &state);
    if (error != 0) return Failed(error);
    std::printf("%s %lu\n", state.mounted ? "mounted" : "dismounted",
                static_cast<unsigned long>(state.generation));
    W32SimCloseWorld();
    return 0;
  } else if (command == "service" && argc == 4) {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    const SC_HANDLE service =
        manager == nullptr ? nullptr
                           : OpenServiceW(manager, Wide(argv[3]).c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    const BOOL queried = service != nullptr && QueryServiceStatus(service, &status);
    error = queried ? 0 : GetLastError();
    if (service != nullptr) (void)CloseServiceHandle(service);
    if (manager != nullptr) (void)CloseServiceHandle(manager);
    if (error != 0) return Failed(error);
    std::printf("%s\n", status.dwCurrentState == SERVICE_RUNNING ? "running" : "stopped");
    W32SimCloseWorld();
    return 0;
  } else {
    error = ERROR_INVALID_PARAMETER;
  }
  if (error == 0) error = W32SimSaveWorld();
  if (error != 0) return Failed(error);
  W32SimCloseWorld();
  return 0;
}
