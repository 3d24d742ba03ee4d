// The Exchange server of a stand-in world with no node on it, for the end-to-end tests (never
// installed). "WORLD lay KIB" lays an Exchange 2003 server out with one storage group holding a
// mailbox and a public store, each of two files given KIB KiB of changes; "WORLD lay55 KIB" an
// Exchange 5.5 server in "C:\exchsrvr" whose information store holds the private and the public
// database and whose directory its own, each file given KIB KiB of changes over more than one
// log; "WORLD change DATABASE FILE OFFSET TEXT" changes a database file of the storage group
// (logging the change), "WORLD change55 DATABASE FILE OFFSET TEXT" one of the 5.5 server's;
// "WORLD roll" closes the storage group's current log; "WORLD mount DATABASE yes|no" mounts or
// dismounts it; "WORLD facts DATABASE" prints "mounted|dismounted GENERATION"; "WORLD service
// NAME" prints "running" or "stopped". All but the last two save the world. Exit code 1 with
// "failed ERROR" on any failure.
#include <algorithm>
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
// The 5.5 server's two databases (engine instances) and the databases they hold.
constexpr char16_t kStore55[] = u"Information Store";
constexpr char16_t kDirectory55[] = u"Directory";
constexpr char16_t kPrivate55[] = u"Private Information Store";
constexpr char16_t kPublic55[] = u"Public Information Store";
constexpr char16_t kDirectoryDatabase55[] = u"Directory";

int Failed(DWORD error) {
  std::printf("failed %lu\n", static_cast<unsigned long>(error));
  W32SimCloseWorld();
  return 1;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// KIB KiB of pseudo-random changes into each file of the instance's database, written in
// changes of up to 64 KiB: the engine logs and saves each one, so a large world lays out in
// seconds rather than one change per KiB.
DWORD Fill(const char16_t* instance, const char16_t* database, DWORD files, uint32_t kib,
           uint64_t* state) {
  constexpr uint32_t kChangeKib = 64;
  std::vector<char> block;
  DWORD error = 0;
  for (DWORD file = 0; error == 0 && file < files; ++file) {
    for (uint32_t at = 0; error == 0 && at < kib; at += kChangeKib) {
      block.resize(size_t{std::min(kChangeKib, kib - at)} * 1024);
      for (char& c : block) {
        *state = *state * 6364136223846793005u + 1442695040888963407u;
        c = static_cast<char>(*state >> 56);
      }
      error = W32SimEseWrite(instance, database, file, uint64_t{at} * 1024, block.data(),
                             static_cast<DWORD>(block.size()));
    }
  }
  return error;
}

// The database of the 5.5 server that holds `database`.
const char16_t* Instance55(const std::u16string& database) {
  return database == kDirectoryDatabase55 ? kDirectory55 : kStore55;
}

DWORD Lay55(uint32_t kib) {
  W32SIM_EXCHANGE server{};
  server.version = W32SIM_EXCHANGE_55;
  server.installPath = u"C:\\exchsrvr";
  server.running = TRUE;
  DWORD error = W32SimAddExchange(&server);
  const std::u16string store = u"C:\\exchsrvr\\MDBDATA";
  const std::u16string directory = u"C:\\exchsrvr\\DSADATA";
  if (error == 0)
    error = W32SimAddEseInstance(kStore55, store.c_str(), nullptr, W32SIM_ESE_STORE55);
  if (error == 0) {
    error = W32SimAddEseInstance(kDirectory55, directory.c_str(), nullptr, W32SIM_ESE_DIRECTORY55);
  }
  const GUID privateGuid = {0x55000001, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
  const GUID publicGuid = {0x55000002, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
  const GUID directoryGuid = {0x55000003, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};
  const std::u16string privateFiles = store + u"\\PRIV.EDB" + u'\0';
  const std::u16string publicFiles = store + u"\\PUB.EDB" + u'\0';
  const std::u16string directoryFiles = directory + u"\\DIR.EDB" + u'\0';
  if (error == 0) {
    error = W32SimAddEseDatabase(kStore55, kPrivate55, &privateGuid, privateFiles.c_str(), TRUE);
  }
  if (error == 0) {
    error = W32SimAddEseDatabase(kStore55, kPublic55, &publicGuid, publicFiles.c_str(), TRUE);
  }
  if (error == 0) {
    error = W32SimAddEseDatabase(kDirectory55, kDirectoryDatabase55, &directoryGuid,
                                 directoryFiles.c_str(), TRUE);
  }
  uint64_t state = 0x9E3779B97F4A7C15u;
  if (error == 0) error = Fill(kStore55, kPrivate55, 1, kib, &state);
  if (error == 0) error = W32SimEseRollLog(kStore55);
  if (error == 0) error = Fill(kStore55, kPublic55, 1, kib, &state);
  if (error == 0) error = Fill(kDirectory55, kDirectoryDatabase55, 1, kib, &state);
  if (error == 0) error = W32SimEseRollLog(kDirectory55);
  return error;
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
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (const char16_t* database :
       {u"Mailbox Store (WIN-NODE)", u"Public Folder Store (WIN-NODE)"}) {
    if (error == 0) error = Fill(kGroup, database, 2, kib, &state);
  }
  if (error == 0) error = W32SimEseRollLog(kGroup);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(
        "usage: %s WORLD lay KIB | lay55 KIB | change DATABASE FILE OFFSET TEXT | change55 "
        "DATABASE FILE OFFSET TEXT | roll | mount DATABASE yes|no | facts DATABASE | service "
        "NAME\n",
        argv[0]);
    return 2;
  }
  DWORD error = W32SimOpenWorld(argv[1]);
  if (error != 0) return Failed(error);
  const std::string command = argv[2];
  if (command == "lay" && argc == 4) {
    error = Lay(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  } else if (command == "lay55" && argc == 4) {
    error = Lay55(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  } else if ((command == "change" || command == "change55") && argc == 7) {
    const std::string text = argv[6];
    const std::u16string database = Wide(argv[3]);
    error = W32SimEseWrite(command == "change" ? kGroup : Instance55(database), database.c_str(),
                           static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)),
                           std::strtoull(argv[5], nullptr, 10), text.data(),
                           static_cast<DWORD>(text.size()));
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
