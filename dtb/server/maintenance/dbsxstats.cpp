// The usage report: built as an XML document with TinyXML from walks of the catalog under the
// database lock, printed with one tab per level, and handed to SvcSendStatsString. The report
// timer runs on the kernel's timer service, whose clock tests can drive; the last-sent time
// moves only when the endpoint answered 200.
#include <tinyxml.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dbsxfind_int.h"
#include "dbsxhive_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxstats_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/client.h"
#include "dtb/schedule.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/identity.h"
#include "sup/index.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/osdfile.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/usage.h"

namespace {

constexpr char kTimerName[] = "Dtb: Internet interface timer";
constexpr char kTextTag[] = "Stats: Stats item";
constexpr char kQueueTag[] = "Stats: Job schedule";

// Mixes three kinds of number: class ids and enumeration options, byte offsets into raw catalog
// blocks, and the _WORD entries, which index the otherInfo array of an object. An offset must not
// be used as an index or the other way round.
enum : uint32_t {
  CLASS_JOB_FIRST = 0x330,
  CLASS_JOB_LAST = 0x35F,
  CLASS_BACKUP_JOB = 0x340,
  CLASS_NETWORK = 0x401,
  CLASS_WORKGROUP = 0x402,
  CLASS_MACHINE = 0x403,
  ENUM_JOBS = 0x50088,
  ENUM_DEVICES = 0x50888,
  ENUM_APPLICATIONS = 0x20800,
  // Returned by the walk callbacks to leave an object out together with what lies below it; SVC_OK
  // lets the walk go on downwards.
  STATUS_SKIP = 1399,
  FLAG_COUNTS = 0x20,
  FLAG_SIZES = 0x10,
  MACHINE_OS_TYPE_WORD = 5,
  MACHINE_OS_VERSION_WORD = 15,
  DEVICE_LOADER_ID_WORD = 12,
  PROPERTY_MACHINE_OS = 0x2001022F,
  MACHINE_OS_BYTES = 136,
  MACHINE_ISSUE_BYTES = 128,
  PROPERTY_DEVICE_TOTALS = 0x10700,
  DEVICE_TOTALS_BYTES = 48,
  PROPERTY_DEVICE_IDENTITY = 0x80F0251,
  DEVICE_IDENTITY_BYTES = 38,
  DEVICE_READ_OPTION = 0x200,
  QUEUE_TYPE = 4,
  QUEUE_ROTATION_FLAGS = 64,
  QUEUE_ROTATION_TYPE = 68,
  QUEUE_SETS = 72,
  QUEUE_SET_BYTES = 32,
  // Eight sets of 32 bytes from offset 72 put the last set at 72 + 7 * 32 = 296, so the queue
  // block has to reach past that.
  QUEUE_SET_GROUPS = 8,
  // Task status entries (dbsxtsk_int.h).
  ENTRY_CODE = 16,
  ENTRY_START = 20,
  ENTRY_END = 28,
  ENTRY_FLAGS = 32,
  // The four result groups start 12 bytes apart (36, 48, 60, 72). Each is a 4-byte count followed
  // directly by an 8-byte size, so the last one ends at byte 84 of the entry.
  ENTRY_SELECTED = 36,
  ENTRY_COMPLETED = 48,
  ENTRY_FAILED = 60,
  ENTRY_NOT_ATTEMPTED = 72,
  TEXT_BYTES = 128,
};

// The manager's state: written at start-up and shut-down, read by the timer.
struct StatsState {
  // Zero while no timer exists, which is also the state when usage statistics were off at
  // start-up.
  SVC_HANDLE timer;
  uint32_t started;  // the catalog's start, the report's uptime base
};
constinit StatsState g_stats{};

// ---- Element helpers ----

std::string Decimal(uint64_t value) {
  // The largest 64-bit value has 20 digits, so it fits with its terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return text;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// The report's own constant texts, with the product's macros expanded.
std::string Expanded(const char* constant) {
  // The expansion is done in place, so the buffer bounds the expanded text too. If it fails, the
  // constant goes into the report with its macros unexpanded.
  char text[256];
  std::snprintf(text, sizeof text, "%s", constant);
  if (SvcExpandString(sizeof text, text) != SVC_OK) return constant;
  return text;
}

TiXmlElement* Child(TiXmlNode* parent, const char* name) {
  // The parent takes ownership of the new element and deletes it with itself. The returned pointer
  // is therefore borrowed, valid as long as the document lives, and must not be deleted by
  // callers.
  return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

// An element holding text that goes in as it is.
void Text(TiXmlNode* parent, const char* name, const std::string& value) {
  Child(parent, name)->LinkEndChild(new TiXmlText(value.c_str()));
}

const char* Boolean(bool value) {
  return value ? "TRUE" : "FALSE";
}

// Runs a walk under the database lock.
template <typename Walk>
uint32_t Locked(Walk walk) {
  // The guard lives until the walk has returned, so the walk's status is produced while the lock
  // is still held. When the lock can't be had, the walk doesn't run and the guard's status is
  // returned in its place.
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return walk();
}

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// ---- Sections ----

uint32_t AddBasicInformation(TiXmlElement* root, uint32_t lastUpdateTime, uint32_t now) {
  // A failure to read the record information is written into the section as an Error element and
  // doesn't fail the report: this method returns SVC_OK either way. The lock is held just for that
  // one read, the rest of the section being filled in without it.
  TiXmlElement* basic = Child(root, "BasicInformation");
  Text(basic, "lastUpdateTime", Decimal(lastUpdateTime));
  Text(basic, "Version", Expanded("$verinfowithbuild$"));
  Text(basic, "DatabaseCreated", Boolean(DtbGlobals().databaseCreated != 0));
  _tagRECINFO info{};
  const uint32_t status = Locked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return SvcGetRecordInfo(DtbGlobals().fileObject, &info);
  });
  if (status != SVC_OK) {
    Msg(DTB_TRACE_STATS, "Failed to detect Record Information with error %e", status);
    Text(basic, "Error", Decimal(status));
  } else {
    char date[128] = {};
    SUP_IGNORE_STATUS(SvcGetDateTimeString(info.creationTime, 2, sizeof date, date));
    Text(basic, "DatabaseCreationDate", date);
    // Integer division gives whole days: an age of 200000 seconds is reported as 2.
    Text(basic, "AgeInDays", Decimal((now - info.creationTime) / 86400));
    char version[64];
    // The minor version packs two parts in one number. Major 8, minor 205 and build 42 give
    // "8.2.05.   42": 205 / 100 is 2, 205 % 100 is printed with two digits, and the build is
    // padded with blanks to five places.
    std::snprintf(version, sizeof version, "%ld.%ld.%2.2ld.%5ld", long{info.majorVersion},
                  long{info.minorVersion / 100}, long{info.minorVersion % 100},
                  long{info.buildNumber});
    Text(basic, "DatabaseCreationVersion", version);
  }
  // Relies on PrvDtbInitStatsManager having set the start time, which it does even when no timer
  // is made.
  Text(basic, "UptimeInDays", Decimal((now - g_stats.started) / 86400));
  Text(basic, "lngId", Expanded("$lngId$"));
  Text(basic, "OS", Expanded("$os$"));
  Text(basic, "osproc", Expanded("$osproc$"));
  char os[32];
  std::snprintf(os, sizeof os, "%ld.%ld", long{SvcGetOSMajorVersion()},
                long{SvcGetOSMinorVersion()});
  Text(basic, "OSVersion", os);
  return SVC_OK;
}

// What OnJob needs beyond the object itself. It lives on the stack of AddJobStatistics and reaches
// the callback as a plain pointer inside the variant.
struct JobWalk {
  TiXmlElement* section;
  uint32_t lastUpdateTime;
};

void AddSchedule(const SVC_GUID& job, TiXmlElement* element) SUP_REQUIRES(PrvDatabaseLock()) {
  void* block = nullptr;
  // A job whose queue property can't be read is still reported, just without schedule elements. On
  // success the block belongs to this method and is released at its end.
  if (DtbClsGetPropertyWithAlloc(Engine(), &job, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, kQueueTag,
                                 &block) != SVC_OK)
    return;
  const auto* queue = static_cast<const uint8_t*>(block);
  Text(element, "queueType", Decimal(bytes::GetU32(queue + QUEUE_TYPE)));
  Text(element, "rotationFlags", Decimal(bytes::GetU32(queue + QUEUE_ROTATION_FLAGS)));
  Text(element, "rotationType", Decimal(bytes::GetU32(queue + QUEUE_ROTATION_TYPE)));
  for (uint32_t i = 0; i < QUEUE_SET_GROUPS; ++i) {
    // Group i starts at 72 + 32 * i, so group 2 is at byte 136; its enable, backup type and number
    // of sets are the first three words there. The index itself is reported as the event type.
    const uint8_t* set = queue + QUEUE_SETS + QUEUE_SET_BYTES * i;
    TiXmlElement* group = Child(element, "set");
    group->SetAttribute("eventType", Decimal(i).c_str());
    group->SetAttribute("enable", Decimal(bytes::GetU32(set)).c_str());
    group->SetAttribute("backupType", Decimal(bytes::GetU32(set + 4)).c_str());
    group->SetAttribute("numberSets", Decimal(bytes::GetU32(set + 8)).c_str());
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
}

void AddStatus(const uint8_t* entry, TiXmlElement* job) {
  const uint32_t start = bytes::GetU32(entry + ENTRY_START);
  const uint32_t end = bytes::GetU32(entry + ENTRY_END);
  const uint32_t flags = bytes::GetU32(entry + ENTRY_FLAGS);
  TiXmlElement* status = Child(job, "Status");
  status->SetAttribute("taskStartTime", Decimal(start).c_str());
  Text(status, "completionCode", Decimal(bytes::GetU32(entry + ENTRY_CODE)));
  // Both times are in seconds, so a run from 1000 to 1090 gives 90 here, and the same difference
  // is rendered as readable text for Duration.
  Text(status, "DurationInSeconds", Decimal(end - start));
  char elapsed[128] = {};
  SUP_IGNORE_STATUS(SvcGetElapsedTimeString(end - start, sizeof elapsed, elapsed));
  Text(status, "Duration", elapsed);
  struct Pair {
    const char* count;
    const char* size;
    uint32_t at;
  };
  // The not-attempted size goes out under the failed size's name, as the readers expect.
  const Pair pairs[] = {{"selectedCount", "selectedSize", ENTRY_SELECTED},
                        {"completedCount", "completedSize", ENTRY_COMPLETED},
                        {"failedCount", "failedSize", ENTRY_FAILED},
                        {"notAttemptedCount", "failedSize", ENTRY_NOT_ATTEMPTED}};
  // The entry's flags say which figures it carries. Counts and sizes are tested apart, so an entry
  // may yield either, both or neither, and a figure that is missing is left out and not reported
  // as zero.
  for (const Pair& pair : pairs) {
    if ((flags & FLAG_COUNTS) != 0)
      Text(status, pair.count, Decimal(bytes::GetU32(entry + pair.at)));
    // The size sits 4 bytes after its count: for the completed group the count is at 48 and the
    // size at 52.
    if ((flags & FLAG_SIZES) != 0)
      Text(status, pair.size, Decimal(bytes::GetU64(entry + pair.at + 4)));
  }
}

// The job's run history: the entries of its task status hive whose run ended after the window
// began. A job without the hive has none.
void AddStatusEntries(const SVC_GUID& job, uint32_t lastUpdateTime, TiXmlElement* element)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE hive = 0;
  if (DtbClsOpenHive(Engine(), &job, DTB_HISTORY_HIVE, SVC_OPEN_READ, &hive) != SVC_OK) return;
  uint8_t header[DTB_HISTORY_HEADER_BYTES] = {};
  uint32_t count = 0;
  // The stored count is capped at the number of entries the hive is laid out for, which bounds the
  // loop whatever the header holds. If the header can't be read, the count stays 0 and the hive is
  // merely closed again.
  if (DtbClsReadHive(Engine(), hive, 0, sizeof header, header) == SVC_OK)
    count = std::min<uint32_t>(bytes::GetU32(header + 4), DTB_HISTORY_ENTRIES);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t entry[DTB_HISTORY_ENTRY_BYTES];
    // Entry i follows the header and i whole entries. A failed read ends the loop with break, not
    // return, so that the hive is still closed and the entries already added stay in the report.
    if (DtbClsReadHive(Engine(), hive, DTB_HISTORY_HEADER_BYTES + DTB_HISTORY_ENTRY_BYTES * i,
                       sizeof entry, entry) != SVC_OK)
      break;
    // The comparison is strict: a run that ended exactly at lastUpdateTime is left out. An entry
    // whose end time is 0 can't pass either.
    if (bytes::GetU32(entry + ENTRY_END) > lastUpdateTime) AddStatus(entry, element);
  }
  SUP_IGNORE_STATUS(DtbClsCloseHive(Engine(), hive));
}

uint32_t OnJob(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // Objects outside the job range answer SVC_OK and not STATUS_SKIP, so the walk still descends
  // through them to jobs deeper in the tree.
  if (object->classId < CLASS_JOB_FIRST || object->classId > CLASS_JOB_LAST) return SVC_OK;
  auto* walk = static_cast<JobWalk*>(data->value.pointer);
  TiXmlElement* job = Child(walk->section, "Job");
  Text(job, "Type", Hex(object->classId));
  // Of the job classes, just this one gets its queue read; the others go straight to their run
  // history.
  if (object->classId == CLASS_BACKUP_JOB) AddSchedule(object->objectId, job);
  AddStatusEntries(object->objectId, walk->lastUpdateTime, job);
  return SVC_OK;
}

uint32_t AddJobStatistics(TiXmlElement* root, uint32_t lastUpdateTime) {
  JobWalk walk{Child(root, "JobStatistics"), lastUpdateTime};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &walk;
  return Locked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    // The enumeration's status becomes the section's, so a failed walk makes Build give up the
    // report.
    return DtbClsEnumObject(Engine(), &DtbWellKnownIds().home, ENUM_JOBS, OnJob, &data);
  });
}

// Must run with the database lock held, as AddDatabaseInformation does. A file whose information
// can't be read gets an Error element and the remaining files are still reported, so one bad
// handle doesn't cost the section.
void AddFileInformation(TiXmlElement* section, const char* name, SVC_HANDLE handle, bool index) {
  TiXmlElement* file = Child(section, name);
  _tagRECINFO info{};
  // The flag has to match the handle: records and indexes are asked through different calls,
  // though both fill the same structure.
  const uint32_t status = index ? SvcGetIndexInfo(handle, &info) : SvcGetRecordInfo(handle, &info);
  if (status != SVC_OK) {
    Msg(DTB_TRACE_STATS, "Failed to detect Record Information with error %e", status);
    Text(file, "Error", Decimal(status));
    return;
  }
  Text(file, "needsRepair", Decimal(info.openedUnclean));
  Text(file, "phyReads", Decimal(info.reads));
  Text(file, "phyWrites", Decimal(info.writes));
  Text(file, "cacheHits", Decimal(info.cacheHits));
  Text(file, "cacheMisses", Decimal(info.cacheMisses));
  Text(file, "recordFiles", Decimal(info.subFiles));
  Text(file, "deletedRecords", Decimal(info.freeRecords));
  Text(file, "activeRecords", Decimal(info.activeRecords));
  Text(file, "allocatedRecords", Decimal(info.recordsPresent));
}

uint32_t AddDatabaseInformation(TiXmlElement* root) {
  TiXmlElement* section = Child(root, "DatabaseInformation");
  const DTB_GLOBALS& g = DtbGlobals();
  // One lock covers all six reads, so the figures of the files and indexes belong to the same
  // moment as far as the lock keeps writers out.
  return Locked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    AddFileInformation(section, "FileControl", g.fileControl, false);
    AddFileInformation(section, "FileObject", g.fileObject, false);
    AddFileInformation(section, "FileProperty", g.fileProperty, false);
    AddFileInformation(section, "FileInstance", g.fileInstance, false);
    AddFileInformation(section, "IndexObject", g.indexObject, true);
    AddFileInformation(section, "IndexProperty", g.indexProperty, true);
    return uint32_t{SVC_OK};
  });
}

// Present: not marked deleted, which the report's readers know as flag 0x40000000.
bool Present(const _tagDTBOBJECT& object) {
  return (object.flags & DTB_OBJECT_FLAG_DELETED) == 0;
}

bool IsApplicationClass(uint32_t classId) {
  // The range ends are inclusive: 0x626 counts as an application, 0x627 does not.
  return (classId >= 0x621 && classId <= 0x626) || (classId >= 0x641 && classId <= 0x647) ||
         (classId >= 0x651 && classId <= 0x653) || classId == 0x716 || classId == 0x717;
}

uint32_t OnApplicationObject(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  // A deleted or foreign object hides its whole subtree, so an application stored below one isn't
  // reported.
  if (!IsApplicationClass(object->classId) || !Present(*object)) return STATUS_SKIP;
  auto* machine = static_cast<TiXmlElement*>(data->value.pointer);
  TiXmlElement* element = Child(machine, "Object");
  element->SetAttribute("classId", Hex(object->classId).c_str());
  element->SetAttribute("subClassId", Hex(object->kind).c_str());
  // The high half must be widened before the shift, since shifting a 32-bit value by 32 is
  // undefined. High 1 and low 5 give 4294967301.
  const uint64_t size = uint64_t{object->dataSizeHigh} << 32 | object->dataSizeLow;
  element->SetAttribute("dataSize", Decimal(size).c_str());
  return SVC_OK;
}

uint32_t OnMachine(const _tagDTBRQU* request, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // Networks and workgroups are containers on the way to the machines: they are passed through
  // without an element of their own.
  if (object->classId == CLASS_NETWORK || object->classId == CLASS_WORKGROUP) return SVC_OK;
  if (object->classId != CLASS_MACHINE) return STATUS_SKIP;
  auto* section = static_cast<TiXmlElement*>(data->value.pointer);
  TiXmlElement* machine = Child(section, "Machine");
  // Zeroed beforehand because the read's status is ignored: a machine without the property then
  // shows an empty osIssue and a highestAllocSize of 0. The first 128 bytes are text, the last 8 a
  // number.
  uint8_t os[MACHINE_OS_BYTES] = {};
  SUP_IGNORE_STATUS(
      DtbClsGetProperty(request, &object->objectId, PROPERTY_MACHINE_OS, sizeof os, 0, os));
  // Ends the text inside its own 128 bytes; a full field would otherwise run on into the size that
  // follows it.
  os[MACHINE_ISSUE_BYTES - 1] = 0;
  Text(machine, "OSType", Decimal(object->otherInfo[MACHINE_OS_TYPE_WORD]));
  Text(machine, "OSVersion", Hex(object->otherInfo[MACHINE_OS_VERSION_WORD]));
  Text(machine, "osIssue", reinterpret_cast<const char*>(os));
  Text(machine, "highestAllocSize", Decimal(bytes::GetU64(os + MACHINE_ISSUE_BYTES)));
  const bool active = Present(*object);
  Text(machine, "Active", Boolean(active));
  // A deleted machine is still listed, with Active FALSE, but its applications aren't walked.
  if (active) {
    SVC_VARIANT inner{};
    inner.type = SVC_VT_POINTER;
    inner.value.pointer = machine;
    const uint32_t status = DtbClsEnumObject(request, &object->objectId, ENUM_APPLICATIONS,
                                             OnApplicationObject, &inner);
    // A failed inner walk is noted on this machine alone, and the walk over the other machines
    // continues.
    if (status != SVC_OK) Text(machine, "Error", Decimal(status));
  }
  // The inner walk has already dealt with what lies below the machine, so the outer one must not
  // descend into it again.
  return STATUS_SKIP;
}

uint32_t AddMachineStatistics(TiXmlElement* root) {
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = Child(root, "MachineStatistics");
  return Locked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsEnumObject(Engine(), &DtbWellKnownIds().network, ENUM_JOBS, OnMachine, &data);
  });
}

bool IsDeviceClass(uint32_t classId) {
  return classId == 0x251 || classId == 0x252 || classId == 0x256 || classId == 0x261 ||
         classId == 0x503;
}

std::string FieldText(const uint8_t* field, uint32_t bytes) {
  // Reads at most bytes - 1 characters, stopping earlier at a zero. A 9-byte field yields up to 8
  // characters, and a field filled to the end without a terminator is still handled.
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), bytes - 1));
}

// Other objects, and devices without traffic, are left out with what lies below them.
uint32_t OnDevice(const _tagDTBRQU* request, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (!IsDeviceClass(object->classId) || !Present(*object)) return STATUS_SKIP;
  uint8_t totals[DEVICE_TOTALS_BYTES] = {};
  uint8_t identity[DEVICE_IDENTITY_BYTES] = {};
  // Both properties are needed; if either read fails, the device is dropped rather than reported
  // with empty fields.
  if (DtbClsGetProperty(request, &object->objectId, PROPERTY_DEVICE_TOTALS, sizeof totals,
                        DEVICE_READ_OPTION, totals) != SVC_OK ||
      DtbClsGetProperty(request, &object->objectId, PROPERTY_DEVICE_IDENTITY, sizeof identity,
                        DEVICE_READ_OPTION, identity) != SVC_OK)
    return STATUS_SKIP;
  const uint64_t written = bytes::GetU64(totals + 8);
  const uint64_t read = bytes::GetU64(totals + 24);
  // Traffic in one direction is enough to keep a device: 0 written and 500 read is reported.
  if (written == 0 && read == 0) return STATUS_SKIP;
  SVC_GUID loader{};
  // The loader's id is kept as raw bytes across several words of otherInfo, hence the copy instead
  // of a cast to SVC_GUID.
  std::memcpy(loader.data, &object->otherInfo[DEVICE_LOADER_ID_WORD], sizeof loader.data);
  auto* section = static_cast<TiXmlElement*>(data->value.pointer);
  TiXmlElement* device = Child(section, "Device");
  device->SetAttribute("classId", Hex(object->classId).c_str());
  // The two text fields adjoin: vendor at 12 to 20, product at 21 to 37, which is the end of the
  // 38-byte identity.
  device->SetAttribute("vendorId", FieldText(identity + 12, 9).c_str());
  device->SetAttribute("productId", FieldText(identity + 21, 17).c_str());
  device->SetAttribute("totalSizeWrite", Decimal(written).c_str());
  device->SetAttribute("totalSizeRead", Decimal(read).c_str());
  device->SetAttribute("InLoader", Boolean(EntCheckObjectId(&loader) == SVC_OK));
  return SVC_OK;
}

uint32_t AddDeviceStatistics(TiXmlElement* root) {
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = Child(root, "DeviceStatistics");
  return Locked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsEnumObject(Engine(), &DtbWellKnownIds().devices, ENUM_DEVICES, OnDevice, &data);
  });
}

// Adds the sections in a fixed order and stops at the first that fails. What was built until then
// stays in the document, and LclBuildStatsString drops it by returning before it prints. Sections
// take the lock one by one, so the catalog may change between them.
uint32_t Build(TiXmlDocument* document, uint32_t lastUpdateTime) {
  document->LinkEndChild(new TiXmlDeclaration("1.2", "utf-8", ""));
  TiXmlElement* root = Child(document, "QTVStatistics");
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  uint32_t status = AddBasicInformation(root, lastUpdateTime, now);
  if (status == SVC_OK) status = AddJobStatistics(root, lastUpdateTime);
  if (status == SVC_OK) status = AddDatabaseInformation(root);
  if (status == SVC_OK) status = AddMachineStatistics(root);
  if (status == SVC_OK) status = AddDeviceStatistics(root);
  return status;
}

void TraceReport(const char* text) {
  if (SvcIsMessageEnabled(DTB_TRACE_STATS) == 0) return;
  // Checked before the message lock is taken, so a report at or over the limit leaves a short
  // notice instead of its text.
  if (std::strlen(text) >= DTB_STATS_LOG_LIMIT) {
    Msg(DTB_TRACE_STATS, "Unencrypted Stats are too large to log");
    return;
  }
  // The heading and the text are two messages; holding the message lock across both keeps other
  // trace output from coming between them.
  MsgLock(DTB_TRACE_STATS);
  MsgLocked(DTB_TRACE_STATS, "Unencrypted statistics to be sent:");
  MsgLocked(uint32_t{DTB_TRACE_STATS} | TRACE_CONTINUATION, "\n%s", text);
  MsgUnlock(DTB_TRACE_STATS);
}

// On failure the out value is 0 from the zeroed buffer, so callers have to look at the status
// before using it.
uint32_t ReadLastSent(uint32_t* lastSent) {
  return Locked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    uint8_t stored[4] = {};
    const uint32_t status = DtbClsGetProperty(Engine(), &DtbWellKnownIds().root,
                                              DTB_ROOT_STATS_LAST_SENT, sizeof stored, 0, stored);
    *lastSent = bytes::GetU32(stored);
    return status;
  });
}

// Builds and sends the report of the window since the last accepted one; the last-sent time
// moves on only after a 200.
uint32_t Report(uint32_t now, uint32_t lastSent) {
  // Limits how far back a report reaches. With a window of 1000 and now at 5000, a last-sent time
  // of 3000 becomes 4000, while 4500 is kept. A stored 0, or a time slightly ahead of the clock
  // (the unsigned difference wraps to a huge value), also ends up at the window's start.
  const uint32_t lastUpdateTime =
      now - lastSent > DTB_STATS_WINDOW_S ? now - DTB_STATS_WINDOW_S : lastSent;
  char* text = nullptr;
  uint32_t status = LclBuildStatsString(&text, lastUpdateTime);
  if (status == SVC_OK) status = SvcSendStatsString(text);
  if (status == SVC_OK) {
    // The lock is taken again just for this write and isn't held by this method while the report
    // is sent.
    status = Locked([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      uint8_t stored[4];
      // Stores the time taken before the report was built, not the time of sending, so a run that
      // ends later during the build or the send still falls into the next window.
      bytes::PutU32(stored, now);
      return DtbClsPutProperty(Engine(), &DtbWellKnownIds().root, DTB_ROOT_STATS_LAST_SENT,
                               sizeof stored, DTB_OPTION_UNCHECKED, stored);
    });
  }
  if (status != SVC_OK) Msg(DTB_TRACE_STATS, "Stats: The usage report was not sent (%e)", status);
  SUP_IGNORE_STATUS(SvcReleaseMemory(text));
  return status;
}

// The time now and the last-sent time; a failure to read the latter is returned.
uint32_t Times(uint32_t* now, uint32_t* lastSent) {
  SUP_IGNORE_STATUS(SvcGetTime(now));
  return ReadLastSent(lastSent);
}

uint32_t LclStatsManagerTimer(uint32_t, SVC_VARIANT* arguments) {
  // Done first, before anything can return, so the long-term period replaces the first delay
  // whatever becomes of this report. The timer's own handle arrives as the second argument, after
  // the user value.
  SUP_IGNORE_STATUS(SvcSetTimerFrequency(arguments[1].value.handle, DTB_STATS_PERIOD_MS));
  uint32_t now = 0;
  uint32_t lastSent = 0;
  // Without the last-sent time the window is unknown: the timer ends.
  const uint32_t status = Times(&now, &lastSent);
  if (status != SVC_OK) return status;
  // The outcome is dropped on purpose: returning an error would end the timer, whereas SVC_OK lets
  // the next period try again with the last-sent time unmoved.
  SUP_IGNORE_STATUS(Report(now, lastSent));
  return SVC_OK;
}

bool SwitchedOn() {
  return SvcGetOEMDataEx()->usageStatistics != 0;
}

}  // namespace

// On success the caller owns the text and releases it with SvcReleaseMemory; on failure the
// pointer is left null. Allocation failures thrown while the tree is built or printed are turned
// into a status here, so callers need not expect std::bad_alloc.
uint32_t LclBuildStatsString(char** text, uint32_t lastUpdateTime) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  *text = nullptr;
  try {
    TiXmlDocument document;
    uint32_t status = Build(&document, lastUpdateTime);
    if (status != SVC_OK) return status;
    TiXmlPrinter printer;
    printer.SetIndent("\t");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    // One byte more than the printed length, so the copy below takes the terminator along.
    const size_t size = printer.Size() + 1;
    // The allocator takes a 32-bit size; without this test the cast would cut a larger one short
    // and the copy would overrun the block.
    if (size > UINT32_MAX) return SVC_NO_MEMORY;
    void* block = nullptr;
    status = SvcAllocateMemory(static_cast<uint32_t>(size), 0, kTextTag, &block);
    if (status != SVC_OK) return status;
    std::memcpy(block, printer.CStr(), size);
    *text = static_cast<char*>(block);
    TraceReport(*text);
    return SVC_OK;
  } catch (const std::bad_alloc&) {
    Msg(DTB_TRACE_STATS, "Failed to fully populate xmlDoc (out of memory)");
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvDtbInitStatsManager(_tagSYSINS*) {
  g_stats = StatsState{};
  // Set before the switch is looked at, because a report can be built without the timer and needs
  // the start time for its uptime.
  SUP_IGNORE_STATUS(SvcGetTime(&g_stats.started));
  // The timer's existence is decided here, once: the timer routine doesn't look at the switch
  // again, while DtbClsSendStats does on each call.
  if (!SwitchedOn()) return SVC_OK;
  SVC_VARIANT user{};
  return SvcAllocateTimerEx(LclStatsManagerTimer, kTimerName, DTB_STATS_FIRST_DELAY_MS, 1, 0, &user,
                            &g_stats.timer);
}

uint32_t PrvDtbDeinitStatsManager() {
  // The handle is cleared before the release, so PrvDtbStatsTimer no longer hands it out and a
  // second call finds nothing to release.
  const SVC_HANDLE timer = g_stats.timer;
  g_stats.timer = 0;
  if (timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
  return SVC_OK;
}

SVC_HANDLE PrvDtbStatsTimer() {
  return g_stats.timer;
}

uint32_t DtbClsSendStats() {
  if (!SwitchedOn()) {
    Msg(DTB_TRACE_STATS, "Stats: Usage statistics are switched off; no report is sent");
    return DTB_STATUS_STATS_OFF;
  }
  // Gives up the caller's hold on the database for the duration of the report, since sending may
  // take long; the steps that need the catalog lock it for themselves.
  PrvDatabaseUnlocked unlocked;
  uint32_t now = 0;
  uint32_t lastSent = 0;
  uint32_t status = Times(&now, &lastSent);
  if (status == SVC_OK) status = Report(now, lastSent);
  // Runs on failure as well, so the caller gets its lock back. The report's error takes
  // precedence, and a failed relock shows in the result just when the report itself went well.
  const uint32_t relocked = unlocked.Relock();
  return status != SVC_OK ? status : relocked;
}
