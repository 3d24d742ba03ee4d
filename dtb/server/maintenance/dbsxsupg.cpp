// The server upgrade manager: the catalog server fetches a newer installation of the product
// for itself. It asks the update service which update and beta builds there are, downloads a
// build's pack archive into a temporary file on a work-pool thread, checks the whole file's
// signature with the verification key before anything is extracted, and extracts it into
// "update-<version>" or "beta-<version>" in the temp directory. Running the setup is not its
// work. Requests 65-68 read and steer it.
//
// The update service speaks HTTP: "GET /update/info" answers lines "key=value" with the keys
// update.version, update.size, update.pack, update.signature and the same for beta; a
// version is "major.minor.revision.build", a pack and its signature are paths on the same
// server. The signature is a detached signature of the whole pack file (SHA-256 with the key's
// own scheme).
//
// Locks: the database lock guards the update information, its copy and the slots' work items;
// a slot's state and byte count are atomics the download worker reads and writes between
// pieces. No lock is held while the worker talks to the update service.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxstore_int.h"
#include "dbsxsupg_int.h"
#include "dtb/signature.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/http.h"
#include "sup/identity.h"
#include "sup/iobuf.h"
#include "sup/pack.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "sup/work.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t TRACE_UPGRADE = 24;

enum : uint32_t {
  RQ_VIEW = kHeader,
  RQ_FLAG = kHeader + 8,
  RQ_BYTES_WITH_FLAG = kHeader + 12,
  RQ_BYTES = kHeader + 8,
  INFO_REPLY_BYTES = kHeader + DTB_SERVER_UPGRADE_INFO_BYTES,
  STATUS_REPLY_BYTES = kHeader + DTB_SERVER_UPGRADE_STATUS_BYTES,
  // Words of the update information.
  INFO_PRESENT = 16,
  INFO_MAJOR = 20,
  INFO_MINOR = 24,
  INFO_REVISION = 28,
  INFO_BUILD = 32,
  INFO_SIZE = 40,
  INFO_BETA = 32,  // the beta's words follow the update's at this distance
  // A slot of the status record.
  SLOT_WORK = 0,
  SLOT_RECEIVED = 8,
  SLOT_SIZE = 12,
  SLOT_STATE = 16,
  SLOT_STATUS = 20,
  SLOT_BYTES = 24,
  STATUS_INFO = 48,
  PIECE_BYTES = 512,
  SIGNATURE_MAX_BYTES = DTB_SIGNATURE_MAX_BYTES,
  KINDS = 2,
  KIND_BETA = 0,
  KIND_UPDATE = 1,
};
static_assert(uint32_t{STATUS_INFO} + DTB_SERVER_UPGRADE_INFO_BYTES ==
              DTB_SERVER_UPGRADE_STATUS_BYTES);
static_assert(2 * SLOT_BYTES <= STATUS_INFO);

constexpr char kWorkName[] = "Upgrade Download";
constexpr char kInfoPath[] = "/update/info";
constexpr char kConfiguration[] = "configuration";
constexpr char kServerKey[] = "updateServer";
constexpr const char* kFolderPrefix[KINDS] = {"beta-", "update-"};
constexpr const char* kKeyPrefix[KINDS] = {"beta.", "update."};
constexpr const char* kLeftOver[] = {"update-*", "beta-*", "setup-*"};
constexpr uint32_t kPathBytes = 256;

struct Slot {
  SVC_HANDLE work;  // database lock
  std::atomic<uint32_t> received;
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> status;
};

struct Manager {
  Slot slots[KINDS];
  uint8_t info[DTB_SERVER_UPGRADE_INFO_BYTES];      // as the update service last gave it
  uint8_t infoCopy[DTB_SERVER_UPGRADE_INFO_BYTES];  // taken at the last START
  char pack[KINDS][kPathBytes];
  char signature[KINDS][kPathBytes];
  bool available[KINDS];
  std::atomic<bool> stopping;
};

Manager* g_manager = nullptr;

uint32_t Word(const uint8_t* info, uint32_t kind, uint32_t offset) {
  return bytes::GetU32(info + offset + (kind == KIND_BETA ? uint32_t{INFO_BETA} : 0u));
}

std::string Setting(const char* key) {
  char text[1024] = {};
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    if (SvcGetProfileString(profile, kConfiguration, key, "", sizeof text, text) != SVC_OK)
      text[0] = '\0';
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  return text;
}

std::vector<uint8_t> VerificationKey() {
  std::vector<uint8_t> key(DTB_VERIFY_KEY_MAX_BYTES);
  uint32_t length = 0;
  if (DtbGetUpdateVerificationKey(static_cast<uint32_t>(key.size()), key.data(), &length) != SVC_OK)
    return {};
  key.resize(length);
  return key;
}

void VersionText(const uint8_t* info, uint32_t kind, char (&text)[64]) {
  Txtsnprintf(text, sizeof text, "%lu.%lu.%02lu.%lu",
              static_cast<unsigned long>(Word(info, kind, INFO_MAJOR)),
              static_cast<unsigned long>(Word(info, kind, INFO_MINOR)),
              static_cast<unsigned long>(Word(info, kind, INFO_REVISION)),
              static_cast<unsigned long>(Word(info, kind, INFO_BUILD)));
}

void FolderName(const uint8_t* info, uint32_t kind, char (&folder)[96]) {
  char version[64];
  VersionText(info, kind, version);
  Txtsnprintf(folder, sizeof folder, "%s%s", kFolderPrefix[kind], version);
}

// Versions compare word by word: major, minor, revision, build.
int CompareVersion(const uint32_t (&a)[4], const uint32_t (&b)[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void VersionOf(const uint8_t* info, uint32_t kind, uint32_t (&version)[4]) {
  version[0] = Word(info, kind, INFO_MAJOR);
  version[1] = Word(info, kind, INFO_MINOR);
  version[2] = Word(info, kind, INFO_REVISION);
  version[3] = Word(info, kind, INFO_BUILD);
}

void RunningVersion(uint32_t (&version)[4]) {
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  version[0] = identity->vermajor;
  version[1] = identity->verminor / 100;
  version[2] = identity->verminor % 100;
  version[3] = SvcGetBuildVersion(nullptr);
}

// Database lock held.
void ComputeAvailability() {
  uint32_t running[4];
  uint32_t update[4];
  uint32_t beta[4];
  RunningVersion(running);
  VersionOf(g_manager->infoCopy, KIND_UPDATE, update);
  VersionOf(g_manager->infoCopy, KIND_BETA, beta);
  const bool hasUpdate = Word(g_manager->infoCopy, KIND_UPDATE, INFO_PRESENT) != 0;
  const bool hasBeta = Word(g_manager->infoCopy, KIND_BETA, INFO_PRESENT) != 0;
  g_manager->available[KIND_UPDATE] = hasUpdate && CompareVersion(update, running) > 0;
  g_manager->available[KIND_BETA] = hasBeta && CompareVersion(beta, running) > 0 &&
                                    (!hasUpdate || CompareVersion(beta, update) > 0);
}

// ---- The update service ----

bool ParseVersion(const char* text, uint32_t (&version)[4]) {
  unsigned long parts[4] = {};
  char tail = 0;
  if (std::sscanf(text, "%lu.%lu.%lu.%lu%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) !=
      4)
    return false;
  for (int i = 0; i < 4; ++i) {
    if (parts[i] > UINT32_MAX) return false;
    version[i] = static_cast<uint32_t>(parts[i]);
  }
  return true;
}

// A path on the update server: absolute, printable, no "..".
bool PlainServerPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() >= kPathBytes) return false;
  if (path.find("..") != std::string::npos) return false;
  for (unsigned char c : path) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

struct Fetched {
  uint8_t info[DTB_SERVER_UPGRADE_INFO_BYTES] = {};
  char pack[KINDS][kPathBytes] = {};
  char signature[KINDS][kPathBytes] = {};
};

uint32_t ParseInformation(const char* body, Fetched* fetched) {
  std::string text = body;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    for (uint32_t kind = 0; kind < KINDS; ++kind) {
      const std::string prefix = kKeyPrefix[kind];
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string field = key.substr(prefix.size());
      uint8_t* words = fetched->info + (kind == KIND_BETA ? uint32_t{INFO_BETA} : 0u);
      if (field == "version") {
        uint32_t version[4];
        if (!ParseVersion(value.c_str(), version)) return SVC_DAMAGED;
        bytes::PutU32(words + INFO_PRESENT, 1);
        bytes::PutU32(words + INFO_MAJOR, version[0]);
        bytes::PutU32(words + INFO_MINOR, version[1]);
        bytes::PutU32(words + INFO_REVISION, version[2]);
        bytes::PutU32(words + INFO_BUILD, version[3]);
      } else if (field == "size") {
        char* stop = nullptr;
        const unsigned long size = std::strtoul(value.c_str(), &stop, 10);
        if (stop == value.c_str() || *stop != '\0' || size > UINT32_MAX) return SVC_DAMAGED;
        bytes::PutU32(words + INFO_SIZE, static_cast<uint32_t>(size));
      } else if (field == "pack" || field == "signature") {
        if (!PlainServerPath(value)) return SVC_DAMAGED;
        Utf8ncpy(field == "pack" ? fetched->pack[kind] : fetched->signature[kind], value.c_str(),
                 kPathBytes);
      }
    }
  }
  return SVC_OK;
}

uint32_t OpenUpdateService(const char* path, SVC_HANDLE* http) {
  *http = 0;
  const std::string address = Setting(kServerKey);
  if (address.empty()) return SVC_NOT_HANDLED;  // no update service configured
  uint32_t status = SvcHttpAllocateContextEx(address.c_str(), http);
  if (status == SVC_OK) status = SvcHttpGet(*http, path);
  uint32_t code = 0;
  if (status == SVC_OK) status = SvcHttpGetResponseCode(*http, &code);
  if (status == SVC_OK && code != 200) status = SVC_NOT_FOUND;
  if (status != SVC_OK && *http != 0) {
    SUP_IGNORE_STATUS(SvcHttpReleaseContext(*http));
    *http = 0;
  }
  return status;
}

uint32_t FetchInformation(Fetched* fetched) {
  SVC_HANDLE http = 0;
  uint32_t status = OpenUpdateService(kInfoPath, &http);
  if (status != SVC_OK) return status;
  status = SvcHttpLoadResponseBody(http);
  const char* body = nullptr;
  if (status == SVC_OK) status = SvcHttpGetResponseBuffer(http, HTTP_BUFFER_BODY, &body);
  if (status == SVC_OK) status = ParseInformation(body, fetched);
  SUP_IGNORE_STATUS(SvcHttpReleaseContext(http));
  return status;
}

// ---- The download worker ----

// The pack into the temporary file in pieces, each a point where a cancel or the service's
// stop ends it; never more than the size the update information announced.
uint32_t ReadPack(SVC_HANDLE http, Slot& slot, SVC_HANDLE file, uint32_t length) {
  uint8_t piece[PIECE_BYTES];
  uint32_t offset = 0;
  while (offset < length) {
    uint32_t expected = 2;  // cancel requested
    if (slot.state.compare_exchange_strong(expected, 4)) return SVC_STOP_REQUESTED;
    if (g_manager->stopping.load()) return SVC_NO_MORE;
    const uint32_t count = std::min<uint32_t>(PIECE_BYTES, length - offset);
    uint32_t status = SvcHttpReadBody(http, count, piece);
    if (status == SVC_OK) status = SvcWriteFile(file, offset, count, piece);
    if (status != SVC_OK) return status;
    offset += count;
    slot.received.fetch_add(count);
  }
  return SvcFlushFile(file);
}

uint32_t DownloadPack(Slot& slot, const char* path, uint32_t announced, const char* tempPack) {
  SVC_HANDLE http = 0;
  uint32_t status = OpenUpdateService(path, &http);
  if (status != SVC_OK) return status;
  uint32_t length = 0;
  if (SvcHttpGetHeaderTokenNumber(http, "Content-Length", &length) != SVC_OK || length == 0 ||
      length > announced) {
    Msg(TRACE_UPGRADE, "Upgrade: Failed to parse size for upgrade (%e)",
        DTB_STATUS_UPGRADE_NO_SIZE);
    SUP_IGNORE_STATUS(SvcHttpReleaseContext(http));
    return DTB_STATUS_UPGRADE_NO_SIZE;
  }
  SVC_HANDLE file = 0;
  status = SvcOpenFile(PATH_MAP_TEMP, tempPack,
                       SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE_TRUNCATE, &file);
  if (status == SVC_OK) {
    status = ReadPack(http, slot, file, length);
    const uint32_t closed = SvcCloseFile(file);
    if (status == SVC_OK) status = closed;
  }
  SUP_IGNORE_STATUS(SvcHttpReleaseContext(http));
  return status;
}

uint32_t FetchSignature(const char* path, std::vector<uint8_t>* signature) {
  SVC_HANDLE http = 0;
  uint32_t status = OpenUpdateService(path, &http);
  if (status != SVC_OK) return status;
  uint32_t length = 0;
  status = SvcHttpGetHeaderTokenNumber(http, "Content-Length", &length);
  if (status == SVC_OK && (length == 0 || length > SIGNATURE_MAX_BYTES)) status = SVC_DAMAGED;
  if (status == SVC_OK) {
    signature->resize(length);
    status = SvcHttpReadBody(http, length, signature->data());
  }
  SUP_IGNORE_STATUS(SvcHttpReleaseContext(http));
  return status;
}

uint32_t Extract(const char* tempPack, const char* folder, const std::vector<uint8_t>& key) {
  Msg(TRACE_UPGRADE, "Upgrade: Opening pak");
  SVC_HANDLE archive = 0;
  uint32_t status = SvcPack2Open(PATH_MAP_TEMP, tempPack, 0, static_cast<uint32_t>(key.size()),
                                 key.data(), &archive);
  if (status != SVC_OK) {
    Msg(TRACE_UPGRADE, "Upgrade: Failed to open pack from upgrade (%e)", status);
    return DTB_STATUS_UPGRADE_BAD_PACK;
  }
  Msg(TRACE_UPGRADE, "Upgrade: Extracting pak");
  status = SvcPack2Extract(archive, PATH_MAP_TEMP, folder);
  SUP_IGNORE_STATUS(SvcPack2Close(archive));
  if (status == SVC_OK) return SVC_OK;
  Msg(TRACE_UPGRADE, "Upgrade: Failed to extract pack from upgrade (%e)", status);
  // A pack whose own check fails is a bad pack; anything else failed the extraction.
  return status == SVC_PACK_SIGNATURE || status == SVC_NOT_PACK ? DTB_STATUS_UPGRADE_BAD_PACK
                                                                : DTB_STATUS_UPGRADE_NO_EXTRACT;
}

uint32_t DownloadVersion(uint32_t kind, const char* pack, const char* signaturePath,
                         uint32_t announced, const char* folder) {
  Slot& slot = g_manager->slots[kind];
  Msg(TRACE_UPGRADE, "Upgrade: Downloading from %s %s", Setting(kServerKey).c_str(), pack);
  slot.received.store(0);
  char tempPack[128];
  Txtsnprintf(tempPack, sizeof tempPack, "%s.pak", folder);
  uint32_t status = DownloadPack(slot, pack, announced, tempPack);
  std::vector<uint8_t> signature;
  if (status == SVC_OK) status = FetchSignature(signaturePath, &signature);
  const std::vector<uint8_t> key = VerificationKey();
  if (status == SVC_OK)
    status = DtbVerifyFileSignature(PATH_MAP_TEMP, tempPack, signature.data(),
                                    static_cast<uint32_t>(signature.size()));
  if (status == SVC_OK) status = Extract(tempPack, folder, key);
  SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_TEMP, tempPack));
  return status;
}

uint32_t UpgradeDownloadWork(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].value.u32 >= KINDS) return SVC_BAD_ARGUMENT;
  const uint32_t kind = arguments[0].value.u32;
  Slot& slot = g_manager->slots[kind];
  Msg(TRACE_UPGRADE, "Upgrade: Beginning download process");
  char folder[96];
  char pack[kPathBytes];
  char signature[kPathBytes];
  uint32_t announced = 0;
  uint32_t status = SVC_OK;
  {
    PrvDatabaseGuard lock;
    status = lock.status();
    if (lock.held()) {
      FolderName(g_manager->infoCopy, kind, folder);
      Utf8ncpy(pack, g_manager->pack[kind], sizeof pack);
      Utf8ncpy(signature, g_manager->signature[kind], sizeof signature);
      announced = Word(g_manager->infoCopy, kind, INFO_SIZE);
    }
  }
  if (status == SVC_OK && (pack[0] == '\0' || signature[0] == '\0')) status = SVC_NOT_FOUND;
  if (status == SVC_OK) status = DownloadVersion(kind, pack, signature, announced, folder);
  if (slot.state.load() != 4) slot.state.store(status == SVC_OK ? 3 : 5);
  slot.status.store(status);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcDeleteDirectory(PATH_MAP_TEMP, folder, 1));
  return status;
}

// ---- Requests; the caller's view checked first ----

uint32_t Flag(const uint8_t* packet) {
  return bytes::GetU32(packet + RQ_FLAG) != 0 ? KIND_UPDATE : KIND_BETA;
}

template <typename Call>
uint32_t WithView(SVC_HANDLE connection, uint32_t length, uint32_t minimum, uint8_t* packet,
                  Call call) {
  if (length < minimum || g_manager == nullptr) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return g_manager == nullptr ? SVC_NOT_HANDLED : SVC_BAD_ARGUMENT;
  }
  const SVC_HANDLE view = bytes::GetU64(packet + RQ_VIEW);
  return PrvServeRequest(connection, view, [&](const _tagDTBRQU*) { return call(); });
}

// Gives up a finished download's work item; database lock held.
void Reap(Slot& slot) {
  if (slot.work != 0 && SvcHasWorkCompleted(slot.work) != 0)
    SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&slot.work));
}

// Asks the running download to stop and waits for it; database lock not held.
void CancelAndWait(Slot& slot) {
  SVC_HANDLE work = 0;
  {
    PrvDatabaseGuard lock;
    if (!lock.held()) return;
    work = slot.work;
    slot.work = 0;
    if (work != 0) {
      uint32_t running = 1;
      slot.state.compare_exchange_strong(running, 2);
    }
  }
  if (work == 0) return;
  SUP_IGNORE_STATUS(SvcWaitForWorkToComplete(&work));
  slot.received.store(0);
  Msg(TRACE_UPGRADE, "Upgrade: Cancelling upgrade");
}

void PutSlots(uint8_t* record) {
  for (uint32_t kind = 0; kind < KINDS; ++kind) {
    // The update's slot first, then the beta's.
    const Slot& slot = g_manager->slots[kind];
    uint8_t* at = record + (kind == KIND_UPDATE ? 0u : uint32_t{SLOT_BYTES});
    bytes::PutU64(at + SLOT_WORK, slot.work);
    bytes::PutU32(at + SLOT_RECEIVED, slot.received.load());
    bytes::PutU32(at + SLOT_SIZE, slot.size.load());
    bytes::PutU32(at + SLOT_STATE, slot.state.load());
    bytes::PutU32(at + SLOT_STATUS, slot.status.load());
  }
  std::memcpy(record + STATUS_INFO, g_manager->infoCopy, DTB_SERVER_UPGRADE_INFO_BYTES);
}

}  // namespace

uint32_t PrvInitServerUpgradeManager(uint64_t) {
  if (g_manager != nullptr) return SVC_OK;
  for (const char* pattern : kLeftOver) {
    SUP_IGNORE_STATUS(SvcDeleteDirectoryPattern(PATH_MAP_TEMP, pattern));
  }
  g_manager = new (std::nothrow) Manager{};
  return g_manager != nullptr ? SVC_OK : SVC_NO_MEMORY;
}

uint32_t PrvDeinitServerUpgradeManager() {
  if (g_manager == nullptr) return SVC_OK;
  g_manager->stopping.store(true);
  for (Slot& slot : g_manager->slots) CancelAndWait(slot);
  delete g_manager;
  g_manager = nullptr;
  return SVC_OK;
}

uint32_t PrvRpl_DTB_GET_SERVER_UPGRADE_INFO(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                            uint8_t* packet) {
  uint8_t info[DTB_SERVER_UPGRADE_INFO_BYTES] = {};
  const uint32_t status = WithView(connection, length, RQ_BYTES_WITH_FLAG, packet, [&] {
    std::memcpy(info, Flag(packet) == KIND_UPDATE ? g_manager->info : g_manager->infoCopy,
                sizeof info);
    return SVC_OK;
  });
  if (length < RQ_BYTES_WITH_FLAG || g_manager == nullptr) return status;
  uint8_t* reply = nullptr;
  const uint32_t grown = SvcResizeConnectionBuffer(connection, INFO_REPLY_BYTES, &reply);
  if (grown != SVC_OK) return grown;
  std::memcpy(reply + kHeader, info, sizeof info);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, INFO_REPLY_BYTES));
  return status;
}

uint32_t PrvRpl_DTB_START_SERVER_UPGRADE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                         uint8_t* packet) {
  auto viewOnly = [] { return uint32_t{SVC_OK}; };
  uint32_t status = WithView(connection, length, RQ_BYTES_WITH_FLAG, packet, viewOnly);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (status != SVC_OK) return status;
  const uint32_t kind = Flag(packet);
  // The update service is asked without the database lock.
  Fetched fetched;
  const uint32_t fetchedStatus = FetchInformation(&fetched);
  status = WithView(connection, length, RQ_BYTES_WITH_FLAG, packet, [&]() -> uint32_t {
    if (fetchedStatus == SVC_OK) {
      std::memcpy(g_manager->info, fetched.info, sizeof fetched.info);
      std::memcpy(g_manager->pack, fetched.pack, sizeof fetched.pack);
      std::memcpy(g_manager->signature, fetched.signature, sizeof fetched.signature);
    }
    std::memcpy(g_manager->infoCopy, g_manager->info, sizeof g_manager->info);
    for (uint32_t k = 0; k < KINDS; ++k) {
      g_manager->slots[k].size.store(Word(g_manager->infoCopy, k, INFO_SIZE));
    }
    ComputeAvailability();
    Slot& slot = g_manager->slots[kind];
    Reap(slot);
    if (slot.work != 0) return SVC_OK;  // that kind is downloading already
    // Nothing to fetch: the slot stays as it was, so no slot shows a download without work.
    if (!g_manager->available[kind]) {
      return fetchedStatus != SVC_OK ? fetchedStatus : uint32_t{SVC_NOT_FOUND};
    }
    slot.state.store(1);
    slot.status.store(0);
    SVC_VARIANT argument{};
    argument.type = SVC_VT_NUMBER;
    argument.value.u32 = kind;
    const uint32_t submitted =
        SvcSubmitWork(UpgradeDownloadWork, kWorkName, 0, 1, &argument, &slot.work);
    if (submitted != SVC_OK) {
      slot.state.store(0);
      slot.work = 0;
    }
    return submitted;
  });
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  return status;
}

uint32_t PrvRpl_DTB_CANCEL_SERVER_UPGRADE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                          uint8_t* packet) {
  const uint32_t status =
      WithView(connection, length, RQ_BYTES_WITH_FLAG, packet, [] { return SVC_OK; });
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (status != SVC_OK) return status;
  CancelAndWait(g_manager->slots[Flag(packet)]);
  return SVC_OK;
}

uint32_t PrvRpl_DTB_GET_SERVER_UPGRADE_STATUS(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                              uint8_t* packet) {
  uint8_t record[DTB_SERVER_UPGRADE_STATUS_BYTES] = {};
  const uint32_t status = WithView(connection, length, RQ_BYTES, packet, [&] {
    for (uint32_t kind = 0; kind < KINDS; ++kind) {
      Slot& slot = g_manager->slots[kind];
      Reap(slot);
      char folder[96];
      FolderName(g_manager->infoCopy, kind, folder);
      uint32_t downloaded = 3;
      if (SvcDoesFileExist(PATH_MAP_TEMP, folder) != SVC_OK)
        slot.state.compare_exchange_strong(downloaded, 0);
    }
    PutSlots(record);
    return SVC_OK;
  });
  if (length < RQ_BYTES || g_manager == nullptr) return status;
  uint8_t* reply = nullptr;
  const uint32_t grown = SvcResizeConnectionBuffer(connection, STATUS_REPLY_BYTES, &reply);
  if (grown != SVC_OK) return grown;
  std::memcpy(reply + kHeader, record, sizeof record);
  SUP_IGNORE_STATUS(SvcSetCommandLength(reply, STATUS_REPLY_BYTES));
  return status;
}
