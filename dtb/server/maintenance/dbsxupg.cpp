// The client upgrade manager: which client platforms this server holds installations for,
// whether a registering client is to be upgraded, the list of files it is to copy, and the
// download slots, each held by one client connection until that connection ends or its time
// runs out. "version.dat" in the install root marks that downloads are under way. A slot's
// holder may read the files listed for it without a ticket until the slot ends.
// Locks: the database lock is never taken inside the list lock; the kernel's read allowances
// are changed inside it (their lock is a leaf).
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxoid_int.h"
#include "dbsxreg_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dbsxupg_int.h"
#include "dtb/client.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/file.h"
#include "sup/identity.h"
#include "sup/iobuf.h"
#include "sup/macro.h"
#include "sup/netaddr.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/rfile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t TRACE_UPGRADE = 24;
constexpr uint32_t TRACE_UNRELEASED = 1953;

// GET_UPGRADE_INFO's request body.
enum : uint32_t {
  RQ_ARCHITECTURE = kHeader,
  RQ_ARCHITECTURE_BYTES = 16,
  RQ_OS_CLASS = kHeader + 16,
  RQ_BUILD = kHeader + 20,
  RQ_BYTES = kHeader + 24,
};

enum : uint32_t {
  OS_CLASS_WINDOWS = 1,
  OS_CLASS_NETWARE = 2,
  OS_CLASS_LINUX = 3,
};

// The settings words of the root's upgrade property.
enum : uint32_t {
  SETTING_ENABLED = 0,
  SETTING_ANY_DIFFERENCE = 4,
  SETTING_MOST_DOWNLOADS = 8,
  SETTINGS_BYTES = 16,
};

constexpr char kListLockName[] = "Dtb: Upgrade download list";
constexpr char kHandlerName[] = "Upg: Event handler";
constexpr char kMacroTag[] = "Dtb: Client upgrade context";
constexpr char kVersionFile[] = "version.dat";
constexpr char kVersionTemporary[] = "version.dat.new";
constexpr char kUpgradeDirectories[] = "upgrade-*";
constexpr char kRecoveryModule[] = "dr6";
constexpr char kWindowsFolder[] = "win";
constexpr char kConfiguration[] = "configuration";
constexpr char kTimeoutKey[] = "upgradeDownloadTimeout";
constexpr uint32_t kHostBytes = 512;

struct VersionRow {
  const char* architecture;
  uint32_t osClass;
  PATH_MAP map;
};
constexpr VersionRow kVersions[DTB_UPGRADE_PLATFORMS] = {
    {"x86", OS_CLASS_NETWARE, 37}, {"x86", OS_CLASS_WINDOWS, 33},  {"x86_64", OS_CLASS_WINDOWS, 34},
    {"x86", OS_CLASS_LINUX, 35},   {"x86_64", OS_CLASS_LINUX, 36},
};

struct PeFile {
  PATH_MAP map;
  const char* name;
};
constexpr const char* kPeNames[] = {"winpeiso.wim", "oscdimg.exe", "wimfltr.inf", "wimfltr.sys",
                                    "wimgapi.dll",  "peimg.exe",   "ssshim.dll"};
constexpr PATH_MAP kPeMaps[] = {34, 33};

struct Required {
  PATH_MAP map;
  const char* pattern;  // null: the directory alone
};
constexpr Required kRequired[] = {
    {6, "$prefix$$os$drm.ini"},
    {6, "$prefix$device.ini"},
    {6, "$prefix$detect.ini"},
    {6, "$prefix$filter.ini"},
    {6, "$prefix$weblinks.xml"},
    {6, "$prefix$help.xml"},
    {25, "*"},
    {4, "*"},
    {8, "*"},
    {11, "*"},
    {2, "readme.txt"},
    {2, "readme.htm"},
    {2, "ancillary.txt"},
    {7, nullptr},
    {10, nullptr},
};

struct Setup {
  uint32_t osClass;
  const char* files;
  const char* program;
  PATH_MAP x86Map;
  PATH_MAP otherMap;
};
constexpr Setup kSetups[] = {
    {OS_CLASS_WINDOWS, "setup.exe", "$prefix$wingin.exe", 33, 34},
    {OS_CLASS_LINUX, "install", "$prefix$lincin", 35, 36},
    {OS_CLASS_NETWARE, "install.nlm", "$prefix$netcin.nlm", 37, 37},
};

struct Download {
  SVC_HANDLE connection;
  char host[kHostBytes];
  bool recoveryModule;
  bool peFilesReported;
  uint32_t since;  // the kernel's milliseconds when the slot was taken
};

struct Manager {
  bool detected[DTB_UPGRADE_PLATFORMS];
  SVC_HANDLE listLock;
  SVC_SEMAPHORE* pListLock;
  SVC_HANDLE eventHandler;
  std::vector<Download> downloads;
};

// Made at start, gone at stop; request handlers run only in between.
Manager* g_manager = nullptr;

class ListLock {
 public:
  ListLock() SUP_NO_THREAD_SAFETY_ANALYSIS
      : locked_(g_manager != nullptr &&
                SvcLockResourceEx(g_manager->listLock, g_manager->pListLock) == SVC_OK) {}
  ~ListLock() SUP_NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) SUP_IGNORE_STATUS(SvcUnlockResourceEx(g_manager->listLock, g_manager->pListLock));
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool locked() const { return locked_; }

 private:
  bool locked_;
};

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

uint32_t ReadSettings(uint8_t (&settings)[SETTINGS_BYTES]) {
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return DtbClsGetProperty(Engine(), &DtbWellKnownIds().root, DTB_ROOT_UPGRADE, sizeof settings, 0,
                           settings);
}

uint32_t Word(const uint8_t (&settings)[SETTINGS_BYTES], uint32_t offset) {
  return bytes::GetU32(settings + offset);
}

// How long a slot may be held, in milliseconds; 0 keeps it until its connection ends.
uint32_t SlotTimeout() {
  uint32_t seconds = DTB_UPGRADE_DEFAULT_TIMEOUT_SECONDS;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    if (SvcGetProfileDword(profile, kConfiguration, kTimeoutKey,
                           DTB_UPGRADE_DEFAULT_TIMEOUT_SECONDS, &seconds) != SVC_OK)
      seconds = DTB_UPGRADE_DEFAULT_TIMEOUT_SECONDS;
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  return seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
}

void PeerHost(SVC_HANDLE connection, _tagSYSADR* address, char (&host)[kHostBytes]) {
  host[0] = '\0';
  *address = _tagSYSADR{};
  if (SvcGetConnectionAddress(connection, address) != SVC_OK) return;
  SUP_IGNORE_STATUS(SvcGetStringFromAddress(address, sizeof host, host));
}

// ---- The marker file ----

void CreateVersionDatFile() {
  Msg(TRACE_UPGRADE, "Upg: Verifying version.dat exists");
  if (SvcDoesFileExist(PATH_MAP_INSTALL, kVersionFile) == SVC_OK) return;
  Msg(TRACE_UPGRADE, "Upg: Creating version.dat");
  // Made under a temporary name and renamed, so a reader never meets a half-made marker.
  const SVC_QWORD empty{};
  uint32_t status = SvcReplaceFileContents(PATH_MAP_INSTALL, kVersionTemporary, &empty, "");
  if (status == SVC_OK) status = SvcRenameEntry(PATH_MAP_INSTALL, kVersionTemporary, kVersionFile);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_INSTALL, kVersionTemporary));
    Msg(TRACE_UPGRADE, "Upg: Unable to create version.dat file.");
  }
}

void DeleteVersionDatFileIfIdle() {
  if (!g_manager->downloads.empty()) return;
  Msg(TRACE_UPGRADE, "Upg: Checking if version.dat exists for removal");
  if (SvcDoesFileExist(PATH_MAP_INSTALL, kVersionFile) != SVC_OK) return;
  Msg(TRACE_UPGRADE, "Upg: Deleting version.dat file. No more pending Client upgrades");
  SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_INSTALL, kVersionFile));
}

// ---- The download list; the list lock held ----

void RemoveEntries(SVC_HANDLE connection, bool expiredOnly, uint32_t now, uint32_t timeout) {
  auto& list = g_manager->downloads;
  bool removed = false;
  for (auto it = list.begin(); it != list.end();) {
    const bool match =
        expiredOnly ? timeout != 0 && now - it->since >= timeout : it->connection == connection;
    if (!match) {
      ++it;
      continue;
    }
    const std::string host = it->host;
    SUP_IGNORE_STATUS(SvcRevokeUnauthenticatedReads(it->connection));
    it = list.erase(it);
    removed = true;
    Msg(TRACE_UPGRADE, "Upg: Remove host %s from active upgrade list. Active count is now %d",
        host.c_str(), static_cast<int>(list.size()));
  }
  if (removed) DeleteVersionDatFileIfIdle();
}

// Whether the host has the recovery manager module registered and whether that registration
// reports the pre-installation files present; asked under the database lock.
void RecoveryModuleOf(const _tagSYSADR& address, bool* present, bool* peFiles) {
  *present = false;
  *peFiles = false;
  PrvDatabaseGuard lock;
  if (!lock.held()) return;
  SVC_HANDLE handle = 0;
  if (PrvRegFindByHostAndDriverName(&address, kRecoveryModule, &handle) == SVC_OK) {
    DTB_REG_ENTRY* entry = nullptr;
    if (PrvRegGetPointerEx(nullptr, 0, handle, &entry) == SVC_OK) {
      *present = true;
      *peFiles = entry->words[DTB_REG_WORD_PE_FILES] != 0;
      SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
    }
  }
}

uint32_t AddUpgradeDownload(const uint8_t (&settings)[SETTINGS_BYTES], SVC_HANDLE connection) {
  _tagSYSADR address{};
  Download entry{};
  PeerHost(connection, &address, entry.host);
  // Asked before the list lock is taken: the database lock is never taken inside it.
  RecoveryModuleOf(address, &entry.recoveryModule, &entry.peFilesReported);
  ListLock lock;
  if (!lock.locked()) return SVC_NOT_HANDLED;
  Msg(TRACE_UPGRADE, "Upg: Attempting to adding upgrade from host %s", entry.host);
  auto& list = g_manager->downloads;
  const uint32_t now = PrvNowMs();
  RemoveEntries(0, true, now, SlotTimeout());
  for (const Download& held : list) {
    if (held.connection == connection) return SVC_OK;
  }
  const uint32_t most = Word(settings, SETTING_MOST_DOWNLOADS);
  if (list.size() >= most) {
    Msg(TRACE_UPGRADE,
        "Upg: Upgrade from host %s refused since there are too many active upgrades %lu",
        entry.host, static_cast<unsigned long>(list.size()));
    return DTB_STATUS_TOO_MANY_UPGRADES;
  }
  entry.connection = connection;
  entry.since = now;
  list.push_back(entry);
  Msg(TRACE_UPGRADE, "Upg: Added upgrade from host %s. Active count is %d.", entry.host,
      static_cast<int>(list.size()));
  if (list.size() == 1) CreateVersionDatFile();
  return SVC_OK;
}

// The files listed for a connection become readable to it without a ticket while it holds
// its slot: a registering client copies them before it has logged in.
uint32_t AllowListedReads(SVC_HANDLE connection, const std::vector<DTB_UPGRADE_ENTRY>& entries) {
  ListLock lock;
  if (!lock.locked()) return SVC_NOT_HANDLED;
  bool holds = false;
  for (const Download& held : g_manager->downloads) holds |= held.connection == connection;
  if (!holds) return DTB_STATUS_TOO_MANY_UPGRADES;
  for (const DTB_UPGRADE_ENTRY& entry : entries) {
    if (entry.action == DTB_UPGRADE_DIRECTORY) continue;
    const uint32_t status = SvcAllowUnauthenticatedRead(connection, entry.pathMap, entry.path);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

bool HostHasRecoveryModule(SVC_HANDLE connection) {
  ListLock lock;
  if (!lock.locked()) return false;
  for (const Download& held : g_manager->downloads) {
    if (held.connection == connection) return held.recoveryModule;
  }
  return false;
}

// ---- The decision ----

// The rows of both Windows folders name the same files below "win/<architecture>", so each
// name is looked for once.
bool ArePeFilesPresent(const VersionRow& row) {
  for (const char* name : kPeNames) {
    char path[SVC_PATH_BYTES] = {};
    Utf8ncpy(path, kWindowsFolder, sizeof path);
    if (SvcAppendPathEntry(row.architecture, sizeof path, path) != SVC_OK ||
        SvcAppendPathEntry(name, sizeof path, path) != SVC_OK ||
        SvcDoesFileExist(PATH_MAP_INSTALL, path) != SVC_OK) {
      Msg(TRACE_UPGRADE, "Upg: Failed to locate pe file %s", name);
      return false;
    }
  }
  return true;
}

bool ShouldHostBeUpgraded(SVC_HANDLE connection, const uint8_t (&settings)[SETTINGS_BYTES],
                          const VersionRow& row, uint32_t clientBuild) {
  _tagSYSADR address{};
  char host[kHostBytes] = {};
  PeerHost(connection, &address, host);
  bool recovery = false;
  bool peFiles = false;
  RecoveryModuleOf(address, &recovery, &peFiles);
  if (recovery && !peFiles && ArePeFilesPresent(row)) return true;
  const uint32_t serverBuild = SvcGetBuildVersion(nullptr);
  return Word(settings, SETTING_ANY_DIFFERENCE) == 0 ? clientBuild < serverBuild
                                                     : clientBuild != serverBuild;
}

const VersionRow* GetVersionEntry(SVC_HANDLE connection, const uint8_t (&settings)[SETTINGS_BYTES],
                                  const char* architecture, uint32_t osClass, uint32_t build) {
  if (Word(settings, SETTING_ENABLED) == 0) return nullptr;
  for (uint32_t i = 0; i < DTB_UPGRADE_PLATFORMS; ++i) {
    const VersionRow& row = kVersions[i];
    if (!g_manager->detected[i] || row.osClass != osClass ||
        Utf8icmp(row.architecture, architecture) != 0)
      continue;
    return ShouldHostBeUpgraded(connection, settings, row, build) ? &row : nullptr;
  }
  return nullptr;
}

// ---- The reply's entries ----

class Reply {
 public:
  Reply(SVC_HANDLE connection, SVC_HANDLE macros) : connection_(connection), macros_(macros) {}
  uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }
  const std::vector<DTB_UPGRADE_ENTRY>& entries() const { return entries_; }

  uint32_t AddPath(PATH_MAP map) {
    for (const DTB_UPGRADE_ENTRY& entry : entries_) {
      if (entry.action == DTB_UPGRADE_DIRECTORY && entry.pathMap == map) return SVC_OK;
    }
    char directory[SVC_PATH_BYTES] = {};
    char root[SVC_PATH_BYTES] = {};
    uint32_t status = SvcGetPathMap(map, sizeof directory, directory);
    if (status == SVC_OK) status = SvcGetPathMap(PATH_MAP_INSTALL, sizeof root, root);
    if (status != SVC_OK) return status;
    const char* text = directory;
    const size_t rootLength = std::strlen(root);
    // Only a folder inside the root is relative to it: "/opt/kr-old" is not beneath "/opt/kr".
    if (rootLength != 0 && std::strncmp(directory, root, rootLength) == 0 &&
        (directory[rootLength] == '/' || directory[rootLength] == '\0' ||
         root[rootLength - 1] == '/')) {
      text = directory + rootLength;
      while (*text == '/') ++text;
    }
    return Add(DTB_UPGRADE_DIRECTORY, map, text);
  }

  uint32_t AddFiles(PATH_MAP map, const char* pattern) {
    char expanded[256] = {};
    Utf8ncpy(expanded, pattern, sizeof expanded);
    uint32_t status = SvcExpandStringEx(macros_, sizeof expanded, expanded);
    if (status == SVC_OK) status = AddPath(map);
    if (status != SVC_OK) return status;
    // "*" is every file here; the kernel's own "*" would stop at a name's first ".".
    const char* listed = std::strcmp(expanded, "*") == 0 ? "" : expanded;
    SVC_FIND find{};
    for (status = SvcFindFirst(map, "", listed, &find); status == SVC_OK;
         status = SvcFindNext(&find)) {
      if ((find.attributes & SVC_ATTRIBUTE_DIRECTORY) != 0 || !ShouldFileBeAdded(map, find.name))
        continue;
      status = Add(DTB_UPGRADE_FILE, map, find.name);
      if (status != SVC_OK) break;
    }
    SUP_IGNORE_STATUS(SvcFindClose(&find));
    return status == SVC_NOT_FOUND ? SVC_OK : status;
  }

  uint32_t AddSetup(PATH_MAP map, const char* name) {
    char expanded[256] = {};
    Utf8ncpy(expanded, name, sizeof expanded);
    uint32_t status = SvcExpandStringEx(macros_, sizeof expanded, expanded);
    if (status == SVC_OK) status = AddPath(map);
    if (status != SVC_OK) return status;
    for (const DTB_UPGRADE_ENTRY& entry : entries_) {
      if (entry.action == DTB_UPGRADE_SETUP && entry.pathMap == map &&
          Utf8icmp(entry.path, expanded) == 0)
        return SVC_OK;
    }
    return Add(DTB_UPGRADE_SETUP, map, expanded);
  }

  uint32_t AddVersionFile() { return Add(DTB_UPGRADE_FILE, PATH_MAP_INSTALL, kVersionFile); }

 private:
  bool ShouldFileBeAdded(PATH_MAP map, const char* name) {
    for (PATH_MAP peMap : kPeMaps) {
      if (peMap != map) continue;
      for (const char* pe : kPeNames) {
        if (Utf8icmp(pe, name) == 0) return HostHasRecoveryModule(connection_);
      }
    }
    return true;
  }

  uint32_t Add(uint32_t action, PATH_MAP map, const char* text) {
    DTB_UPGRADE_ENTRY entry{};
    entry.action = action;
    entry.pathMap = map;
    if (Utf8size(text) > sizeof entry.path) return SVC_BUFFER_TOO_SMALL;
    Utf8ncpy(entry.path, text, sizeof entry.path);
    // The reply is written once at the end; an entry it could not carry fails here.
    const uint64_t reply =
        kHeader + DTB_UPGRADE_HEADER_BYTES + uint64_t{DTB_UPGRADE_ENTRY_BYTES} * (count() + 1);
    if (reply > SVC_PACKET_MAX_LENGTH) return SVC_BUFFER_TOO_SMALL;
    entries_.push_back(entry);
    return SVC_OK;
  }

  SVC_HANDLE connection_;
  SVC_HANDLE macros_;
  std::vector<DTB_UPGRADE_ENTRY> entries_;
};

uint32_t BuildUpgradeFileArray(Reply* reply, const VersionRow& row, uint32_t clientOsClass,
                               const char* clientArchitecture) {
  uint32_t status = reply->AddFiles(row.map, "*");
  if (status == SVC_OK) status = reply->AddPath(row.map);
  for (const Required& required : kRequired) {
    if (status != SVC_OK) return status;
    status = required.pattern == nullptr ? reply->AddPath(required.map)
                                         : reply->AddFiles(required.map, required.pattern);
  }
  if (status == SVC_OK) status = reply->AddVersionFile();
  if (status != SVC_OK) return status;
  for (const Setup& setup : kSetups) {
    if (setup.osClass != clientOsClass) continue;
    status = reply->AddFiles(PATH_MAP_INSTALL, setup.files);
    const PATH_MAP map = Utf8icmp(clientArchitecture, "x86") == 0 ? setup.x86Map : setup.otherMap;
    if (status == SVC_OK) status = reply->AddSetup(map, setup.program);
    return status;
  }
  return SVC_OK;
}

uint32_t AllocateCustomMacros(const VersionRow& row, SVC_HANDLE* macros) {
  uint32_t status = SvcAllocateMacroContext(kMacroTag, macros);
  if (status != SVC_OK) return status;
  char prefix[64] = {};
  status = SvcGetOSClassPrefix(row.osClass, sizeof prefix, prefix);
  if (status == SVC_OK) status = SvcSetCustomKeyEx(*macros, 0, "os", prefix);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseMacroContext(macros));
  return status;
}

void FillFixedPart(DTB_UPGRADE_INFO* info) {
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  info->buildVersion = SvcGetBuildVersion(nullptr);
  Utf8ncpy(info->identity, identity->product, sizeof info->identity);
  info->identityWord1 = identity->vermajor;
  info->identityWord2 = identity->verminor;
  const uint32_t osClass = SvcGetOSClassEx(-1);
  info->osClassBit = osClass < 32 ? 1u << osClass : 0;
}

// Writes the reply into the connection's current buffer; the count is 0 unless it succeeded.
// The request's status, or the failure to grow the buffer for its reply.
uint32_t WriteReply(SVC_HANDLE connection, const DTB_UPGRADE_INFO& header,
                    const std::vector<DTB_UPGRADE_ENTRY>& entries, uint32_t status) {
  DTB_UPGRADE_INFO info = header;
  info.count = status == SVC_OK ? static_cast<uint32_t>(entries.size()) : 0;
  const uint32_t bytes = kHeader + DTB_UPGRADE_HEADER_BYTES + DTB_UPGRADE_ENTRY_BYTES * info.count;
  uint8_t* packet = nullptr;
  const uint32_t grown = SvcResizeConnectionBuffer(connection, bytes, &packet);
  if (grown != SVC_OK) return grown;
  std::memset(packet + kHeader, 0, bytes - kHeader);
  SUP_IGNORE_STATUS(DtbClsPut_DTB_UPGRADE_INFO(&info, entries.data(), bytes - kHeader,
                                               packet + kHeader, nullptr));
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, bytes));
  return status;
}

uint32_t UpgradeEventHandler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != SVC_EVENT_CONNECTION_ENDED || arguments == nullptr) return SVC_NOT_HANDLED;
  ListLock lock;
  if (lock.locked()) RemoveEntries(arguments[0].value.u64, false, 0, 0);
  return SVC_NOT_HANDLED;
}

void SearchForValidVersionEntries() {
  for (uint32_t i = 0; i < DTB_UPGRADE_PLATFORMS; ++i) {
    const VersionRow& row = kVersions[i];
    char prefix[64] = {};
    char folder[SVC_PATH_BYTES] = {};
    uint32_t status = SvcGetOSClassPrefix(row.osClass, sizeof prefix, prefix);
    if (status == SVC_OK) status = SvcGetPathMap(PATH_MAP_INSTALL, sizeof folder, folder);
    if (status == SVC_OK) status = SvcAppendPathEntry(prefix, sizeof folder, folder);
    if (status == SVC_OK) status = SvcAppendPathEntry(row.architecture, sizeof folder, folder);
    if (status == SVC_OK) status = SvcDoesFileExist(PATH_MAP_NONE, folder);
    g_manager->detected[i] = status == SVC_OK;
    if (status == SVC_OK) {
      Msg(TRACE_UPGRADE, "Upg: Detected upgrade os %s", folder);
    } else {
      Msg(TRACE_UPGRADE, "Upg: Failed to detect upgrade os %s (%e)", folder, status);
    }
    SUP_IGNORE_STATUS(SvcSetPathMap(row.map, folder));
  }
}

}  // namespace

uint32_t PrvInitClientUpgradeManager(uint64_t) {
  if (g_manager != nullptr) return SVC_OK;
  g_manager = new (std::nothrow) Manager{};
  if (g_manager == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      SvcAllocateResourceLockEx(kListLockName, &g_manager->listLock, &g_manager->pListLock);
  if (status == SVC_OK) {
    SearchForValidVersionEntries();
    SUP_IGNORE_STATUS(SvcDeleteDirectoryPattern(PATH_MAP_TEMP, kUpgradeDirectories));
    status =
        PrvAllocateEngineEventHandler(UpgradeEventHandler, kHandlerName, &g_manager->eventHandler);
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeinitClientUpgradeManager());
  return status;
}

uint32_t PrvDeinitClientUpgradeManager() {
  if (g_manager == nullptr) return SVC_OK;
  SUP_IGNORE_STATUS(PrvReleaseEngineEventHandler(&g_manager->eventHandler));
  if (g_manager->listLock != 0) {
    {
      ListLock lock;
      for (const Download& held : g_manager->downloads) {
        Msg(TRACE_UNRELEASED, "Upg: Unreleased upgrade entry %s", held.host);
        SUP_IGNORE_STATUS(SvcRevokeUnauthenticatedReads(held.connection));
      }
      g_manager->downloads.clear();
    }
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(g_manager->listLock, &g_manager->pListLock));
  }
  delete g_manager;
  g_manager = nullptr;
  return SVC_OK;
}

uint32_t PrvRpl_DTB_GET_UPGRADE_INFO(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet) {
  DTB_UPGRADE_INFO header{};
  std::vector<DTB_UPGRADE_ENTRY> none;
  if (length < RQ_BYTES || g_manager == nullptr ||
      std::memchr(packet + RQ_ARCHITECTURE, 0, RQ_ARCHITECTURE_BYTES) == nullptr) {
    const uint32_t status = g_manager == nullptr ? SVC_NOT_HANDLED : SVC_BAD_ARGUMENT;
    return WriteReply(connection, header, none, status);
  }
  char architecture[RQ_ARCHITECTURE_BYTES] = {};
  std::memcpy(architecture, packet + RQ_ARCHITECTURE, RQ_ARCHITECTURE_BYTES);
  const uint32_t osClass = bytes::GetU32(packet + RQ_OS_CLASS);
  const uint32_t build = bytes::GetU32(packet + RQ_BUILD);

  uint8_t settings[SETTINGS_BYTES] = {};
  uint32_t status = ReadSettings(settings);
  const VersionRow* row = nullptr;
  if (status == SVC_OK) {
    row = GetVersionEntry(connection, settings, architecture, osClass, build);
    if (row == nullptr) status = DTB_STATUS_NO_UPGRADE;
  }
  if (status == SVC_OK) FillFixedPart(&header);
  if (status == SVC_OK) status = AddUpgradeDownload(settings, connection);
  SVC_HANDLE macros = 0;
  if (status == SVC_OK) status = AllocateCustomMacros(*row, &macros);
  Reply reply(connection, macros);
  if (status == SVC_OK) status = BuildUpgradeFileArray(&reply, *row, osClass, architecture);
  if (status == SVC_OK) status = AllowListedReads(connection, reply.entries());
  if (macros != 0) SUP_IGNORE_STATUS(SvcReleaseMacroContext(&macros));
  return WriteReply(connection, header, reply.entries(), status);
}

uint32_t PrvRpl_DTB_BEGIN_UPGRADE_DOWNLOAD(_tagSYSINS*, SVC_HANDLE connection, uint32_t,
                                           uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (g_manager == nullptr) return SVC_NOT_HANDLED;
  uint8_t settings[SETTINGS_BYTES] = {};
  const uint32_t status = ReadSettings(settings);
  if (status != SVC_OK) return status;
  return AddUpgradeDownload(settings, connection);
}

uint32_t PrvGetUpgradeDownloadCount() {
  ListLock lock;
  return lock.locked() ? static_cast<uint32_t>(g_manager->downloads.size()) : 0;
}
