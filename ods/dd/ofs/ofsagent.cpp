// The file-system agent's handler (ofs_int.h): the scans of the machine, the mount list and
// the directories, and the open, backup, restore and close of every entry.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/classdrv.h"
#include "ofs_int.h"
#include "sup/attribute.h"
#include "sup/fault.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/variant.h"

const char OfsRootName[] = "File Systems";

namespace {

constexpr uint32_t kContainerFlags = 32;
// A name space whose names the catalog compares with regard to case, as the file system does:
// two names that differ only in case are two objects.
constexpr uint32_t kNameSpace = 3;
constexpr uint32_t kDataBytes = 65536;
// A restored file's write-back starts at every so many bytes written: the disk then writes a
// large file while its rest arrives, as it would once the flush at its close began.
constexpr uint64_t kWriteBackBytes = uint64_t{8} << 20;
constexpr char kTemporaryPrefix[] = ".ofs-";

using ofs::EntryRecord;
using ofs::Metadata;

// Where a catalog path leads: a mount point and the names beneath it (empty for the volume).
struct Location {
  std::string point;
  std::vector<std::string> names;
};

// A file with more than one name, within one task's backup or restore: the task's handle,
// whose sequence number keeps a later task at the same address apart, and the task itself,
// by which its end forgets it.
struct LinkKey {
  SVC_HANDLE handle;
  const void* task;
  uint64_t device;
  uint64_t inode;
  auto operator<=>(const LinkKey&) const = default;
};

// A restored entry waiting for its close: its directory, stayed open, and the temporary name
// it was made under (empty for a directory).
struct Pending {
  int32_t directory = -1;
  std::string temporary;
  std::string name;
  EntryRecord record;
  Metadata metadata;
  bool made = false;
  std::string parentKey;
  Location where;  // of the entry itself
  LinkKey link{};  // where its data is a file's of many names in a task's restore
  bool grouped = false;
  uint32_t lent = ofs::kNotLent;
};

// A scan's children as listed, handed out in turn: a directory may hold many thousands.
struct Listing {
  std::vector<ofs::Entry> entries;
  size_t next = 0;
};

// The name service's answers, asked once per id or name until the next task ends, so that a
// tree of many entries of one owner asks it once; an id without a name is kept as "".
struct Names {
  std::mutex lock;
  std::map<uint32_t, std::string> users;
  std::map<uint32_t, std::string> groups;
  std::map<std::string, std::optional<uint32_t>> userIds;
  std::map<std::string, std::optional<uint32_t>> groupIds;
};

// Lock order: the state's lock and its names' lock are never held together.
struct OfsState {
  std::mutex lock;
  // The mount table as last read, read again only once its watch tells a change.
  int32_t mountWatch = -1;
  bool mountsRead = false;
  std::vector<ofs::Mount> mounts;
  uint64_t nextScan = 1;
  std::map<uint64_t, Listing> scans;
  std::map<_tagODSOBJECT*, Pending> restores;
  // The recorded times of restored directories, set again after each entry made in them.
  std::map<std::string, EntryRecord> directories;
  // Files of many names whose data a backup sent, and where a restore put the data.
  std::set<LinkKey> linksSent;
  std::map<LinkKey, Location> linksRestored;
  std::atomic<uint64_t> temporaries{0};
  Names names;
};

OfsState& State() {
  static OfsState state;
  return state;
}

bool IsContainer(uint32_t classId) {
  return classId == OFS_CLASS_FILESYSTEM || classId == OFS_CLASS_VOLUME ||
         classId == OFS_CLASS_DIRECTORY;
}

bool IsEntry(uint32_t classId) {
  switch (classId) {
    case OFS_CLASS_DIRECTORY:
    case OFS_CLASS_FILE:
    case OFS_CLASS_CHARACTER:
    case OFS_CLASS_BLOCK:
    case OFS_CLASS_FIFO:
    case OFS_CLASS_SYMLINK:
    case OFS_CLASS_SOCKET:
    case OFS_CLASS_MOUNT:
      return true;
    default:
      return false;
  }
}

// The answer kept for `key`, asked of the name service the first time.
template <typename Key, typename Value, typename Ask>
Value Cached(std::map<Key, Value>* kept, const Key& key, Ask ask) {
  constexpr size_t kMostKept = 4096;
  std::lock_guard<std::mutex> guard(State().names.lock);
  auto found = kept->find(key);
  if (found != kept->end()) return found->second;
  if (kept->size() >= kMostKept) kept->clear();
  return kept->emplace(key, ask()).first->second;
}

// The names a backup records beside the entry's owner and group ids.
void NameOwners(const EntryRecord& record, Metadata* metadata) {
  Names& names = State().names;
  const auto name = [](bool (*lookup)(uint32_t, std::string*), uint32_t id) {
    std::string text;
    return lookup(id, &text) ? text : std::string();
  };
  metadata->ownerName =
      Cached(&names.users, record.owner, [&] { return name(ofs::UserName, record.owner); });
  metadata->groupName =
      Cached(&names.groups, record.group, [&] { return name(ofs::GroupName, record.group); });
}

// The ids a restore gives the entry: those its recorded names have on this machine, the
// recorded ids where a name is unknown here or none was recorded.
void MapOwners(const Metadata& metadata, EntryRecord* record) {
  Names& names = State().names;
  const auto id = [](bool (*lookup)(const std::string&, uint32_t*), const std::string& text) {
    uint32_t found = 0;
    return lookup(text, &found) ? std::optional<uint32_t>(found) : std::nullopt;
  };
  if (!metadata.ownerName.empty()) {
    record->owner = Cached(&names.userIds, metadata.ownerName, [&] {
                      return id(ofs::UserId, metadata.ownerName);
                    }).value_or(record->owner);
  }
  if (!metadata.groupName.empty()) {
    record->group = Cached(&names.groupIds, metadata.groupName, [&] {
                      return id(ofs::GroupId, metadata.groupName);
                    }).value_or(record->group);
  }
}

void ForgetNames() {
  Names& names = State().names;
  std::lock_guard<std::mutex> guard(names.lock);
  names.users.clear();
  names.groups.clear();
  names.userIds.clear();
  names.groupIds.clear();
}

// The local mounts, from the table as last read while it has not changed since.
uint32_t Mounts(std::vector<ofs::Mount>* mounts) {
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (ofs::MountsChanged(&state.mountWatch) || !state.mountsRead) {
    state.mountsRead = false;
    const uint32_t status = ofs::ListMounts(&state.mounts);
    if (status != SVC_OK) return status;
    state.mountsRead = true;
  }
  *mounts = state.mounts;
  return SVC_OK;
}

// The location of a path that passes a volume: the volume's mount point by its catalog name
// and the names of the components after it.
uint32_t Locate(const _tagDTBPATH* path, Location* where) {
  if (path == nullptr) return OFS_STATUS_BAD_ARGUMENT;
  bool found = false;
  std::string volume;
  where->names.clear();
  for (uint32_t at = 0; at < path->count; ++at) {
    const _tagDTBCOMP* component = nullptr;
    if (EntGetPathComponentPtr(path, at, &component) != SVC_OK) return OFS_STATUS_BAD_NAME;
    if (found) {
      where->names.emplace_back(component->name);
    } else if (component->classId == OFS_CLASS_VOLUME) {
      volume = component->name;
      found = true;
    }
  }
  if (!found) return OFS_STATUS_NOT_FOUND;
  std::vector<ofs::Mount> mounts;
  const uint32_t status = Mounts(&mounts);
  if (status != SVC_OK) return status;
  for (const ofs::Mount& mount : mounts) {
    if (mount.name == volume) {
      where->point = mount.point;
      return SVC_OK;
    }
  }
  return OFS_STATUS_NOT_FOUND;
}

std::string KeyOf(const Location& where, size_t count) {
  std::string key = where.point;
  for (size_t at = 0; at < count; ++at) key += "/" + where.names[at];
  return key;
}

void Fill(DTBOBJECT* object, uint32_t classId, const std::string& name, uint64_t size) {
  std::memset(object, 0, sizeof *object);
  object->classId = classId;
  object->flags = IsContainer(classId) ? kContainerFlags : 0;
  object->nameSpace = kNameSpace;
  std::snprintf(object->name, sizeof object->name, "%s", name.c_str());
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
}

uint64_t ScanId(const ODS_SCAN_HEAD* head) {
  uint64_t id = 0;
  std::memcpy(&id, head->scratch, sizeof id);
  return id;
}

// The next entry of a listed scan into its object record: 2 after the last.
uint32_t NextListed(ODS_SCAN_HEAD* head) {
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.scans.find(ScanId(head));
  if (found == state.scans.end()) return SVC_NO_MORE;
  Listing& listing = found->second;
  if (listing.next == listing.entries.size()) return SVC_NO_MORE;
  const ofs::Entry& entry = listing.entries[listing.next++];
  Fill(&head->current, entry.classId, entry.name, entry.size);
  return SVC_OK;
}

// The children of the scanned container, kept until the scan's end.
uint32_t List(uint32_t container, ODS_SCAN_HEAD* head, std::vector<ofs::Entry>* entries) {
  if (container == OFS_CLASS_FILESYSTEM) {
    std::vector<ofs::Mount> mounts;
    const uint32_t status = Mounts(&mounts);
    for (const ofs::Mount& mount : mounts) {
      entries->push_back(ofs::Entry{mount.name, OFS_CLASS_VOLUME, 0});
    }
    return status;
  }
  Location where;
  uint32_t status = Locate(OdsClsGetScanPath(head), &where);
  int32_t directory = -1;
  if (status == SVC_OK) status = ofs::OpenDirectory(where.point, where.names, &directory);
  if (status != SVC_OK) return status;
  status = ofs::ListDirectory(directory, entries);
  ofs::CloseDescriptor(directory);
  // The class table lets only directories and files stand below a volume: the links, special
  // files and mounts of a mount point's own directory are not listed.
  if (container == OFS_CLASS_VOLUME) {
    entries->erase(std::remove_if(entries->begin(), entries->end(),
                                  [](const ofs::Entry& entry) {
                                    return entry.classId != OFS_CLASS_DIRECTORY &&
                                           entry.classId != OFS_CLASS_FILE;
                                  }),
                   entries->end());
  }
  return status;
}

uint32_t ScanBegin(uint32_t container, ODS_SCAN_HEAD* head) {
  std::memset(head->scratch, 0, sizeof head->scratch);
  if (container == OFS_CLASS_MACHINE) {
    Fill(&head->current, OFS_CLASS_FILESYSTEM, OfsRootName, 0);
    return SVC_OK;
  }
  if (!IsContainer(container)) return SVC_NO_MORE;
  std::vector<ofs::Entry> entries;
  const uint32_t status = List(container, head, &entries);
  if (status != SVC_OK) return status;
  OfsState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    const uint64_t id = state.nextScan++;
    std::memcpy(head->scratch, &id, sizeof id);
    state.scans[id] = Listing{std::move(entries), 0};
  }
  return NextListed(head);
}

void ScanEnd(ODS_SCAN_HEAD* head) {
  if (head == nullptr) return;
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.scans.erase(ScanId(head));
}

// ---- Backup ----

uint32_t PutFileData(_tagODSOBJECT* object, int32_t file, uint64_t size) {
  std::vector<uint8_t> data(kDataBytes);
  uint64_t done = 0;
  while (done < size) {
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(kDataBytes, size - done));
    uint32_t count = 0;
    uint32_t status = ofs::ReadFile(file, done, wanted, data.data(), &count);
    if (status != SVC_OK) return status;
    if (count == 0) return OFS_STATUS_CHANGED;  // shrunk while it was read
    status = OdsClsReadPutData(object, 0, count, data.data());
    if (status != SVC_OK) return status;
    done += count;
    PrvProbeAt(kOfsBackupReadProbe, done, size, 0);
  }
  uint8_t more = 0;
  uint32_t count = 0;
  const uint32_t status = ofs::ReadFile(file, done, 1, &more, &count);
  if (status != SVC_OK) return status;
  return count == 0 ? uint32_t{SVC_OK} : uint32_t{OFS_STATUS_CHANGED};
}

LinkKey LinkKeyOf(const _tagODSOBJECT* object, const ofs::HardLink& link) {
  return LinkKey{object->taskHandle, object->task, link.device, link.inode};
}

// An object outside a job has a task of its own and stands alone: each of its names carries
// its data.
bool Grouped(const _tagODSOBJECT* object, const Metadata& metadata) {
  return metadata.linked && object->privateTask == 0;
}

// The first name of a file with more than one name carries its data; every later name of the
// same backup is recorded as another name of it and carries none. The first claims the file
// before it sends, so that a later name read meanwhile by another stream sends no data too.
bool ClaimLink(const _tagODSOBJECT* object, const Metadata& metadata) {
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.linksSent.insert(LinkKeyOf(object, metadata.link)).second;
}

// A first name whose backup failed gives the data back to the next name.
void ReleaseLink(const _tagODSOBJECT* object, const Metadata& metadata) {
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.linksSent.erase(LinkKeyOf(object, metadata.link));
}

void Forget(const void* task) {
  ForgetNames();
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  std::erase_if(state.linksSent, [task](const LinkKey& key) { return key.task == task; });
  std::erase_if(state.linksRestored, [task](const auto& item) { return item.first.task == task; });
}

uint32_t BackupEntry(_tagODSOBJECT* object, int32_t directory, const std::string& name) {
  EntryRecord record;
  uint32_t status = ofs::StatEntry(directory, name, &record);
  if (status != SVC_OK) return status;
  const bool mount = object->classId == OFS_CLASS_MOUNT && record.classId == OFS_CLASS_DIRECTORY;
  if (record.classId != object->classId && !mount) return OFS_STATUS_BAD_CLASS;
  record.classId = object->classId;
  std::string link;
  if (record.classId == OFS_CLASS_SYMLINK) {
    status = ofs::ReadLink(directory, name, &link);
    if (status != SVC_OK) return status;
    ofs::KeepAccessTime(directory, name, record);
    record.payload = link.size();
    status = SvcPutTagTextString(&object->attributes, OFS_TAG_LINK_TEXT, link.c_str());
    if (status != SVC_OK) return status;
  }
  int32_t file = -1;
  if (record.classId == OFS_CLASS_FILE) {
    status = ofs::OpenFileForBackup(directory, name, record, &file);
    if (status != SVC_OK) return status;
  }
  Metadata metadata;
  status = ofs::ReadMetadata(directory, name, file, &metadata);
  if (status == SVC_OK) NameOwners(record, &metadata);
  const bool claimed = status == SVC_OK && Grouped(object, metadata) && ClaimLink(object, metadata);
  if (status == SVC_OK && Grouped(object, metadata) && !claimed) {
    metadata.link.role = ofs::LinkRole::kLaterName;
    record.payload = 0;
    ofs::CloseDescriptor(file);
    file = -1;
  }
  if (status == SVC_OK) status = ofs::PutMetadata(metadata, &object->attributes);
  if (status == SVC_OK) status = OdsClsReadPutAttributes(object);
  uint8_t encoded[ofs::kRecordBytes];
  ofs::EncodeEntry(record, encoded);
  char digest[ofs::kDigestBytes];
  if (status == SVC_OK) status = ofs::MetadataDigest(metadata, digest);
  if (status == SVC_OK) status = OdsClsReadPutData(object, 0, sizeof encoded, encoded);
  if (status == SVC_OK) status = OdsClsReadPutData(object, 0, sizeof digest, digest);
  if (status == SVC_OK && !link.empty()) {
    status = OdsClsReadPutData(object, 0, static_cast<uint32_t>(link.size()), link.data());
  }
  if (status == SVC_OK && file >= 0) status = PutFileData(object, file, record.payload);
  ofs::CloseDescriptor(file);
  if (status == SVC_OK) status = OdsClsReadFlushData(object);
  if (status != SVC_OK && claimed) ReleaseLink(object, metadata);
  return status;
}

uint32_t Backup(_tagODSOBJECT* object) {
  if (!IsEntry(object->classId)) return OdsClsReadPutAttributes(object);
  Location where;
  uint32_t status = Locate(&object->path, &where);
  if (status != SVC_OK) return status;
  if (where.names.empty()) return OFS_STATUS_BAD_NAME;
  const std::string name = where.names.back();
  where.names.pop_back();
  int32_t directory = -1;
  status = ofs::OpenDirectory(where.point, where.names, &directory);
  if (status != SVC_OK) return status;
  status = BackupEntry(object, directory, name);
  ofs::CloseDescriptor(directory);
  return status;
}

// ---- Restore ----

// Reads what the object holds beyond what was taken: 3136 for any byte more.
uint32_t ExpectEnd(_tagODSOBJECT* object) {
  if (object->partial != nullptr && object->roomLeft != 0) return OFS_STATUS_BAD_NAME;
  for (;;) {
    _tagSYSIO* buffer = nullptr;
    const uint32_t status = OdsClsWriteGetBuffer(object, &buffer);
    if (status == OFS_STATUS_END_OF_OBJECT) return SVC_OK;
    if (status != SVC_OK) return status;
    const bool empty = PrvGetHeader(buffer).uncSize == 0;
    SUP_IGNORE_STATUS(OdsClsWritePutBuffer(object, buffer));
    if (!empty) return OFS_STATUS_BAD_NAME;
  }
}

// Unique among the node's open objects; one left by a crash is stepped over by the next try.
std::string TemporaryName(const _tagODSOBJECT* object) {
  return kTemporaryPrefix + std::to_string(object->handle) + "-" +
         std::to_string(++State().temporaries);
}

uint32_t RestoreFile(_tagODSOBJECT* object, Pending* pending) {
  int32_t file = -1;
  uint32_t status = SVC_OK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    pending->temporary = TemporaryName(object);
    status = ofs::CreateTemporaryFile(pending->directory, pending->temporary, &file);
    if (status == SVC_OK) break;
  }
  if (status != SVC_OK) return status;
  pending->made = true;
  std::vector<uint8_t> data(kDataBytes);
  uint64_t flushed = 0;  // where the write-back not yet started begins
  for (uint64_t done = 0; status == SVC_OK && done < pending->record.payload;) {
    const uint32_t step =
        static_cast<uint32_t>(std::min<uint64_t>(kDataBytes, pending->record.payload - done));
    status = OdsClsWriteGetData(object, step, data.data());
    if (status == SVC_OK) status = ofs::WriteLeavingHoles(file, done, step, data.data());
    done += step;
    if (status == SVC_OK && done - flushed >= kWriteBackBytes) {
      status = ofs::StartWriteBack(file, flushed, done - flushed);
      flushed = done;
    }
  }
  if (status == SVC_OK) status = ofs::SetFileSize(file, pending->record.payload);
  if (status == SVC_OK) status = ExpectEnd(object);
  const uint32_t finished = ofs::FinishFile(file, pending->record, pending->metadata);
  return status != SVC_OK ? status : finished;
}

// A later name of a file is made another name of the file its data went to in this restore;
// 2 when that file was not restored.
uint32_t RestoreLaterName(_tagODSOBJECT* object, Pending* pending) {
  if (pending->record.payload != 0) return OFS_STATUS_BAD_NAME;
  uint32_t status = ExpectEnd(object);
  if (status != SVC_OK) return status;
  Location first;
  {
    OfsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.linksRestored.find(pending->link);
    if (found == state.linksRestored.end()) return OFS_STATUS_NOT_FOUND;
    first = found->second;
  }
  const std::string name = first.names.back();
  first.names.pop_back();
  int32_t directory = -1;
  status = ofs::OpenDirectory(first.point, first.names, &directory);
  if (status != SVC_OK) return status;
  pending->temporary = TemporaryName(object);
  status = ofs::LinkEntry(directory, name, pending->directory, pending->temporary);
  ofs::CloseDescriptor(directory);
  if (status == SVC_OK) pending->made = true;
  return status;
}

uint32_t RestoreSpecial(_tagODSOBJECT* object, Pending* pending) {
  std::string link;
  uint32_t status = SVC_OK;
  if (pending->record.classId == OFS_CLASS_SYMLINK) {
    link.resize(pending->record.payload);
    if (!link.empty())
      status = OdsClsWriteGetData(object, static_cast<uint32_t>(link.size()), &link[0]);
    if (status == SVC_OK && (link.empty() || link.find('\0') != std::string::npos)) {
      status = OFS_STATUS_BAD_NAME;
    }
  }
  if (status == SVC_OK) status = ExpectEnd(object);
  if (status != SVC_OK) return status;
  pending->temporary = TemporaryName(object);
  status = ofs::MakeSpecial(pending->directory, pending->temporary, pending->record, link);
  if (status != SVC_OK) return status;
  pending->made = true;
  return ofs::SetAttributes(pending->directory, pending->temporary, pending->record,
                            &pending->metadata);
}

uint32_t RestoreEntry(_tagODSOBJECT* object, Pending* pending) {
  uint8_t encoded[ofs::kRecordBytes];
  uint32_t status = OdsClsWriteGetData(object, sizeof encoded, encoded);
  if (status == SVC_OK) status = ofs::DecodeEntry(encoded, sizeof encoded, &pending->record);
  if (status != SVC_OK) return status;
  if (pending->record.classId != object->classId) return OFS_STATUS_BAD_CLASS;
  status = ofs::GetMetadata(object->attributes, &pending->metadata);
  char recorded[ofs::kDigestBytes];
  char digest[ofs::kDigestBytes];
  if (status == SVC_OK) status = OdsClsWriteGetData(object, sizeof recorded, recorded);
  if (status == SVC_OK) status = ofs::MetadataDigest(pending->metadata, digest);
  if (status != SVC_OK) return status;
  if (std::memcmp(recorded, digest, sizeof digest) != 0) return ofs::kStatusBadRecord;
  MapOwners(pending->metadata, &pending->record);
  Location where;
  status = Locate(&object->path, &where);
  if (status != SVC_OK) return status;
  if (where.names.empty()) return OFS_STATUS_BAD_NAME;
  pending->where = where;
  pending->grouped = Grouped(object, pending->metadata);
  pending->link = LinkKeyOf(object, pending->metadata.link);
  pending->name = where.names.back();
  pending->parentKey = KeyOf(where, where.names.size() - 1);
  where.names.pop_back();
  status = ofs::OpenDirectory(where.point, where.names, &pending->directory);
  if (status == SVC_OK) status = ofs::LendWrite(pending->directory, &pending->lent);
  if (status != SVC_OK) return status;
  const bool laterName =
      pending->metadata.linked && pending->metadata.link.role == ofs::LinkRole::kLaterName;
  switch (pending->record.classId) {
    case OFS_CLASS_DIRECTORY:
    case OFS_CLASS_MOUNT:
      status = ofs::MakeDirectory(pending->directory, pending->name);
      return status == SVC_OK ? ExpectEnd(object) : status;
    case OFS_CLASS_FILE:
      return laterName ? RestoreLaterName(object, pending) : RestoreFile(object, pending);
    default:
      return RestoreSpecial(object, pending);
  }
}

// An incomplete entry never replaces what stands under its name; the directory it was made in
// gets back the mode lent from it.
[[nodiscard]] uint32_t Release(Pending* pending) {
  if (pending->made) ofs::RemoveEntry(pending->directory, pending->temporary);
  pending->made = false;
  const uint32_t status = ofs::TakeBackWrite(pending->directory, pending->lent);
  pending->lent = ofs::kNotLent;
  ofs::CloseDescriptor(pending->directory);
  pending->directory = -1;
  return status;
}

uint32_t Restore(_tagODSOBJECT* object) {
  if (!IsEntry(object->classId)) return ExpectEnd(object);
  Pending pending;
  const uint32_t status = RestoreEntry(object, &pending);
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto [at, added] = state.restores.try_emplace(object);
  if (!added) SUP_IGNORE_STATUS(Release(&at->second));
  if (status != SVC_OK) pending.record.classId = 0;
  at->second = pending;
  return status;
}

// A restore walks its tree depth first: once an entry stands outside a recorded directory,
// nothing more comes into that directory, and only the directories the entry stands in stay.
void KeepAncestors(const std::string& parentKey, OfsState* state) {
  const std::string inside = parentKey + "/";
  for (auto at = state->directories.begin(); at != state->directories.end();) {
    const bool ancestor = inside.compare(0, at->first.size() + 1, at->first + "/") == 0;
    at = ancestor ? std::next(at) : state->directories.erase(at);
  }
}

// A complete entry takes its name; the directory it was made in gets its recorded times back.
uint32_t Commit(Pending* pending, OfsState* state) {
  KeepAncestors(pending->parentKey, state);
  uint32_t status = SVC_OK;
  if (pending->record.classId == OFS_CLASS_DIRECTORY ||
      pending->record.classId == OFS_CLASS_MOUNT) {
    status =
        ofs::SetAttributes(pending->directory, pending->name, pending->record, &pending->metadata);
    if (status == SVC_OK) {
      state->directories[pending->parentKey + "/" + pending->name] = pending->record;
    }
  } else {
    status = ofs::RenameEntry(pending->directory, pending->temporary, pending->name);
    if (status == SVC_OK) pending->made = false;
    if (status == SVC_OK && pending->grouped &&
        pending->metadata.link.role == ofs::LinkRole::kData) {
      state->linksRestored[pending->link] = pending->where;
    }
  }
  auto parent = state->directories.find(pending->parentKey);
  if (status == SVC_OK && parent != state->directories.end()) {
    status = ofs::SetAttributes(pending->directory, ".", parent->second, nullptr);
  }
  return status;
}

uint32_t Close(_tagODSOBJECT* object) {
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.restores.find(object);
  if (found == state.restores.end()) return SVC_OK;
  Pending& pending = found->second;
  uint32_t status = SVC_OK;
  const bool completed = (object->objectFlags & OFS_CLOSE_RST_COMPLETED) != 0;
  if (completed && pending.record.classId != 0) status = Commit(&pending, &state);
  const uint32_t released = Release(&pending);
  state.restores.erase(found);
  return status != SVC_OK ? status : released;
}

void Stop(_tagSYSINS*) {
  ForgetNames();
  OfsState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (auto& [object, pending] : state.restores) SUP_IGNORE_STATUS(Release(&pending));
  state.restores.clear();
  state.scans.clear();
  state.directories.clear();
  ofs::CloseDescriptor(state.mountWatch);
  state.mountWatch = -1;
  state.mountsRead = false;
  state.mounts.clear();
  state.linksSent.clear();
  state.linksRestored.clear();
  ofs::UnloadSecurityLabels();
}

uint32_t Start(_tagSYSINS*) {
  ofs::LoadSecurityLabels();
  return SVC_OK;
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

ODS_SCAN_HEAD* ScanOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[1].type != SVC_VT_POINTER) return nullptr;
  return static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return SVC_OK;
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT: {
      ODS_SCAN_HEAD* head = ScanOf(arguments);
      if (head == nullptr || arguments[0].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
      const uint32_t container = arguments[0].value.u32;
      if (command == IOCMD_ODS_SCAN_BEGIN) return ScanBegin(container, head);
      return container == OFS_CLASS_MACHINE ? uint32_t{SVC_NO_MORE} : NextListed(head);
    }
    case IOCMD_ODS_END_BACKUP:
    case IOCMD_ODS_END_RESTORE:
      if (arguments != nullptr && arguments[0].type == SVC_VT_POINTER) {
        Forget(arguments[0].value.pointer);
      }
      return AgtDefer(instance, command, arguments);
    case IOCMD_ODS_SCAN_END:
      if (arguments != nullptr && arguments[1].type == SVC_VT_POINTER) ScanEnd(ScanOf(arguments));
      return SVC_OK;
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr) return SVC_BAD_ARGUMENT;
      if (command == IOCMD_ODS_OBJECT_OPEN) {
        return IsEntry(object->classId) || IsContainer(object->classId)
                   ? uint32_t{SVC_OK}
                   : uint32_t{OFS_STATUS_BAD_CLASS};
      }
      if (command == IOCMD_ODS_SERVICE_READ) return Backup(object);
      if (command == IOCMD_ODS_SERVICE_WRITE) return Restore(object);
      return Close(object);
    }
    default:
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {OFS_CLASS_FILESYSTEM, OFS_CLASS_VOLUME,    OFS_CLASS_DIRECTORY,
                                 OFS_CLASS_FILE,       OFS_CLASS_CHARACTER, OFS_CLASS_BLOCK,
                                 OFS_CLASS_FIFO,       OFS_CLASS_SYMLINK,   OFS_CLASS_SOCKET,
                                 OFS_CLASS_MOUNT};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "ofs", MODULE_FLAG_REENTRANT,
     "$product$ File System Agent", "", "", Entry, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    sizeof kClasses / sizeof kClasses[0],
    0,
    nullptr,
    false,
    nullptr,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtIoCommand(&g_module, instance, command, arguments);
}

}  // namespace

namespace ofs {

namespace {

bool Zero(const uint8_t* data, size_t size) {
  return std::all_of(data, data + size, [](uint8_t byte) { return byte == 0; });
}

}  // namespace

uint32_t WriteLeavingHoles(int32_t file, uint64_t offset, uint32_t size, const uint8_t* data) {
  uint32_t run = 0;  // where the bytes to write begin
  for (uint32_t at = 0; at < size; at += kHoleBytes) {
    const uint32_t block = std::min<uint32_t>(kHoleBytes, size - at);
    if (!Zero(data + at, block)) continue;
    if (at > run) {
      const uint32_t status = WriteFile(file, offset + run, at - run, data + run);
      if (status != SVC_OK) return status;
    }
    run = at + block;
  }
  return run < size ? WriteFile(file, offset + run, size - run, data + run) : uint32_t{SVC_OK};
}

}  // namespace ofs

AGENT_MODULE* PrvOfsModule() {
  return &g_module;
}
