// View filters: the class lists, the view and select tests that mark an object read through
// a view, setting a view's filter (normalized, its query started again), and request FILTER.
#include <cstring>

#include "dbsxfilter_int.h"
#include "dbsxins_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxsel_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/txtutil.h"

namespace {

// Decides what a client sees of an object read through a view and serves the request that changes
// that view's filter. PrvGetFilterFlags first runs ViewTest (class lists, domain security, flags,
// presence of an instance) and then SelectTest (attributes, times, size, name, instances, media),
// and records the outcome as wire flags on the object. DtbClsSetFilter normalizes a filter before
// storing it, because the list tests stop at the first unused slot. A changed filter on a view
// without selection starts the background query, whose list keeps containers visible although they
// fail the filter themselves. PrvRpl_DTB_FILTER unpacks the packet and lets ServeFilter do the
// work under the database lock.
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kOperation = 20;
constexpr uint32_t kView = 24;
constexpr uint32_t kFilter = 32;
constexpr uint32_t kSelectFlags = 0x30000;  // object flags that only the select test judges
constexpr uint32_t kDomainSecurity = 0x1022C;
constexpr uint32_t kSecurityContainer = 0x270;
constexpr uint32_t kHiddenCommand = 0xFEFE04;
constexpr uint32_t kApplicationView = 128;
// A selection point value of 0 is turned into this one, so both mean that no particular time is
// wanted.
constexpr uint32_t kNoPointTime = 0xFFFFFFFF;
// Bits of the filter's applicationFlags; each one picks a lineage table below, and both may be set
// together.
constexpr uint32_t kMailClasses = 0x1;
constexpr uint32_t kDatabaseClasses = 0x2;
// The order counts: classes are added from the front, so when the include list runs full it is the
// later ones that are left out.
constexpr uint32_t kMailLineages[] = {0x651, 0x652, 0x653, 0x641, 0x642,
                                      0x643, 0x646, 0x644, 0x647, 0x645};
constexpr uint32_t kDatabaseLineages[] = {0x621, 0x622, 0x623, 0x624, 0x625, 0x626};

// An entry whose first kind byte is 0 covers the class in every kind. Otherwise the object's kind
// must equal one of the nonzero bytes, so a missing or zero kind does not match.
bool EntryMatches(const DTB_CLASS_ENTRY& entry, uint32_t classId, const uint32_t* type) {
  if (entry.classId != classId) return false;
  if (entry.kinds[0] == 0) return true;
  if (type == nullptr || *type == 0) return false;
  for (uint8_t kind : entry.kinds) {
    if (kind != 0 && kind == *type) return true;
  }
  return false;
}

// The first entry with class id 0 ends the list, so a gap would hide the entries behind it;
// Normalize closes such gaps.
bool ListMatches(const DTB_CLASS_ENTRY* entries, uint32_t classId, const uint32_t* type) {
  for (uint32_t i = 0; i < DTB_FILTER_CLASSES && entries[i].classId != 0; ++i) {
    if (EntryMatches(entries[i], classId, type)) return true;
  }
  return false;
}

// An empty include list admits every class, and an exclude match wins over an include match. With
// a null type, an entry that names kinds neither admits nor excludes the class.
uint32_t CheckClasses(const DTBFILTER& filter, uint32_t classId, const uint32_t* type) {
  if (filter.includeClasses[0].classId != 0 && !ListMatches(filter.includeClasses, classId, type))
    return DTB_FILTER_REJECTED;
  if (ListMatches(filter.excludeClasses, classId, type)) return DTB_FILTER_REJECTED;
  return SVC_OK;
}

// Bounds are inclusive in each kind, also in kind 2, which wants values outside the range: with
// low 10 and high 20, the values 10 and 20 pass and 15 fails. Kinds 3 and 4 read one bound alone,
// and kind 0 or an unknown kind sets no limit.
template <typename Value, typename Range>
bool InRange(const Range& range, Value value) {
  switch (range.kind) {
    case 1:
      return range.low <= value && value <= range.high;
    case 2:
      return value <= range.low || value >= range.high;
    case 3:
      return value <= range.high;
    case 4:
      return value >= range.low;
    default:
      return true;
  }
}

// The root's domain security word; an unreadable one counts as off.
bool DomainSecurityOn(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID& root = DtbWellKnownIds().root;
  if (EntCheckObjectId(&root) != SVC_OK) return false;
  uint8_t word[4] = {};
  if (DtbClsGetProperty(request, &root, kDomainSecurity, sizeof word, DTB_OPTION_UNCHECKED, word) !=
      SVC_OK)
    return false;
  return bytes::GetU32(word) != 0;
}

// Objects a client never sees while domain security is off: users, the security container
// and the command that opens it.
bool HiddenWithoutDomainSecurity(const _tagDTBRQU* request, const _tagDTBOBJECT& object)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The engine's own view sees these objects whatever the security word says.
  if (request->view == DtbGlobals().globalRequest.view) return false;
  const bool security = object.classId == OBJ_USER || object.classId == kSecurityContainer ||
                        (object.classId == OBJ_COMMAND && object.otherInfo[0] == kHiddenCommand);
  // The property is read only for an object of one of these classes, which spares the others the
  // lookup.
  return security && !DomainSecurityOn(request);
}

bool FlagsPass(uint32_t flags, uint32_t required, uint32_t excluded) {
  return (flags & required) == required && (flags & excluded) == 0;
}

// The tests on the object record come first and the instance lookup last. The select flags are
// masked out here because SelectTest judges them, so in a selection view an object can fail on
// them and still be visible.
bool ViewTest(const _tagDTBRQU* request, const DTBFILTER& filter, const DTBOBJ_PRI& primary,
              const _tagDTBOBJECT& object, uint32_t record) SUP_REQUIRES(PrvDatabaseLock()) {
  if (CheckClasses(filter, object.classId, &object.kind) != SVC_OK) return false;
  if (HiddenWithoutDomainSecurity(request, object)) return false;
  if (!FlagsPass(object.flags, filter.requiredFlags & ~kSelectFlags,
                 filter.excludedFlags & ~kSelectFlags))
    return false;
  // An instance is demanded only when the view asks for instances and is not browsing; a nonzero
  // childInsCount meets the demand without a lookup.
  if ((filter.filterFlags & DTB_FILTER_INSTANCES) == 0 ||
      (filter.filterFlags & DTB_FILTER_BROWSE) != 0 || object.childInsCount != 0)
    return true;
  if ((filter.filterFlags & DTB_FILTER_VIRTUAL_OBJECTS) != 0 && record >= DTB_VIRTUAL_RECORD_FIRST)
    return true;
  return DtbClsHasValidInstance(request, &primary) == SVC_OK;
}

// An unset time (0) passes whatever the range is; SelectTest treats the delete time differently.
bool TimePasses(const DTB_RANGE& range, uint32_t time) {
  return time == 0 || InRange(range, time);
}

// A status other than SVC_OK counts as no match, so a failing check rejects the name for the
// include pattern and lets it pass for the exclude pattern.
bool PatternPasses(const DTBFILTER& filter, const char* name) {
  if (filter.includeWildcard[0] != 0 &&
      SvcCheckMatch(filter.wildcardFlags, filter.includeWildcard, name) != SVC_OK)
    return false;
  return filter.excludeWildcard[0] == 0 ||
         SvcCheckMatch(filter.wildcardFlags, filter.excludeWildcard, name) != SVC_OK;
}

// Each instance of the object whose session and medium can be read (no open session, no medium
// marked unreadable), in slot order, until the visitor returns true.
template <typename Visit>
void ForEachInstance(const _tagDTBRQU* request, const _tagDTBOBJECT& object, Visit visit) {
  uint32_t position = 0;
  DTBINSTANCE instance{};
  // A failed read ends the walk just as the end of the instances does, so visitors cannot tell the
  // two apart.
  while (DtbClsGetNextInstance(request, &object.objectId, &position, &instance) == SVC_OK) {
    if (visit(instance)) return;
  }
}

// Looking at the first slot is enough because Normalize moves the valid ids to the front.
bool MediaListEmpty(const DTBFILTER& filter) {
  return filter.mediaIds[0].data[3] == 0;
}

// The list ends at its first invalid id.
bool MediumListed(const DTBFILTER& filter, const SVC_GUID& medium) {
  for (const SVC_GUID& id : filter.mediaIds) {
    if (EntCheckObjectId(&id) != SVC_OK) return false;
    if (std::memcmp(&id, &medium, sizeof id) == 0) return true;
  }
  return false;
}

// The instances walked are readable ones, so none lies on a medium marked unreadable.
bool MediaCheck(const DTBFILTER& filter, const DTBINSTANCE& instance) {
  return MediaListEmpty(filter) || MediumListed(filter, instance.mediumObjectId);
}

void TakeInstance(_tagDTBOBJECT& object, const DTBINSTANCE& instance) {
  object.selectedInsTime = instance.backupTime;
  object.imageInstanceId = instance.instanceId;
}

// The latest instance in the time range; a selection view keeps it as the selected one.
bool InstanceTimePasses(const _tagDTBRQU* request, const DTBFILTER& filter, _tagDTBOBJECT& object,
                        bool selection) {
  bool found = false;
  DTBINSTANCE best{};
  ForEachInstance(request, object, [&](const DTBINSTANCE& instance) {
    if (!MediaCheck(filter, instance) || !InRange(filter.backupTimeRange, instance.backupTime))
      return false;
    // The strict comparison keeps the first instance found among equal times.
    if (!found || instance.backupTime > best.backupTime) best = instance;
    found = true;
    return false;
  });
  // In a view without selection the instance only answers the test, and the object stays as it
  // was.
  if (found && selection) TakeInstance(object, best);
  return found;
}

// An empty list passes without a walk. Otherwise one readable instance on a listed medium is
// enough, and an object without a readable instance fails.
bool MediaPasses(const _tagDTBRQU* request, const DTBFILTER& filter, const _tagDTBOBJECT& object) {
  if (MediaListEmpty(filter)) return true;
  bool listed = false;
  ForEachInstance(request, object, [&](const DTBINSTANCE& instance) {
    listed = MediumListed(filter, instance.mediumObjectId);
    return listed;
  });
  return listed;
}

// Tests on the object's own fields run before those that read its instances. With `selection` set,
// a passing backup time range also writes the chosen instance into the object.
bool SelectTest(const _tagDTBRQU* request, const DTBFILTER& filter, const DTBOBJ_PRI& primary,
                _tagDTBOBJECT& object, bool selection) {
  if (!FlagsPass(object.flags, filter.requiredFlags & kSelectFlags,
                 filter.excludedFlags & kSelectFlags))
    return false;
  if (!FlagsPass(object.attributes, filter.requiredAttributes, filter.excludedAttributes))
    return false;
  const bool container = (object.flags & DTB_OBJECT_FLAG_CONTAINER) != 0;
  if ((container ? filter.showContainers : filter.showObjects) == 0) return false;
  if (!TimePasses(filter.accessTimeRange, object.accessTime) ||
      !TimePasses(filter.modifyTimeRange, object.modifyTime) ||
      !TimePasses(filter.createTimeRange, object.createTime))
    return false;
  // Once a delete range is set, an object that was not deleted (time 0) fails it. Without a range,
  // deleted and existing objects both pass.
  if ((filter.deleteTimeRange.kind != 0 || object.deleteTime != 0) &&
      (object.deleteTime == 0 || !InRange(filter.deleteTimeRange, object.deleteTime)))
    return false;
  // The high word is widened before the shift, or its bits would be lost: high 1 and low 5 give
  // 4294967301.
  const uint64_t size = uint64_t{object.dataSizeHigh} << 32 | object.dataSizeLow;
  // The size range does not apply to containers.
  if (!container && !InRange(filter.sizeRange, size)) return false;
  // Instances are counted only when a range asks for it, and a failed count rejects the object.
  if (filter.instanceCountRange.kind != 0) {
    uint32_t count = 0;
    if (DtbClsGetNumberOfInstances(request, &primary, &count) != SVC_OK ||
        !InRange(filter.instanceCountRange, count))
      return false;
  }
  if (!PatternPasses(filter, object.name)) return false;
  if (filter.backupTimeRange.kind != 0 && !InstanceTimePasses(request, filter, object, selection))
    return false;
  return MediaPasses(request, filter, object);
}

// The instance a selected object stands for: the one of the selection point's time when the
// point has one, else the latest, the smaller medium word among equal times.
bool ChooseSelectedInstance(const _tagDTBRQU* request, const DTBFILTER& filter,
                            _tagDTBOBJECT& object, uint32_t pointValue) {
  const uint32_t wanted = pointValue == 0 ? kNoPointTime : pointValue;
  bool found = false;
  DTBINSTANCE best{};
  ForEachInstance(request, object, [&](const DTBINSTANCE& instance) {
    if (!MediaCheck(filter, instance)) return false;
    if (wanted != kNoPointTime) {
      // There is no fall back to a neighbouring time: with 500 wanted and instances at 400 and
      // 600, nothing is found and the object is left unchanged.
      found = instance.backupTime == wanted;
      if (found) best = instance;
      return found;
    }
    if (!found || instance.backupTime > best.backupTime ||
        (instance.backupTime == best.backupTime && instance.mediumWord < best.mediumWord))
      best = instance;
    found = true;
    return false;
  });
  if (found) TakeInstance(object, best);
  return found;
}

// ---- Normalizing ----

template <typename Entry, typename Used, typename Clear>
void Pack(Entry* entries, uint32_t count, Used used, Clear clear) {
  // Keeps the order of the used entries and clears the rest, so 0, 7, 0, 9 becomes 7, 9, 0, 0.
  // `kept` never passes `i`, so no entry is overwritten before it was read.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (used(entries[i])) entries[kept++] = entries[i];
  }
  for (uint32_t i = kept; i < count; ++i) clear(entries[i]);
}

void TrimPattern(char* pattern) {
  char text[DTB_WILDCARD_BYTES + 1] = {};
  // The pattern's last byte is not copied, so the text stays terminated even when the field
  // arrives completely filled.
  std::memcpy(text, pattern, DTB_WILDCARD_BYTES - 1);
  SUP_IGNORE_STATUS(SvcTrim(text));
  // The whole field is cleared before the trimmed text goes back, so leftover bytes after it
  // cannot make equal filters look different in SameFilter.
  std::memset(pattern, 0, DTB_WILDCARD_BYTES);
  std::memcpy(pattern, text, std::strlen(text));
}

// The class and, recursively, the lineage of each of its allowed parents; a listed class ends
// its branch. 1061 once the list is full, a class without descriptor its status.
uint32_t AddLineage(DTB_CLASS_ENTRY* entries, uint32_t classId) {
  uint32_t free = 0;
  for (; free < DTB_FILTER_CLASSES && entries[free].classId != 0; ++free) {
    if (entries[free].classId == classId) return SVC_OK;
  }
  if (free == DTB_FILTER_CLASSES) return DTB_STATUS_FILTER_FULL;
  _tagDTBCLS* descriptor = nullptr;
  uint32_t status = EntGetClass(classId, &descriptor);
  if (status != SVC_OK) return status;
  // The class is entered before its parents are visited, so classes that name each other as
  // parents end at the duplicate check above. The empty kinds make the entry cover every kind.
  entries[free] = DTB_CLASS_ENTRY{classId, {}};
  for (uint32_t parent : descriptor->parentClassIds) {
    if (parent == 0) continue;
    status = AddLineage(entries, parent);
    // A parent that fails for another reason, such as a missing descriptor, is skipped and its
    // siblings are still added.
    if (status == DTB_STATUS_FILTER_FULL) return status;
  }
  return SVC_OK;
}

// Replaces whatever include list the caller sent. With neither bit set the list stays empty, which
// admits every class. A full list ends the filling and keeps what was entered so far.
void AddApplicationClasses(DTBFILTER* filter) {
  std::memset(filter->includeClasses, 0, sizeof filter->includeClasses);
  const struct {
    uint32_t bit;
    const uint32_t* classes;
    size_t count;
  } kGroups[] = {{kMailClasses, kMailLineages, std::size(kMailLineages)},
                 {kDatabaseClasses, kDatabaseLineages, std::size(kDatabaseLineages)}};
  for (const auto& group : kGroups) {
    if ((filter->applicationFlags & group.bit) == 0) continue;
    for (size_t i = 0; i < group.count; ++i) {
      if (AddLineage(filter->includeClasses, group.classes[i]) == DTB_STATUS_FILTER_FULL) return;
    }
  }
}

// Gives equal filters one form: unused slots go to the back and are zeroed. The tests rely on this
// when they stop at the first empty slot, and SameFilter when it compares bytes.
void Normalize(DTBFILTER* filter) {
  TrimPattern(filter->includeWildcard);
  TrimPattern(filter->excludeWildcard);
  Pack(
      filter->words, DTB_FILTER_WORDS, [](uint32_t word) { return word != 0; },
      [](uint32_t& word) { word = 0; });
  const auto classUsed = [](const DTB_CLASS_ENTRY& entry) { return entry.classId != 0; };
  const auto classClear = [](DTB_CLASS_ENTRY& entry) { entry = DTB_CLASS_ENTRY{}; };
  Pack(filter->includeClasses, DTB_FILTER_CLASSES, classUsed, classClear);
  Pack(filter->excludeClasses, DTB_FILTER_CLASSES, classUsed, classClear);
  Pack(
      filter->mediaIds, DTB_FILTER_MEDIA,
      [](const SVC_GUID& id) { return EntCheckObjectId(&id) == SVC_OK; },
      [](SVC_GUID& id) { id = SVC_GUID{}; });
  if (filter->viewType == kApplicationView) AddApplicationClasses(filter);
}

// Compares the serialized records instead of the structs, so padding bytes in the structs play no
// part.
bool SameFilter(const DTBFILTER& a, const DTBFILTER& b) {
  uint8_t first[DTB_FILTER_BYTES];
  uint8_t second[DTB_FILTER_BYTES];
  SUP_IGNORE_STATUS(DtbClsPut_DTBFILTER(&a, sizeof first, first));
  SUP_IGNORE_STATUS(DtbClsPut_DTBFILTER(&b, sizeof second, second));
  return std::memcmp(first, second, sizeof first) == 0;
}

// One FILTER operation on the bound view; the reply's filter area is filled in every case.
uint32_t ServeFilter(const _tagDTBRQU* request, uint32_t operation, uint8_t* area)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTBVIEW& view = *request->pointer;
  uint32_t status = SVC_OK;
  switch (operation) {
    case DTB_FILTER_OP_GET:
      break;
    case DTB_FILTER_OP_SET: {
      DTBFILTER filter{};
      status = DtbClsGet_DTBFILTER(area, DTB_FILTER_BYTES, &filter);
      if (status == SVC_OK) {
        // The record is unpacked as it was sent; its numbers have to be converted before
        // DtbClsSetFilter can interpret them.
        DtbClsByteOrder_DTBFILTER(&filter);
        status = DtbClsSetFilter(request, &filter);
      }
      break;
    }
    case DTB_FILTER_OP_CANCEL:
      // Cancel and status return without reaching the common end, so they clear the client's
      // filter out of the reply themselves.
      std::memset(area, 0, DTB_FILTER_BYTES);
      return PrvCancelQuery(request);
    case DTB_FILTER_OP_STATUS: {
      std::memset(area, 0, DTB_FILTER_BYTES);
      uint32_t running = 0;
      uint32_t count = 0;
      status = PrvGetQueryStatus(request, &running, &count);
      bytes::PutU32(area + DTB_FILTER_STATUS_RUNNING, running);
      bytes::PutU32(area + DTB_FILTER_STATUS_COUNT, count);
      return status;
    }
    default:
      std::memset(area, 0, DTB_FILTER_BYTES);
      return SVC_NOT_HANDLED;
  }
  // The conversion works in place, so it is done on a copy; the view's own filter must stay in the
  // byte order the tests read. After a set, the reply therefore shows the filter the view now
  // holds, normalized, and not the one that was sent.
  DTBFILTER current = view.filter;
  DtbClsByteOrder_DTBFILTER(&current);
  const uint32_t put = DtbClsPut_DTBFILTER(&current, DTB_FILTER_BYTES, area);
  return status != SVC_OK ? status : put;
}

}  // namespace

uint32_t DtbClsCheckObjectFilter(const DTBFILTER* filter, const _tagDTBOBJECT* object) {
  if (filter == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  return CheckClasses(*filter, object->classId, &object->kind);
}

uint32_t DtbClsCheckClassFilter(const DTBFILTER* filter, uint32_t classId) {
  if (filter == nullptr) return SVC_BAD_ARGUMENT;
  return CheckClasses(*filter, classId, nullptr);
}

uint32_t PrvGetFilterFlags(const _tagDTBRQU* request, const DTBOBJ_PRI* primary,
                           _tagDTBOBJECT* object, uint32_t fixedIds) {
  if (request == nullptr || primary == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  // Marks from an earlier read are dropped first, so the result depends on this view alone. A
  // request without a bound view returns success with the marks cleared.
  object->flags &= ~uint32_t{DTB_WIRE_MATCHING | DTB_WIRE_VISIBLE | DTB_WIRE_SELECTED |
                             DTB_WIRE_PARTLY_SELECTED};
  object->selectedInsTime = 0;
  object->imageInstanceId.data[0] = 0xFFFFFFFF;
  // Only the low half of this word is reset: 0x00120034 becomes 0x00120000.
  object->imageInstanceId.data[1] &= 0xFFFF0000;
  if (request->pointer == nullptr) return SVC_OK;
  if (SvcFindTaggedItemInLockedList(&request->pointer->streamForks, &object->objectId, nullptr) ==
      SVC_OK)
    object->imageFlags |= DTB_IMAGE_WORD_OPENED_STREAM;
  const DTBFILTER& filter = request->pointer->filter;
  const uint32_t record = object->objectId.data[3];
  uint32_t value = 0;
  // Virtual records skip the filter unless `fixedIds` asks for it: they are visible and cannot be
  // selected, while other flags set by PrvGetSelectionFlags remain.
  if (record >= DTB_VIRTUAL_RECORD_FIRST && fixedIds == 0) {
    object->flags |= DTB_WIRE_VISIBLE;
    SUP_IGNORE_STATUS(PrvGetSelectionFlags(request, object, &value));
    object->flags &= ~uint32_t{DTB_WIRE_SELECTED};
    return SVC_OK;
  }
  const bool visible = ViewTest(request, filter, *primary, *object, record);
  // A selection view tells the two tests apart: an object that passes ViewTest but fails
  // SelectTest is visible without matching.
  if ((filter.filterFlags & DTB_FILTER_SELECTION) != 0) {
    if (visible) object->flags |= DTB_WIRE_VISIBLE;
    const bool matching = visible && SelectTest(request, filter, *primary, *object, true);
    if (matching) object->flags |= DTB_WIRE_MATCHING;
    // This asks for the class lists alone, so an object that does not match can still receive
    // selection flags; the next step then takes away the selected flag only.
    if (DtbClsCheckObjectFilter(&filter, object) == SVC_OK)
      SUP_IGNORE_STATUS(PrvGetSelectionFlags(request, object, &value));
    if (!matching) object->flags &= ~uint32_t{DTB_WIRE_SELECTED};
    // An instance is chosen here only if the backup time range has not already picked one. A
    // stored object for which none can be found loses its selected flag.
    if ((object->flags & DTB_WIRE_SELECTED) != 0 &&
        (filter.filterFlags & DTB_FILTER_INSTANCES) != 0 && object->selectedInsTime == 0 &&
        record < DTB_VIRTUAL_RECORD_FIRST &&
        !ChooseSelectedInstance(request, filter, *object, value))
      object->flags &= ~uint32_t{DTB_WIRE_SELECTED};
    return SVC_OK;
  }
  // Without selection an object must pass both tests to be visible, and no matching flag is set. A
  // container that fails is still shown when the query listed it as an ancestor of a match, since
  // otherwise the match could not be reached through the tree.
  if (visible && SelectTest(request, filter, *primary, *object, false)) {
    object->flags |= DTB_WIRE_VISIBLE;
  } else if ((object->flags & DTB_OBJECT_FLAG_CONTAINER) != 0 &&
             PrvIsInQueryList(request, object->objectId)) {
    object->flags |= DTB_WIRE_VISIBLE;
  }
  return SVC_OK;
}

uint32_t DtbClsSetFilter(const _tagDTBRQU* request, const DTBFILTER* filter) {
  if (request == nullptr || filter == nullptr) return SVC_BAD_ARGUMENT;
  if (request->pointer == nullptr || request->view == DtbGlobals().globalDtbView)
    return SVC_BAD_ARGUMENT;
  DTBVIEW& view = *request->pointer;
  DTBFILTER next = *filter;
  // Only the browse bit is taken from the caller. The view keeps its other filter flags, so
  // setting a filter cannot turn a selection view into an ordinary one or the reverse.
  next.filterFlags = (view.filter.filterFlags & ~uint32_t{DTB_FILTER_BROWSE}) |
                     (filter->filterFlags & DTB_FILTER_BROWSE);
  // Normalizing comes before the comparison, so a filter that differs only in gaps or unused bytes
  // does not start the query again.
  Normalize(&next);
  if (SameFilter(next, view.filter)) return SVC_OK;
  // The query start receives just the request, so the new filter has to be in the view before that
  // call.
  view.filter = next;
  if ((next.filterFlags & DTB_FILTER_SELECTION) != 0) return SVC_OK;
  return PrvBuildQueryParentList(request);
}

uint32_t PrvRpl_DTB_FILTER(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  // The minimum covers the header, 12 bytes of operation and view handle, and the whole filter, so
  // the reads below stay inside the packet. A shorter one is answered with the bare header.
  if (length < DTB_FILTER_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t operation = bytes::GetU32(packet + kOperation);
  const SVC_HANDLE view = bytes::GetU64(packet + kView);
  uint8_t* area = packet + kFilter;
  // PrvServeRequest can fail before it runs the call. The area then still holds what the client
  // sent, and it is cleared below so that it is not returned as the view's filter.
  bool served = false;
  const uint32_t status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        served = true;
        return ServeFilter(request, operation, area);
      });
  if (!served) std::memset(area, 0, DTB_FILTER_BYTES);
  // Failures from here on also send the full length; the status tells the client whether the
  // filter area means anything.
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DTB_FILTER_REQUEST_BYTES));
  return status;
}
