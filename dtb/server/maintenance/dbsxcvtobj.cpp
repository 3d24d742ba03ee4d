// Object conversion: brings the objects of a catalog written by an older release to the
// current layout, one step per object version, through the engine's own object operations.
//
// Most steps are candidate walks: a table of predicates picks objects below the step's start
// objects, and the conversions run on the picked objects once the walks are over, so no
// conversion changes a tree that is still being walked. The version reached is written back
// after the chain whatever it returned, so a start that failed half way resumes at the step
// that failed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbsxcvt_int.h"
#include "dbsxdrvctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxfixed_int.h"
#include "dbsxgui_int.h"
#include "dbsxlink_int.h"
#include "dbsxlogin_int.h"
#include "dbsxmove_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxuser_int.h"
#include "dbsxwalk_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

enum : uint32_t {
  CLASS_ROOT = 0x180,
  CLASS_TASKS_LINK = 0x211,
  CLASS_INVENTORY = 0x232,
  CLASS_ELEMENT_PHY_STR = 0x253,
  CLASS_ELEMENT_PHY_IEP = 0x254,
  CLASS_ELEMENT_PHY_IES = 0x255,
  CLASS_ELEMENT_VIR_STR = 0x262,
  CLASS_ELEMENT_VIR_IEP = 0x263,
  CLASS_ELEMENT_VIR_IES = 0x264,
  CLASS_USER = 0x271,
  CLASS_GROUP = 0x272,
  CLASS_COMMAND = 0x308,
  CLASS_PROFILE = 0x310,
  CLASS_JOB_MEDIA = 0x320,
  CLASS_ACTION_MEDIA = 0x321,
  CLASS_JOB_FIRST = 0x330,
  CLASS_JOB_BACKUP = 0x340,
  CLASS_JOB_FORMAT = 0x350,
  CLASS_JOB_IMPORT = 0x351,
  CLASS_MEDIA_JOB_LAST = 0x35C,
  CLASS_JOB_COPY = 0x35D,
  CLASS_JOB_VLD_COPY = 0x35E,
  CLASS_JOB_LAST = 0x35F,
  CLASS_MEDIA_FOLDER = 0x360,
  CLASS_MEDIA = 0x361,
  CLASS_WORKGROUP = 0x402,
  CLASS_MACHINE_DRIVER = 0x403,
  CLASS_SERVICES = 0x404,
  CLASS_DEVICES = 0x405,
  CLASS_SYSTEM = 0x408,
  CLASS_FILE_SYSTEM = 0x600,
  CLASS_DATABASE = 0x670,
  CLASS_FLAG_VIRTUAL = 0x2,
  OBJECT_FLAG_SYSTEM_KEEP = 0x40000000,
  OBJECT_FLAG_USER_OLD = 0x4000,
  COMMAND_OLD_ROOT = 0xFF2006,
  COMMAND_OLD_WIZARD_1 = 0xFF840B,
  COMMAND_OLD_WIZARD_2 = 0xFF840C,
  NAME_SPACE_DISPLAY = 5,
  WALK_YIELDING = uint32_t{DTB_ENUM_YIELD_25} | uint32_t{DTB_OPTION_NOT_TARGET},
  MOVE_UNIQUE_NAME = 0x100,  // a moved object whose name is taken gets a unique one
  // A walk callback answers this to go on with the walk without entering the children of the
  // object it was just given.
  STATUS_SKIP_SUBTREE = 1399,
  STATUS_LINK_EXISTS = SVC_ALREADY_PRESENT,
  MSG_ROTATION_FOLDER = 0x28089A,
  MSG_ROTATION = 0x280899,
  MSG_DATABASE = 0x280959,
  PROPERTY_MEDIA_CONTROL = 0x10111,
  MEDIA_CONTROL_BYTES = 2880,
  PROPERTY_MEDIA_INFO = 0x10700,
  MEDIA_INFO_BYTES = 348,
  PROPERTY_OLD_ROOT_MAIL = 0x80F0403,
  OLD_ROOT_MAIL_BYTES = 520,
  PROPERTY_ROOT_MAIL = 0x10221,
  ROOT_MAIL_BYTES = 516,
  PROPERTY_OLD_INVENTORY_PAGE = 0x20010A01,
  OLD_INVENTORY_PAGE_BYTES = 3000,
  OLD_INVENTORY_ELEMENT_BYTES = 20,
  // 150 elements of 20 bytes fill one page of 3000 bytes, and 1500 elements make ten pages. Page p
  // is stored under the old page property plus p, and element i under the element property plus i.
  INVENTORY_PAGE_ELEMENTS = 150,
  INVENTORY_ELEMENTS = 1500,
  PROPERTY_INVENTORY_ELEMENT = 0xA0010AFF,
  INVENTORY_ELEMENT_BYTES = 2272,
  LOGIN_FORMATTED_FOLDER = 3320,
  LOGIN_IMPORTED_FOLDER = 3336,
};

constexpr char kAdminName[] = "CN=Admin.%s";
constexpr char kFormattedMedia[] = "Formatted Media";
constexpr char kImportedMedia[] = "Imported Media";

DTB_GLOBALS& G() {
  return DtbGlobals();
}

// Conversions run with the engine's global request and not a user's. Its connection also supplies
// the cursors that Children allocates.
const _tagDTBRQU* Engine() {
  return &G().globalRequest;
}

const DTB_WELL_KNOWN_IDS& Known() {
  return DtbWellKnownIds();
}

struct Candidate;

// An object a candidate walk picked, with its record as the walk found it.
struct Entry {
  // The record is a copy taken during the walk. By the time convert runs, earlier conversions may
  // have changed the stored object, and the entry does not follow such changes.
  SVC_GUID id;
  _tagDTBOBJECT object;
  const Candidate* candidate;
  uint32_t fromVersion;
  uint32_t result;
};

// One row of a step's table. Rows are tried in table order for each object, and every row whose
// select answers non-zero adds an entry of its own. A row with stop set ends the testing, so later
// rows never see that object.
struct Candidate {
  uint32_t (*select)(const _tagDTBOBJECT& object);  // non-zero picks the object
  uint32_t (*convert)(Entry& entry);
  const char* type;
  bool stop;  // the walk leaves the rest of this level once this entry picked an object
  uint32_t pass;
};

// Everything one candidate step needs. The pass count must be above the highest pass number in the
// table, since entries of a pass that is not reached are never converted. The failure text must
// hold exactly one "%s", which receives the type of the failed entry.
struct StepPlan {
  const Candidate* table;
  size_t count;
  std::vector<SVC_GUID> roots;
  std::vector<uint32_t> skipped;  // classes whose sub-trees are not entered
  const char* failure;            // the failure line, with the type's "%s"
  uint32_t runs;                  // conversions run this often over the list; the last counts
  uint32_t passes;                // passes by pass number, 1 when the table has none
};

struct Collect {
  const StepPlan* plan;
  uint32_t fromVersion;
  std::vector<Entry>* entries;
};

bool SameName(const char* a, const char* b) {
  return Utf8icmp(a, b) == 0;
}

uint32_t Read(const SVC_GUID& id, uint32_t options, _tagDTBOBJECT* object)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetObject(Engine(), &id, options, object);
}

// Conversions work on the catalog's records alone: a configuration property is read and
// written as stored, never through its driver.
uint32_t ReadProperty(const SVC_GUID& id, uint32_t property, uint32_t bytes, void* buffer)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(Engine(), &id, property, bytes, DTB_GET_STORED_CONFIGURATION, buffer);
}

uint32_t WriteProperty(const SVC_GUID& id, uint32_t property, uint32_t bytes, const void* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(Engine(), &id, property, bytes, DTB_PUT_NO_CONFIGURATION, data);
}

// Called by the walk for each object; the plan and the result list arrive through the variant's
// pointer. Running out of memory is turned into a status here, so that no exception passes through
// the walk.
uint32_t CollectCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  auto* collect = static_cast<Collect*>(data->value.pointer);
  const StepPlan& plan = *collect->plan;
  try {
    for (size_t i = 0; i < plan.count; ++i) {
      const Candidate& candidate = plan.table[i];
      if (candidate.select(*object) == 0) continue;
      Entry entry{object->objectId, {}, &candidate, collect->fromVersion, SVC_OK};
      // The choice is made on the record the walk handed in, while the entry keeps the record from
      // this second read with DTB_OPTION_LINK_ITSELF. A failed read ends the walk, and with it the
      // step, before anything is converted.
      const uint32_t status = Read(object->objectId, DTB_OPTION_LINK_ITSELF, &entry.object);
      if (status != SVC_OK) return status;
      collect->entries->push_back(entry);
      // The same status is the normal end of a walk, so RunCandidates does not take it for a
      // failure.
      if (candidate.stop) return SVC_NOT_FOUND;
    }
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  // This test comes after the rows, so an object of a skipped class can still be picked itself;
  // only what lies below it is left out.
  const auto& skipped = plan.skipped;
  if (std::find(skipped.begin(), skipped.end(), object->classId) != skipped.end())
    return STATUS_SKIP_SUBTREE;
  return SVC_OK;
}

// The walk's own end (64) is success; a failure of a conversion is reported once per run of
// failures of one type, and the step answers the first failure of the last such run.
uint32_t ReportFailures(const StepPlan& plan, const std::vector<Entry>& entries) {
  // With the results Element 5, Element 7, Media 9 and Element 3, three lines are written and 3 is
  // returned. Entries that succeeded in between do not break a run: Media 5, Media 0 and Media 7
  // give one line and the result 5.
  uint32_t result = SVC_OK;
  const char* reported = nullptr;
  for (const Entry& entry : entries) {
    if (entry.result == SVC_OK) continue;
    if (reported == nullptr || std::strcmp(reported, entry.candidate->type) != 0) {
      Msg(TRACE_CRITICAL, plan.failure, entry.candidate->type);
      reported = entry.candidate->type;
      result = entry.result;
    }
  }
  return result;
}

// Walks all roots first and converts afterwards. Nothing removes duplicates, so an object reached
// from two roots, or matching two rows, is converted once per entry.
uint32_t RunCandidates(const StepPlan& plan, uint32_t fromVersion) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<Entry> entries;
  Collect collect{&plan, fromVersion, &entries};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &collect;
  for (const SVC_GUID& root : plan.roots) {
    // A root whose id does not pass the check is left out without an error, and the other roots
    // are still walked.
    if (EntCheckObjectId(&root) != SVC_OK) continue;
    const uint32_t status =
        DtbClsEnumObject(Engine(), &root, WALK_YIELDING, CollectCallback, &data);
    if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  }
  // A failed conversion does not stop the others. Each run overwrites the result of the one
  // before, so ReportFailures sees only the last run. Within a run, the pass number decides the
  // order first and the walk's order second.
  for (uint32_t run = 0; run < plan.runs; ++run)
    for (uint32_t pass = 0; pass < plan.passes; ++pass)
      for (Entry& entry : entries)
        if (entry.candidate->pass == pass) entry.result = entry.candidate->convert(entry);
  return ReportFailures(plan, entries);
}

// Fills in what most steps share: the usual failure text, one run and one pass. Steps that differ
// change the returned plan before running it.
StepPlan Plan(const Candidate* table, size_t count, std::vector<SVC_GUID> roots,
              std::vector<uint32_t> skipped) {
  return StepPlan{table,
                  count,
                  std::move(roots),
                  std::move(skipped),
                  "Cvt: Failed to convert objects of type %s",
                  1,
                  1};
}

template <size_t N>
StepPlan Plan(const Candidate (&table)[N], std::vector<SVC_GUID> roots,
              std::vector<uint32_t> skipped) {
  return Plan(table, N, std::move(roots), std::move(skipped));
}

// The parent's direct children, in index order, from the object index on a cursor of their
// own, so a walk in progress keeps its place and a child is found whatever its parent's class
// makes of a read of the parent.
uint32_t Children(const SVC_GUID& parent, std::vector<_tagDTBOBJECT>* children)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The cursor belongs to this call alone and is released on each path after its allocation. That
  // is why running out of memory is caught here and not left to the caller.
  SVC_HANDLE cursor = 0;
  uint32_t status = DtbClsAllocateCursor(Engine()->connection, &cursor);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  status = DtbClsGetFirstChildObject(Engine(), cursor, &parent, 0, &child);
  try {
    while (status == SVC_OK) {
      children->push_back(child);
      status = DtbClsGetNextChildObject(Engine(), cursor, 0, &child);
    }
  } catch (const std::bad_alloc&) {
    status = SVC_NO_MEMORY;
  }
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(cursor));
  // Running out of children is the normal end, so a parent without any gives success and an empty
  // list. On another failure the list may hold the children read so far, so callers must look at
  // the status first.
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

// Answers 1 or 0 and not a bool, in the form a candidate's select function returns.
uint32_t IsClass(const _tagDTBOBJECT& object, std::initializer_list<uint32_t> classes) {
  return std::find(classes.begin(), classes.end(), object.classId) != classes.end() ? 1 : 0;
}

// ---- Version 3: jobs become containers, a backup job's rotation folder moves below it ----

struct OldJob {
  SVC_GUID id;
  SVC_GUID parent;
  uint32_t classId;
};

// Only notes the jobs, because changing them here would alter the tree under the walk. A job that
// already carries the container flag is passed over, so it is neither given a new key nor has its
// rotation folder looked for.
uint32_t JobCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  if ((object->flags & DTB_OBJECT_FLAG_CONTAINER) != 0 ||
      IsClass(*object, {CLASS_JOB_BACKUP, CLASS_JOB_FORMAT, CLASS_JOB_IMPORT, CLASS_JOB_COPY,
                        CLASS_JOB_VLD_COPY}) == 0)
    return SVC_OK;
  try {
    static_cast<std::vector<OldJob>*>(data->value.pointer)
        ->push_back(OldJob{object->objectId, object->parentObjectId, object->classId});
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}

void MakeContainer(const OldJob& job) SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object{};
  if (Read(job.id, DTB_OPTION_LINK_ITSELF, &object) != SVC_OK) return;
  // The index entry is removed while the record still has the flags it was stored with. Only then
  // is the flag set and the key added again from the changed record, so the index and the object
  // agree once the update is done.
  if (PrvDeleteObjectKey(object) != SVC_OK) return;
  object.flags |= DTB_OBJECT_FLAG_CONTAINER;
  SVC_GUID id = job.id;
  if (PrvAddObjectKey(object, &id) != SVC_OK) return;
  SUP_IGNORE_STATUS(DtbClsUpdateObject(Engine(), &job.id, DTB_OPTION_LINK_ITSELF, &object));
}

std::string RotationFolderName(const char* jobName) {
  // The length is bounded at 128 bytes, so the name is read correctly even when no terminator lies
  // within them.
  const std::string name(jobName, strnlen(jobName, 128));
  return PrvExpandCatalogText(MSG_ROTATION_FOLDER, name, 0);
}

// Looks beside the job, under the parent noted during the walk, for a child named after the job,
// and moves it below the job. A job without such a folder is left as it is, and a failed move does
// not fail the step.
void MoveRotationFolder(const OldJob& job) SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object{};
  if (Read(job.id, 0, &object) != SVC_OK) return;
  SVC_GUID folder{};
  const std::string name = RotationFolderName(object.name);
  if (DtbClsFindObject(Engine(), &job.parent, name.c_str(), 0, &folder) != SVC_OK) return;
  _tagDTBOBJECT found{};
  // The name alone is not enough: another kind of object may bear it, and that one must stay where
  // it is.
  if (Read(folder, 0, &found) != SVC_OK ||
      IsClass(found, {CLASS_MEDIA_FOLDER, CLASS_JOB_MEDIA}) == 0)
    return;
  SUP_IGNORE_STATUS(DtbClsMoveObject(Engine(), &job.id, &folder, 0));
}

uint32_t ToV3(uint32_t) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<OldJob> jobs;
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &jobs;
  uint32_t status = DtbClsEnumObject(Engine(), &Known().home, 0, JobCallback, &data);
  if (status == SVC_NOT_FOUND) status = SVC_OK;
  if (status != SVC_OK) return status;
  // All jobs become containers before the first folder moves, because a folder's new parent has to
  // be able to hold children. Failures of single jobs are dropped, so only a failed walk makes
  // this step fail.
  for (const OldJob& job : jobs) MakeContainer(job);
  for (const OldJob& job : jobs)
    if (job.classId == CLASS_JOB_BACKUP) MoveRotationFolder(job);
  return SVC_OK;
}

// ---- Version 4 ----

uint32_t SelectElement(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_ELEMENT_PHY_STR, CLASS_ELEMENT_PHY_IEP, CLASS_ELEMENT_PHY_IES,
                     CLASS_ELEMENT_VIR_STR, CLASS_ELEMENT_VIR_IEP, CLASS_ELEMENT_VIR_IES});
}
// Six classes are picked but only two change: 0x255 becomes 0x254 and 0x264 becomes 0x263. The
// other four count as converted without a write.
uint32_t ConvertElement(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  if (e.object.classId == CLASS_ELEMENT_PHY_IES)
    return PrvChangeObjectClassId(Engine(), &e.id, CLASS_ELEMENT_PHY_IEP);
  if (e.object.classId == CLASS_ELEMENT_VIR_IES)
    return PrvChangeObjectClassId(Engine(), &e.id, CLASS_ELEMENT_VIR_IEP);
  return SVC_OK;
}

// Inventories are known by their parent and not by their class, because the class is what the
// conversion sets.
uint32_t SelectInventory(const _tagDTBOBJECT& o) {
  return DtbSameObjectId(o.parentObjectId, Known().inventory) ? 1 : 0;
}

// Old inventories kept 150 elements of 20 bytes a page in ten pages; the current layout
// keeps one record per element.
uint32_t ConvertInventoryElements(const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  // Each turn writes the element prepared in the turn before, then reads the next record and fills
  // it from the old page. Element 301, for example, comes from page 2 at byte offset 20. The loop
  // therefore ends with element 1499 still in the buffer and page 9 still stored, and both are
  // dealt with after it.
  std::vector<uint8_t> page(OLD_INVENTORY_PAGE_BYTES);
  std::vector<uint8_t> element(INVENTORY_ELEMENT_BYTES);
  uint32_t status = SVC_OK;
  auto deletePage = [&](uint32_t p) SUP_REQUIRES(PrvDatabaseLock()) {
    const uint32_t deleted =
        DtbClsDeleteProperty(Engine(), &id, DTB_OPTION_UNCHECKED, PROPERTY_OLD_INVENTORY_PAGE + p);
    // A page that is already gone counts as deleted.
    return deleted == SVC_NOT_FOUND ? uint32_t{SVC_OK} : deleted;
  };
  for (uint32_t i = 0; i < INVENTORY_ELEMENTS; ++i) {
    if (i % INVENTORY_PAGE_ELEMENTS == 0) {
      if (i != 0) status = deletePage(i / INVENTORY_PAGE_ELEMENTS - 1);
      if (status == SVC_OK)
        status = ReadProperty(id, PROPERTY_OLD_INVENTORY_PAGE + i / INVENTORY_PAGE_ELEMENTS,
                              OLD_INVENTORY_PAGE_BYTES, page.data());
    }
    if (status == SVC_OK && i != 0)
      status = WriteProperty(id, PROPERTY_INVENTORY_ELEMENT + i - 1, INVENTORY_ELEMENT_BYTES,
                             element.data());
    if (status == SVC_OK)
      status =
          ReadProperty(id, PROPERTY_INVENTORY_ELEMENT + i, INVENTORY_ELEMENT_BYTES, element.data());
    if (status != SVC_OK) return status;
    // An old element is a type word followed by four value words. The type goes to offset 4 of the
    // new record. Types 1 to 4 also carry the first value to offset 8, and types 7 and 8 carry all
    // four values to offsets 76 to 91. Everything else in the 2272 bytes stays as it was read.
    const uint8_t* old = page.data() + (i % INVENTORY_PAGE_ELEMENTS) * OLD_INVENTORY_ELEMENT_BYTES;
    const uint32_t type = bytes::GetU32(old);
    bytes::PutU32(element.data() + 4, type);
    if (type >= 1 && type <= 4) bytes::PutU32(element.data() + 8, bytes::GetU32(old + 4));
    if (type == 7 || type == 8)
      for (uint32_t v = 0; v < 4; ++v)
        bytes::PutU32(element.data() + 76 + 4 * v, bytes::GetU32(old + 4 + 4 * v));
  }
  status = WriteProperty(id, PROPERTY_INVENTORY_ELEMENT + INVENTORY_ELEMENTS - 1,
                         INVENTORY_ELEMENT_BYTES, element.data());
  if (status != SVC_OK) return status;
  return deletePage(INVENTORY_ELEMENTS / INVENTORY_PAGE_ELEMENTS - 1);
}

uint32_t ConvertInventory(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = ConvertInventoryElements(e.id);
  if (status != SVC_OK) return status;
  // The class is changed last, so an inventory whose elements could not all be converted keeps its
  // old class.
  return PrvChangeObjectClassId(Engine(), &e.id, CLASS_INVENTORY);
}

uint32_t SelectMedia(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_MEDIA_FOLDER, CLASS_JOB_MEDIA, CLASS_MEDIA});
}
uint32_t ConvertMedia(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> control(MEDIA_CONTROL_BYTES);
  std::vector<uint8_t> info(MEDIA_INFO_BYTES);
  // Media lacking either property have nothing to convert. They count as done and do not fail the
  // step.
  if (ReadProperty(e.id, PROPERTY_MEDIA_CONTROL, MEDIA_CONTROL_BYTES, control.data()) != SVC_OK ||
      ReadProperty(e.id, PROPERTY_MEDIA_INFO, MEDIA_INFO_BYTES, info.data()) != SVC_OK)
    return SVC_OK;
  uint8_t* description = control.data() + 1064;
  if (bytes::GetU32(info.data() + 48) == 2) {
    description[0] = 0;
  } else if (description[0] != 0) {
    // Drops the first eight bytes of the text by moving 56 bytes from offset 1072 down to 1064.
    // The two ranges overlap, which memmove allows and memcpy does not.
    std::memmove(description, control.data() + 1072, 56);
  }
  bytes::PutU64(info.data() + 332, ~uint64_t{0});
  const float capacity = 4294967296.0f;
  uint32_t bits = 0;
  // The float is stored by its bit pattern: 4294967296 is 2 to the power of 32, so the word
  // written at offset 340 is 0x4F800000. Converting the number to an integer instead would store a
  // different value.
  std::memcpy(&bits, &capacity, sizeof bits);
  bytes::PutU32(info.data() + 340, bits);
  uint32_t status =
      WriteProperty(e.id, PROPERTY_MEDIA_CONTROL, MEDIA_CONTROL_BYTES, control.data());
  if (status != SVC_OK) return status;
  return WriteProperty(e.id, PROPERTY_MEDIA_INFO, MEDIA_INFO_BYTES, info.data());
}

uint32_t SelectRoot(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_ROOT});
}
// Carries the first 516 of the old 520 bytes over to the new property; the last four are dropped.
// A root without the old property is already in the current layout and is left alone.
uint32_t ConvertRoot(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t mail[OLD_ROOT_MAIL_BYTES] = {};
  if (ReadProperty(e.id, PROPERTY_OLD_ROOT_MAIL, OLD_ROOT_MAIL_BYTES, mail) != SVC_OK)
    return SVC_OK;
  uint32_t status =
      DtbClsDeleteProperty(Engine(), &e.id, DTB_OPTION_UNCHECKED, PROPERTY_OLD_ROOT_MAIL);
  if (status != SVC_OK) return status;
  return WriteProperty(e.id, PROPERTY_ROOT_MAIL, ROOT_MAIL_BYTES, mail);
}

uint32_t SelectCommand(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_COMMAND});
}
uint32_t ConvertCommand(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  if (e.object.otherInfo[0] != COMMAND_OLD_ROOT) return SVC_OK;
  // Only commands with the old root code get here. Word 1 is set to 1, and the four words of the
  // root's id go into words 4 to 7.
  e.object.otherInfo[1] = 1;
  for (uint32_t w = 0; w < 4; ++w) e.object.otherInfo[4 + w] = Known().root.data[w];
  return DtbClsUpdateObject(Engine(), &e.id, 0, &e.object);
}

// The cheap class test comes first, so the parent is read only for the two folder classes. The
// folder is expected below its backup job, where step 3 puts it. Its name must equal the expanded
// text, cut to 256 bytes, with case ignored.
uint32_t SelectRotationFolder(const _tagDTBOBJECT& o) SUP_REQUIRES(PrvDatabaseLock()) {
  if (IsClass(o, {CLASS_MEDIA_FOLDER, CLASS_JOB_MEDIA}) == 0) return 0;
  _tagDTBOBJECT parent{};
  if (Read(o.parentObjectId, 0, &parent) != SVC_OK || parent.classId != CLASS_JOB_BACKUP) return 0;
  const std::string expected = RotationFolderName(parent.name).substr(0, 256);
  return SameName(o.name, expected.c_str()) ? 1 : 0;
}
uint32_t ConvertRotationFolder(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsRenameObject(Engine(), &e.id, 0, 0, SvcGetMessagePtr(MSG_ROTATION));
}

// A media folder below a backup job can match both the Media and the Rotation Folder row. It then
// gets two entries, converted in that order.
constexpr Candidate kV4[] = {
    {SelectElement, ConvertElement, "Element", false, 0},
    {SelectInventory, ConvertInventory, "Inventory", false, 0},
    {SelectMedia, ConvertMedia, "Media", false, 0},
    {SelectRoot, ConvertRoot, "Root", true, 0},
    {SelectCommand, ConvertCommand, "Command", false, 0},
    {SelectRotationFolder, ConvertRotationFolder, "Rotation Folder", false, 0},
};

uint32_t ToV4(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  return RunCandidates(
      Plan(kV4, {Known().control, Known().home, Known().root}, {CLASS_MACHINE_DRIVER}), from);
}

// ---- Version 5 ----

uint32_t SelectServices(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_SERVICES});
}
// The outcome of the deletion is dropped, so an object that cannot be deleted stays and never
// makes its step fail.
uint32_t DeleteIgnoring(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  SUP_IGNORE_STATUS(DtbClsDeleteObject(Engine(), &e.id, 0));
  return SVC_OK;
}

uint32_t SelectSystem(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_SYSTEM});
}
uint32_t ConvertSystem(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  // The children are listed completely before the first one is deleted, so the deletions do not
  // disturb the listing. Children with the keep flag stay. Only a failed listing is reported; a
  // failed deletion is not.
  std::vector<_tagDTBOBJECT> children;
  const uint32_t status = Children(e.id, &children);
  if (status != SVC_OK) return status;
  for (const _tagDTBOBJECT& child : children)
    if ((child.flags & OBJECT_FLAG_SYSTEM_KEEP) == 0)
      SUP_IGNORE_STATUS(DtbClsDeleteObject(Engine(), &child.objectId, 0));
  return SVC_OK;
}

constexpr Candidate kV5[] = {
    {SelectServices, DeleteIgnoring, "Services", false, 0},
    {SelectSystem, ConvertSystem, "Drivers", false, 0},
};

// Runs more than once on an old catalog: one that starts at version 4 passes here as step 5 and
// again from steps 6, 10 and 11. Whatever is added to this step must therefore bear repeating.
uint32_t ToV5(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  return RunCandidates(Plan(kV5, {Known().root}, {CLASS_FILE_SYSTEM}), from);
}

// ---- Version 6 ----

uint32_t SelectDatabase(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_DATABASE});
}
uint32_t RenameDatabase(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsRenameObject(Engine(), &e.id, 0, NAME_SPACE_DISPLAY, SvcGetMessagePtr(MSG_DATABASE));
}
constexpr Candidate kV6[] = {{SelectDatabase, RenameDatabase, "Drivers", false, 0}};

uint32_t ToV6(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  SUP_IGNORE_STATUS(ToV5(from));
  StepPlan plan = Plan(kV6, {Known().root}, {CLASS_FILE_SYSTEM, CLASS_PROFILE, CLASS_DEVICES});
  // Each rename is carried out twice, and only the second result counts. A rename that fails at
  // first and then succeeds is not reported.
  plan.runs = 2;
  return RunCandidates(plan, from);
}

// ---- Version 7 and the profile conversion ----

uint32_t SelectProfile(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_PROFILE});
}
uint32_t RebuildProfile(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  // Only profiles directly below the templates container are replaced. The table is also used for
  // walks elsewhere, and profiles found there must keep their content.
  if (!DtbSameObjectId(e.object.parentObjectId, Known().templates)) return SVC_OK;
  const uint32_t status = DtbClsDeleteObject(Engine(), &e.id, 0);
  if (status != SVC_OK) return status;
  return PrvBuildTemplates(Engine());
}

uint32_t ReadLoginRecord(const SVC_GUID& id, std::vector<uint8_t>* record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The buffer gets its full size, filled with zeros, before the read, so nothing of an earlier
  // record is left in it when a caller reuses the vector.
  record->assign(DTB_USER_RECORD_BYTES, 0);
  return ReadProperty(id, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES, record->data());
}

uint32_t CreateProfile(const SVC_GUID& user, const std::vector<uint8_t>& record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID home = DtbGetObjectId(record.data() + DTB_UR_CONTAINER);
  return PrvCreateProfile(Engine(), user, home, SvcGetMessagePtr(DTB_MSG_PROFILE));
}

uint32_t SelectUser(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_USER});
}
uint32_t ConvertUserProfile(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> record;
  const uint32_t status = ReadLoginRecord(e.id, &record);
  return status != SVC_OK ? status : CreateProfile(e.id, record);
}

constexpr Candidate kProfiles[] = {
    {SelectProfile, RebuildProfile, "Profile", false, 0},
    {SelectUser, ConvertUserProfile, "User", false, 0},
};

// Two separate runs, so that the template profiles are rebuilt before the first user's profile is
// created. If the first run fails, no user is touched.
uint32_t PrvConvertProfile(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = RunCandidates(Plan(kProfiles, {Known().templates}, {CLASS_FILE_SYSTEM}), from);
  if (status != SVC_OK) return status;
  return RunCandidates(Plan(kProfiles, {Known().security}, {CLASS_FILE_SYSTEM}), from);
}

uint32_t LclEnableAdvancedDomainSecurity() SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t word[4] = {};
  uint32_t status = ReadProperty(Known().root, DTB_PROPERTY_DOMAIN_SECURITY, sizeof word, word);
  // The value read is overwritten in any case. The read serves to end with its error, before
  // anything is written, unless the property was merely not found.
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  bytes::PutU32(word, 1);
  return WriteProperty(Known().root, DTB_PROPERTY_DOMAIN_SECURITY, sizeof word, word);
}

// What the walk below a user's home container gathers: the old media jobs to delete.
struct HomeWalk {
  SVC_GUID formatted;
  SVC_GUID imported;
  std::vector<_tagDTBOBJECT> deletions;
};

// Moves the job's children into the folder; a failed move is reported and ends the moving.
uint32_t MoveChildren(const _tagDTBOBJECT& job, const SVC_GUID& folder)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // A folder id that does not pass the check leaves the children where they are and counts as
  // success. ConvertUserGroup relies on this for groups, whose two folder ids it clears.
  if (EntCheckObjectId(&folder) != SVC_OK) return SVC_OK;
  std::vector<_tagDTBOBJECT> children;
  uint32_t status = Children(job.objectId, &children);
  for (size_t i = 0; status == SVC_OK && i < children.size(); ++i)
    status = DtbClsMoveObject(Engine(), &folder, &children[i].objectId, MOVE_UNIQUE_NAME);
  if (status != SVC_OK)
    Msg(TRACE_CRITICAL, "Cvt: %lu Failed to move objects of old media job %s",
        static_cast<unsigned long>(status), job.name);
  return status;
}

uint32_t HomeCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  auto* walk = static_cast<HomeWalk*>(data->value.pointer);
  const uint32_t c = object->classId;
  if (c < CLASS_JOB_FIRST || c > CLASS_JOB_LAST) return SVC_OK;
  // Of the job classes, those below 0x350 and the two copy classes stay and get a link below the
  // tasks container. A backup job, 0x340, is linked here, while an import job, 0x351, goes on to
  // the lines below.
  if (c < CLASS_JOB_FORMAT || c == CLASS_JOB_COPY || c == CLASS_JOB_VLD_COPY) {
    char name[64];
    // The link is named after the object's id and not its name, so two jobs with the same name do
    // not collide. When the step runs again, the link is already there, and that counts as
    // success.
    SUP_IGNORE_STATUS(Txtsnprintf(name, sizeof name, "%g", &object->objectId));
    SVC_GUID link{};
    const uint32_t status = DtbClsAddLink(Engine(), &object->objectId, &Known().tasks,
                                          CLASS_TASKS_LINK, name, 0, &link);
    return status == STATUS_LINK_EXISTS ? uint32_t{SVC_OK} : status;
  }
  // The results of the moves can be dropped because the children are counted afresh below:
  // whatever did not move keeps its job from being deleted.
  if (c == CLASS_JOB_FORMAT) SUP_IGNORE_STATUS(MoveChildren(*object, walk->formatted));
  if (c == CLASS_JOB_IMPORT) SUP_IGNORE_STATUS(MoveChildren(*object, walk->imported));
  // A job that still has children keeps them and stays.
  std::vector<_tagDTBOBJECT> left;
  uint32_t status = Children(object->objectId, &left);
  if (status != SVC_OK) return status;
  if (!left.empty()) {
    Msg(TRACE_CRITICAL, "Cvt: Old media job %s keeps %lu objects and stays", object->name,
        static_cast<unsigned long>(left.size()));
    return STATUS_SKIP_SUBTREE;
  }
  try {
    // The job is only noted here. ConvertUserGroup deletes it after the walk, which still needs it
    // in place now.
    walk->deletions.push_back(*object);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  return STATUS_SKIP_SUBTREE;
}

uint32_t ConvertUserGroup(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> record;
  uint32_t status = ReadLoginRecord(e.id, &record);
  if (status != SVC_OK) return status;
  // Only a user's home holds the action folders; a group's media jobs keep what they hold.
  if (e.object.classId == CLASS_USER) {
    status = CreateProfile(e.id, record);
    if (status == SVC_OK) status = PrvCreateDefaultFolders(Engine(), e.id, nullptr);
    // The record is read again after the default folders have been created, so that the two folder
    // ids taken from it below are the current ones.
    if (status == SVC_OK) status = ReadLoginRecord(e.id, &record);
    if (status != SVC_OK) return status;
  } else {
    // Clears bytes 3320 to 3351, which are the two 16-byte folder ids.
    std::fill(record.begin() + LOGIN_FORMATTED_FOLDER, record.begin() + LOGIN_IMPORTED_FOLDER + 16,
              0);
  }
  if (std::strcmp(e.object.name, kAdminName) != 0) {
    status = LclEnableAdvancedDomainSecurity();
    if (status != SVC_OK) return status;
  }
  HomeWalk walk{DtbGetObjectId(record.data() + LOGIN_FORMATTED_FOLDER),
                DtbGetObjectId(record.data() + LOGIN_IMPORTED_FOLDER),
                {}};
  SVC_VARIANT data{};
  data.type = SVC_VT_POINTER;
  data.value.pointer = &walk;
  const SVC_GUID home = DtbGetObjectId(record.data() + DTB_UR_CONTAINER);
  status = DtbClsEnumObject(Engine(), &home, WALK_YIELDING, HomeCallback, &data);
  // The end of the walk and a home container that is not a valid object both mean that there is
  // nothing more to do here.
  if (status == SVC_NOT_FOUND || status == DTB_STATUS_BAD_OBJECT) status = SVC_OK;
  if (status != SVC_OK || walk.deletions.empty()) return status;
  // Every noted job is tried, and one that cannot be deleted is logged by name.
  for (const _tagDTBOBJECT& job : walk.deletions) {
    status = DtbClsDeleteObject(Engine(), &job.objectId, 0);
    if (status != SVC_OK)
      Msg(TRACE_CRITICAL, "Cvt: %lu Failed to delete old media job %s",
          static_cast<unsigned long>(status), job.name);
  }
  return status;
}

uint32_t SelectUserGroup(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_USER, CLASS_GROUP});
}
uint32_t SelectOldWizard(const _tagDTBOBJECT& o) {
  return o.classId == CLASS_COMMAND &&
                 (o.otherInfo[0] == COMMAND_OLD_WIZARD_1 || o.otherInfo[0] == COMMAND_OLD_WIZARD_2)
             ? 1
             : 0;
}

// Entries are kept in the order of the walk, which mixes the types. The pass numbers make sure
// that all template profiles are rebuilt before any user or group is converted, and that the old
// commands go last.
constexpr Candidate kV7[] = {
    {SelectProfile, RebuildProfile, "Profile", false, 0},
    {SelectUserGroup, ConvertUserGroup, "User Group", false, 1},
    {SelectOldWizard, DeleteIgnoring, "Command", false, 2},
};

uint32_t ToV7(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  StepPlan plan =
      Plan(kV7, {Known().templates, Known().security}, {CLASS_FILE_SYSTEM, CLASS_DEVICES});
  // The table uses passes 0, 1 and 2. With a smaller count here, the last rows would be collected
  // but never converted.
  plan.passes = 3;
  return RunCandidates(plan, from);
}

// ---- Versions 8, 10 and 11 ----

uint32_t ConvertUserFlags(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  // Clears one bit and keeps the others: flags of 0x4001 become 0x0001. The record goes back with
  // DTB_UPDATE_NO_RENAME, since the name does not change.
  e.object.flags &= ~uint32_t{OBJECT_FLAG_USER_OLD};
  return DtbClsUpdateObject(Engine(), &e.id, DTB_UPDATE_NO_RENAME, &e.object);
}
constexpr Candidate kV8[] = {{SelectUser, ConvertUserFlags, "Users", false, 0}};

uint32_t ToV8(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  return RunCandidates(Plan(kV8, {Known().security}, {}), from);
}

uint32_t LclNeedsRenamed(const _tagDTBOBJECT& o) {
  _tagDTBCLS* descriptor = nullptr;
  const uint32_t status = EntGetClass(o.classId, &descriptor);
  if (status != SVC_OK) return status;
  // Only objects of virtual classes and workgroups come into question, and of those only the ones
  // whose name contains a path separator.
  const bool named = (descriptor->flags & CLASS_FLAG_VIRTUAL) != 0 || o.classId == CLASS_WORKGROUP;
  return named && SvcHasPathSeperator(o.name) != 0 ? 1 : 0;
}
uint32_t RenameInPlace(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  // The object is given the name it already has, but this time passed as a display name.
  return DtbClsRenameObject(Engine(), &e.id, 0, NAME_SPACE_DISPLAY, e.object.name);
}
constexpr Candidate kV10[] = {{LclNeedsRenamed, RenameInPlace, "Virtuals", false, 0}};

// The profile conversion and the second run of step 5 mend what older releases made; a
// catalog this release has just created holds nothing of that, and keeps its objects.
uint32_t ConvertOlderObjects(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  if (DtbIsNewCatalog()) return SVC_OK;
  const uint32_t status = PrvConvertProfile(from);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(ToV5(from));
  return SVC_OK;
}

uint32_t ToV10(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = ConvertOlderObjects(from);
  if (status != SVC_OK) return status;
  return RunCandidates(Plan(kV10, {Known().root}, {CLASS_FILE_SYSTEM}), from);
}

uint32_t SelectActionFolder(const _tagDTBOBJECT& o) {
  return IsClass(o, {CLASS_ACTION_MEDIA});
}
uint32_t RenameActionFolder(Entry& e) SUP_REQUIRES(PrvDatabaseLock()) {
  // Zero means that neither old name matched. Such a folder, for instance one a user has renamed,
  // keeps its name and counts as converted.
  uint32_t message = 0;
  if (SameName(e.object.name, kFormattedMedia)) message = DTB_MSG_ACTION_MEDIA_1;
  if (SameName(e.object.name, kImportedMedia)) message = DTB_MSG_ACTION_MEDIA_2;
  if (message == 0) return SVC_OK;
  return DtbClsRenameObject(Engine(), &e.id, 0, NAME_SPACE_DISPLAY, SvcGetMessagePtr(message));
}
constexpr Candidate kV11[] = {
    {SelectActionFolder, RenameActionFolder, "Action Media Folder", false, 0}};

uint32_t ToV11(uint32_t from) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = ConvertOlderObjects(from);
  if (status != SVC_OK) return status;
  StepPlan plan = Plan(kV11, {Known().home}, {});
  plan.failure = "Cvt: Failed to rename objects of type %s";
  return RunCandidates(plan, from);
}

struct Step {
  uint32_t version;
  uint32_t (*run)(uint32_t from);
};

// The versions must stay in ascending order, because the chain is run from front to back and each
// step builds on those before it. There is no step 9, so catalogs at version 8 and at version 9
// both go on with step 10.
constexpr Step kChain[] = {{3, ToV3}, {4, ToV4}, {5, ToV5},   {6, ToV6},
                           {7, ToV7}, {8, ToV8}, {10, ToV10}, {11, ToV11}};

uint32_t LclConvertDatabaseObjects(uint32_t* version) {
  // Versions below 2 are treated as 2, so the oldest catalogs begin with step 3.
  if (*version < 2) *version = 2;
  for (const Step& step : kChain) {
    if (*version >= step.version) continue;
    SUP_IGNORE_STATUS(SvcInitDeinitMessage("%s", SvcGetMessagePtr(DTB_MSG_CONVERT_OBJECTS)));
    // The step gets the version the catalog had before it, and the caller's version moves on only
    // after success. From version 6, if step 10 fails after 7 and 8 succeeded, the caller is left
    // with 8.
    const uint32_t status = step.run(*version);
    if (status != SVC_OK) return status;
    *version = step.version;
  }
  return SVC_OK;
}

}  // namespace

uint32_t PrvInitConvertDatabaseObjects() {
  uint32_t status = SVC_OK;
  uint32_t chain = SVC_OK;
  {
    // The lock is held from reading the header to writing it back, across the whole chain, so the
    // version stored matches the objects converted under it. It is released before the failure is
    // logged.
    PrvDatabaseGuard lock;
    if (!lock.held()) return DTB_STATUS_CONVERT_OBJECTS;
    uint8_t header[RECORD_HEADER_BYTES];
    status = SvcGetRecordFileHeader(G().fileObject, header);
    if (status == SVC_OK) {
      uint32_t version = bytes::GetU32(header + DTB_HEADER_VERSION);
      // The status of the chain is kept apart from that of the header, because the header has to
      // be written even when a step failed. Only the version word in it changes.
      chain = LclConvertDatabaseObjects(&version);
      bytes::PutU32(header + DTB_HEADER_VERSION, version);
      status = SvcPutRecordFileHeader(G().fileObject, header);
    }
  }
  // Both parts must have succeeded: a chain that went through does not count if its version could
  // not be stored.
  if (status == SVC_OK && chain == SVC_OK) return SVC_OK;
  Msg(TRACE_CRITICAL, "Cvt: Failed to convert database objects %e", chain);
  return DTB_STATUS_CONVERT_OBJECTS;
}

uint32_t DtbClsChangeObjectVersion(uint32_t version) {
  // No object is touched. After storing 7, for example, the next start runs steps 8, 10 and 11.
  return SvcSetRecordVersion(G().fileObject, version);
}
