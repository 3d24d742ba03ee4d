// Import of a version-6 catalog: every media object of the old catalog is recreated in the
// current one with its path, control information, sessions and instances, through the
// ordinary requests of a logged-in view.
//
// The import returns the first failure it met, after closing the old files; its trace lines
// (class 113) tell where it stopped.
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "dbcxcvt_int.h"
#include "dtb/convert.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "sup/bytes.h"
#include "sup/file.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// Opening the four old files, gathering the current home folder names and walking the old object
// tree are the three stages of an import. Only media objects lead to writes: each gets its path
// and two property records, then its chain of clusters is followed and each usable instance is
// added under a session for its backup time. All writes go through the table returned by Calls(),
// so a replacement table redirects the whole import. The old files must stay open until the walk
// ends, because records are read from them on demand.
constexpr uint32_t kTrace = 113;
constexpr uint32_t kClassMachine = 0x403;
constexpr uint32_t kClassMedia = 0x361;
constexpr uint32_t kFixedRoot = 0;
constexpr uint32_t kMediaInfo = 0x10700;
constexpr uint32_t kMediaInfoBytes = 348;
constexpr uint32_t kInstanceVersion = 15000;
// Indexed by DTB_CVT_KIND, so the order must stay objects, instances, media, properties.
constexpr const char* kFileKinds[DTB_CVT_KINDS] = {"obj", "ins", "med", "prp"};
constexpr char kPrefix[] = "rk";
constexpr uint32_t kFirstVersion = 6;
constexpr uint32_t kLastVersion = 9;

constexpr uint32_t kFixedHome = 1;

// SVC_NOT_FOUND ends the walk normally, and an empty container gives it on the first call, so both
// count as success. Names gathered before another failure stay in the vector.
uint32_t HomeFolders(SVC_HANDLE view, std::vector<std::string>* names) {
  const SVC_GUID home = EntGetFixedObjectIdEx(kFixedHome);
  _tagDTBOBJECT child{};
  uint32_t status = EntGetFirstChildObject(view, &home, 0, &child);
  while (status == SVC_OK) {
    names->emplace_back(child.name);
    status = EntGetNextChildObject(view, 0, &child);
  }
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

// Filled by position: the entries must follow the member order of DTB_CVT_CALLS.
constexpr DTB_CVT_CALLS kViewCalls = {EntAddObject,         EntPutProperty, EntOpenMediaSession,
                                      EntCloseMediaSession, EntAddInstance, HomeFolders};
// Only the pointer is kept, so a table set through PrvCvtSetCalls must outlive its use.
constinit const DTB_CVT_CALLS* g_calls = nullptr;

const DTB_CVT_CALLS& Calls() {
  return g_calls != nullptr ? *g_calls : kViewCalls;
}

// Creates the path from the top down, each new object becoming the parent of the next. A path with
// no component after the first yields the fixed root's own id.
uint32_t AddPath(SVC_HANDLE view, const std::vector<DTB_CVT_COMPONENT>& path,
                 const uint64_t* dataSize, SVC_GUID* objectId) {
  SVC_GUID parent = EntGetFixedObjectIdEx(kFixedRoot);
  // The first component stands for the old tree's top.
  for (size_t i = 1; i < path.size(); ++i) {
    const DTB_CVT_COMPONENT& c = path[i];
    _tagDTBOBJECT record{};
    record.classId = c.classId;
    record.kind = c.kind;
    record.nameSpace = c.nameSpace;
    std::snprintf(record.name, sizeof record.name, "%s", c.name.c_str());
    // Only the last component is the object itself; the folders above it get no size. Instances
    // pass a size, media pass null.
    if (dataSize != nullptr && i + 1 == path.size()) {
      record.dataSizeLow = static_cast<uint32_t>(*dataSize);
      record.dataSizeHigh = static_cast<uint32_t>(*dataSize >> 32);
    }
    SVC_GUID child{};
    const uint32_t status = Calls().addObject(view, &parent, 0, &record, &child);
    // An object that is already there counts as success, which lets many instances share folders.
    // The loop then descends into child, so it relies on the call filling in the id in that case
    // too.
    if (status != SVC_OK && status != SVC_ALREADY_PRESENT) {
      Msg(kTrace, "Dtb: Unable to add object %s (%ld)", record.name, static_cast<long>(status));
      return status;
    }
    parent = child;
  }
  *objectId = parent;
  return SVC_OK;
}

// Writes only some fields of the two new records, so the caller must pass zeroed buffers large
// enough for the offsets used here.
void BuildMediaRecords(const uint8_t* old, uint8_t* control, uint8_t* info) {
  using bytes::GetU32;
  using bytes::PutU32;
  using bytes::PutU64;
  PutU32(control + 1008, GetU32(old + 56) & 0x7);
  PutU32(control + 1012, 50);
  PutU32(control + 1048, 0x1005);
  PutU32(control + 1060, GetU32(old + 60));
  const char* text = reinterpret_cast<const char*>(old + 64);
  // Copies at most 63 bytes (128 - 64 - 1) and no terminator; the zeroed buffer supplies the
  // ending.
  std::memcpy(control + 1064, text, strnlen(text, DTB_CVT_MEDIA_CONTROL_BYTES - 64 - 1));
  for (uint32_t at : {0u, 4u, 8u}) PutU32(info + at, GetU32(old + at));
  // Widened before the shift so that large values survive: 4096 << 20 is 4294967296, which would
  // become 0 in 32 bits. The field at 60 is scaled by 10 bits instead, so 5 becomes 5120.
  PutU64(info + 12, uint64_t{GetU32(old + 20)} << 20);
  PutU32(info + 20, GetU32(old + 28));
  PutU32(info + 28, GetU32(old + 12));
  PutU64(info + 32, uint64_t{GetU32(old + 16)} << 20);
  PutU32(info + 40, GetU32(old + 24));
  PutU32(info + 52, 1);
  PutU32(info + 56, GetU32(old + 40));
  PutU64(info + 60, uint64_t{GetU32(old + 44)} << 10);
}

// Each step runs only while the status is still good, so the closing trace reports the first
// failure. The media id is set as soon as the path exists, even if a property write fails
// afterwards.
uint32_t AddMedia(SVC_HANDLE view, const DTB_CVT_DATABASE& db, const DTB_CVT_OBJECT& media,
                  SVC_GUID* mediaId) {
  Msg(kTrace, "Dtb: Converting media control information");
  uint8_t old[DTB_CVT_MEDIA_CONTROL_BYTES] = {};
  // With flags of 0 a missing control record is a failure, not a block of zeros.
  uint32_t status = PrvCvtGetProperty(db, media, DTB_CVT_MEDIA_CONTROL, 0, sizeof old, old);
  std::vector<DTB_CVT_COMPONENT> path;
  if (status == SVC_OK) status = PrvCvtGetPath(db, media.record, &path);
  if (status == SVC_OK) status = AddPath(view, path, nullptr, mediaId);
  if (status == SVC_OK) {
    std::vector<uint8_t> control(DTB_MEDIA_CONTROL_BYTES);
    std::vector<uint8_t> info(kMediaInfoBytes);
    BuildMediaRecords(old, control.data(), info.data());
    status = Calls().putProperty(view, mediaId, DTB_MEDIA_CONTROL_PROPERTY, DTB_MEDIA_CONTROL_BYTES,
                                 0, control.data());
    if (status == SVC_OK)
      status = Calls().putProperty(view, mediaId, kMediaInfo, kMediaInfoBytes, 0, info.data());
  }
  if (status == SVC_OK)
    Msg(kTrace, "Dtb: Media control information converted");
  else
    Msg(kTrace, "Dtb: Unable to convert media control information (%ld)",
        static_cast<long>(status));
  return status;
}

uint32_t AddInstance(SVC_HANDLE view, const DTB_CVT_DATABASE& db, uint64_t session,
                     const SVC_GUID& mediaId, const DTB_CVT_INSTANCE& old) {
  std::vector<DTB_CVT_COMPONENT> path;
  uint32_t status = PrvCvtGetPath(db, old.object, &path);
  // An object whose class the current catalog does not know is left out.
  if (status == DTB_STATUS_NO_CLASS) return SVC_OK;
  if (status != SVC_OK) return status;
  _tagDTBINSTANCE record{};
  // Keeps the low four bits of the old flags and always sets 0x10: flags of 0x23 become 0x13.
  record.firstVersion = (old.flags & 0xFu) | 0x10u;
  record.secondVersion = kInstanceVersion;
  record.mediumObjectId = mediaId;
  // The second old word is the high half: {5, 1} becomes 0x100000005.
  record.location = uint64_t{old.location[1]} << 32 | old.location[0];
  record.dataSize = old.dataSize;
  record.writerWord1 = old.byte16;
  record.writerWord2 = old.word36;
  record.backupTime = old.backupTime;
  const uint64_t size = old.dataSize;
  SVC_GUID objectId{};
  // The object must exist before its instance can name it, so the path comes first.
  status = AddPath(view, path, &size, &objectId);
  if (status != SVC_OK) return status;
  SVC_GUID instanceId{};
  return Calls().addInstance(view, session, &objectId, &record, &instanceId);
}

// The open session of the media being imported: one per backup time, in the order met.
struct Session {
  // The handle and time mean something only while this is true.
  bool open = false;
  uint64_t handle = 0;
  uint32_t time = 0;
};

// The flag is cleared before the call, so a close that fails is not tried again when ImportMedia
// makes its final call. Closing a session that is not open succeeds without a request.
uint32_t CloseSession(SVC_HANDLE view, Session* session) {
  if (!session->open) return SVC_OK;
  Msg(kTrace, "Dtb: Close session");
  session->open = false;
  return Calls().closeSession(view, session->handle);
}

uint32_t ImportInstances(SVC_HANDLE view, const DTB_CVT_DATABASE& db, const DTB_CVT_OBJECT& media,
                         const SVC_GUID& mediaId, Session* session) {
  const uint64_t bound = PrvCvtRecordCount(db.files[DTB_CVT_MEDIA]);
  DTB_CVT_CLUSTER cluster;
  uint32_t next = media.firstMedia;
  for (uint64_t steps = 0; next != DTB_CVT_NONE; ++steps) {
    // A chain without repeats cannot be longer than the number of records in the file. With three
    // records, three clusters are read and a fourth link means a circle.
    if (steps >= bound) return SVC_DAMAGED;
    Msg(kTrace, "Dtb: Reading media cluster %ld", static_cast<long>(next));
    uint32_t status = PrvCvtReadMediaRecord(db, next, &cluster);
    if (status != SVC_OK) return status;
    for (uint32_t record : cluster.instances) {
      DTB_CVT_INSTANCE old{};
      // An instance record that cannot be read is passed over and the cluster goes on; a cluster
      // that cannot be read ends the import.
      if (PrvCvtReadInstanceRecord(db, record, &old) != SVC_OK) continue;
      // Skips free slots and records that name another media object, so that only this media's own
      // instances are added.
      if (old.object == 0 || old.object == DTB_CVT_FREE_INSTANCE || old.media != media.record)
        continue;
      // Only the latest time is remembered, so a new session starts at each change: times 10, 10,
      // 20, 10 open three sessions. The old one is closed first, and a failure to close stops the
      // media here.
      if (!session->open || old.backupTime != session->time) {
        status = CloseSession(view, session);
        if (status != SVC_OK) return status;
        status = Calls().openSession(view, &mediaId, old.backupTime, &session->handle);
        if (status != SVC_OK) return status;
        session->open = true;
        session->time = old.backupTime;
        Msg(kTrace, "Dtb: Open session for %m", old.backupTime);
      }
      status = AddInstance(view, db, session->handle, mediaId, old);
      if (status != SVC_OK) return status;
    }
    next = cluster.next;
  }
  return SVC_OK;
}

uint32_t ImportMedia(SVC_HANDLE view, const DTB_CVT_DATABASE& db, const DTB_CVT_OBJECT& media) {
  SVC_GUID mediaId{};
  uint32_t status = AddMedia(view, db, media, &mediaId);
  if (status != SVC_OK) return status;
  Msg(kTrace, "Dtb: Media added");
  Session session;
  status = ImportInstances(view, db, media, mediaId, &session);
  // Runs after a failed import as well, so the last session does not stay open. The import's own
  // failure takes precedence over that of the close.
  const uint32_t closed = CloseSession(view, &session);
  return status != SVC_OK ? status : closed;
}

uint32_t ImportObject(SVC_HANDLE view, const DTB_CVT_DATABASE& db, const DTB_CVT_OBJECT& object) {
  Msg(kTrace, "Dtb: Converting object %s", object.object.name);
  // Success for other classes lets Walk go on to their children, where media objects may be found.
  if (object.object.classId != kClassMedia) return SVC_OK;
  const uint32_t status = ImportMedia(view, db, object);
  if (status != SVC_OK)
    Msg(kTrace, "Dtb: Error converting object %s (%ld)", object.object.name,
        static_cast<long>(status));
  return status;
}

// Depth first from record 0, children in sibling order; a record met twice means the links
// run in a circle.
uint32_t Walk(SVC_HANDLE view, const DTB_CVT_DATABASE& db) {
  std::vector<uint32_t> pending{0};
  std::unordered_set<uint32_t> seen;
  while (!pending.empty()) {
    const uint32_t record = pending.back();
    pending.pop_back();
    if (!seen.insert(record).second) return SVC_DAMAGED;
    DTB_CVT_OBJECT object{};
    uint32_t status = PrvCvtGetObject(db, record, &object);
    if (status != SVC_OK) return status;
    // A machine's sub-tree is its backed-up data; its media come through the media objects.
    if (object.object.classId == kClassMachine) continue;
    status = ImportObject(view, db, object);
    if (status != SVC_OK) return status;
    std::vector<uint32_t> children;
    for (uint32_t child = object.firstChild; child != DTB_CVT_NONE;) {
      // The set of seen records is checked only when a record is popped, so a circle among
      // siblings would keep this loop running for ever without a bound of its own.
      if (children.size() >= PrvCvtRecordCount(db.files[DTB_CVT_OBJECTS])) return SVC_DAMAGED;
      children.push_back(child);
      DTB_CVT_OBJECT sibling{};
      status = PrvCvtGetObject(db, child, &sibling);
      if (status != SVC_OK && status != DTB_STATUS_NO_CLASS) return status;
      child = sibling.next;
    }
    // Pushed in reverse because the stack is taken from its end: children 5, 6, 7 go in as 7, 6,
    // 5, and 5 comes out first with its whole sub-tree before 6.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return SVC_OK;
}

// Fits the file API to DTB_CVT_READ. The source pointer is the file handle itself, cast by
// OpenFile, and must not be dereferenced. The count goes in through got and comes back as the
// bytes read, forced to 0 on failure.
uint32_t ReadHandle(void* source, uint64_t offset, uint32_t count, uint8_t* buffer, uint32_t* got) {
  const SVC_QWORD at{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
  *got = count;
  const uint32_t status = SvcReadFile64Ex(
      static_cast<SVC_HANDLE>(reinterpret_cast<uintptr_t>(source)), &at, got, buffer);
  if (status != SVC_OK) *got = 0;
  return status;
}

// Version 6 of the object file gives "rk6xxobj.rkd". A slash is added only when the directory
// lacks one, and an empty directory leaves the bare name.
std::string FileName(const char* directory, uint32_t version, uint32_t kind) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%luxx%s.%sd", kPrefix, static_cast<unsigned long>(version),
                kFileKinds[kind], kPrefix);
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// A handle of 0 means not open. The database's files carry the same handles as their read source,
// so the two must be closed and dropped together.
struct OpenFiles {
  SVC_HANDLE handles[DTB_CVT_KINDS] = {};
  DTB_CVT_DATABASE db{};
};

void CloseFiles(OpenFiles* files) {
  for (uint32_t kind : {DTB_CVT_MEDIA, DTB_CVT_INSTANCES, DTB_CVT_OBJECTS, DTB_CVT_PROPERTIES}) {
    if (files->handles[kind] != 0) SUP_IGNORE_STATUS(SvcCloseFile(files->handles[kind]));
    // Zeroed so that a second call does not close the same handle again.
    files->handles[kind] = 0;
  }
}

uint32_t OpenFile(const std::string& path, uint32_t kind, OpenFiles* files) {
  SVC_HANDLE handle = 0;
  uint32_t status = SvcOpenFile(PATH_MAP_NONE, path.c_str(), SVC_OPEN_READ, &handle);
  if (status != SVC_OK) return status;
  // Stored before the remaining checks, so that CloseFiles can close it if one of them fails.
  files->handles[kind] = handle;
  SVC_QWORD length{};
  status = SvcGetFileLength64(handle, &length);
  if (status != SVC_OK) return status;
  DTB_CVT_FILE& file = files->db.files[kind];
  // The record size starts at 0 and is filled in from the header by the call below.
  file = DTB_CVT_FILE{ReadHandle, reinterpret_cast<void*>(static_cast<uintptr_t>(handle)),
                      uint64_t{length.high} << 32 | length.low, 0, kind};
  return PrvCvtOpenDatabaseFile(&file);
}

// Takes the lowest version from 6 to 9 whose object file is present; if only version 8 exists, 6
// and 7 are tried and passed. The other three files must then open under that same version, or
// those already open are closed again.
uint32_t OpenDatabase(const char* directory, OpenFiles* files) {
  uint32_t version = kFirstVersion;
  while (version <= kLastVersion &&
         SvcDoesFileExist(PATH_MAP_NONE, FileName(directory, version, DTB_CVT_OBJECTS).c_str()) !=
             SVC_OK)
    ++version;
  if (version > kLastVersion) return SVC_NO_ENTRY;
  for (uint32_t kind = 0; kind < DTB_CVT_KINDS; ++kind) {
    const uint32_t status = OpenFile(FileName(directory, version, kind), kind, files);
    if (status != SVC_OK) {
      CloseFiles(files);
      return status;
    }
  }
  return SVC_OK;
}

}  // namespace

void PrvCvtSetCalls(const DTB_CVT_CALLS* calls) {
  g_calls = calls;
}

// Turning an allocation failure into a status here lets EntConvertDatabase still reach its
// CloseFiles.
uint32_t PrvCvtWalkDatabase(SVC_HANDLE view, const DTB_CVT_DATABASE& db) {
  try {
    return Walk(view, db);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

// Nothing is undone after a failure: what was already added stays. Another run accepts the
// existing path objects but asks for the sessions and instances again.
uint32_t EntConvertDatabase(SVC_HANDLE view, const char* directory) {
  if (directory == nullptr) return SVC_BAD_ARGUMENT;
  try {
    Msg(kTrace, "Dtb: Opening database in %s", directory);
    OpenFiles files;
    uint32_t status = OpenDatabase(directory, &files);
    if (status != SVC_OK) {
      Msg(kTrace, "Dtb: Unable to open database (%ld)", static_cast<long>(status));
      return status;
    }
    // Must come before the walk, which receives the database as const and reads old objects
    // against these names.
    status = Calls().homeFolders(view, &files.db.homeFolders);
    if (status != SVC_OK)
      Msg(kTrace, "Dtb: Unable to read the home folders (%ld)", static_cast<long>(status));
    if (status == SVC_OK) status = PrvCvtWalkDatabase(view, files.db);
    Msg(kTrace, "Dtb: Closing database");
    CloseFiles(&files);
    return status;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}
