// The Exchange 2000/2003 agent's storage groups (ex2_int.h): the list the backup client gives,
// the settings rebuilt beside it, the exclusion filters of the databases' folders, the
// storage-group scan of the Exchange root and the sizes it shows.
#include <cstring>
#include <string>
#include <vector>

#include "ex2_int.h"
#include "excmta.h"
#include "sup/lockguard.h"
#include "sup/osdwin.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/ese.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"

namespace {

using namespace ex2;

constexpr char16_t kAnnotation[] = u"Microsoft Information Store";
constexpr char kMtaName[] = "Queued Messages (MTA)";
constexpr char kExifsKey[] = "SYSTEM\\CurrentControlSet\\Services\\EXIFS\\Parameters";
constexpr uint32_t kDriveBytes = 261;
constexpr uint32_t kPathBytes = 261;
constexpr uint32_t kFilterThis = 1;
constexpr uint32_t kFilterBelow = 6;
// The scan record's scratch: the storage groups still to list, and whether the MTA object was.
constexpr uint32_t kScratchRemaining = 0;
constexpr uint32_t kScratchMtaListed = 4;

uint32_t GetScratch(const ODS_SCAN_HEAD* scan, uint32_t at) {
  uint32_t value = 0;
  std::memcpy(&value, scan->scratch + at, sizeof value);
  return value;
}

void SetScratch(ODS_SCAN_HEAD* scan, uint32_t at, uint32_t value) {
  std::memcpy(scan->scratch + at, &value, sizeof value);
}

// The settings for the new list: an old entry of the same name (any case) keeps its values,
// others take the defaults; vanished storage groups' entries go.
std::vector<SG_SETTINGS> RebuildSettings(const std::vector<SG_SETTINGS>& old,
                                         const std::vector<STORAGE_GROUP>& groups) {
  std::vector<SG_SETTINGS> settings;
  settings.reserve(groups.size());
  for (const STORAGE_GROUP& group : groups) {
    const std::string name = Utf8(group.name);
    SG_SETTINGS entry;
    entry.name = name.substr(0, kPageTextBytes - 1);
    for (const SG_SETTINGS& kept : old) {
      if (SameNoCase(kept.name, name)) {
        entry = kept;
        break;
      }
    }
    settings.push_back(std::move(entry));
  }
  return settings;
}

void AddExclusionFilters(const std::vector<STORAGE_GROUP>& groups) {
  char drive[kDriveBytes] = {};
  if (IsExchange2007OrLater() ||
      SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, kExifsKey, "DriveLetter",
                                 sizeof drive - 1, drive) != SVC_OK ||
      drive[0] == '\0') {
    std::snprintf(drive, sizeof drive, "%s", "M");
  }
  // The file-system agent names a volume by its letter and a colon; a filter of the bare letter
  // would match no volume, and the drive's mailboxes would be backed up as files.
  if (drive[1] == '\0') drive[1] = ':';
  SUP_IGNORE_STATUS(AddFilter(kFilterThis, drive));
  for (const STORAGE_GROUP& group : groups) {
    if (group.databases.empty() || group.databases[0].streams.empty()) continue;
    const std::string first = Utf8(group.databases[0].streams[0]).substr(0, kPathBytes - 1);
    char folder[kPathBytes] = {};
    if (SvcParsePathEx(first.c_str(), "\\", sizeof folder, folder) != SVC_OK || folder[0] == '\0')
      continue;
    SUP_IGNORE_STATUS(AddFilter(kFilterThis, folder));
    SUP_IGNORE_STATUS(AddFilter(kFilterBelow, std::string(folder) + "\\*"));
  }
}

uint64_t FileSize(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

void FillStorageGroup(ODS_SCAN_HEAD* scan, const STORAGE_GROUP& group) {
  DTBOBJECT* object = &scan->current;
  object->classId = kClassStorageGroup;
  const std::string name = Utf8(group.name);
  std::snprintf(object->name, sizeof object->name, "%s", name.c_str());
  object->attributes = kObjectAttributes;
  object->imageFlags |= kStorageGroupImageFlag;
  object->nameSpace = kStorageGroupNameSpace;
  Msg(kTrace, "EX2: [%s] scanned", object->name);
  // The data stream's scan record carries no filter record, so the size is always measured.
  const uint64_t size = StorageGroupSize(group.name);
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
  object->otherInfo[kCircularLoggingWord] = 0;
  if (CircularLogging(group.name)) {
    object->otherInfo[kCircularLoggingWord] |= kCircularLoggingBit;
    Msg(kTrace, "EX2: Circular logging for Storage Group [%s] is enabled", object->name);
  } else {
    Msg(kTrace, "EX2: Circular logging for Storage Group [%s] is disabled", object->name);
  }
}

void FillMta(ODS_SCAN_HEAD* scan, uint64_t size) {
  DTBOBJECT* object = &scan->current;
  object->classId = kClassMta;
  std::snprintf(object->name, sizeof object->name, "%s", kMtaName);
  object->attributes = kObjectAttributes;
  object->nameSpace = kRootNameSpace;
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
  Msg(kTrace, "EX2: [%s] scanned", object->name);
}

void EndClientContext(HCCX context) {
  if (context == nullptr) return;
  const HRESULT ended = HrESEBackupEnd(context);
  if (ended != 0) LogExchangeError(static_cast<uint32_t>(ended));
}

}  // namespace

namespace ex2 {

std::vector<std::u16string> MultiString(const char16_t* list) {
  std::vector<std::u16string> strings;
  if (list == nullptr) return strings;
  for (const char16_t* at = list; *at != u'\0'; at += std::char_traits<char16_t>::length(at) + 1) {
    strings.emplace_back(at);
  }
  return strings;
}

std::vector<STORAGE_GROUP> CopyInstances(uint32_t count, const ESE_INSTANCE_INFO* instances) {
  std::vector<STORAGE_GROUP> groups;
  for (uint32_t at = 0; at < count; ++at) {
    const ESE_INSTANCE_INFO& instance = instances[at];
    STORAGE_GROUP group;
    group.instanceId = instance.id;
    group.name = instance.name != nullptr ? std::u16string(instance.name) : std::u16string();
    for (DWORD db = 0; db < instance.databaseCount; ++db) {
      const ESE_DATABASE_INFO& info = instance.databases[db];
      SG_DATABASE database;
      database.displayName = info.displayName != nullptr ? info.displayName : u"";
      database.streams = MultiString(info.streams);
      std::memcpy(database.guid, &info.guid, sizeof database.guid);
      group.databases.push_back(std::move(database));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

uint32_t RefreshGroups(bool filters, bool keepContext) {
  AGENT_STATE* state = State();
  if (state == nullptr) return kStatusBadArgument;
  std::u16string server;
  const uint32_t named = ServerName(&server);
  if (named != SVC_OK) return named;
  Msg(kTrace, "EX2: Calling %s", "HrESEBackupPrepare");
  DWORD count = 0;
  ESE_INSTANCE_INFO* instances = nullptr;
  HCCX context = nullptr;
  const HRESULT prepared =
      HrESEBackupPrepare(server.c_str(), kAnnotation, &count, &instances, &context);
  if (prepared != 0) {
    Msg(kTraceCritical, "EX2: HrESEBackupPrepare failed [%x]", static_cast<uint32_t>(prepared));
    Msg(kTraceCritical, "EX2: Unable to retrieve list of Exchange databases");
    return kStatusNoMore;
  }
  std::vector<STORAGE_GROUP> groups = CopyInstances(count, instances);
  ESEBackupFreeInstanceInfo(count, instances);
  if (!keepContext) {
    EndClientContext(context);
    context = nullptr;
  }
  if (filters) AddExclusionFilters(groups);
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) {
    EndClientContext(context);
    return hold.status();
  }
  state->settings = RebuildSettings(state->settings, groups);
  state->groups = std::move(groups);
  if (keepContext) {
    EndClientContext(reinterpret_cast<HCCX>(state->scanContext));
    state->scanContext = reinterpret_cast<uint64_t>(context);
  }
  return SVC_OK;
}

void EndScanContext(AGENT_STATE* state) {
  uint64_t context = 0;
  {
    SvcLockGuard hold(state->lockHandle, state->lock);
    if (!hold.held()) return;
    context = state->scanContext;
    state->scanContext = 0;
  }
  EndClientContext(reinterpret_cast<HCCX>(context));
}

uint64_t StorageGroupSize(const std::u16string& name) {
  uint64_t size = 0;
  for (const STORAGE_GROUP& group : Groups()) {
    if (group.name != name) continue;
    for (const SG_DATABASE& database : group.databases) {
      for (const std::u16string& path : database.streams) size += FileSize(path);
    }
    break;
  }
  return size;
}

bool CircularLogging(const std::u16string& name) {
  AGENT_STATE* state = State();
  if (state == nullptr) return false;
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return false;
  for (const SG_DIRECTORY_RECORD& record : state->directory) {
    if (SameNoCase(record.name, name)) return record.circularLogging != 0;
  }
  return false;
}

uint32_t ContainerScanOpen(ODS_SCAN_HEAD* scan) {
  Msg(kTrace, "EX2: EseContainerScanOpen called");
  const uint32_t status = RefreshGroups(false, true);
  if (status != SVC_OK) return status;
  AGENT_STATE* state = State();
  {
    SvcLockGuard hold(state->lockHandle, state->lock);
    if (!hold.held()) return hold.status();
    state->recoveryGroup.clear();
  }
  const uint32_t queried = QueryDirectory();
  if (queried != SVC_OK) {
    Msg(kTrace, "EX2: LDAP query returned with error [%d]. Ok to ignore this.",
        static_cast<int>(queried));
  }
  const auto count = static_cast<uint32_t>(Groups().size());
  SetScratch(scan, kScratchRemaining, count);
  SetScratch(scan, kScratchMtaListed, 0);
  Msg(kTrace, "EX2: [%d] Storage Groups discovered", static_cast<int>(count));
  return ContainerScanNext(scan);
}

uint32_t ContainerScanNext(ODS_SCAN_HEAD* scan) {
  const std::vector<STORAGE_GROUP> groups = Groups();
  std::u16string recovery;
  if (AGENT_STATE* state = State(); state != nullptr) {
    SvcLockGuard hold(state->lockHandle, state->lock);
    if (hold.held()) recovery = state->recoveryGroup;
  }
  // The list is walked from its last entry to its first.
  for (uint32_t remaining = GetScratch(scan, kScratchRemaining); remaining > 0; --remaining) {
    SetScratch(scan, kScratchRemaining, remaining - 1);
    if (remaining > groups.size()) continue;
    const STORAGE_GROUP& group = groups[remaining - 1];
    if (!recovery.empty() && SameNoCase(group.name, recovery)) {
      Msg(kTrace, "EX2: Skipping Recovery Storage Group [%s]", Utf8(group.name).c_str());
      continue;
    }
    FillStorageGroup(scan, group);
    SUP_IGNORE_STATUS(OdsClsUpdateConfigPage(scan, kPageStorageGroup, kPageStorageGroupBytes));
    return SVC_OK;
  }
  if (GetScratch(scan, kScratchMtaListed) != 0 || IsExchange2007OrLater()) return kStatusNoMore;
  EXC_MTA_PATHS paths;
  const uint32_t read = ExcReadMtaPaths(&paths);
  if (read != SVC_OK) return read;
  FillMta(scan, ExcMtaSize(paths));
  SetScratch(scan, kScratchMtaListed, 1);
  return SVC_OK;
}

uint32_t ContainerScanClose() {
  Msg(kTrace, "EX2: EseContainerScanClose called");
  AGENT_STATE* state = State();
  if (state == nullptr) return SVC_OK;
  {
    SvcLockGuard hold(state->lockHandle, state->lock);
    if (hold.held()) state->groups.clear();
  }
  EndScanContext(state);
  return SVC_OK;
}

}  // namespace ex2
