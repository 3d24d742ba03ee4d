// The domain controller of a stand-in world with no node on it, for the end-to-end tests (never
// installed). "WORLD lay KIB" makes the machine a domain controller whose directory database
// holds KIB KiB of changes, its logs closed below them; "WORLD change OFFSET TEXT" changes the
// database (logging the change); "WORLD restoremode on|off" enters or leaves Directory Services
// Restore Mode, leaving it taking a registered restore; "WORLD state NAME" prints whether the
// service runs; "WORLD burflags" prints the restore kind the replication service keeps for its
// next start. "lay" also gives the machine the system volume's replica set, the WMI service
// serving only its export, removable storage, the licensing server and the DHCP server over the
// files the test laid out for them. Each saves the world. Exit code 1 with "failed ERROR" on any
// failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "w32sim/certadm.h"
#include "w32sim/ese.h"
#include "w32sim/ntdsbcli.h"
#include "w32sim/ntfrs.h"
#include "w32sim/ntms.h"
#include "w32sim/query.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "w32sim/tls.h"
#include "w32sim/wbem.h"
#include "w32sim/world.h"

namespace {

constexpr char16_t kDirectory[] = u"NTDS";
constexpr char16_t kDirectoryDatabase[] = u"ntds";
constexpr char16_t kAuthority[] = u"WIN-NODE-CA";
constexpr char16_t kAuthorityFolder[] = u"C:\\WINNT\\System32\\CertLog";

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Changes of `kib` KiB from the start of an instance's database, logged in its current log.
DWORD Fill(const char16_t* instance, const char16_t* database, uint32_t kib, uint64_t seed) {
  std::vector<char> block(1024);
  uint64_t state = seed;
  DWORD error = 0;
  for (uint32_t at = 0; error == 0 && at < kib; ++at) {
    for (char& c : block) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      c = static_cast<char>(state >> 56);
    }
    error = W32SimEseWrite(instance, database, 0, uint64_t{at} * block.size(), block.data(),
                           static_cast<DWORD>(block.size()));
  }
  return error;
}

int Failed(DWORD error) {
  std::printf("failed %lu\n", static_cast<unsigned long>(error));
  W32SimCloseWorld();
  return 1;
}

// The indexing catalog "Web" with its location under the service's catalogs key.
DWORD AddCatalog() {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ContentIndex\\Catalogs\\Web", 0,
      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const char16_t location[] = u"C:\\Inetpub";
  status = RegSetValueExW(key, u"Location", 0, REG_SZ, reinterpret_cast<const BYTE*>(location),
                          sizeof location);
  (void)RegCloseKey(key);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  return W32SimAddCatalog(u"Web", location, CICAT_WRITABLE);
}

DWORD Lay(uint32_t kib) {
  W32SIM_DIRECTORY directory{};
  directory.registryValues = TRUE;
  DWORD error = W32SimAddDirectory(&directory);
  if (error == 0) error = W32SimAddCertificateAuthority(kAuthority, kAuthorityFolder, 0, TRUE);
  if (error == 0) error = Fill(kDirectory, kDirectoryDatabase, kib, 0x9E3779B97F4A7C15u);
  if (error == 0) error = Fill(kAuthority, kAuthority, kib, 0x2545F4914F6CDD1Du);
  if (error == 0) error = AddCatalog();
  if (error == 0) {
    error = W32SimAddReplicaSet(u"DOMAIN SYSTEM VOLUME (SYSVOL SHARE)", TRUE,
                                u"C:\\WINNT\\SYSVOL\\domain\0", nullptr);
  }
  if (error == 0)
    error = W32SimAddWmiRepository(u"%SystemRoot%\\System32\\wbem\\Repository", FALSE);
  if (error == 0) error = W32SimAddNtmsService();
  if (error == 0) error = W32SimAddTlsLicensing(u"C:\\WINNT\\System32\\LServer");
  if (error == 0) error = W32SimAddDhcpServer(TRUE);
  return error;
}

// The restore kind the replication service keeps for its next start, in hexadecimal, or "none".
DWORD RestoreFlags() {
  HKEY key = nullptr;
  DWORD flags = 0, size = sizeof flags;
  std::u16string path = Wide(W32SIM_FRS_DEFAULT_KEY);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    if (RegQueryValueExW(key, u"BurFlags", nullptr, nullptr, reinterpret_cast<BYTE*>(&flags),
                         &size) != ERROR_SUCCESS) {
      flags = 0;
    }
    (void)RegCloseKey(key);
  }
  if (flags == 0) {
    std::printf("none\n");
  } else {
    std::printf("%lX\n", static_cast<unsigned long>(flags));
  }
  return 0;
}

// Whether the service runs, as "running" or "stopped".
DWORD State(const std::string& name) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  const SC_HANDLE service = manager == nullptr
                                ? nullptr
                                : OpenServiceW(manager, Wide(name).c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  const DWORD error =
      service != nullptr && QueryServiceStatus(service, &status) ? 0 : GetLastError();
  if (service != nullptr) (void)CloseServiceHandle(service);
  if (manager != nullptr) (void)CloseServiceHandle(manager);
  if (error == 0)
    std::printf("%s\n", status.dwCurrentState == SERVICE_RUNNING ? "running" : "stopped");
  return error;
}

DWORD Start(const std::string& name) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  const SC_HANDLE service =
      manager == nullptr ? nullptr : OpenServiceW(manager, Wide(name).c_str(), SERVICE_START);
  const DWORD error = service != nullptr && StartServiceW(service, 0, nullptr) ? 0 : GetLastError();
  if (service != nullptr) (void)CloseServiceHandle(service);
  if (manager != nullptr) (void)CloseServiceHandle(manager);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(
        "usage: %s WORLD lay KIB | change ntds|ca OFFSET TEXT | restoremode on|off | start NAME | "
        "state NAME | burflags | catalog\n",
        argv[0]);
    return 2;
  }
  DWORD error = W32SimOpenWorld(argv[1]);
  if (error != 0) return Failed(error);
  const std::string command = argv[2];
  if (command == "lay" && argc == 4) {
    error = Lay(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  } else if (command == "change" && argc == 6) {
    const bool directory = std::strcmp(argv[3], "ntds") == 0;
    const std::string text = argv[5];
    error = W32SimEseWrite(
        directory ? kDirectory : kAuthority, directory ? kDirectoryDatabase : kAuthority, 0,
        std::strtoull(argv[4], nullptr, 10), text.data(), static_cast<DWORD>(text.size()));
  } else if (command == "restoremode" && argc == 4) {
    error = W32SimSetDirectoryRestoreMode(std::strcmp(argv[3], "on") == 0 ? TRUE : FALSE);
  } else if (command == "catalog" && argc == 3) {
    std::printf("%lu\n", static_cast<unsigned long>(W32SimCatalogState(u"Web")));
    W32SimCloseWorld();
    return 0;
  } else if (command == "start" && argc == 4) {
    error = Start(argv[3]);
  } else if (command == "burflags" && argc == 3) {
    error = RestoreFlags();
    W32SimCloseWorld();
    return 0;
  } else if (command == "state" && argc == 4) {
    error = State(argv[3]);
    if (error != 0) return Failed(error);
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
