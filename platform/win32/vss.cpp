// The stand-in's shadow-copy service (vss.h): backup components that take snapshot sets of the
// world's volumes as read-only copies of their directories, the asynchronous calls' ends, the
// enumeration of every snapshot of the world, and the copies' record of what they froze.
#include "w32sim/vss.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "com_int.h"
#include "file_int.h"
#include "volume_int.h"
#include "vss_int.h"
#include "w32sim_int.h"

namespace w32sim {

// The live entries a copy froze, by their path on the volume.
struct ShadowTable {
  char16_t letter = 0;
  std::unordered_map<std::string, ShadowEntry> entries;
};

}  // namespace w32sim

namespace {

using namespace w32sim;

constexpr char kVssFile[] = "vss";
constexpr char kServiceSection[] = "service";
constexpr char kShadowFolder[] = "shadow";
constexpr char kOperationPoint[] = "IVssAsync.operation";
constexpr char kExclusionKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";
constexpr uint32_t REG_MULTI_SZ_TYPE = 7;
constexpr DWORD kInfinite = 0xFFFFFFFF;
// The system's software provider, the one that makes every snapshot of this world.
constexpr GUID kSoftwareProvider = {
    0xB5946137, 0x7B9F, 0x4925, {0xAF, 0x80, 0x51, 0xAB, 0xD6, 0x0B, 0x20, 0xD5}};

HRESULT Enter(std::string_view call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<HRESULT>(EnterCall(call));
}

std::u16string Wide(std::string_view text) {
  std::u16string out;
  (void)Utf16FromWtf8(text, &out);
  return out;
}

// One snapshot as the world's file keeps it.
struct Snapshot {
  GUID id{};
  GUID set{};
  std::string volume;  // "\\?\Volume{GUID}\"
  uint32_t number = 0;
};

std::vector<Snapshot> ReadSnapshots(const World& world) {
  std::vector<Snapshot> found;
  const auto file = world.files.find(kVssFile);
  if (file == world.files.end()) return found;
  for (const Section& section : file->second.sections) {
    Snapshot snapshot;
    if (!ParseGuidText(section.name, &snapshot.id)) continue;
    const std::string set = file->second.Value(section.name, "set");
    if (!ParseGuidText(set, &snapshot.set)) continue;
    snapshot.volume = file->second.Value(section.name, "volume");
    if (!ParseNumber(file->second.Value(section.name, "number"), &snapshot.number) ||
        snapshot.number == 0 || snapshot.number >= 0x1000) {
      continue;
    }
    found.push_back(snapshot);
  }
  return found;
}

std::string DeviceObject(uint32_t number) {
  return Wtf8FromUtf16(kShadowDevicePrefix) + std::to_string(number);
}

// The drive letter of a volume as the calls name it: "\\?\Volume{GUID}\" or "C:\" (world lock
// not held); 0 for none of the world.
char16_t LetterOf(std::u16string_view volume) {
  char16_t letter = 0;
  if (volume.size() >= 2 && volume[1] == u':') {
    letter = static_cast<char16_t>(volume[0] & ~0x20);
    const std::u16string root = std::u16string(1, letter) + u":\\";
    const bool known =
        letter >= u'A' && letter <= u'Z' && GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR;
    return known ? letter : 0;
  }
  std::u16string name(volume);
  if (!name.empty() && name.back() != u'\\') name += u'\\';
  return LetterOfVolumeName(name, &letter) ? letter : 0;
}

// The unique name of a lettered volume, "\\?\Volume{GUID}\" (world lock held).
std::string VolumeNameOfLetter(World& world, char16_t letter) {
  const auto volumes = world.files.find("volumeset");
  if (volumes == world.files.end()) return {};
  for (const Section& section : volumes->second.sections) {
    const std::string value = volumes->second.Value(section.name, "letter");
    if (value.size() == 1 && (value[0] & ~0x20) == letter) {
      return "\\\\?\\Volume" + section.name + "\\";
    }
  }
  return {};
}

// Whether the world's volume with that letter can be snapped: a fixed drive with a directory.
bool Supported(char16_t letter) {
  const std::u16string root = std::u16string(1, letter) + u":\\";
  if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return false;
  for (const auto& [drive, directory] : VolumeHostDirectories()) {
    if (drive == letter) return true;
  }
  return false;
}

// One pattern of the exclusions: a folder on the volume (folded, a backslash between names), a file
// pattern (folded) and whether it reaches every folder beneath.
struct Exclusion {
  std::u16string folder;
  std::u16string pattern;
  bool recursive = false;
};

std::vector<std::u16string> MultiStrings(const std::string& data) {
  std::vector<std::u16string> strings;
  std::u16string current;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                            (static_cast<unsigned char>(data[i + 1]) << 8));
    if (unit != 0) {
      current.push_back(unit);
    } else if (!current.empty()) {
      strings.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) strings.push_back(std::move(current));
  return strings;
}

// The exclusions of the registry that fall on the volume with the letter (world lock held).
std::vector<Exclusion> ExclusionsOf(World& world, char16_t letter) {
  std::vector<Exclusion> found;
  const Section* key = FindRegistryKey(world, kExclusionKey);
  if (key == nullptr) return found;
  for (const Entry& entry : key->entries) {
    RegistryValue value;
    if (entry.key != "value" || !ParseRegistryValue(entry.value, &value) ||
        value.type != REG_MULTI_SZ_TYPE) {
      continue;
    }
    for (std::u16string text : MultiStrings(value.data)) {
      text = ExpandWorldText(world, text);
      Exclusion exclusion;
      if (text.size() > 3 && FoldCase(text.substr(text.size() - 3)) == FoldCase(u" /s")) {
        exclusion.recursive = true;
        text.resize(text.size() - 3);
      }
      if (text.size() < 3 || (text[0] & ~0x20) != letter || text[1] != u':' || text[2] != u'\\') {
        continue;
      }
      const size_t last = text.rfind(u'\\');
      exclusion.pattern = FoldCase(text.substr(last + 1));
      exclusion.folder = FoldCase(text.substr(3, last > 3 ? last - 3 : 0));
      found.push_back(std::move(exclusion));
    }
  }
  return found;
}

// Whether an entry (its path on the volume, "/" between names) is left out of the copy.
bool Excluded(const std::vector<Exclusion>& exclusions, const std::string& relative) {
  const size_t slash = relative.rfind('/');
  std::u16string folder;
  for (size_t start = 0; slash != std::string::npos && start <= slash;) {
    const size_t end = relative.find('/', start);
    if (!folder.empty()) folder += u'\\';
    folder += FoldCase(WindowsName(relative.substr(start, end - start)));
    start = end + 1;
  }
  const std::u16string name =
      FoldCase(WindowsName(slash == std::string::npos ? relative : relative.substr(slash + 1)));
  for (const Exclusion& exclusion : exclusions) {
    const bool inFolder = folder == exclusion.folder ||
                          (exclusion.recursive && (exclusion.folder.empty() ||
                                                   folder.starts_with(exclusion.folder + u"\\")));
    if (inFolder && MatchesWildcards(name, exclusion.pattern)) return true;
  }
  return false;
}

// A file's bytes into a new file beside: a reflink where the file system shares extents, else
// a copy of its data extents only, so a file with holes keeps them in the copy (a copy of every
// byte would fill them, and the copy would no longer be sparse); 0 or the errno.
int CloneFile(int from, int to) {
  if (ioctl(to, FICLONE, from) == 0) return 0;
  struct stat status {};
  if (fstat(from, &status) != 0) return errno;
  const off_t size = status.st_size;
  char buffer[1 << 16];
  for (off_t data = 0; data < size;) {
    data = lseek(from, data, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;
      return errno;
    }
    const off_t hole = lseek(from, data, SEEK_HOLE);
    if (hole < 0) return errno;
    for (off_t offset = data; offset < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(sizeof buffer, hole - offset));
      const ssize_t got = pread(from, buffer, want, offset);
      if (got < 0) return errno;
      if (got == 0) break;
      for (ssize_t put = 0; put < got;) {
        const ssize_t wrote =
            pwrite(to, buffer + put, static_cast<size_t>(got - put), offset + put);
        if (wrote < 0) return errno;
        put += wrote;
      }
      offset += got;
    }
    data = hole;
  }
  // A hole at the end holds no extent: the size comes from the live file.
  return ftruncate(to, size) == 0 ? 0 : errno;
}

// The copy of each live file of several names, by its device and id: its later names are
// links to that copy, so the copy keeps the file's names as the volume had them.
using FrozenNames = std::map<std::pair<dev_t, ino_t>, std::filesystem::path>;

// A live volume's directory frozen into `target`, entry by entry without following a link
// (links are kept as links, a file's names as names of one copy), each entry's id and
// side-table attributes recorded in `table`. The cancel flag stops the walk between entries:
// 0, an errno, or ECANCELED.
int FreezeTree(const std::filesystem::path& source, const std::filesystem::path& target,
               const std::string& relative, const std::vector<Exclusion>& exclusions,
               const std::unordered_map<std::string, DWORD>* attributes, ShadowTable* table,
               FrozenNames* names, const std::atomic<bool>& cancelled) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(source, error)) {
    if (cancelled) return ECANCELED;
    const std::string name = entry.path().filename().string();
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (Excluded(exclusions, path)) continue;
    struct stat status {};
    if (lstat(entry.path().c_str(), &status) != 0) return errno;
    ShadowEntry frozen;
    frozen.letter = table->letter;
    frozen.liveId = static_cast<uint64_t>(status.st_ino);
    if (attributes != nullptr) {
      const auto row = attributes->find(path);
      if (row != attributes->end()) {
        frozen.stored = true;
        frozen.attributes = row->second;
      }
    }
    table->entries[path] = frozen;
    const std::filesystem::path copy = target / name;
    if (S_ISLNK(status.st_mode)) {
      std::filesystem::copy_symlink(entry.path(), copy, error);
      if (error) return error.value();
    } else if (S_ISDIR(status.st_mode)) {
      if (mkdir(copy.c_str(), status.st_mode & 07777) != 0) return errno;
      if (const int failed = FreezeTree(entry.path(), copy, path, exclusions, attributes, table,
                                        names, cancelled)) {
        return failed;
      }
    } else if (S_ISREG(status.st_mode)) {
      const std::pair<dev_t, ino_t> id{status.st_dev, status.st_ino};
      if (status.st_nlink > 1) {
        const auto first = names->find(id);
        if (first != names->end()) {
          if (link(first->second.c_str(), copy.c_str()) != 0) return errno;
          continue;
        }
        names->emplace(id, copy);
      }
      const int from = open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (from < 0) return errno;
      const int to =
          open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0777);
      if (to < 0) {
        const int failed = errno;
        close(from);
        return failed;
      }
      int failed = CloneFile(from, to);
      const timespec times[2] = {status.st_atim, status.st_mtim};
      if (failed == 0 && futimens(to, times) != 0) failed = errno;
      close(from);
      if (close(to) != 0 && failed == 0) failed = errno;
      if (failed != 0) return failed;
    }
  }
  return error ? error.value() : 0;
}

// The record's file beside the copy: one line per entry, "<id> <attributes or -> <path>",
// the path's bytes hexadecimal so that any name comes back.
std::string RecordPath(const std::string& directory) {
  return directory + ".ids";
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

int WriteRecord(const std::string& directory, const ShadowTable& table) {
  std::string text = std::to_string(static_cast<unsigned>(table.letter)) + "\n";
  for (const auto& [path, entry] : table.entries) {
    text += std::to_string(entry.liveId) + " " +
            (entry.stored ? std::to_string(entry.attributes) : std::string("-")) + " " + Hex(path) +
            "\n";
  }
  const int file =
      open(RecordPath(directory).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return errno;
  return WriteAndFlush(file, text) == ERROR_SUCCESS ? 0 : EIO;
}

std::shared_ptr<const ShadowTable> ReadRecord(const std::string& directory) {
  std::ifstream in(RecordPath(directory));
  auto table = std::make_shared<ShadowTable>();
  unsigned letter = 0;
  if (!(in >> letter) || letter < u'A' || letter > u'Z') return nullptr;
  table->letter = static_cast<char16_t>(letter);
  // One entry a line; the volume's root has an empty path, so its line ends after two fields.
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, stored, hex;
    if (!(fields >> id >> stored)) return nullptr;
    fields >> hex;
    ShadowEntry entry;
    entry.letter = table->letter;
    std::string path;
    if (hex.size() % 2 != 0) return nullptr;
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int high = HexDigit(hex[i]);
      const int low = HexDigit(hex[i + 1]);
      if (high < 0 || low < 0) return nullptr;
      path.push_back(static_cast<char>(high * 16 + low));
    }
    entry.liveId = std::strtoull(id.c_str(), nullptr, 10);
    if (stored != "-") {
      entry.stored = true;
      entry.attributes = static_cast<DWORD>(std::strtoul(stored.c_str(), nullptr, 10));
    }
    table->entries[path] = entry;
  }
  return table;
}

// The end of an asynchronous call: its operation runs on a thread of its own, which a cancel
// asks to stop between its steps.
class Async final : public Object<IVssAsync> {
 public:
  using Operation = std::function<HRESULT(const std::atomic<bool>& cancelled)>;
  // `owner`, where given, is held until the operation ended, run or not.
  Async(Operation operation, IUnknown* owner) {
    if (owner != nullptr) owner->AddRef();
    worker_ = std::thread([this, operation = std::move(operation), owner] {
      HRESULT result = Enter(kOperationPoint);
      if (result == S_OK) result = operation(cancelled_);
      if (owner != nullptr) owner->Release();
      const std::lock_guard<std::mutex> lock(lock_);
      result_ = cancelled_ && result == HRESULT_FROM_CANCEL ? VSS_S_ASYNC_CANCELLED : result;
      done_ = true;
      ended_.notify_all();
    });
  }
  ~Async() override { worker_.join(); }

  static constexpr HRESULT HRESULT_FROM_CANCEL = static_cast<HRESULT>(0x800704C7);

  // Not a fault point: a cancel must reach an operation that holds the world.
  HRESULT Cancel() override {
    const std::lock_guard<std::mutex> lock(lock_);
    if (done_) return result_ == VSS_S_ASYNC_CANCELLED ? S_OK : VSS_S_ASYNC_FINISHED;
    cancelled_ = true;
    return S_OK;
  }
  HRESULT Wait(DWORD milliseconds) override {
    if (const HRESULT fault = Enter("IVssAsync::Wait")) return fault;
    std::unique_lock<std::mutex> lock(lock_);
    if (milliseconds == kInfinite) {
      ended_.wait(lock, [this] { return done_; });
    } else if (!ended_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return done_; })) {
      return VSS_S_ASYNC_PENDING;
    }
    return S_OK;
  }
  HRESULT QueryStatus(HRESULT* result, int32_t*) override {
    if (result == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVssAsync::QueryStatus")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    *result = !done_ ? VSS_S_ASYNC_PENDING : result_ == S_OK ? VSS_S_ASYNC_FINISHED : result_;
    return S_OK;
  }

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;  // guarded by lock_
  HRESULT result_ = S_OK;
  std::atomic<bool> cancelled_{false};
  std::thread worker_;
};

HRESULT StartAsync(Async::Operation operation, IUnknown* owner, IVssAsync** async) {
  if (async == nullptr) return E_POINTER;
  *async = new Async(std::move(operation), owner);
  return S_OK;
}

class Enumeration final : public Object<IVssEnumObject> {
 public:
  explicit Enumeration(std::vector<VSS_OBJECT_PROP> objects) : objects_(std::move(objects)) {}
  ~Enumeration() override {
    for (VSS_OBJECT_PROP& object : objects_) VssFreeSnapshotPropertiesInternal(&object.Obj.Snap);
  }
  HRESULT Next(ULONG count, VSS_OBJECT_PROP* objects, ULONG* fetched) override {
    if (objects == nullptr || fetched == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVssEnumObject::Next")) return fault;
    *fetched = 0;
    while (*fetched < count && next_ < objects_.size()) {
      objects[*fetched] = Copy(objects_[next_++]);
      ++*fetched;
    }
    return *fetched == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    next_ = std::min(objects_.size(), next_ + count);
    return next_ < objects_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IVssEnumObject** copy) override {
    if (copy == nullptr) return E_POINTER;
    std::vector<VSS_OBJECT_PROP> objects;
    for (const VSS_OBJECT_PROP& object : objects_) objects.push_back(Copy(object));
    auto* clone = new Enumeration(std::move(objects));
    clone->next_ = next_;
    *copy = clone;
    return S_OK;
  }

  static VSS_OBJECT_PROP Copy(const VSS_OBJECT_PROP& from) {
    VSS_OBJECT_PROP to = from;
    VSS_SNAPSHOT_PROP& snap = to.Obj.Snap;
    for (VSS_PWSZ* text : {&snap.m_pwszSnapshotDeviceObject, &snap.m_pwszOriginalVolumeName,
                           &snap.m_pwszOriginatingMachine, &snap.m_pwszServiceMachine,
                           &snap.m_pwszExposedName, &snap.m_pwszExposedPath}) {
      if (*text != nullptr) *text = TaskText(reinterpret_cast<const char16_t*>(*text));
    }
    return to;
  }

 private:
  std::vector<VSS_OBJECT_PROP> objects_;
  size_t next_ = 0;
};

VSS_OBJECT_PROP PropertiesOf(const Snapshot& snapshot, LONG inSet, const std::string& machine) {
  VSS_OBJECT_PROP object{};
  object.Type = VSS_OBJECT_SNAPSHOT;
  VSS_SNAPSHOT_PROP& snap = object.Obj.Snap;
  snap.m_SnapshotId = snapshot.id;
  snap.m_SnapshotSetId = snapshot.set;
  snap.m_lSnapshotsCount = inSet;
  snap.m_pwszSnapshotDeviceObject = TaskText(Wide(DeviceObject(snapshot.number)));
  snap.m_pwszOriginalVolumeName = TaskText(Wide(snapshot.volume));
  snap.m_pwszOriginatingMachine = TaskText(Wide(machine));
  snap.m_pwszServiceMachine = TaskText(Wide(machine));
  snap.m_ProviderId = kSoftwareProvider;
  snap.m_eStatus = VSS_SS_CREATED;
  return object;
}

// Drops a snapshot: its section, its copy and its record (world lock held); 0 or an errno.
int DropSnapshot(World& world, const Snapshot& snapshot) {
  const char16_t drive = static_cast<char16_t>(kShadowDriveBase + snapshot.number);
  const std::string directory = ShadowDirectory(world, drive);
  world.volumes.erase(drive);
  world.shadowTables.erase(drive);
  TextFile& file = world.files[kVssFile];
  const std::string name = GuidText(snapshot.id);
  std::erase_if(file.sections, [&name](const Section& section) { return section.name == name; });
  std::error_code error;
  if (!directory.empty()) {
    std::filesystem::remove_all(directory, error);
    std::filesystem::remove(RecordPath(directory), error);
  }
  if (error) return error.value();
  return SaveWorldFile(world, kVssFile) == ERROR_SUCCESS ? 0 : EIO;
}

class BackupComponents final : public Object<IVssBackupComponentsEx> {
 public:
  HRESULT QueryInterface(const GUID& id, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (SameGuid(id, IID_IVssBackupComponentsEx) || SameGuid(id, IID_IUnknown)) {
      AddRef();
      *object = static_cast<IVssBackupComponentsEx*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT GetWriterComponentsCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (const HRESULT fault = Enter("IVssBackupComponents::GetWriterComponentsCount")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    *count = static_cast<UINT>(AddedWriters().size());
    return S_OK;
  }
  HRESULT GetWriterComponents(UINT index, IVssWriterComponentsExt** components) override {
    if (components == nullptr) return E_POINTER;
    *components = nullptr;
    if (const HRESULT fault = Enter("IVssBackupComponents::GetWriterComponents")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    const std::vector<std::pair<GUID, GUID>> writers = AddedWriters();
    if (index >= writers.size()) return E_INVALIDARG;
    const auto& [instance, writer] = writers[index];
    std::vector<AddedComponent> mine;
    for (const Added& added : added_) {
      if (SameGuid(added.instance, instance) && SameGuid(added.writer, writer)) {
        mine.push_back(added.component);
      }
    }
    *components = NewWriterComponents(instance, writer, std::move(mine));
    return S_OK;
  }
  HRESULT InitializeForBackup(BSTR) override {
    if (const HRESULT fault = Enter("IVssBackupComponents::InitializeForBackup")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    return S_OK;
  }
  HRESULT SetBackupState(bool selectComponents, bool bootable, VSS_BACKUP_TYPE type,
                         bool partial) override {
    if (const HRESULT fault = Enter("IVssBackupComponents::SetBackupState")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    if (!initialized_) return VSS_E_BAD_STATE;
    if (type < VSS_BT_FULL || type > VSS_BT_OTHER) return E_INVALIDARG;
    selectComponents_ = selectComponents;
    bootable_ = bootable;
    partial_ = partial;
    type_ = type;
    return S_OK;
  }
  HRESULT InitializeForRestore(BSTR document) override {
    if (document == nullptr) return E_INVALIDARG;
    if (const HRESULT fault = Enter("IVssBackupComponents::InitializeForRestore")) return fault;
    std::vector<Added> components;
    if (!ParseDocument(Wtf8FromUtf16(reinterpret_cast<const char16_t*>(document)), &components)) {
      return VSS_E_INVALID_XML_DOCUMENT_SIM;
    }
    const std::lock_guard<std::mutex> lock(lock_);
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    restore_ = true;
    added_ = std::move(components);
    return S_OK;
  }
  HRESULT SetRestoreState(VSS_RESTORE_TYPE type) override {
    if (const HRESULT fault = Enter("IVssBackupComponents::SetRestoreState")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    if (!restore_) return VSS_E_BAD_STATE;
    return type == VSS_RTYPE_UNDEFINED || type == VSS_RTYPE_BY_COPY ? S_OK : E_INVALIDARG;
  }
  HRESULT GatherWriterMetadata(IVssAsync** async) override {
    return Operation("IVssBackupComponents::GatherWriterMetadata", async,
                     [this](const std::atomic<bool>&) {
                       std::vector<WorldWriter> writers;
                       {
                         const std::lock_guard<std::mutex> world(WorldLock());
                         writers = ReadWriters(CurrentWorld());
                       }
                       const std::lock_guard<std::mutex> lock(lock_);
                       writers_ = std::move(writers);
                       states_.assign(writers_.size(), VSS_WS_STABLE);
                       failures_.assign(writers_.size(), S_OK);
                       if (!restore_) added_.clear();
                       Phase(WriterPhase::kIdentify);
                       return S_OK;
                     });
  }
  HRESULT GetWriterMetadataCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (const HRESULT fault = Enter("IVssBackupComponents::GetWriterMetadataCount")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    *count = static_cast<UINT>(writers_.size());
    return S_OK;
  }
  HRESULT GetWriterMetadata(UINT index, VSS_ID* instance,
                            IVssExamineWriterMetadata** metadata) override {
    return Metadata("IVssBackupComponents::GetWriterMetadata", index, instance, metadata);
  }
  HRESULT FreeWriterMetadata() override {
    return Enter("IVssBackupComponents::FreeWriterMetadata");
  }
  HRESULT AddComponent(VSS_ID instance, VSS_ID writer, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                       LPCWSTR name) override {
    if (name == nullptr) return E_INVALIDARG;
    if (const HRESULT fault = Enter("IVssBackupComponents::AddComponent")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    const std::u16string path = logicalPath == nullptr ? u"" : logicalPath;
    for (size_t i = 0; i < writers_.size(); ++i) {
      const WorldWriter& at = writers_[i];
      if (!SameGuid(at.instance, instance) || !SameGuid(at.id, writer)) continue;
      for (const WriterComponent& component : at.components) {
        if (component.logicalPath != path || component.name != name || component.type != type) {
          continue;
        }
        if (FindAdded(instance, writer, path, name) != nullptr) return VSS_E_OBJECT_ALREADY_EXISTS;
        AddedComponent added;
        added.type = type;
        added.logicalPath = path;
        added.name = name;
        added.backupMetadata = component.backupMetadata;
        added_.push_back({at.instance, at.id, std::move(added)});
        return S_OK;
      }
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }
  HRESULT PrepareForBackup(IVssAsync** async) override {
    return Operation("IVssBackupComponents::PrepareForBackup", async,
                     [this](const std::atomic<bool>&) {
                       const std::lock_guard<std::mutex> lock(lock_);
                       Phase(WriterPhase::kPrepareBackup);
                       return S_OK;
                     });
  }
  HRESULT AbortBackup() override { return Enter("IVssBackupComponents::AbortBackup"); }
  HRESULT GatherWriterStatus(IVssAsync** async) override {
    return Operation("IVssBackupComponents::GatherWriterStatus", async,
                     [this](const std::atomic<bool>&) {
                       const std::lock_guard<std::mutex> lock(lock_);
                       status_.clear();
                       for (size_t i = 0; i < writers_.size(); ++i) {
                         if (Active(i)) status_.push_back(i);
                       }
                       return S_OK;
                     });
  }
  HRESULT GetWriterStatusCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (const HRESULT fault = Enter("IVssBackupComponents::GetWriterStatusCount")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    *count = static_cast<UINT>(status_.size());
    return S_OK;
  }
  HRESULT FreeWriterStatus() override {
    if (const HRESULT fault = Enter("IVssBackupComponents::FreeWriterStatus")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    status_.clear();
    return S_OK;
  }
  HRESULT GetWriterStatus(UINT index, VSS_ID* instance, VSS_ID* writer, BSTR* name,
                          VSS_WRITER_STATE* state, HRESULT* failure) override {
    if (instance == nullptr || writer == nullptr || name == nullptr || state == nullptr ||
        failure == nullptr) {
      return E_POINTER;
    }
    *name = nullptr;
    if (const HRESULT fault = Enter("IVssBackupComponents::GetWriterStatus")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    if (index >= status_.size()) return E_INVALIDARG;
    const size_t at = status_[index];
    *instance = writers_[at].instance;
    *writer = writers_[at].id;
    *state = states_[at];
    *failure = failures_[at];
    *name = SysAllocString(writers_[at].name.c_str());
    return S_OK;
  }
  HRESULT SetBackupSucceeded(VSS_ID instance, VSS_ID writer, VSS_COMPONENT_TYPE,
                             LPCWSTR logicalPath, LPCWSTR name, bool succeeded) override {
    if (name == nullptr) return E_INVALIDARG;
    if (const HRESULT fault = Enter("IVssBackupComponents::SetBackupSucceeded")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    Added* added = FindAdded(instance, writer, logicalPath == nullptr ? u"" : logicalPath, name);
    if (added == nullptr) return VSS_E_OBJECT_NOT_FOUND;
    added->component.succeeded = succeeded;
    added->component.outcomeSet = true;
    return S_OK;
  }
  HRESULT SetBackupOptions(VSS_ID, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT SetSelectedForRestore(VSS_ID writer, VSS_COMPONENT_TYPE, LPCWSTR logicalPath,
                                LPCWSTR name, bool selected) override {
    return ForRestore("IVssBackupComponents::SetSelectedForRestore", "select", nullptr, writer,
                      logicalPath, name, {YesNo(selected)},
                      [selected](AddedComponent* c) { c->selectedForRestore = selected; });
  }
  HRESULT SetRestoreOptions(VSS_ID writer, VSS_COMPONENT_TYPE, LPCWSTR logicalPath, LPCWSTR name,
                            LPCWSTR options) override {
    const std::u16string text = WideOf(options);
    return ForRestore("IVssBackupComponents::SetRestoreOptions", "options", nullptr, writer,
                      logicalPath, name, {Narrow(options)},
                      [&text](AddedComponent* c) { c->restoreOptions = text; });
  }
  HRESULT SetAdditionalRestores(VSS_ID writer, VSS_COMPONENT_TYPE, LPCWSTR logicalPath,
                                LPCWSTR name, bool additional) override {
    return ForRestore("IVssBackupComponents::SetAdditionalRestores", "additional", nullptr, writer,
                      logicalPath, name, {YesNo(additional)},
                      [additional](AddedComponent* c) { c->additionalRestores = additional; });
  }
  HRESULT SetPreviousBackupStamp(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT SaveAsXML(BSTR* document) override {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    if (const HRESULT fault = Enter("IVssBackupComponents::SaveAsXML")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    if (!initialized_) return VSS_E_BAD_STATE;
    // The schema's own names, in lower case.
    static constexpr const char* kTypes[] = {"undefined", "full", "incremental", "differential",
                                             "log",       "copy", "other"};
    std::string text = std::string("<BackupComponents version=\"1.0\" backupType=\"") +
                       kTypes[type_] + "\" selectComponents=\"" +
                       (selectComponents_ ? "yes" : "no") + "\" bootableSystemStateBackup=\"" +
                       (bootable_ ? "yes" : "no") + "\" partialFileSupport=\"" +
                       (partial_ ? "yes" : "no") + "\"";
    if (setStarted_) text += " snapshotSetId=\"" + GuidText(set_) + "\"";
    text += ">";
    for (const auto& [instance, writer] : AddedWriters()) {
      text += "<WRITER_COMPONENTS instanceId=\"" + GuidText(instance) + "\" writerId=\"" +
              GuidText(writer) + "\">";
      for (const Added& added : added_) {
        if (!SameGuid(added.instance, instance) || !SameGuid(added.writer, writer)) continue;
        const AddedComponent& c = added.component;
        text += "<COMPONENT logicalPath=\"" + Attribute(c.logicalPath) + "\" componentName=\"" +
                Attribute(c.name) + "\" componentType=\"" +
                (c.type == VSS_CT_DATABASE ? "database" : "filegroup") + "\"";
        if (c.outcomeSet)
          text += std::string(" backupSucceeded=\"") + (c.succeeded ? "yes" : "no") + "\"";
        if (!c.backupMetadata.empty())
          text += " backupMetadata=\"" + Attribute(c.backupMetadata) + "\"";
        text += "/>";
      }
      text += "</WRITER_COMPONENTS>";
    }
    text += "</BackupComponents>";
    const std::u16string wide = Wide(text);
    *document = SysAllocString(wide.c_str());
    return *document == nullptr ? E_OUTOFMEMORY_VSS : S_OK;
  }
  HRESULT BackupComplete(IVssAsync** async) override {
    return Operation("IVssBackupComponents::BackupComplete", async,
                     [this](const std::atomic<bool>&) {
                       const std::lock_guard<std::mutex> lock(lock_);
                       Phase(WriterPhase::kBackupComplete);
                       return S_OK;
                     });
  }
  HRESULT AddAlternativeLocationMapping(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR,
                                        LPCWSTR, bool, LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT AddRestoreSubcomponent(VSS_ID writer, VSS_COMPONENT_TYPE, LPCWSTR logicalPath,
                                 LPCWSTR name, LPCWSTR subPath, LPCWSTR subName,
                                 bool repair) override {
    if (subName == nullptr) return E_INVALIDARG;
    const RestoreSubcomponent sub{WideOf(subPath), subName, repair};
    return ForRestore("IVssBackupComponents::AddRestoreSubcomponent", "subcomponent", nullptr,
                      writer, logicalPath, name, {Narrow(subPath), Narrow(subName), YesNo(repair)},
                      [&sub](AddedComponent* c) { c->subcomponents.push_back(sub); });
  }
  HRESULT SetFileRestoreStatus(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT AddNewTarget(VSS_ID writer, VSS_COMPONENT_TYPE, LPCWSTR logicalPath, LPCWSTR name,
                       LPCWSTR path, LPCWSTR spec, bool recursive, LPCWSTR alternate) override {
    if (path == nullptr || spec == nullptr || alternate == nullptr) return E_INVALIDARG;
    WriterFile target;
    target.path = path;
    target.spec = spec;
    target.recursive = recursive;
    target.alternate = alternate;
    return ForRestore("IVssBackupComponents::AddNewTarget", "target", nullptr, writer, logicalPath,
                      name, {Narrow(path), Narrow(spec), YesNo(recursive), Narrow(alternate)},
                      [&target](AddedComponent* c) { c->newTargets.push_back(target); });
  }
  HRESULT SetRangesFilePath(VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, UINT, LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT PreRestore(IVssAsync** async) override {
    return Operation("IVssBackupComponents::PreRestore", async,
                     [this](const std::atomic<bool>&) { return StartRestore(); });
  }
  HRESULT PostRestore(IVssAsync** async) override {
    return Operation("IVssBackupComponents::PostRestore", async,
                     [this](const std::atomic<bool>&) { return FinishRestore(); });
  }
  HRESULT SetContext(LONG context) override {
    if (const HRESULT fault = Enter("IVssBackupComponents::SetContext")) return fault;
    // The backup context is the only one this service keeps.
    return context == 0 ? S_OK : E_INVALIDARG;
  }
  HRESULT StartSnapshotSet(VSS_ID* set) override {
    if (set == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVssBackupComponents::StartSnapshotSet")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    if (!initialized_) return VSS_E_BAD_STATE;
    if (setStarted_ && !setDone_) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    if (const HRESULT failed = CoCreateGuid(&set_)) return failed;
    setStarted_ = true;
    setDone_ = false;
    members_.clear();
    *set = set_;
    return S_OK;
  }
  HRESULT AddToSnapshotSet(VSS_PWSZ volume, VSS_ID, VSS_ID* snapshot) override {
    if (volume == nullptr || snapshot == nullptr) return E_INVALIDARG;
    if (const HRESULT fault = Enter("IVssBackupComponents::AddToSnapshotSet")) return fault;
    const char16_t letter = LetterOf(reinterpret_cast<const char16_t*>(volume));
    if (letter == 0) return VSS_E_OBJECT_NOT_FOUND;
    if (!Supported(letter)) return VSS_E_VOLUME_NOT_SUPPORTED;
    const std::lock_guard<std::mutex> lock(lock_);
    if (!setStarted_ || setDone_) return VSS_E_BAD_STATE;
    for (const Member& member : members_) {
      if (member.letter == letter) return VSS_E_OBJECT_ALREADY_EXISTS;
    }
    Member member;
    member.letter = letter;
    if (const HRESULT failed = CoCreateGuid(&member.id)) return failed;
    members_.push_back(member);
    *snapshot = member.id;
    return S_OK;
  }
  HRESULT DoSnapshotSet(IVssAsync** async) override {
    {
      const std::lock_guard<std::mutex> lock(lock_);
      if (!setStarted_ || setDone_ || members_.empty()) {
        if (async != nullptr) *async = nullptr;
        return VSS_E_BAD_STATE;
      }
      // The set is taken once; a failed one leaves nothing and may not be tried again.
      setDone_ = true;
    }
    return Operation("IVssBackupComponents::DoSnapshotSet", async,
                     [this](const std::atomic<bool>& cancelled) { return TakeSet(cancelled); });
  }
  HRESULT DeleteSnapshots(VSS_ID source, VSS_OBJECT_TYPE type, BOOL, LONG* deleted,
                          VSS_ID* notDeleted) override {
    if (deleted == nullptr || notDeleted == nullptr) return E_POINTER;
    *deleted = 0;
    *notDeleted = GUID{};
    if (type != VSS_OBJECT_SNAPSHOT && type != VSS_OBJECT_SNAPSHOT_SET) return E_INVALIDARG;
    const std::lock_guard<std::mutex> world(WorldLock());
    if (const DWORD fault = EnterCall("IVssBackupComponents::DeleteSnapshots")) {
      return static_cast<HRESULT>(fault);
    }
    for (const Snapshot& snapshot : ReadSnapshots(CurrentWorld())) {
      if (!SameGuid(type == VSS_OBJECT_SNAPSHOT ? snapshot.id : snapshot.set, source)) continue;
      if (DropSnapshot(CurrentWorld(), snapshot) != 0) {
        *notDeleted = snapshot.id;
        return VSS_E_UNEXPECTED;
      }
      ++*deleted;
    }
    return *deleted == 0 ? VSS_E_OBJECT_NOT_FOUND : S_OK;
  }
  HRESULT ImportSnapshots(IVssAsync**) override { return E_NOTIMPL; }
  HRESULT BreakSnapshotSet(VSS_ID) override { return E_NOTIMPL; }
  HRESULT GetSnapshotProperties(VSS_ID id, VSS_SNAPSHOT_PROP* properties) override {
    if (properties == nullptr) return E_POINTER;
    std::vector<VSS_OBJECT_PROP> found;
    if (const HRESULT failed = Snapshots("IVssBackupComponents::GetSnapshotProperties", &found)) {
      return failed;
    }
    HRESULT result = VSS_E_OBJECT_NOT_FOUND;
    for (VSS_OBJECT_PROP& object : found) {
      if (result != S_OK && SameGuid(object.Obj.Snap.m_SnapshotId, id)) {
        *properties = object.Obj.Snap;
        result = S_OK;
      } else {
        VssFreeSnapshotPropertiesInternal(&object.Obj.Snap);
      }
    }
    return result;
  }
  HRESULT Query(VSS_ID queried, VSS_OBJECT_TYPE queriedType, VSS_OBJECT_TYPE returnedType,
                IVssEnumObject** found) override {
    if (found == nullptr) return E_POINTER;
    *found = nullptr;
    if (!SameGuid(queried, GUID{}) || queriedType != VSS_OBJECT_NONE ||
        returnedType != VSS_OBJECT_SNAPSHOT) {
      return E_INVALIDARG;
    }
    std::vector<VSS_OBJECT_PROP> objects;
    if (const HRESULT failed = Snapshots("IVssBackupComponents::Query", &objects)) return failed;
    *found = new Enumeration(std::move(objects));
    return S_OK;
  }
  HRESULT IsVolumeSupported(VSS_ID, VSS_PWSZ volume, BOOL* supported) override {
    if (volume == nullptr || supported == nullptr) return E_INVALIDARG;
    *supported = FALSE;
    if (const HRESULT fault = Enter("IVssBackupComponents::IsVolumeSupported")) return fault;
    const char16_t letter = LetterOf(reinterpret_cast<const char16_t*>(volume));
    if (letter == 0) return VSS_E_OBJECT_NOT_FOUND;
    *supported = Supported(letter) ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT DisableWriterClasses(const VSS_ID* writers, UINT count) override {
    return Disable("IVssBackupComponents::DisableWriterClasses", writers, count, &disabledClasses_);
  }
  HRESULT EnableWriterClasses(const VSS_ID* writers, UINT count) override {
    if (writers == nullptr && count != 0) return E_INVALIDARG;
    if (const HRESULT fault = Enter("IVssBackupComponents::EnableWriterClasses")) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    for (UINT i = 0; i < count; ++i) {
      std::erase_if(disabledClasses_, [&](const GUID& id) { return SameGuid(id, writers[i]); });
    }
    return S_OK;
  }
  HRESULT DisableWriterInstances(const VSS_ID* instances, UINT count) override {
    return Disable("IVssBackupComponents::DisableWriterInstances", instances, count,
                   &disabledInstances_);
  }
  HRESULT GetWriterMetadataEx(UINT index, VSS_ID* instance,
                              IVssExamineWriterMetadataEx** metadata) override {
    return Metadata("IVssBackupComponentsEx::GetWriterMetadataEx", index, instance,
                    reinterpret_cast<IVssExamineWriterMetadata**>(metadata));
  }
  HRESULT SetSelectedForRestoreEx(VSS_ID writer, VSS_COMPONENT_TYPE, LPCWSTR logicalPath,
                                  LPCWSTR name, bool selected, VSS_ID instance) override {
    return ForRestore("IVssBackupComponentsEx::SetSelectedForRestoreEx", "select", &instance,
                      writer, logicalPath, name, {YesNo(selected)},
                      [selected](AddedComponent* c) { c->selectedForRestore = selected; });
  }

 private:
  static constexpr HRESULT E_OUTOFMEMORY_VSS = static_cast<HRESULT>(0x8007000E);
  static constexpr HRESULT VSS_E_INVALID_XML_DOCUMENT_SIM = static_cast<HRESULT>(0x80042311);
  static constexpr HRESULT VSS_E_WRITERERROR_NONRETRYABLE_SIM = static_cast<HRESULT>(0x800423F4);

  struct Member {
    GUID id{};
    char16_t letter = 0;
  };

  struct Added {
    GUID instance{};
    GUID writer{};
    AddedComponent component;
  };

  HRESULT Metadata(std::string_view call, UINT index, VSS_ID* instance,
                   IVssExamineWriterMetadata** metadata) {
    if (instance == nullptr || metadata == nullptr) return E_POINTER;
    *metadata = nullptr;
    if (const HRESULT fault = Enter(call)) return fault;
    const std::lock_guard<std::mutex> lock(lock_);
    if (index >= writers_.size()) return E_INVALIDARG;
    *instance = writers_[index].instance;
    *metadata = NewWriterMetadata(writers_[index]);
    return S_OK;
  }
  // The helpers below are called with lock_ held, but for Act, which takes it.
  bool Active(size_t writer) const {
    const auto disabled = [](const std::vector<GUID>& ids, const GUID& id) {
      return std::any_of(ids.begin(), ids.end(),
                         [&id](const GUID& at) { return SameGuid(at, id); });
    };
    return !disabled(disabledInstances_, writers_[writer].instance) &&
           !disabled(disabledClasses_, writers_[writer].id);
  }
  // The writers a phase is scripted to fail at fail there, each once: the first failure stays.
  void Phase(WriterPhase phase) {
    for (size_t i = 0; i < writers_.size(); ++i) {
      if (!Active(i) || states_[i] != VSS_WS_STABLE || writers_[i].failPhase != PhaseName(phase)) {
        continue;
      }
      Fail(i, phase, writers_[i].failure);
    }
  }
  void Fail(size_t writer, WriterPhase phase, HRESULT failure) {
    states_[writer] =
        static_cast<VSS_WRITER_STATE>(VSS_WS_FAILED_AT_IDENTIFY + static_cast<int>(phase));
    failures_[writer] = failure;
  }
  // The actions of the active writers that have not failed, at the freeze or the thaw; a
  // writer whose action fails fails at that phase.
  void Act(WriterPhase phase) {
    std::vector<std::pair<size_t, std::vector<std::string>>> actions;
    {
      const std::lock_guard<std::mutex> lock(lock_);
      Phase(phase);
      for (size_t i = 0; i < writers_.size(); ++i) {
        if (!Active(i) || states_[i] != VSS_WS_STABLE) continue;
        actions.emplace_back(i,
                             phase == WriterPhase::kFreeze ? writers_[i].freeze : writers_[i].thaw);
      }
    }
    for (const auto& [writer, list] : actions) {
      if (RunWriterActions(list) == 0) continue;
      const std::lock_guard<std::mutex> lock(lock_);
      Fail(writer, phase, VSS_E_WRITERERROR_NONRETRYABLE_SIM);
    }
  }
  // The writers of the document's components, by instance and writer id, in order.
  std::vector<std::pair<GUID, GUID>> AddedWriters() const {
    std::vector<std::pair<GUID, GUID>> writers;
    for (const Added& added : added_) {
      const bool known = std::any_of(writers.begin(), writers.end(), [&added](const auto& at) {
        return SameGuid(at.first, added.instance) && SameGuid(at.second, added.writer);
      });
      if (!known) writers.emplace_back(added.instance, added.writer);
    }
    return writers;
  }
  // A component of the document; a null instance matches any of the writer's.
  Added* FindAdded(const GUID* instance, const GUID& writer, const std::u16string& path,
                   const std::u16string& name) {
    for (Added& added : added_) {
      if ((instance == nullptr || SameGuid(added.instance, *instance)) &&
          SameGuid(added.writer, writer) && added.component.logicalPath == path &&
          added.component.name == name) {
        return &added;
      }
    }
    return nullptr;
  }
  Added* FindAdded(const GUID& instance, const GUID& writer, const std::u16string& path,
                   const std::u16string& name) {
    return FindAdded(&instance, writer, path, name);
  }
  // Changes a component of the document a restore selected from it.
  // Changes a component of the document a restore selected from it; the writer's record gets
  // the line of `what` with the details.
  HRESULT ForRestore(std::string_view call, std::string_view what, const GUID* instance,
                     const GUID& writer, LPCWSTR logicalPath, LPCWSTR name,
                     const std::vector<std::string>& details,
                     const std::function<void(AddedComponent*)>& change) {
    if (name == nullptr) return E_INVALIDARG;
    if (const HRESULT fault = Enter(call)) return fault;
    const std::u16string path = logicalPath == nullptr ? u"" : logicalPath;
    {
      const std::lock_guard<std::mutex> lock(lock_);
      if (!restore_) return VSS_E_BAD_STATE;
      Added* added = FindAdded(instance, writer, path, name);
      if (added == nullptr) return VSS_E_OBJECT_NOT_FOUND;
      change(&added->component);
    }
    std::vector<std::string> fields = RestoreFields(what, writer, instance, path, name);
    fields.insert(fields.end(), details.begin(), details.end());
    const std::lock_guard<std::mutex> world(WorldLock());
    RecordRestore(CurrentWorld(), fields);
    return S_OK;
  }
  static std::string YesNo(bool value) { return value ? "yes" : "no"; }
  static std::string Narrow(LPCWSTR text) { return text == nullptr ? "" : Wtf8FromUtf16(text); }
  static std::u16string WideOf(LPCWSTR text) { return text == nullptr ? u"" : text; }
  // The record's lines of a step ("preRestore", "postRestore"), one for each active writer;
  // lock_ held.
  std::vector<std::vector<std::string>> StepLines(WriterPhase phase) const {
    std::vector<std::vector<std::string>> lines;
    for (size_t i = 0; i < writers_.size(); ++i) {
      if (Active(i)) lines.push_back({PhaseName(phase), GuidText(writers_[i].id)});
    }
    return lines;
  }
  // Lines into the world's record; lock_ not held, as the world's lock comes first.
  static void Record(const std::vector<std::vector<std::string>>& lines) {
    const std::lock_guard<std::mutex> world(WorldLock());
    for (const auto& line : lines) RecordRestore(CurrentWorld(), line);
  }
  HRESULT StartRestore() {
    std::vector<std::vector<std::string>> lines;
    {
      const std::lock_guard<std::mutex> lock(lock_);
      Phase(WriterPhase::kPreRestore);
      lines = StepLines(WriterPhase::kPreRestore);
    }
    Record(lines);
    return S_OK;
  }
  // The post-restore: the writers that have not failed move their selected components' files
  // back from the new targets' alternate locations; one whose move fails fails there.
  HRESULT FinishRestore() {
    std::vector<std::pair<size_t, std::vector<WriterFile>>> moves;
    std::vector<std::vector<std::string>> lines;
    {
      const std::lock_guard<std::mutex> lock(lock_);
      Phase(WriterPhase::kPostRestore);
      lines = StepLines(WriterPhase::kPostRestore);
      for (size_t i = 0; i < writers_.size(); ++i) {
        if (!Active(i) || states_[i] != VSS_WS_STABLE || writers_[i].keepNewTargets) continue;
        std::vector<WriterFile> targets;
        for (const Added& added : added_) {
          if (!SameGuid(added.instance, writers_[i].instance) ||
              !SameGuid(added.writer, writers_[i].id) || !added.component.selectedForRestore) {
            continue;
          }
          targets.insert(targets.end(), added.component.newTargets.begin(),
                         added.component.newTargets.end());
        }
        if (!targets.empty()) moves.emplace_back(i, std::move(targets));
      }
    }
    Record(lines);
    for (const auto& [writer, targets] : moves) {
      if (MoveNewTargets(targets) == 0) continue;
      const std::lock_guard<std::mutex> lock(lock_);
      Fail(writer, WriterPhase::kPostRestore, VSS_E_WRITERERROR_NONRETRYABLE_SIM);
    }
    return S_OK;
  }
  // The components of a document that SaveAsXML wrote; false for any other text.
  static bool ParseDocument(const std::string& text, std::vector<Added>* out) {
    if (!text.starts_with("<BackupComponents ") || !text.ends_with("</BackupComponents>")) {
      return false;
    }
    GUID instance{}, writer{};
    bool inWriter = false;
    for (size_t at = text.find('<', 1); at != std::string::npos; at = text.find('<', at + 1)) {
      const size_t end = text.find('>', at);
      if (end == std::string::npos) return false;
      const std::string_view element(text.data() + at, end - at);
      if (element.starts_with("<WRITER_COMPONENTS ")) {
        if (!ParseGuidText(Value(element, "instanceId"), &instance) ||
            !ParseGuidText(Value(element, "writerId"), &writer)) {
          return false;
        }
        inWriter = true;
      } else if (element == "</WRITER_COMPONENTS") {
        inWriter = false;
      } else if (element.starts_with("<COMPONENT ")) {
        if (!inWriter) return false;
        Added added{instance, writer, {}};
        const std::string type = Value(element, "componentType");
        added.component.type = type == "database" ? VSS_CT_DATABASE : VSS_CT_FILEGROUP;
        added.component.logicalPath = WideText(Value(element, "logicalPath"));
        added.component.name = WideText(Value(element, "componentName"));
        const std::string outcome = Value(element, "backupSucceeded");
        added.component.outcomeSet = !outcome.empty();
        added.component.succeeded = outcome == "yes";
        added.component.backupMetadata = WideText(Value(element, "backupMetadata"));
        out->push_back(std::move(added));
      } else if (element != "</BackupComponents") {
        return false;
      }
    }
    return true;
  }
  // An attribute's value in an element as Attribute wrote it, its entities undone.
  static std::string Value(std::string_view element, std::string_view name) {
    // Sized first and built piece by piece: g++ 12 at -O3 warns on short string joins (a false
    // -Wrestrict).
    std::string key(name.size() + 3, ' ');
    name.copy(key.data() + 1, name.size());
    key[name.size() + 1] = '=';
    key[name.size() + 2] = '"';
    const size_t start = element.find(key);
    if (start == std::string_view::npos) return {};
    const size_t from = start + key.size();
    const size_t end = element.find('"', from);
    if (end == std::string_view::npos) return {};
    std::string value;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    for (size_t i = from; i < end; ++i) {
      bool replaced = false;
      for (const auto& [entity, c] : kEntities) {
        if (element.substr(i).starts_with(entity)) {
          value.push_back(c);
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) value.push_back(element[i]);
    }
    return value;
  }
  static std::u16string WideText(const std::string& text) { return Wide(text); }
  static std::string Attribute(const std::u16string& text) {
    std::string out;
    for (const char c : Wtf8FromUtf16(text)) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out.push_back(c);
      }
    }
    return out;
  }
  HRESULT Operation(std::string_view call, IVssAsync** async, Async::Operation operation) {
    if (async == nullptr) return E_POINTER;
    *async = nullptr;
    if (const HRESULT fault = Enter(call)) return fault;
    {
      const std::lock_guard<std::mutex> lock(lock_);
      if (!initialized_) return VSS_E_BAD_STATE;
    }
    return StartAsync(std::move(operation), static_cast<IVssBackupComponentsEx*>(this), async);
  }
  HRESULT Disable(std::string_view call, const VSS_ID* ids, UINT count, std::vector<GUID>* into) {
    if (ids == nullptr && count != 0) return E_INVALIDARG;
    {
      const std::lock_guard<std::mutex> world(WorldLock());
      if (const DWORD fault = EnterCall(call)) return static_cast<HRESULT>(fault);
      for (UINT i = 0; i < count; ++i) CurrentWorld().disabledWriters.push_back(GuidText(ids[i]));
    }
    const std::lock_guard<std::mutex> lock(lock_);
    into->insert(into->end(), ids, ids + count);
    return S_OK;
  }
  HRESULT Snapshots(std::string_view call, std::vector<VSS_OBJECT_PROP>* out) {
    const std::lock_guard<std::mutex> world(WorldLock());
    if (const DWORD fault = EnterCall(call)) return static_cast<HRESULT>(fault);
    const std::vector<Snapshot> snapshots = ReadSnapshots(CurrentWorld());
    const std::string machine = CurrentWorld().files["identity"].Value("machine", "name");
    for (const Snapshot& snapshot : snapshots) {
      const auto inSet = std::count_if(snapshots.begin(), snapshots.end(), [&](const Snapshot& s) {
        return SameGuid(s.set, snapshot.set);
      });
      out->push_back(PropertiesOf(snapshot, static_cast<LONG>(inSet), machine));
    }
    return S_OK;
  }

  // Freezes every volume of the set; one that fails leaves none of the set behind.
  HRESULT TakeSet(const std::atomic<bool>& cancelled) {
    std::vector<Member> members;
    GUID set{};
    {
      const std::lock_guard<std::mutex> lock(lock_);
      members = members_;
      set = set_;
    }
    {
      const std::lock_guard<std::mutex> lock(lock_);
      Phase(WriterPhase::kPrepareSnapshot);
    }
    Act(WriterPhase::kFreeze);
    std::vector<Snapshot> taken;
    HRESULT result = S_OK;
    for (const Member& member : members) {
      if (cancelled) {
        result = Async::HRESULT_FROM_CANCEL;
        break;
      }
      Snapshot snapshot;
      result = Freeze(member, set, cancelled, &snapshot);
      if (result != S_OK) break;
      taken.push_back(snapshot);
    }
    if (result != S_OK) {
      const std::lock_guard<std::mutex> world(WorldLock());
      for (const Snapshot& snapshot : taken) (void)DropSnapshot(CurrentWorld(), snapshot);
      return result;
    }
    Act(WriterPhase::kThaw);
    const std::lock_guard<std::mutex> lock(lock_);
    Phase(WriterPhase::kPostSnapshot);
    return S_OK;
  }

  HRESULT Freeze(const Member& member, const GUID& set, const std::atomic<bool>& cancelled,
                 Snapshot* snapshot) {
    std::string source;
    for (const auto& [drive, directory] : VolumeHostDirectories()) {
      if (drive == member.letter) source = directory;
    }
    if (source.empty()) return VSS_E_OBJECT_NOT_FOUND;
    std::vector<Exclusion> exclusions;
    std::unordered_map<std::string, DWORD> attributes;
    bool hasAttributes = false;
    std::string target;
    // The side table's rows are read as the file calls read them, from its file.
    (void)StoredAttributes(member.letter, "", 0);
    {
      const std::lock_guard<std::mutex> world(WorldLock());
      World& current = CurrentWorld();
      if (current.directory.empty()) return VSS_E_UNEXPECTED;
      exclusions = ExclusionsOf(current, member.letter);
      snapshot->id = member.id;
      snapshot->set = set;
      snapshot->volume = VolumeNameOfLetter(current, member.letter);
      TextFile& file = current.files[kVssFile];
      uint32_t next = 1;
      (void)ParseNumber(file.Value(kServiceSection, "next", "1"), &next);
      if (next == 0 || next >= 0x1000) return VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED;
      snapshot->number = next;
      SetValue(&file, kServiceSection, "next", std::to_string(next + 1));
      if (SaveWorldFile(current, kVssFile) != ERROR_SUCCESS) return VSS_E_UNEXPECTED;
      target = current.directory + "/" + kShadowFolder + "/" + std::to_string(next);
      const auto rows = CurrentWorld().attributeRows.find(member.letter);
      if (rows != CurrentWorld().attributeRows.end()) {
        attributes = rows->second;
        hasAttributes = true;
      }
    }
    std::error_code error;
    std::filesystem::remove_all(target, error);
    std::filesystem::create_directories(target, error);
    if (error) return VSS_E_UNEXPECTED;
    ShadowTable table;
    table.letter = member.letter;
    struct stat root {};
    if (stat(source.c_str(), &root) != 0) return VSS_E_UNEXPECTED;
    table.entries[""] = ShadowEntry{member.letter, static_cast<uint64_t>(root.st_ino), false, 0};
    FrozenNames names;
    int failed = FreezeTree(source, target, "", exclusions, hasAttributes ? &attributes : nullptr,
                            &table, &names, cancelled);
    if (failed == 0) failed = WriteRecord(target, table);
    const std::lock_guard<std::mutex> world(WorldLock());
    World& current = CurrentWorld();
    if (failed == 0) {
      TextFile& file = current.files[kVssFile];
      Section section;
      section.name = GuidText(snapshot->id);
      section.entries = {{"set", GuidText(set)},
                         {"volume", snapshot->volume},
                         {"number", std::to_string(snapshot->number)}};
      file.sections.push_back(std::move(section));
      if (SaveWorldFile(current, kVssFile) != ERROR_SUCCESS) failed = EIO;
    }
    if (failed != 0) {
      (void)DropSnapshot(current, *snapshot);
      return failed == ECANCELED ? Async::HRESULT_FROM_CANCEL : VSS_E_UNEXPECTED;
    }
    return S_OK;
  }

  static void SetValue(TextFile* file, const std::string& section, const std::string& key,
                       const std::string& value) {
    for (Section& at : file->sections) {
      if (at.name != section) continue;
      for (Entry& entry : at.entries) {
        if (entry.key == key) {
          entry.value = value;
          return;
        }
      }
      at.entries.push_back({key, value});
      return;
    }
    file->sections.push_back({section, {{key, value}}});
  }

  std::mutex lock_;
  // Guarded by lock_.
  bool initialized_ = false;
  bool selectComponents_ = false;
  bool bootable_ = false;
  bool partial_ = false;
  VSS_BACKUP_TYPE type_ = VSS_BT_UNDEFINED;
  bool restore_ = false;  // initialised from a document, for a restore
  bool setStarted_ = false;
  bool setDone_ = false;
  GUID set_{};
  std::vector<Member> members_;
  std::vector<GUID> disabledClasses_;
  std::vector<GUID> disabledInstances_;
  std::vector<WorldWriter> writers_;  // as the last metadata gathering found them
  std::vector<VSS_WRITER_STATE> states_;
  std::vector<HRESULT> failures_;
  std::vector<size_t> status_;  // the writers the last status gathering reports
  std::vector<Added> added_;
};

}  // namespace

namespace w32sim {

std::string ShadowDirectory(const World& world, char16_t drive) {
  if (!IsShadowDrive(drive) || world.directory.empty()) return {};
  const uint32_t number = drive - kShadowDriveBase;
  for (const Snapshot& snapshot : ReadSnapshots(world)) {
    if (snapshot.number == number) {
      return world.directory + "/" + kShadowFolder + "/" + std::to_string(number);
    }
  }
  return {};
}

bool FindShadowEntry(World& world, char16_t drive, const std::string& relative, ShadowEntry* out) {
  std::shared_ptr<const ShadowTable>& table = world.shadowTables[drive];
  if (table == nullptr) {
    const std::string directory = ShadowDirectory(world, drive);
    if (!directory.empty()) table = ReadRecord(directory);
    if (table == nullptr) {
      world.shadowTables.erase(drive);
      return false;
    }
  }
  const auto entry = table->entries.find(relative);
  if (entry == table->entries.end()) return false;
  *out = entry->second;
  return true;
}

char16_t DriveOfPath(std::u16string_view path) {
  if (!path.starts_with(kShadowDevicePrefix)) return path.empty() ? 0 : path.front();
  uint32_t number = 0;
  for (const char16_t c : path.substr(kShadowDevicePrefix.size())) {
    if (c < u'0' || c > u'9') break;
    number = number * 10 + (c - u'0');
    if (number >= 0x1000) return 0;
  }
  return number == 0 ? 0 : static_cast<char16_t>(kShadowDriveBase + number);
}

}  // namespace w32sim

HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** components) {
  if (components == nullptr) return E_POINTER;
  *components = nullptr;
  if (const HRESULT fault = Enter("CreateVssBackupComponents")) return fault;
  *components = new BackupComponents();
  return S_OK;
}

namespace w32sim {

bool VssTraceMessage(DWORD id, std::string* text) {
  // The service's results in our own words, each a line as a message table holds it.
  static constexpr struct {
    DWORD id;
    const char* text;
  } kMessages[] = {
      {0x80042301, "The shadow copy service cannot do this in its present state."},
      {0x80042302, "The shadow copy service met an unexpected error."},
      {0x80042306, "The snapshot provider refused the operation."},
      {0x80042308, "The shadow copy object named was not found."},
      {0x8004230C, "Snapshots of this volume are not supported."},
      {0x8004230D, "The shadow copy object exists already."},
      {0x8004230E, "The snapshot provider does not support this volume."},
      {0x8004230F, "The snapshot provider met an unexpected error."},
      {0x80042310, "A shadow copy document is not well formed."},
      {0x80042311, "A shadow copy document does not follow its schema."},
      {0x80042312, "The snapshot set holds as many volumes as it can."},
      {0x80042313, "The writes to a volume could not be flushed for the snapshot in time."},
      {0x80042314, "The writes to a volume could not be held back long enough for the snapshot."},
      {0x80042316, "Another snapshot set is being created."},
      {0x80042317, "The volume holds as many snapshots as it can."},
      {0x80042318, "The writers could not be reached."},
      {0x80042319, "A writer did not answer in time."},
      {0x800423F0, "A writer's data in the snapshot is not consistent."},
      {0x800423F1, "A writer ran out of resources."},
      {0x800423F2, "A writer timed out between its freeze and its thaw."},
      {0x800423F3, "A writer failed; a retry may succeed."},
      {0x800423F4, "A writer failed; a retry will not succeed."},
  };
  for (const auto& message : kMessages) {
    if (message.id != id) continue;
    *text = std::string(message.text) + "\r\n";
    return true;
  }
  return false;
}

}  // namespace w32sim

DWORD W32SimVssDisabledWriters(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> world(WorldLock());
  return CopyLines(CurrentWorld().disabledWriters, buffer, size);
}

void VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP* properties) {
  if (properties == nullptr) return;
  for (VSS_PWSZ* text :
       {&properties->m_pwszSnapshotDeviceObject, &properties->m_pwszOriginalVolumeName,
        &properties->m_pwszOriginatingMachine, &properties->m_pwszServiceMachine,
        &properties->m_pwszExposedName, &properties->m_pwszExposedPath}) {
    CoTaskMemFree(*text);
    *text = nullptr;
  }
}
