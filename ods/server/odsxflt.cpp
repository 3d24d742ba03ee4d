// Object and path filters: the global exclude and include lists and a task's own, built from
// texts or catalog paths, loaded from the filter and system profiles at start, and asked
// whether an object is excluded.
#include <cstring>
#include <new>

#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxflt_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kLockName[] = "Ods: Filter list lock";
constexpr char kReadersGoneName[] = "Ods: Filter readers gone";
constexpr char kSectionAll[] = "exclude.all";
constexpr char kSectionOs[] = "exclude.%s";
constexpr char kSectionOsVersion[] = "exclude.%s.v%ld";
constexpr char kKeyObject[] = "object";
constexpr char kKeyPath[] = "path";
constexpr char kRecursiveEnding[] = " /s";
constexpr uint32_t kFilterProfileMessage = 0x1f0006;
constexpr uint32_t kProfileTextBytes = 4097;
constexpr uint32_t kReaderWaitMs = 1000;
constexpr uint32_t kObjectNameBytes = 256;

// The global lists and the reader count, guarded by the filter lock; a modifier holds the
// lock for its whole change, and waits on the readers-gone event until no check runs.
struct FilterState {
  SVC_HANDLE lock;
  SVC_HANDLE readersGone;
  uint32_t readers;
  ODS_FILTER_LIST exclude;
  ODS_FILTER_LIST include;
};
constinit FilterState g_state{};

bool IsExcludeType(uint32_t type) {
  return type == ODS_FILTER_OBJECT_EXCLUDE || type == ODS_FILTER_PATH_EXCLUDE ||
         type == ODS_FILTER_RECURSIVE_EXCLUDE;
}

bool IsIncludeType(uint32_t type) {
  return type == ODS_FILTER_OBJECT_INCLUDE || type == ODS_FILTER_PATH_INCLUDE ||
         type == ODS_FILTER_RECURSIVE_INCLUDE;
}

bool IsObjectType(uint32_t type) {
  return type == ODS_FILTER_OBJECT_EXCLUDE || type == ODS_FILTER_OBJECT_INCLUDE;
}

bool IsKnownType(uint32_t type) {
  return IsExcludeType(type) || IsIncludeType(type) || type == ODS_FILTER_ALL_OF_OWNER;
}

ODS_FILTER_LIST* ExcludeList(_tagODSTSK* task) {
  return task != nullptr ? &task->exclude : &g_state.exclude;
}

ODS_FILTER_LIST* IncludeList(_tagODSTSK* task) {
  return task != nullptr ? &task->include : &g_state.include;
}

void Append(ODS_FILTER_LIST* list, ODS_FILTER* filter) {
  filter->next = nullptr;
  filter->previous = list->last;
  if (list->last != nullptr) {
    list->last->next = filter;
  } else {
    list->first = filter;
  }
  list->last = filter;
}

void Unlink(ODS_FILTER_LIST* list, ODS_FILTER* filter) {
  if (filter->previous != nullptr) {
    filter->previous->next = filter->next;
  } else {
    list->first = filter->next;
  }
  if (filter->next != nullptr) {
    filter->next->previous = filter->previous;
  } else {
    list->last = filter->previous;
  }
  filter->next = filter->previous = nullptr;
}

const _tagDTBCOMP* Component(const _tagDTBPATH& path, uint32_t index) {
  const _tagDTBCOMP* component = nullptr;
  if (EntGetPathComponentPtr(&path, index, &component) != SVC_OK) return nullptr;
  return component;
}

bool NamesMatch(const char* pattern, const char* name) {
  return SvcCheckMatch(MATCH_MODE_NO_CASE, pattern, name) == SVC_OK;
}

// Keeps the first component alone: an object filter matches by that component's name.
void KeepFirstComponent(_tagDTBPATH* path) {
  const _tagDTBCOMP* first = Component(*path, 0);
  if (first == nullptr) return;
  path->length = EntGetPathComponentLength(first);
  path->count = 1;
}

uint32_t CopyOwner(SVC_HANDLE owner, ODS_FILTER* filter) {
  if (owner == 0) return SVC_BAD_ARGUMENT;
  void* pinned = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, owner, &pinned);
  if (status != SVC_OK) return status;
  SVC_INSTANCE_FACTS facts{};
  status = SvcGetInstanceFacts(static_cast<_tagSYSINS*>(pinned), &facts);
  if (status == SVC_OK) {
    filter->owner = owner;
    if (facts.name != nullptr) {
      std::strncpy(filter->ownerName, facts.name, sizeof filter->ownerName - 1);
    }
    filter->ownerId = facts.guid;
  }
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, owner, &pinned));
  return status;
}

// A new filter of the type for the path; null and the status in *status when none is made.
ODS_FILTER* LclBuildFilter(uint32_t type, uint32_t anchorClass, const _tagDTBPATH& path,
                           SVC_HANDLE owner, uint32_t* status) {
  auto* filter = new (std::nothrow) ODS_FILTER{};
  if (filter == nullptr) {
    *status = SVC_NO_MEMORY;
    return nullptr;
  }
  filter->type = type;
  filter->anchorClass = anchorClass;
  std::memcpy(&filter->path, &path, sizeof path);
  if (IsObjectType(type)) KeepFirstComponent(&filter->path);
  const uint32_t owned = CopyOwner(owner, filter);
  if (type == ODS_FILTER_ALL_OF_OWNER && owned != SVC_OK) {
    delete filter;
    *status = ODS_STATUS_BAD_HANDLE;
    return nullptr;
  }
  *status = SVC_OK;
  return filter;
}

// A filter text without a single component names nothing and is refused.
ODS_FILTER* LclBuildFilterByString(uint32_t type, const char* text, SVC_HANDLE owner,
                                   uint32_t* status) {
  _tagDTBPATH path{};
  if (type != ODS_FILTER_ALL_OF_OWNER) {
    if (text == nullptr) {
      *status = SVC_BAD_ARGUMENT;
      return nullptr;
    }
    *status = EntGetPathFromString(text, sizeof path, &path);
    if (*status != SVC_OK) return nullptr;
    if (path.count == 0) {
      *status = SVC_BAD_ARGUMENT;
      return nullptr;
    }
  } else {
    _tagDTBCOMP empty{};
    empty.nameSpace = DTB_TEXT_NAME_SPACE;
    *status = EntAppendPathComponent(&path, &empty, sizeof path);
    if (*status != SVC_OK) return nullptr;
  }
  return LclBuildFilter(type, ODS_FILTER_TEXT_ANCHOR, path, owner, status);
}

bool LclAreFiltersEqual(const ODS_FILTER& listed, const ODS_FILTER& wanted) {
  if (listed.owner != 0 && wanted.owner != 0) {
    const bool sameOwner = strcasecmp(listed.ownerName, wanted.ownerName) == 0;
    if (wanted.type == ODS_FILTER_ALL_OF_OWNER) return sameOwner;
    if (!sameOwner) return false;
  }
  if (listed.type != wanted.type || listed.path.count != wanted.path.count) return false;
  for (uint32_t index = 0; index < listed.path.count; ++index) {
    const _tagDTBCOMP* a = Component(listed.path, index);
    const _tagDTBCOMP* b = Component(wanted.path, index);
    if (a == nullptr || b == nullptr) return false;
    if (a->classId != b->classId || std::strcmp(a->name, b->name) != 0) return false;
  }
  return true;
}

ODS_FILTER* FindIn(ODS_FILTER_LIST* list, const ODS_FILTER& wanted) {
  for (ODS_FILTER* at = list->first; at != nullptr; at = at->next) {
    if (LclAreFiltersEqual(*at, wanted)) return at;
  }
  return nullptr;
}

ODS_FILTER* LclFindFilter(_tagODSTSK* task, const ODS_FILTER& wanted, ODS_FILTER_LIST** in) {
  for (ODS_FILTER_LIST* list : {ExcludeList(task), IncludeList(task)}) {
    ODS_FILTER* found = FindIn(list, wanted);
    if (found == nullptr) continue;
    *in = list;
    return found;
  }
  return nullptr;
}

void LclTraceFilter(const ODS_FILTER& filter, const char* label) {
  char joined[ODS_PATH_MAX_BYTES]{};
  uint32_t used = 0;
  for (uint32_t index = 0; index < filter.path.count; ++index) {
    const _tagDTBCOMP* component = Component(filter.path, index);
    if (component == nullptr) break;
    const size_t bytes = std::strlen(component->name);
    if (used + bytes + 2 >= sizeof joined) break;
    if (index != 0) joined[used++] = '/';
    std::memcpy(joined + used, component->name, bytes);
    used += static_cast<uint32_t>(bytes);
  }
  Msg(ODS_TRACE_FILTER, "Ods:  %s, owner:%s, Components:%u '%s'", label, filter.ownerName,
      filter.path.count, joined);
}

uint32_t Add(_tagODSTSK* task, ODS_FILTER* filter) {
  ODS_FILTER_LIST* in = nullptr;
  if (LclFindFilter(task, *filter, &in) != nullptr) {
    delete filter;
    return SVC_OK;
  }
  if (IsExcludeType(filter->type)) {
    LclTraceFilter(*filter, "Filter Add");
    Append(ExcludeList(task), filter);
  } else if (IsIncludeType(filter->type)) {
    LclTraceFilter(*filter, "Filter Add");
    Append(IncludeList(task), filter);
  } else {
    Msg(TRACE_CRITICAL, "Ods: add unknown filter type:%u", filter->type);
    delete filter;
  }
  return SVC_OK;
}

// The object against a path filter: the path after the filter's anchor, then the object.
bool LclComparePath(const ODS_FILTER& filter, const _tagDTBPATH& parent, const DTBOBJECT& object) {
  uint32_t anchor = parent.count;
  for (uint32_t index = 0; index < parent.count; ++index) {
    const _tagDTBCOMP* component = Component(parent, index);
    if (component == nullptr) return false;
    if (component->classId == filter.anchorClass) {
      anchor = index;
      break;
    }
  }
  if (anchor == parent.count || filter.path.count == 0) return false;
  const uint32_t rest = parent.count - anchor - 1;
  const uint32_t inner = filter.path.count - 1;
  const bool recursive =
      filter.type == ODS_FILTER_RECURSIVE_EXCLUDE || filter.type == ODS_FILTER_RECURSIVE_INCLUDE;
  if (recursive ? inner > rest : inner != rest) return false;
  for (uint32_t index = 0; index < inner; ++index) {
    const _tagDTBCOMP* wanted = Component(filter.path, index);
    const _tagDTBCOMP* seen = Component(parent, anchor + 1 + index);
    if (wanted == nullptr || seen == nullptr) return false;
    if (wanted->classId != 0 && wanted->classId != seen->classId) return false;
    if (!NamesMatch(wanted->name, seen->name)) return false;
  }
  const _tagDTBCOMP* last = Component(filter.path, inner);
  if (last == nullptr) return false;
  if (last->classId != 0 && last->classId != object.classId) return false;
  return NamesMatch(last->name, object.name);
}

bool Matches(const ODS_FILTER& filter, const _tagDTBPATH& parent, const DTBOBJECT& object) {
  switch (filter.type) {
    case ODS_FILTER_OBJECT_EXCLUDE:
    case ODS_FILTER_OBJECT_INCLUDE: {
      const _tagDTBCOMP* first = Component(filter.path, 0);
      return first != nullptr && NamesMatch(first->name, object.name);
    }
    case ODS_FILTER_PATH_EXCLUDE:
    case ODS_FILTER_PATH_INCLUDE:
    case ODS_FILTER_RECURSIVE_EXCLUDE:
    case ODS_FILTER_RECURSIVE_INCLUDE:
      return LclComparePath(filter, parent, object);
    default:
      Msg(TRACE_CRITICAL, "Ods: unknown filter type:%u", filter.type);
      return false;
  }
}

const ODS_FILTER* FirstMatch(const ODS_FILTER_LIST& list, const _tagDTBPATH& parent,
                             const DTBOBJECT& object) {
  for (const ODS_FILTER* at = list.first; at != nullptr; at = at->next) {
    if (Matches(*at, parent, object)) return at;
  }
  return nullptr;
}

// One pair of lists: 1 excluded, 0 not; *matched when any filter of the pair matched.
uint32_t LclCheckObjectFilter(const ODS_FILTER_LIST& exclude, const ODS_FILTER_LIST& include,
                              const _tagDTBPATH& parent, const DTBOBJECT& object, bool* matched) {
  *matched = false;
  const ODS_FILTER* excluding = FirstMatch(exclude, parent, object);
  if (excluding == nullptr) return 0;
  *matched = true;
  if (FirstMatch(include, parent, object) != nullptr) return 0;
  LclTraceFilter(*excluding, " Object Excluded, Filter");
  Msg(ODS_TRACE_FILTER, "Ods:  Object Excluded, Target '%s'", object.name);
  return 1;
}

void ApplyRecursiveEnding(char* value, uint32_t* type) {
  const size_t length = std::strlen(value);
  const size_t ending = sizeof kRecursiveEnding - 1;
  if (length < ending || strcasecmp(value + length - ending, kRecursiveEnding) != 0) return;
  value[length - ending] = 0;
  if (*type == ODS_FILTER_PATH_EXCLUDE) *type = ODS_FILTER_RECURSIVE_EXCLUDE;
  if (*type == ODS_FILTER_PATH_INCLUDE) *type = ODS_FILTER_RECURSIVE_INCLUDE;
}

// Agents and other modules hear of the filter by the broadcast; the global lists take it
// here too, since this instance is not running yet while the start loads the profiles.
void AnnounceFilter(uint32_t type, const char* text) {
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = type;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = text;
  arguments[2].type = SVC_VT_HANDLE;
  SUP_IGNORE_STATUS(SvcBroadcast(ODS_MODULE_TYPE, ODS_IOCMD_ADD_FILTER, arguments));
  SUP_IGNORE_STATUS(OdsClsAddFilter(nullptr, type, text, 0));
}

uint32_t LoadSectionOfBoth(SVC_HANDLE filterProfile, SVC_HANDLE systemProfile,
                           const char* section) {
  uint32_t status = SVC_OK;
  if (filterProfile != 0) status = LclLoadFilterSection(filterProfile, section, 1);
  if (status == SVC_OK && systemProfile != 0) {
    status = LclLoadFilterSection(systemProfile, section, 1);
  }
  return status;
}

uint32_t LoadProfiles(SVC_HANDLE filterProfile, SVC_HANDLE systemProfile) {
  uint32_t status = LoadSectionOfBoth(filterProfile, systemProfile, kSectionAll);
  _tagOSSYMBOLS symbols{};
  if (status != SVC_OK || SvcGetOSSymbols(&symbols) != SVC_OK) return status;
  const long major = static_cast<long>(SvcGetOSMajorVersion());
  for (uint32_t index = 0; index < symbols.count && index < OS_SYMBOLS_MAX; ++index) {
    if (symbols.symbols[index] == nullptr) continue;
    char section[ODS_FILTER_OWNER_NAME_BYTES];
    std::snprintf(section, sizeof section, kSectionOs, symbols.symbols[index]);
    status = LoadSectionOfBoth(filterProfile, systemProfile, section);
    if (status != SVC_OK) return status;
    std::snprintf(section, sizeof section, kSectionOsVersion, symbols.symbols[index], major);
    status = LoadSectionOfBoth(filterProfile, systemProfile, section);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void ExcludeCatalogDatabase() {
  if (SvcIsDatabaseServer() == 0) return;
  char directory[ODS_PATH_MAX_BYTES]{};
  if (SvcGetPathMap(PATH_MAP_DATABASE, sizeof directory, directory) != SVC_OK) return;
  const size_t length = std::strlen(directory);
  if (length > 1 && (directory[length - 1] == '/' || directory[length - 1] == '\\')) {
    directory[length - 1] = 0;
  }
  AnnounceFilter(ODS_FILTER_PATH_EXCLUDE, directory);
}

void FreeList(ODS_FILTER_LIST* list) {
  ODS_FILTER* at = list->first;
  while (at != nullptr) {
    ODS_FILTER* next = at->next;
    delete at;
    at = next;
  }
  list->first = list->last = nullptr;
}

uint32_t RemoveMatching(_tagODSTSK* task, const ODS_FILTER& wanted) {
  uint32_t status = SVC_NOT_FOUND;
  ODS_FILTER_LIST* in = nullptr;
  for (ODS_FILTER* found = LclFindFilter(task, wanted, &in); found != nullptr;
       found = LclFindFilter(task, wanted, &in)) {
    LclTraceFilter(*found, "Filter Remove");
    Unlink(in, found);
    delete found;
  }
  return status;
}

}  // namespace

uint32_t PrvLockFilters_Read() {
  if (g_state.lock == 0) return SVC_NOT_HANDLED;
  uint32_t status = SvcLockResource(g_state.lock);
  if (status != SVC_OK) return status;
  ++g_state.readers;
  return SvcUnlockResource(g_state.lock);
}

uint32_t PrvUnlockFilters_Read() {
  if (g_state.lock == 0) return SVC_NOT_HANDLED;
  uint32_t status = SvcLockResource(g_state.lock);
  if (status != SVC_OK) return status;
  if (g_state.readers > 0) --g_state.readers;
  if (g_state.readers == 0) SUP_IGNORE_STATUS(SvcSignalEvent(g_state.readersGone));
  return SvcUnlockResource(g_state.lock);
}

// Holds the lock from here to the modify unlock; while a check runs it lets the lock go and
// waits for the last reader's signal (a step bounds each wait, so a lost signal costs a step).
uint32_t PrvLockFilters_Modify() {
  if (g_state.lock == 0) return SVC_NOT_HANDLED;
  uint32_t status = SvcLockResource(g_state.lock);
  while (status == SVC_OK && g_state.readers != 0) {
    SUP_IGNORE_STATUS(SvcUnlockResource(g_state.lock));
    const uint32_t waited = SvcWaitForEventTimeout(g_state.readersGone, kReaderWaitMs);
    if (waited != SVC_OK && waited != SVC_TIMEOUT) return waited;
    status = SvcLockResource(g_state.lock);
  }
  return status;
}

uint32_t PrvUnlockFilters_Modify() {
  if (g_state.lock == 0) return SVC_NOT_HANDLED;
  return SvcUnlockResource(g_state.lock);
}

uint32_t LclLoadFilterSection(SVC_HANDLE profile, const char* section, uint32_t exclude) {
  char key[kProfileTextBytes];
  char value[kProfileTextBytes];
  uint32_t line = 0;
  uint32_t status = SvcFindFirstProfileKeyInSection(profile, section, sizeof key, key, sizeof value,
                                                    value, &line);
  for (; status == SVC_OK; status = SvcFindNextProfileKeyInSection(profile, sizeof key, key,
                                                                   sizeof value, value, &line)) {
    for (char* at = key; *at != 0; ++at) *at = static_cast<char>(std::tolower(*at));
    uint32_t type = 0;
    if (std::strcmp(key, kKeyObject) == 0) {
      type = exclude != 0 ? ODS_FILTER_OBJECT_EXCLUDE : ODS_FILTER_OBJECT_INCLUDE;
    } else if (std::strcmp(key, kKeyPath) == 0) {
      type = exclude != 0 ? ODS_FILTER_PATH_EXCLUDE : ODS_FILTER_PATH_INCLUDE;
    } else {
      continue;
    }
    SUP_IGNORE_STATUS(SvcExpandString(sizeof value, value));
    ApplyRecursiveEnding(value, &type);
    AnnounceFilter(type, value);
  }
  return SVC_OK;
}

uint32_t PrvInitFilters(SVC_HANDLE systemProfile) {
  if (g_state.lock != 0) return SVC_OK;
  uint32_t status = SvcAllocateResourceLock(kLockName, &g_state.lock);
  if (status == SVC_OK) status = SvcAllocateSignalEvent(kReadersGoneName, &g_state.readersGone);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvDeinitFilters());
    return status;
  }
  g_state.readers = 0;
  ExcludeCatalogDatabase();
  SVC_HANDLE filterProfile = 0;
  char name[ODS_FILTER_OWNER_NAME_BYTES]{};
  if (SvcGetLoadableMessage(kFilterProfileMessage, sizeof name, name) != SVC_OK ||
      SvcOpenProfile(PATH_MAP_CONFIG, name, nullptr, &filterProfile) != SVC_OK) {
    filterProfile = 0;
  }
  status = LoadProfiles(filterProfile, systemProfile);
  if (filterProfile != 0) SUP_IGNORE_STATUS(SvcCloseProfile(filterProfile));
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeinitFilters());
  return status;
}

uint32_t PrvDeinitFilters() {
  FreeList(&g_state.exclude);
  FreeList(&g_state.include);
  if (g_state.readersGone != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g_state.readersGone));
  if (g_state.lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(g_state.lock));
  g_state.readersGone = 0;
  g_state.lock = 0;
  g_state.readers = 0;
  return SVC_OK;
}

void PrvOdsReleaseFilterList(ODS_FILTER_LIST* list) {
  if (list == nullptr) return;
  const PrvFilterHold hold(PrvFilterHold::kModify);
  FreeList(list);
}

uint32_t OdsClsAddFilter(_tagODSTSK* task, uint32_t type, const char* text, SVC_HANDLE owner) {
  if (!IsKnownType(type) || type == ODS_FILTER_ALL_OF_OWNER) return SVC_OK;
  uint32_t status = SVC_OK;
  ODS_FILTER* filter = LclBuildFilterByString(type, text, owner, &status);
  if (filter == nullptr) return status;
  const PrvFilterHold hold(PrvFilterHold::kModify);
  if (!hold.held()) {
    delete filter;
    return hold.status();
  }
  return Add(task, filter);
}

uint32_t OdsClsAddFilterByDtbPath(_tagODSTSK* task, uint32_t type, uint32_t anchorClass,
                                  const _tagDTBPATH* path, SVC_HANDLE owner) {
  if (!IsKnownType(type) || type == ODS_FILTER_ALL_OF_OWNER) return SVC_OK;
  if (path == nullptr || path->count == 0 || EntGetPathLength(path) > sizeof(_tagDTBPATH)) {
    return SVC_BAD_ARGUMENT;
  }
  uint32_t status = SVC_OK;
  ODS_FILTER* filter = LclBuildFilter(type, anchorClass, *path, owner, &status);
  if (filter == nullptr) return status;
  const PrvFilterHold hold(PrvFilterHold::kModify);
  if (!hold.held()) {
    delete filter;
    return hold.status();
  }
  return Add(task, filter);
}

uint32_t OdsClsRemoveFilter(_tagODSTSK* task, uint32_t type, const char* text, SVC_HANDLE owner) {
  if (!IsKnownType(type)) return SVC_OK;
  uint32_t status = SVC_OK;
  ODS_FILTER* wanted = LclBuildFilterByString(type, text, owner, &status);
  if (wanted == nullptr) return status;
  {
    const PrvFilterHold hold(PrvFilterHold::kModify);
    status = hold.held() ? RemoveMatching(task, *wanted) : hold.status();
  }
  delete wanted;
  return status;
}

uint32_t PrvCheckObjectFilter(_tagODSTSK* task, const _tagDTBPATH* parent,
                              const DTBOBJECT* object) {
  if (parent == nullptr || object == nullptr) return 0;
  const PrvFilterHold hold(PrvFilterHold::kRead);
  if (!hold.held()) {
    Msg(TRACE_CRITICAL, "Ods: Lock the filter list failure (%u)", SVC_NOT_HANDLED);
    return 0;
  }
  bool matched = false;
  uint32_t excluded =
      LclCheckObjectFilter(g_state.exclude, g_state.include, *parent, *object, &matched);
  if (task != nullptr) {
    const uint32_t own =
        LclCheckObjectFilter(task->exclude, task->include, *parent, *object, &matched);
    bool includedByTask = FirstMatch(task->include, *parent, *object) != nullptr;
    if (matched) {
      excluded = own;
    } else if (includedByTask) {
      excluded = 0;
    }
  }
  return excluded;
}

uint32_t OdsClsCheckPathFilter(_tagODSTSK* task, const _tagDTBPATH* parent, const char* name,
                               uint32_t classId) {
  if (parent == nullptr || name == nullptr) return 0;
  DTBOBJECT object{};
  object.classId = classId;
  std::strncpy(object.name, name, kObjectNameBytes - 1);
  return PrvCheckObjectFilter(task, parent, &object);
}

ODS_FILTER_LIST* OdsClsGetGlobalExcludeList() {
  return &g_state.exclude;
}
