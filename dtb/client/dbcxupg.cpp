// The client's upgrade check: asks the catalog server whether it holds a newer installation
// for this platform, copies the listed files into "upgrade-<build>" of the temp directory,
// checks each against the signed manifest of the platform folder, prepares the copy and
// starts its setup. Nothing copied runs or becomes executable before every file has passed.
// Only the Linux preparation is built; other systems answer 134.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "dbcxsign_int.h"
#include "dbcxupg_int.h"
#include "dtb/client.h"
#include "dtb/records.h"
#include "dtb/signature.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/copy.h"
#include "sup/domain.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/iobuf.h"
#include "sup/macro.h"
#include "sup/osdproc.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "sup/util.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t TRACE_UPGRADE = 24;
constexpr uint32_t TRACE_UPGRADE_FAILURE = 1952;

enum : uint32_t {
  REQUEST_GET_UPGRADE_INFO = 53,
  REQUEST_BEGIN_UPGRADE_DOWNLOAD = 54,
  RQ_ARCHITECTURE_BYTES = 16,
  RQ_OS_CLASS = 16,
  RQ_BUILD = 20,
  RQ_BYTES = 24,
  OS_CLASS_LINUX = 3,
  STATUS_UNKNOWN_OS_CLASS = 134,
  VERSION_FORMAT_TEXT = 2,
  PATH_MAP_CLIENT_CONFIG = 6,
  SETUP_MODE = 0755,
};

constexpr char kPurpose[] = "Sup: Upgrade process";
constexpr char kFolderFormat[] = "upgrade-%lu";
constexpr char kManifest[] = "upgrade.manifest";
constexpr char kManifestSignature[] = "upgrade.manifest.sig";
constexpr char kManifestMagic[] = "upgrade-manifest 1";
constexpr char kVersionFile[] = "version.dat";
constexpr char kProfileName[] = "$prefix$config.ini";
constexpr char kProfileCopy[] = "xxconfig.ini";
constexpr char kConfiguration[] = "configuration";
constexpr char kDomainList[] = "domainList";
constexpr char kServerAddressKey[] = "databaseServerAddress";
constexpr char kServerNameKey[] = "databaseServerName";

const char* Architecture() {
#if defined(__x86_64__)
  return "x86_64";
#else
  return "x86";
#endif
}

// ---- Names and the manifest ----

bool IsPlainName(const char* begin, const char* end) {
  const size_t length = static_cast<size_t>(end - begin);
  if (length == 0 || (length == 1 && begin[0] == '.') ||
      (length == 2 && begin[0] == '.' && begin[1] == '.'))
    return false;
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// The setup runs by its name: only letters, digits, ".", "_" and "-".
bool IsProgramName(const char* name) {
  if (*name == '\0' || !PrvIsSafeUpgradeName(name, false)) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) == 0 && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool ParseDecimal(const std::string& text, uint64_t most, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (number > (most - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool ParseDigest(const std::string& text, uint8_t (&digest)[PRV_SHA256_BYTES]) {
  if (text.size() != 2 * PRV_SHA256_BYTES) return false;
  for (size_t i = 0; i < PRV_SHA256_BYTES; ++i) {
    uint8_t byte = 0;
    for (size_t half = 0; half < 2; ++half) {
      const char c = text[2 * i + half];
      uint8_t nibble = 0;
      if (c >= '0' && c <= '9') {
        nibble = static_cast<uint8_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        nibble = static_cast<uint8_t>(c - 'a' + 10);
      } else {
        return false;
      }
      byte = static_cast<uint8_t>(byte << 4 | nibble);
    }
    digest[i] = byte;
  }
  return true;
}

// The next space-separated field of the line; false when none is left.
bool Field(const std::string& line, size_t* at, std::string* field) {
  const size_t space = line.find(' ', *at);
  if (space == std::string::npos || space == *at) return false;
  *field = line.substr(*at, space - *at);
  *at = space + 1;
  return true;
}

bool ParseFileLine(const std::string& line, PRV_UPGRADE_MANIFEST_FILE* file) {
  size_t at = 0;
  std::string word, map, size, digest;
  if (!Field(line, &at, &word) || word != "file" || !Field(line, &at, &map) ||
      !Field(line, &at, &size) || !Field(line, &at, &digest))
    return false;
  uint64_t number = 0;
  if (!ParseDecimal(map, UINT32_MAX, &number)) return false;
  file->pathMap = static_cast<uint32_t>(number);
  if (!ParseDecimal(size, UINT64_MAX, &file->size) || !ParseDigest(digest, file->digest))
    return false;
  file->name = line.substr(at);
  return file->name.size() < DTB_UPGRADE_PATH_BYTES &&
         IsPlainName(file->name.data(), file->name.data() + file->name.size());
}

// ---- The upgrade of one check ----

struct Upgrade {
  SVC_HANDLE connection = 0;
  DTB_UPGRADE_INFO header{};
  std::vector<DTB_UPGRADE_ENTRY> entries;
  char folder[32] = {};
  bool folderMade = false;
  PRV_UPGRADE_MANIFEST manifest{};
};

uint32_t AllocateUpgradeInfo(Upgrade* upgrade) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(upgrade->connection, DTB_SERVICE, REQUEST_GET_UPGRADE_INFO,
                                       kHeader + RQ_BYTES, &packet);
  if (status != SVC_OK) return status;
  uint8_t* body = packet + kHeader;
  std::memset(body, 0, RQ_BYTES);
  Utf8ncpy(reinterpret_cast<char*>(body), Architecture(), RQ_ARCHITECTURE_BYTES);
  bytes::PutU32(body + RQ_OS_CLASS, SvcGetOSClassEx(-1));
  bytes::PutU32(body + RQ_BUILD, SvcGetBuildVersion(nullptr));
  status = SvcSubmitRequest(upgrade->connection, &packet);
  uint32_t length = 0;
  if (status == SVC_OK) status = SvcGetCommandLength(packet, &length);
  if (status == SVC_OK && length < kHeader + DTB_UPGRADE_HEADER_BYTES) status = SVC_DAMAGED;
  if (status == SVC_OK) {
    const uint32_t size = length - kHeader;
    const uint32_t room = (size - DTB_UPGRADE_HEADER_BYTES) / DTB_UPGRADE_ENTRY_BYTES;
    upgrade->entries.resize(room);
    status = DtbClsGet_DTB_UPGRADE_INFO(packet + kHeader, size, &upgrade->header, room,
                                        upgrade->entries.data(), nullptr);
    if (status == SVC_OK) upgrade->entries.resize(upgrade->header.count);
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(upgrade->connection));
  return status;
}

uint32_t BeginDownloadOfUpgrade(SVC_HANDLE connection) {
  uint8_t* packet = nullptr;
  uint32_t status =
      SvcAllocateCommand(connection, DTB_SERVICE, REQUEST_BEGIN_UPGRADE_DOWNLOAD, kHeader, &packet);
  if (status != SVC_OK) return status;
  status = SvcSubmitRequest(connection, &packet);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// Every name the server sent, checked before anything is made from it.
uint32_t CheckNames(const Upgrade& upgrade) {
  for (const DTB_UPGRADE_ENTRY& entry : upgrade.entries) {
    const bool directory = entry.action == DTB_UPGRADE_DIRECTORY;
    const bool safe = entry.action == DTB_UPGRADE_SETUP
                          ? IsProgramName(entry.path)
                          : PrvIsSafeUpgradeName(entry.path, directory);
    if (!safe) {
      Msg(TRACE_UPGRADE_FAILURE, "Upg: Refusing entry %lu %lu %s",
          static_cast<unsigned long>(entry.action), static_cast<unsigned long>(entry.pathMap),
          entry.path);
      return SVC_BAD_PATH;
    }
  }
  return SVC_OK;
}

const DTB_UPGRADE_ENTRY* GetUpgradePathMap(const Upgrade& upgrade, uint32_t map) {
  for (const DTB_UPGRADE_ENTRY& entry : upgrade.entries) {
    if (entry.action == DTB_UPGRADE_DIRECTORY && entry.pathMap == map) return &entry;
  }
  return nullptr;
}

const DTB_UPGRADE_ENTRY* GetSetupExecInfo(const Upgrade& upgrade) {
  for (const DTB_UPGRADE_ENTRY& entry : upgrade.entries) {
    if (entry.action == DTB_UPGRADE_SETUP) return &entry;
  }
  return nullptr;
}

std::string LocalPath(const char* directory, const char* name) {
  return std::string(directory) + "/" + name;
}

uint32_t ReadSmallFile(PATH_MAP map, const std::string& path, uint32_t most,
                       std::vector<uint8_t>* data) {
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(map, path.c_str(), SVC_OPEN_READ, &file);
  data->clear();
  std::vector<uint8_t> block(4096);
  while (status == SVC_OK) {
    uint32_t count = static_cast<uint32_t>(block.size());
    status = SvcReadFileEx(file, static_cast<uint32_t>(data->size()), &count, block.data());
    if (status != SVC_OK || count == 0) break;
    if (data->size() + count > most) status = SVC_DAMAGED;
    if (status == SVC_OK) data->insert(data->end(), block.begin(), block.begin() + count);
  }
  if (file != 0) SUP_IGNORE_STATUS(SvcCloseFile(file));
  return status;
}

uint32_t CopyFileToTempDir(const Upgrade& upgrade, const DTB_UPGRADE_ENTRY& entry,
                           std::string* local) {
  Msg(TRACE_UPGRADE, "Upg: Processing entry %lu %lu %s", static_cast<unsigned long>(entry.action),
      static_cast<unsigned long>(entry.pathMap), entry.path);
  const DTB_UPGRADE_ENTRY* directory = GetUpgradePathMap(upgrade, entry.pathMap);
  if (directory == nullptr) return DTB_STATUS_NO_UPGRADE_PATH;
  *local = LocalPath(directory->path, entry.path);
  return SvcCopyFileEx(upgrade.connection, entry.pathMap, entry.path, 0, PATH_MAP_TEMP,
                       local->c_str(), 0);
}

const DTB_UPGRADE_ENTRY* FindFile(const Upgrade& upgrade, uint32_t map, const char* name) {
  for (const DTB_UPGRADE_ENTRY& entry : upgrade.entries) {
    if (entry.action != DTB_UPGRADE_DIRECTORY && entry.pathMap == map &&
        std::strcmp(entry.path, name) == 0)
      return &entry;
  }
  return nullptr;
}

bool IsManifestFile(const Upgrade& upgrade, const DTB_UPGRADE_ENTRY& entry) {
  const DTB_UPGRADE_ENTRY* setup = GetSetupExecInfo(upgrade);
  return setup != nullptr && entry.pathMap == setup->pathMap &&
         (std::strcmp(entry.path, kManifest) == 0 ||
          std::strcmp(entry.path, kManifestSignature) == 0);
}

// Copies the manifest of the setup's folder and its signature and checks the signature and
// the build it names before any other file is fetched.
uint32_t FetchManifest(Upgrade* upgrade) {
  const DTB_UPGRADE_ENTRY* setup = GetSetupExecInfo(*upgrade);
  if (setup == nullptr) return DTB_STATUS_NO_UPGRADE_SETUP;
  const DTB_UPGRADE_ENTRY* listed = FindFile(*upgrade, setup->pathMap, kManifest);
  const DTB_UPGRADE_ENTRY* signed_ = FindFile(*upgrade, setup->pathMap, kManifestSignature);
  if (listed == nullptr || signed_ == nullptr) {
    Msg(TRACE_UPGRADE_FAILURE, "Upg: The upgrade has no signed manifest");
    return DTB_STATUS_UPGRADE_BAD_PACK;
  }
  std::string manifestPath;
  std::string signaturePath;
  uint32_t status = CopyFileToTempDir(*upgrade, *listed, &manifestPath);
  if (status == SVC_OK) status = CopyFileToTempDir(*upgrade, *signed_, &signaturePath);
  std::vector<uint8_t> signature;
  if (status == SVC_OK)
    status = ReadSmallFile(PATH_MAP_TEMP, signaturePath, DTB_SIGNATURE_MAX_BYTES, &signature);
  if (status == SVC_OK)
    status = DtbVerifyFileSignature(PATH_MAP_TEMP, manifestPath.c_str(), signature.data(),
                                    static_cast<uint32_t>(signature.size()));
  std::vector<uint8_t> text;
  if (status == SVC_OK)
    status = ReadSmallFile(PATH_MAP_TEMP, manifestPath, PRV_UPGRADE_MANIFEST_MAX_BYTES, &text);
  if (status == SVC_OK)
    status = PrvParseUpgradeManifest(reinterpret_cast<const char*>(text.data()), text.size(),
                                     &upgrade->manifest);
  if (status != SVC_OK) {
    Msg(TRACE_UPGRADE_FAILURE, "Upg: The upgrade manifest does not verify (%e)", status);
    return status == SVC_DAMAGED ? uint32_t{DTB_STATUS_UPGRADE_BAD_PACK} : status;
  }
  // The server's build must be the one its signed manifest installs, whether up or down.
  if (upgrade->manifest.build != upgrade->header.buildVersion) {
    Msg(TRACE_UPGRADE_FAILURE, "Upg: The manifest installs build %lu, not %lu",
        static_cast<unsigned long>(upgrade->manifest.build),
        static_cast<unsigned long>(upgrade->header.buildVersion));
    return DTB_STATUS_UPGRADE_BAD_PACK;
  }
  return SVC_OK;
}

uint32_t CheckCopiedFile(const Upgrade& upgrade, const DTB_UPGRADE_ENTRY& entry,
                         const std::string& local, std::vector<bool>* seen) {
  for (size_t i = 0; i < upgrade.manifest.files.size(); ++i) {
    const PRV_UPGRADE_MANIFEST_FILE& file = upgrade.manifest.files[i];
    if (file.pathMap != entry.pathMap || file.name != entry.path) continue;
    uint8_t digest[PRV_SHA256_BYTES] = {};
    uint64_t size = 0;
    const uint32_t status = PrvSha256File(PATH_MAP_TEMP, local.c_str(), digest, &size);
    if (status != SVC_OK) return status;
    if (size != file.size || std::memcmp(digest, file.digest, sizeof digest) != 0) {
      Msg(TRACE_UPGRADE_FAILURE, "Upg: %s differs from its manifest", local.c_str());
      return DTB_STATUS_UPGRADE_BAD_PACK;
    }
    (*seen)[i] = true;
    return SVC_OK;
  }
  Msg(TRACE_UPGRADE_FAILURE, "Upg: %s is not in the manifest", local.c_str());
  return DTB_STATUS_UPGRADE_BAD_PACK;
}

uint32_t DownloadUpgradeFiles(Upgrade* upgrade) {
  uint32_t status = BeginDownloadOfUpgrade(upgrade->connection);
  if (status != SVC_OK) return status;
  // A fresh folder: nothing left from an earlier attempt can pass for a checked file.
  SUP_IGNORE_STATUS(SvcDeleteDirectory(PATH_MAP_TEMP, upgrade->folder, 1));
  upgrade->folderMade = true;
  for (DTB_UPGRADE_ENTRY& entry : upgrade->entries) {
    if (entry.action != DTB_UPGRADE_DIRECTORY) continue;
    std::string local = upgrade->folder;
    if (entry.path[0] != '\0') {
      local += '/';
      local += entry.path;
    }
    for (char& c : local) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Msg(TRACE_UPGRADE, "Upg: Creating path %s", local.c_str());
    if (local.size() >= sizeof entry.path) return SVC_BAD_PATH;
    status = SvcCreateDirectory(PATH_MAP_TEMP, local.c_str(), 1);
    if (status != SVC_OK) {
      Msg(TRACE_UPGRADE_FAILURE, "Upg: Failed to create path %s (%e)", local.c_str(), status);
      return status;
    }
    Utf8ncpy(entry.path, local.c_str(), sizeof entry.path);
  }
  status = FetchManifest(upgrade);
  if (status != SVC_OK) return status;
  std::vector<bool> seen(upgrade->manifest.files.size(), false);
  for (const DTB_UPGRADE_ENTRY& entry : upgrade->entries) {
    if (entry.action != DTB_UPGRADE_FILE || IsManifestFile(*upgrade, entry)) continue;
    std::string local;
    status = CopyFileToTempDir(*upgrade, entry, &local);
    if (status == SVC_OK) status = CheckCopiedFile(*upgrade, entry, local, &seen);
    if (status != SVC_OK) return status;
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) continue;
    Msg(TRACE_UPGRADE_FAILURE, "Upg: %s of the manifest was not copied",
        upgrade->manifest.files[i].name.c_str());
    return DTB_STATUS_UPGRADE_BAD_PACK;
  }
  return SVC_OK;
}

uint32_t ChangeVersionDatFormat(const Upgrade& upgrade, uint32_t format) {
  const DTB_UPGRADE_ENTRY* root = GetUpgradePathMap(upgrade, PATH_MAP_INSTALL);
  if (root == nullptr) return DTB_STATUS_NO_UPGRADE_PATH;
  const std::string path = LocalPath(root->path, kVersionFile);
  Msg(TRACE_UPGRADE, "Upg: Converting %s to format %lu", path.c_str(),
      static_cast<unsigned long>(format));
  const uint32_t status = SvcConvertFileFormat(PATH_MAP_TEMP, path.c_str(), format);
  if (status != SVC_OK)
    Msg(TRACE_UPGRADE_FAILURE, "Upg: Failed to convert %s to format %lu (%e)", path.c_str(),
        static_cast<unsigned long>(format), status);
  return status;
}

uint32_t DoOsSpecificTasks_Linux(const Upgrade& upgrade) {
  char path[SVC_PATH_BYTES] = {};
  uint32_t status = SvcGetPathMap(PATH_MAP_TEMP, sizeof path, path);
  if (status == SVC_OK) status = SvcAppendPathEntry(upgrade.folder, sizeof path, path);
  if (status != SVC_OK) return status;
  Msg(TRACE_UPGRADE, "Upg: Setting executable bit: %s", path);
  status = SvcExtSetTreeMode(path, SETUP_MODE);
  if (status == SVC_OK) status = ChangeVersionDatFormat(upgrade, VERSION_FORMAT_TEXT);
  return status;
}

uint32_t DoOsSpecificTasks(const Upgrade& upgrade) {
  if (SvcGetOSClassEx(-1) == OS_CLASS_LINUX) return DoOsSpecificTasks_Linux(upgrade);
  return STATUS_UNKNOWN_OS_CLASS;
}

std::string NodeSetting(const char* key, const char* fallback) {
  char value[1024] = {};
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    if (SvcGetProfileString(profile, kConfiguration, key, fallback, sizeof value, value) != SVC_OK)
      Utf8ncpy(value, fallback, sizeof value);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  } else {
    Utf8ncpy(value, fallback, sizeof value);
  }
  return value;
}

uint32_t CopyDomain(const char* address, void* data) {
  return SvcPutProfileString(*static_cast<SVC_HANDLE*>(data), kDomainList, address, "");
}

// The copy's configuration names this node's own catalog server and domains: an upgraded
// client stays a client of the server it had.
uint32_t CreateDefaultConfig(const Upgrade& upgrade) {
  const DTB_UPGRADE_ENTRY* folder = GetUpgradePathMap(upgrade, PATH_MAP_CLIENT_CONFIG);
  if (folder == nullptr) return DTB_STATUS_NO_UPGRADE_PATH;
  char name[256] = {};
  Utf8ncpy(name, kProfileName, sizeof name);
  uint32_t status = SvcExpandString(sizeof name, name);
  if (status != SVC_OK) return status;
  const std::string path = LocalPath(folder->path, name);
  SVC_HANDLE profile = 0;
  status = SvcCreateProfile(PATH_MAP_TEMP, path.c_str(), nullptr, &profile);
  if (status != SVC_OK) return status;
  status = SvcPutProfileString(profile, kConfiguration, "lastUser", "Admin");
  if (status == SVC_OK)
    status = SvcPutProfileString(profile, kConfiguration, kServerAddressKey,
                                 NodeSetting(kServerAddressKey, "localhost").c_str());
  if (status == SVC_OK)
    status = SvcPutProfileString(profile, kConfiguration, kServerNameKey,
                                 NodeSetting(kServerNameKey, "Backup Domain").c_str());
  // Only a node that is not the catalog server gets this far.
  if (status == SVC_OK) status = SvcPutProfileYesNo(profile, kConfiguration, "isDatabaseServer", 0);
  if (status == SVC_OK) status = SvcEnumDomains(CopyDomain, &profile);
  const uint32_t closed = SvcCloseProfile(profile);
  if (status == SVC_OK) status = closed;
  if (status != SVC_OK) return status;
  return SvcCopyFile(PATH_MAP_TEMP, path.c_str(), PATH_MAP_TEMP,
                     LocalPath(folder->path, kProfileCopy).c_str());
}

uint32_t SpawnForcedUpgrade(const Upgrade& upgrade, uint32_t wait) {
  const DTB_UPGRADE_ENTRY* setup = GetSetupExecInfo(upgrade);
  if (setup == nullptr) return DTB_STATUS_NO_UPGRADE_SETUP;
  const DTB_UPGRADE_ENTRY* folder = GetUpgradePathMap(upgrade, setup->pathMap);
  if (folder == nullptr) return DTB_STATUS_NO_UPGRADE_PATH;
  char temp[SVC_PATH_BYTES] = {};
  char root[SVC_PATH_BYTES] = {};
  uint32_t status = SvcGetPathMap(PATH_MAP_TEMP, sizeof temp, temp);
  if (status == SVC_OK) status = SvcGetPathMap(PATH_MAP_INSTALL, sizeof root, root);
  if (status != SVC_OK) return status;
  const std::string program = LocalPath(temp, LocalPath(folder->path, setup->path).c_str());
  const std::string upgradePath = std::string("-install.upgPath='") + root + "'";
  const char* const arguments[] = {program.c_str(),        "-install.silent=Yes",
                                   "-install.upgrade=Yes", "-install.forceClose=Yes",
                                   upgradePath.c_str(),    nullptr};
  Msg(TRACE_UPGRADE, "Upg: Executing installation process %s", program.c_str());
  uint32_t code = 0;
  status = SvcExtRunProgram(arguments, wait, &code);
  return status == SVC_OK && code != 0 ? uint32_t{SVC_OS_ERROR} : status;
}

}  // namespace

bool PrvIsSafeUpgradeName(const char* name, bool path) {
  if (name == nullptr) return false;
  const char* end = name + std::strlen(name);
  if (!path) return IsPlainName(name, end);
  if (name == end) return true;
  for (const char* begin = name;;) {
    const char* slash = std::strchr(begin, '/');
    const char* stop = slash == nullptr ? end : slash;
    if (!IsPlainName(begin, stop)) return false;
    if (slash == nullptr) return true;
    begin = slash + 1;
  }
}

uint32_t PrvParseUpgradeManifest(const char* text, size_t size, PRV_UPGRADE_MANIFEST* manifest) {
  if (text == nullptr || manifest == nullptr || size > PRV_UPGRADE_MANIFEST_MAX_BYTES)
    return SVC_DAMAGED;
  *manifest = PRV_UPGRADE_MANIFEST{};
  size_t at = 0;
  uint32_t line = 0;
  while (at < size) {
    const void* found = std::memchr(text + at, '\n', size - at);
    if (found == nullptr) return SVC_DAMAGED;  // every line ends with its line feed
    const size_t stop = static_cast<size_t>(static_cast<const char*>(found) - text);
    const std::string current(text + at, stop - at);
    at = stop + 1;
    if (current.find('\0') != std::string::npos) return SVC_DAMAGED;
    if (line == 0) {
      if (current != kManifestMagic) return SVC_DAMAGED;
    } else if (line == 1) {
      uint64_t build = 0;
      if (current.compare(0, 6, "build ") != 0 ||
          !ParseDecimal(current.substr(6), UINT32_MAX, &build))
        return SVC_DAMAGED;
      manifest->build = static_cast<uint32_t>(build);
    } else {
      PRV_UPGRADE_MANIFEST_FILE file{};
      if (manifest->files.size() >= PRV_UPGRADE_MANIFEST_MAX_FILES ||
          !ParseFileLine(current, &file))
        return SVC_DAMAGED;
      for (const PRV_UPGRADE_MANIFEST_FILE& other : manifest->files) {
        if (other.pathMap == file.pathMap && other.name == file.name) return SVC_DAMAGED;
      }
      manifest->files.push_back(std::move(file));
    }
    ++line;
  }
  return line >= 2 ? SVC_OK : SVC_DAMAGED;
}

uint32_t PrvUpgradeOverConnection(SVC_HANDLE connection, uint32_t setupWait, uint32_t* processed) {
  if (processed == nullptr) return SVC_BAD_ARGUMENT;
  Upgrade upgrade;
  upgrade.connection = connection;
  uint32_t status = AllocateUpgradeInfo(&upgrade);
  if (status != SVC_OK) {
    Msg(TRACE_UPGRADE, "Upg: Failed to allocate upgrade info %e", status);
    return status == DTB_STATUS_NO_UPGRADE ? uint32_t{SVC_OK} : status;
  }
  Txtsnprintf(upgrade.folder, sizeof upgrade.folder, kFolderFormat,
              static_cast<unsigned long>(upgrade.header.buildVersion));
  status = CheckNames(upgrade);
  if (status == SVC_OK) status = DownloadUpgradeFiles(&upgrade);
  if (status != SVC_OK) {
    Msg(TRACE_UPGRADE, "Upg: Failed to download files %e", status);
    // Nothing of a copy that failed its check is kept to be run later.
    if (upgrade.folderMade) SUP_IGNORE_STATUS(SvcDeleteDirectory(PATH_MAP_TEMP, upgrade.folder, 1));
    return status;
  }
  *processed = 1;
  status = DoOsSpecificTasks(upgrade);
  if (status != SVC_OK) {
    Msg(TRACE_UPGRADE_FAILURE, "Upg: Upgrade specific tasks failed %e", status);
    return status;
  }
  status = CreateDefaultConfig(upgrade);
  if (status != SVC_OK) {
    Msg(TRACE_UPGRADE_FAILURE, "Upg: Failed to create default config files %e", status);
    return status;
  }
  status = SpawnForcedUpgrade(upgrade, setupWait);
  if (status != SVC_OK) Msg(TRACE_UPGRADE_FAILURE, "Upg: Failed to spawn upgrade %e", status);
  return status;
}

uint32_t EntUpgrade(uint32_t* processed) {
  if (processed == nullptr) return SVC_BAD_ARGUMENT;
  if (SvcIsDatabaseServer() != 0) {
    *processed = 1;
    return SVC_OK;
  }
  Msg(TRACE_UPGRADE, "Upg: Checking for upgrade");
  _tagSYSADR catalog{};
  SVC_HANDLE connection = 0;
  uint32_t status = SvcGetDomainAddress(&catalog);
  if (status == SVC_OK)
    status = SvcAllocateConnectionEx(&catalog, kPurpose, SVC_CONNECT_ANY_REVISION, &connection);
  if (status != SVC_OK) {
    Msg(TRACE_UPGRADE, "Upg: Failed to allocate connection %e", status);
    return status;
  }
  status = PrvUpgradeOverConnection(connection, 0, processed);
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}
