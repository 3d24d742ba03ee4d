// The stand-in's Virtual Disk Service (vds.h): a loader, the service, its two software
// providers, and packs, disks, volumes and plexes over the world's disks and volumes. Objects
// name what they stand for (a disk number, a pack or volume id) and read the world afresh at
// every call, so a change made through one object shows through every other.
#include "w32sim/vds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com_int.h"
#include "disk_int.h"
#include "volume_int.h"
#include "w32sim_int.h"

namespace w32sim {

// Serves COM objects for disk management over the text files and disk images of a simulated world.
// A loader gives the service, the service its providers, and from there callers reach packs,
// disks, volumes and plexes. Disk and Pack keep a number or an id and read the world again through
// ReadDiskState and ReadModel, while Volume and Plex carry a copy taken when they were made.
// Tables change through EditDiskLayout and files through ChangeWorld. Enter, ReadModel and
// ChangeWorld take the world lock, a plain mutex, so they must be called without it.
std::string GuidText(const GUID& guid) {
  // The text is 38 characters and a terminator, 39 bytes in all, so it is not cut.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// Returns a terminated copy in task memory, which the receiver frees with CoTaskMemFree, or null
// when the allocation fails.
LPWSTR TaskText(std::u16string_view text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  return copy;
}

}  // namespace w32sim

namespace {

using namespace w32sim;

constexpr char kVdsFile[] = "vds";
constexpr char kVolumesFile[] = "volumeset";
// The point RunOperation enters for its operations; an error set here comes out of
// IVdsAsync::Wait, not out of the method that started the operation.
constexpr char kOperationPoint[] = "IVdsAsync.operation";
constexpr HRESULT CO_S_NOTALLINTERFACES = 0x00080012;
constexpr HRESULT VDS_E_NOT_ENOUGH_SPACE_SIM = static_cast<HRESULT>(0x8004240D);
constexpr DWORD VDS_PT_SOFTWARE = 1;
constexpr DWORD VDS_DS_ONLINE = 1;
constexpr DWORD VDS_VS_ONLINE = 1;
constexpr DWORD VDS_ASYNCOUT_FORMAT = 101;
constexpr DWORD VDS_ASYNCOUT_CLEAN = 1;
constexpr ULONG kStripeSize = 65536;
// One mebibyte, 1048576 bytes. DynamicPartition makes the MBR partition this long and VolumeArea
// recognises it by the same length, so both must use this constant.
constexpr uint64_t kLdmDatabase = 1 << 20;

// Takes the world lock just for the check and drops it again, so the caller must not hold it.
// Anything but zero is passed back to the client unchanged as the method's result.
HRESULT Enter(std::string_view call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<HRESULT>(EnterCall(call));
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", either case.
bool ParseGuid(std::string_view text, GUID* guid) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  uint8_t bytes[16];
  size_t at = 1;
  for (uint8_t& byte : bytes) {
    if (text[at] == '-') ++at;
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    byte = static_cast<uint8_t>(high * 16 + low);
    at += 2;
  }
  // Thirty-two digits and four dashes bring `at` from 1 to 37, the place of the closing brace;
  // another number of dashes ends elsewhere and is refused.
  if (at != 37) return false;
  // The first three groups are numbers written high digit first, so they are put together by
  // shifts and do not depend on the machine's byte order. The last eight bytes are stored as they
  // are written.
  guid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                (uint32_t{bytes[2]} << 8) | bytes[3];
  guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

// The ids the service gives what has none in the world: a disk and a disk's own basic pack.
constexpr uint32_t kDiskIdMark = 0x4B52D15C;
constexpr uint32_t kOwnPackMark = 0x4B52BA5C;
constexpr GUID kLdmData = {
    0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
// Packs a number into the last four bytes, high byte first: disk 258 ends in 00 00 01 02. The same
// mark and number give the same id on each call, so ids need not be stored, and different marks
// keep the kinds of id apart.
GUID NumberedId(uint32_t mark, DWORD number) {
  GUID id{mark, 0x5644, 0x5353, {0, 0, 0, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 4; ++i) id.Data4[4 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
  return id;
}
// The reverse of NumberedId: with the number's bytes cleared, the id must equal the one for number
// 0. On a mismatch `*number` is left alone. Success says the id has the right form, not that such
// a disk exists, so callers look the number up as well.
bool NumberOfId(uint32_t mark, const GUID& id, DWORD* number) {
  GUID probe = id;
  std::memset(probe.Data4 + 4, 0, 4);
  if (!SameGuid(probe, NumberedId(mark, 0))) return false;
  *number = (DWORD{id.Data4[4]} << 24) | (DWORD{id.Data4[5]} << 16) | (DWORD{id.Data4[6]} << 8) |
            id.Data4[7];
  return true;
}

// Eight digits and a terminator are the most this writes, so 12 bytes are enough. There is no "0x"
// in front; SetFlags adds it.
std::string HexText(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// `section` keeps the name exactly as the file has it, because SetFlags and Format find the
// section again by comparing that text. The defaults for type and flags stand when the file has no
// entry for them.
struct VdsVolume {
  std::string section;
  GUID id{};
  std::u16string device;
  std::vector<Extent> extents;
  DWORD type = VDS_VT_SIMPLE;
  ULONG flags = 0;
};
// Without a "status" entry a pack counts as online, which is what CreatePack leans on when it
// writes a pack with a provider alone.
struct VdsPack {
  GUID id{};
  bool dynamic = false;
  bool own = false;  // a basic disk's pack of its own, not in the "vds" file
  std::string name;
  DWORD status = VDS_PS_ONLINE;
  std::vector<DWORD> disks;
};
// The service's view of the world at one moment.
struct Model {
  std::vector<DWORD> disks;
  std::vector<VdsPack> packs;
  std::vector<VdsVolume> volumes;
  // Both lookups return pointers into `packs`, good only as long as this Model lives and its packs
  // do not change. Null from PackOf means the disk is in no pack.
  const VdsPack* PackOf(DWORD disk) const {
    for (const VdsPack& pack : packs) {
      if (std::find(pack.disks.begin(), pack.disks.end(), disk) != pack.disks.end()) return &pack;
    }
    return nullptr;
  }
  const VdsPack* Pack(const GUID& id) const {
    for (const VdsPack& pack : packs) {
      if (SameGuid(pack.id, id)) return &pack;
    }
    return nullptr;
  }
};

// The packs and volumes the world's files give (world lock held).
Model ReadWorldModel(World& world) {
  Model model;
  model.disks = DiskNumbers(world);
  // operator[] adds an empty file if the world has none, which is why this function needs a World
  // it may change.
  for (const Section& section : world.files[kVdsFile].sections) {
    VdsPack pack;
    // Sections whose names are not ids are no packs; the "service" section that LoadService reads
    // is one of these.
    if (!ParseGuid(section.name, &pack.id)) continue;
    for (const Entry& entry : section.entries) {
      uint32_t number = 0;
      // Any other provider text, or none at all, leaves the pack basic.
      if (entry.key == "provider") pack.dynamic = entry.value == "dynamic";
      if (entry.key == "name") pack.name = entry.value;
      if (entry.key == "status" && ParseNumber(entry.value, &number)) pack.status = number;
      if (entry.key == "disk" && ParseNumber(entry.value, &number)) pack.disks.push_back(number);
    }
    model.packs.push_back(std::move(pack));
  }
  const auto devices = VolumeDevices(world);
  for (const auto& [name, device] : devices) {
    const Section* section = world.files[kVolumesFile].Find(name);
    VdsVolume volume;
    // A volume needs both a section and a name that is an id; devices lacking either do not appear
    // in the model.
    if (section == nullptr || !ParseGuid(name, &volume.id)) continue;
    volume.section = name;
    volume.device = device;
    for (const Entry& entry : section->entries) {
      Extent extent;
      uint32_t number = 0;
      // There may be several extent entries, and their order in the file is kept. It matters:
      // QueryVolumes assigns a volume to a pack by its first extent.
      if (entry.key == "extent" && ParseExtent(entry.value, &extent)) {
        volume.extents.push_back(extent);
      }
      if (entry.key == "vdstype" && ParseNumber(entry.value, &number)) volume.type = number;
      if (entry.key == "vdsflags" && ParseNumber(entry.value, &number)) volume.flags = number;
    }
    model.volumes.push_back(std::move(volume));
  }
  return model;
}

// The world's part of the model as last read, with the files it was read from, and the whole
// model last made from it with the disks' tables it was made by (world lock held): every call of
// the service's objects reads the model, and reading every volume's section again, or copying
// the model, each time makes a lookup grow with the square of the volumes.
struct ReadFiles {
  std::vector<Section> disks, packs, volumes;
  std::shared_ptr<const Model> model;
  std::shared_ptr<const Model> whole;
  std::shared_ptr<const Model> wholeFrom;
  std::vector<bool> tables;
};
// The record is allocated once and never freed, so calls made while static objects are being
// destroyed at exit can still use it. The world lock must be held for as long as the reference is
// in use.
ReadFiles& LastRead() {
  static ReadFiles* read = new ReadFiles;
  return *read;
}

// Gives a missing file the same empty list as a file without sections, so ReadModel can compare
// and copy without a special case and without adding the file.
const std::vector<Section>& SectionsOf(const World& world, const char* name) {
  static const std::vector<Section>* none = new std::vector<Section>;
  const auto file = world.files.find(name);
  return file == world.files.end() ? *none : file->second.sections;
}

// Reads the model, a snapshot that stays whole while the caller holds it; the disks' tables
// decide which disks sit in a pack of their own.
std::shared_ptr<const Model> ReadModel() {
  std::shared_ptr<const Model> model;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    ReadFiles& last = LastRead();
    // Compares the three lists with those of the last read and rebuilds if one differs. The copies
    // are renewed together with the model, or a later call would take an old model for a current
    // one.
    if (last.model == nullptr || !SameSections(last.disks, SectionsOf(world, "disks")) ||
        !SameSections(last.packs, SectionsOf(world, kVdsFile)) ||
        !SameSections(last.volumes, SectionsOf(world, kVolumesFile))) {
      last.model = std::make_shared<const Model>(ReadWorldModel(world));
      last.disks = SectionsOf(world, "disks");
      last.packs = SectionsOf(world, kVdsFile);
      last.volumes = SectionsOf(world, kVolumesFile);
    }
    // Taking a share here keeps this model alive after the lock is dropped, even if another thread
    // replaces the cached one.
    model = last.model;
  }
  // Whether each disk outside the packs holds a table, read afresh: the images change apart
  // from the files.
  std::vector<bool> tables;
  // The lock is not held while the disks are read. `tables` has one answer for each disk outside
  // the file's packs, in the order of `model->disks`; with disks 0, 1 and 2 and disk 1 in a pack,
  // it holds the answers for 0 and 2.
  for (const DWORD disk : model->disks) {
    if (model->PackOf(disk) != nullptr) continue;
    DiskState state;
    // A disk that cannot be read counts as having no table; it does not make the whole read fail.
    tables.push_back(ReadDiskState(disk, &state) == ERROR_SUCCESS &&
                     state.layout.style != PARTITION_STYLE_RAW);
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    const ReadFiles& last = LastRead();
    // The finished model is reused only if it came from this very base model and the tables still
    // give the same answers. The pointer comparison is enough because a change of the files makes
    // a new base model.
    if (last.whole != nullptr && last.wholeFrom == model && last.tables == tables) {
      return last.whole;
    }
  }
  // Works on a copy, since the base model is shared with the cache and with other callers and has
  // to stay unchanged.
  auto whole = std::make_shared<Model>(*model);
  size_t next = 0;
  for (const DWORD disk : model->disks) {
    if (model->PackOf(disk) != nullptr) continue;
    // Must step through the disks with the same skip as the loop that filled `tables`, or the
    // answers would be read for the wrong disks.
    const bool table = tables[next++];
    const bool used = std::any_of(model->volumes.begin(), model->volumes.end(), [disk](auto& v) {
      return std::any_of(v.extents.begin(), v.extents.end(),
                         [disk](const Extent& e) { return e.disk == disk; });
    });
    // A disk with neither a table nor a volume gets no pack, and that is what makes it unallocated
    // for QueryUnallocatedDisks and AddDisk. A volume's extent is enough for a pack even without a
    // table.
    if (!table && !used) continue;
    VdsPack own;
    own.id = NumberedId(kOwnPackMark, disk);
    own.own = true;
    own.disks.push_back(disk);
    whole->packs.push_back(std::move(own));
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  // Another thread may have stored its result in the meantime. Model, source and tables are
  // replaced together under the lock, so whichever comes last leaves a matching set.
  ReadFiles& last = LastRead();
  last.whole = whole;
  last.wholeFrom = model;
  last.tables = std::move(tables);
  return whole;
}

// Changes the world's files under the world lock and saves those named.
DWORD ChangeWorld(const std::function<void(World&)>& change,
                  std::initializer_list<const char*> files) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  // Runs with the world lock held, so `change` must not call Enter, ReadModel or ChangeWorld,
  // which would lock the mutex again. Files are saved in the order given, and the first save that
  // fails ends the call with its error.
  change(world);
  for (const char* file : files) {
    if (const DWORD error = SaveWorldFile(world, file)) return error;
  }
  return ERROR_SUCCESS;
}

// Turns a Win32 error into an HRESULT: 5 becomes 0x80070005, and ERROR_SUCCESS becomes S_OK.
HRESULT FromError(DWORD error) {
  return error == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (error & 0xFFFF));
}

// Owns one reference to each object it holds. Next passes that reference on to the caller, and the
// destructor releases those not yet handed out, from `next_` to the end.
class Enumeration final : public Object<IEnumVdsObject> {
 public:
  explicit Enumeration(std::vector<IUnknown*> objects) : objects_(std::move(objects)) {}
  ~Enumeration() override {
    for (size_t i = next_; i < objects_.size(); ++i) objects_[i]->Release();
  }
  HRESULT Next(ULONG count, IUnknown** objects, ULONG* fetched) override {
    if (objects == nullptr || count == 0) return E_POINTER;
    if (fetched != nullptr) *fetched = 0;
    // A failure here leaves `next_` where it was, so the caller can ask again and lose no object.
    if (const HRESULT fault = Enter("IEnumVdsObject::Next")) return fault;
    ULONG given = 0;
    while (given < count && next_ < objects_.size()) objects[given++] = objects_[next_++];
    if (fetched != nullptr) *fetched = given;
    // With three objects left and five asked for, this gives three and S_FALSE. A call at the end
    // gives zero and S_FALSE as well.
    return given == count ? S_OK : S_FALSE;
  }

 private:
  std::vector<IUnknown*> objects_;
  size_t next_ = 0;
};

// Takes over the references in `objects`; callers pass newly made ones and must not release them
// afterwards. An empty list still gives an enumeration, whose first Next returns S_FALSE.
HRESULT Hand(std::vector<IUnknown*> objects, IEnumVdsObject** out) {
  *out = new Enumeration(std::move(objects));
  return S_OK;
}

// Holds the end of an operation that RunOperation has already run, so Wait does not block and can
// be called again. The result and the output record are repeated each time, but for a made volume.
class Async final : public Object<IVdsAsync> {
 public:
  Async(HRESULT result, const VDS_ASYNC_OUTPUT& output) : result_(result), output_(output) {}
  // A volume made that no wait handed out is the operation's to release.
  ~Async() override {
    if (output_.type == VDS_ASYNCOUT_CREATEVOLUME && output_.cv.pVolumeUnk != nullptr) {
      output_.cv.pVolumeUnk->Release();
    }
  }
  HRESULT Cancel() override { return E_NOTIMPL; }
  HRESULT Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) override {
    if (result == nullptr || output == nullptr) return E_POINTER;
    // Checked before the outputs are written, so a failed wait keeps the made volume's reference
    // here for the next one.
    if (const HRESULT fault = Enter("IVdsAsync::Wait")) return fault;
    *result = result_;
    *output = output_;
    // The made volume's reference goes to the caller with the first wait that returns it.
    if (output_.type == VDS_ASYNCOUT_CREATEVOLUME) output_.cv.pVolumeUnk = nullptr;
    return S_OK;
  }

 private:
  HRESULT result_;
  VDS_ASYNC_OUTPUT output_;
};

// Runs an operation now, unless its fault point fails it, and hands out its end; the operation
// fills in the output record it gives.
HRESULT RunOperation(const std::function<HRESULT(VDS_ASYNC_OUTPUT*)>& operation, DWORD outputType,
                     IVdsAsync** async) {
  // Refused before the operation runs, so a call without a place for the result changes nothing.
  if (async == nullptr) return E_POINTER;
  VDS_ASYNC_OUTPUT output{};
  output.type = outputType;
  // Enter has dropped the lock by the time the operation starts, as the operations take it
  // themselves. The result goes into the Async object, while this function returns S_OK: a failed
  // Clean, for example, shows in Wait's result and not in Clean's own.
  HRESULT result = Enter(kOperationPoint);
  if (result == S_OK) result = operation(&output);
  *async = new Async(result, output);
  return S_OK;
}

// Ties an interface type to its id for Answer. The general template has no body, so using Answer
// with a type not listed below fails to link.
template <typename T>
GUID InterfaceId();
template <>
GUID InterfaceId<IVdsDisk>() {
  return IID_IVdsDisk;
}
template <>
GUID InterfaceId<IVdsAdvancedDisk>() {
  return IID_IVdsAdvancedDisk;
}
template <>
GUID InterfaceId<IVdsVolume>() {
  return IID_IVdsVolume;
}
template <>
GUID InterfaceId<IVdsVolumeMF>() {
  return IID_IVdsVolumeMF;
}
template <>
GUID InterfaceId<IVdsProvider>() {
  return IID_IVdsProvider;
}
template <>
GUID InterfaceId<IVdsSwProvider>() {
  return IID_IVdsSwProvider;
}

// QueryInterface of an object of two interfaces, the first of them its IUnknown.
template <typename First, typename Second, typename Self>
HRESULT Answer(Self* self, const GUID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // An object with several interfaces has a different address for each, so the pointer must be
  // cast to the one asked for. IUnknown goes through the first interface each time, because COM
  // clients compare IUnknown pointers to tell whether two objects are the same.
  if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, InterfaceId<First>())) {
    *object = static_cast<First*>(self);
  } else if (SameGuid(iid, InterfaceId<Second>())) {
    *object = static_cast<Second*>(self);
  } else {
    return E_NOINTERFACE;
  }
  self->AddReference();
  return S_OK;
}

// Declared ahead because the classes make each other: a disk makes its pack and a pack its disks.
// The returned object carries one reference, which belongs to the caller.
IUnknown* NewDisk(DWORD number);
IUnknown* NewPack(const GUID& id);
IUnknown* NewVolume(const VdsVolume& volume);
IUnknown* NewProvider(bool dynamic);

// A disk's extents: its partitions and the free space around them, or for a disk of a dynamic
// pack or without a table the extents of the volumes on it.
HRESULT DiskExtents(DWORD number, std::vector<VDS_DISK_EXTENT>* extents) {
  DiskState state;
  if (const DWORD error = ReadDiskState(number, &state)) return FromError(error);
  const std::shared_ptr<const Model> read = ReadModel();
  const Model& model = *read;
  const VdsPack* pack = model.PackOf(number);
  struct Used {
    uint64_t offset;
    uint64_t length;
    GUID volume;
  };
  std::vector<Used> used;
  uint64_t first = 0;
  uint64_t end = state.size;
  // A dynamic disk's partitions do not describe its volumes one for one, so the volumes' own
  // extents are used instead. Partitions of a basic disk are reported with a zero volume id.
  if (state.layout.style == PARTITION_STYLE_RAW || (pack != nullptr && pack->dynamic)) {
    for (const VdsVolume& volume : model.volumes) {
      for (const Extent& extent : volume.extents) {
        if (extent.disk == number) used.push_back({extent.offset, extent.length, volume.id});
      }
    }
    // Removable media are never without a table to the service: a blank one is free space.
    if (state.layout.style == PARTITION_STYLE_RAW && used.empty() && !state.removable) {
      return VDS_E_DISK_NOT_INITIALIZED_SIM;
    }
  } else {
    for (const DiskPartition& partition : state.layout.partitions) {
      used.push_back({partition.offset, partition.length, GUID{}});
    }
  }
  // Keeps the sector holding the table itself out of the free space.
  if (state.layout.style == PARTITION_STYLE_MBR) first = state.sectorSize;
  if (state.layout.style == PARTITION_STYLE_GPT) {
    first = state.layout.firstUsable * state.sectorSize;
    // The last usable sector is inclusive, hence the + 1: with sectors of 512 bytes, 34 to 99
    // gives 17408 to 51200.
    end = (state.layout.lastUsable + 1) * state.sectorSize;
  }
  // The walk below finds gaps by comparing each start with the end so far, which works only in
  // order of offset.
  std::sort(used.begin(), used.end(),
            [](const Used& a, const Used& b) { return a.offset < b.offset; });
  const GUID disk = NumberedId(kDiskIdMark, number);
  uint64_t at = first;
  for (const Used& one : used) {
    // On a 4 MiB MBR disk with 512-byte sectors and one partition of 1 MiB at 1 MiB, this gives
    // free space of 1048064 bytes at 512, then the partition; the last step below adds the free 2
    // MiB behind it.
    if (one.offset > at) extents->push_back({disk, VDS_DET_FREE, at, one.offset - at, {}, {}, 0});
    extents->push_back({disk, VDS_DET_DATA, one.offset, one.length, one.volume, {}, 0});
    // Takes the larger end so that an extent lying inside an earlier one does not move the
    // position back and report used space as free.
    at = std::max(at, one.offset + one.length);
  }
  // A fixed disk without a table that gets here has volumes on it; it shows their extents and no
  // free tail.
  if (end > at && (state.layout.style != PARTITION_STYLE_RAW || state.removable)) {
    extents->push_back({disk, VDS_DET_FREE, at, end - at, {}, {}, 0});
  }
  return S_OK;
}

HRESULT HandExtents(const std::vector<VDS_DISK_EXTENT>& extents, VDS_DISK_EXTENT** out,
                    LONG* count) {
  *out = nullptr;
  *count = 0;
  // No extents is a success with a null array and a zero count, so callers must go by the count.
  if (extents.empty()) return S_OK;
  auto* array = static_cast<VDS_DISK_EXTENT*>(CoTaskMemAlloc(extents.size() * sizeof extents[0]));
  if (array == nullptr) return static_cast<HRESULT>(0x8007000E);
  std::memcpy(array, extents.data(), extents.size() * sizeof extents[0]);
  *out = array;
  *count = static_cast<LONG>(extents.size());
  return S_OK;
}

// Each interface brings its own AddRef and Release; the overrides send them all to the single
// count in RefCounted. The object keeps just the disk's number, so its answers follow the disk's
// present state.
class Disk final : public IVdsDisk,
                   public IVdsAdvancedDisk,
                   public IVdsCreatePartitionEx,
                   public RefCounted {
 public:
  explicit Disk(DWORD number) : number_(number) {}
  ULONG AddRef() override { return AddReference(); }
  ULONG Release() override { return ReleaseReference(); }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    // Answer knows two interfaces, so the third is handled here and the rest passed on. A null
    // `object` goes on as well, for Answer to refuse.
    if (object != nullptr && SameGuid(iid, IID_IVdsCreatePartitionEx)) {
      AddReference();
      *object = static_cast<IVdsCreatePartitionEx*>(this);
      return S_OK;
    }
    return Answer<IVdsDisk, IVdsAdvancedDisk>(this, iid, object);
  }

  HRESULT GetProperties(VDS_DISK_PROP* properties) override {
    if (properties == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVdsDisk::GetProperties")) return fault;
    DiskState state;
    if (const DWORD error = ReadDiskState(number_, &state)) return FromError(error);
    *properties = VDS_DISK_PROP{};
    properties->id = NumberedId(kDiskIdMark, number_);
    properties->status = VDS_DS_ONLINE;
    properties->dwDeviceType = FILE_DEVICE_DISK;
    properties->dwMediaType = state.removable ? RemovableMedia : FixedMedia;
    properties->ullSize = state.size;
    properties->ulBytesPerSector = state.sectorSize;
    properties->ulSectorsPerTrack = 63;
    properties->ulTracksPerCylinder = 255;
    properties->BusType = state.bus;
    // A disk without a table matches neither branch and keeps the zero style, signature and id
    // from the cleared record.
    if (state.layout.style == PARTITION_STYLE_MBR) {
      properties->PartitionStyle = VDS_PST_MBR;
      properties->dwSignature = state.layout.signature;
    } else if (state.layout.style == PARTITION_STYLE_GPT) {
      properties->PartitionStyle = VDS_PST_GPT;
      properties->DiskGuid = state.layout.diskGuid;
    }
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number_);
    // Both strings are separate task memory blocks that the caller has to free. Widening character
    // by character is enough for this plain ASCII text.
    properties->pwszDevicePath = TaskText(std::u16string(path.begin(), path.end()));
    const std::string name = "\\\\?\\PhysicalDrive" + std::to_string(number_);
    properties->pwszName = TaskText(std::u16string(name.begin(), name.end()));
    return S_OK;
  }
  HRESULT GetPack(IVdsPack** pack) override {
    if (pack == nullptr) return E_POINTER;
    *pack = nullptr;
    if (const HRESULT fault = Enter("IVdsDisk::GetPack")) return fault;
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    const VdsPack* found = model.PackOf(number_);
    if (found == nullptr) return VDS_E_OBJECT_NOT_FOUND_SIM;
    // The new pack starts with one reference, QueryInterface adds one for the caller, and the
    // Release below drops the first. If QueryInterface failed, that same Release would destroy the
    // pack.
    IUnknown* made = NewPack(found->id);
    const HRESULT result = made->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(pack));
    made->Release();
    return result;
  }
  HRESULT GetIdentificationData(void*) override { return E_NOTIMPL; }
  HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
    if (extents == nullptr || count == nullptr) return E_POINTER;
    *extents = nullptr;
    *count = 0;
    if (const HRESULT fault = Enter("IVdsDisk::QueryExtents")) return fault;
    std::vector<VDS_DISK_EXTENT> found;
    if (const HRESULT result = DiskExtents(number_, &found)) return result;
    return HandExtents(found, extents, count);
  }
  HRESULT ConvertStyle(DWORD style) override {
    if (const HRESULT fault = Enter("IVdsDisk::ConvertStyle")) return fault;
    if (style != VDS_PST_MBR && style != VDS_PST_GPT) return E_INVALIDARG;
    const DWORD number = number_;
    return FromError(EditDiskLayout(
        number, [style, number](DiskLayout* layout, uint64_t size, uint32_t sectorSize) -> DWORD {
          if (layout->style == PARTITION_STYLE_RAW) {
            return static_cast<DWORD>(VDS_E_DISK_NOT_INITIALIZED_SIM);
          }
          if (!layout->partitions.empty()) return static_cast<DWORD>(VDS_E_DISK_NOT_EMPTY_SIM);
          // The converted table is a new one from EmptyTable, so the disk takes the signature and
          // id derived from its number in place of those it had.
          EmptyTable(style, number, size, sectorSize, layout);
          return ERROR_SUCCESS;
        }));
  }

  HRESULT GetPartitionProperties(ULONGLONG, void*) override { return E_NOTIMPL; }
  HRESULT QueryPartitions(void**, LONG*) override { return E_NOTIMPL; }
  HRESULT CreatePartition(ULONGLONG, ULONGLONG, void*, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT DeletePartition(ULONGLONG, BOOL, BOOL) override { return E_NOTIMPL; }
  HRESULT ChangeAttributes(ULONGLONG, void*) override { return E_NOTIMPL; }
  HRESULT AssignDriveLetter(ULONGLONG, WCHAR) override { return E_NOTIMPL; }
  HRESULT DeleteDriveLetter(ULONGLONG, WCHAR) override { return E_NOTIMPL; }
  HRESULT GetDriveLetter(ULONGLONG, WCHAR*) override { return E_NOTIMPL; }
  HRESULT FormatPartition(ULONGLONG, DWORD, LPWSTR, DWORD, BOOL, BOOL, BOOL, IVdsAsync**) override {
    return E_NOTIMPL;
  }
  // Removes every partition and the volumes on the disk; the disk leaves its pack. A fixed disk
  // is left without a table; removable media cannot be, and keep an empty MBR.
  HRESULT Clean(BOOL, BOOL, BOOL, IVdsAsync** async) override {
    if (const HRESULT fault = Enter("IVdsAdvancedDisk::Clean")) return fault;
    const DWORD number = number_;
    return RunOperation(
        [number](VDS_ASYNC_OUTPUT*) -> HRESULT {
          DiskState state;
          if (const DWORD error = ReadDiskState(number, &state)) return FromError(error);
          const bool removable = state.removable;
          // The table is wiped before the files are touched, so if the wipe fails the volumes and
          // packs keep their entries.
          const DWORD wiped = EditDiskLayout(
              number, [removable, number](DiskLayout* layout, uint64_t size, uint32_t sectorSize) {
                *layout = DiskLayout{};
                // The fresh layout has to be in place first; EmptyTable then gives removable media
                // a table again.
                if (removable) EmptyTable(VDS_PST_MBR, number, size, sectorSize, layout);
                return DWORD{ERROR_SUCCESS};
              });
          if (wiped != ERROR_SUCCESS) return FromError(wiped);
          return FromError(ChangeWorld(
              [number](World& world) {
                const std::string disk = std::to_string(number);
                auto& volumes = world.files[kVolumesFile].sections;
                // One extent on this disk is enough to drop a volume, even when its other extents
                // lie on other disks.
                std::erase_if(volumes, [&disk](const Section& volume) {
                  return std::any_of(
                      volume.entries.begin(), volume.entries.end(), [&disk](const Entry& entry) {
                        // The comma keeps disk 1 from matching an extent of disk 10, whose text
                        // also starts with "1".
                        return entry.key == "extent" && entry.value.starts_with(disk + ",");
                      });
                });
                for (Section& pack : world.files[kVdsFile].sections) {
                  std::erase_if(pack.entries, [&disk](const Entry& entry) {
                    return entry.key == "disk" && entry.value == disk;
                  });
                }
              },
              {kVolumesFile, kVdsFile}));
        },
        VDS_ASYNCOUT_CLEAN, async);
  }

  HRESULT CreatePartitionEx(ULONGLONG offset, ULONGLONG size, ULONG alignment,
                            CREATE_PARTITION_PARAMETERS* parameters, IVdsAsync** async) override {
    if (parameters == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVdsCreatePartitionEx::CreatePartitionEx")) return fault;
    // Zero alignment is tested first, because the remainder after it would otherwise divide by
    // zero. Only the offset must be a multiple: with an alignment of 1048576, an offset of 2097152
    // passes and 1500000 does not.
    if (alignment == 0 || offset % alignment != 0 || size == 0) return E_INVALIDARG;
    GUID volume{};
    // The id is made up front because it is used twice: as the name of the new volume's section
    // and as the volume id in the operation's output.
    if (const HRESULT made = CoCreateGuid(&volume)) return made;
    const DWORD number = number_;
    const CREATE_PARTITION_PARAMETERS wanted = *parameters;
    return RunOperation(
        [=](VDS_ASYNC_OUTPUT* output) -> HRESULT {
          const DWORD added = EditDiskLayout(number, [&](DiskLayout* layout, uint64_t, uint32_t) {
            return AddPartition(wanted, offset, size, layout);
          });
          if (added != ERROR_SUCCESS) return FromError(added);
          output->cp.ullOffset = offset;
          output->cp.volumeId = volume;
          // The section is added after the partition is in the table, so a refused partition
          // leaves no volume behind.
          return FromError(ChangeWorld(
              [&](World& world) {
                Section section;
                section.name = GuidText(volume);
                section.entries.push_back({"extent", std::to_string(number) + "," +
                                                         std::to_string(offset) + "," +
                                                         std::to_string(size)});
                world.files[kVolumesFile].sections.push_back(std::move(section));
              },
              {kVolumesFile}));
        },
        VDS_ASYNCOUT_CREATEPARTITION, async);
  }

  // The partition in the table's first free entry; a table of the other style refuses it.
  static DWORD AddPartition(const CREATE_PARTITION_PARAMETERS& wanted, uint64_t offset,
                            uint64_t size, DiskLayout* layout) {
    if (layout->style == PARTITION_STYLE_RAW) {
      return static_cast<DWORD>(VDS_E_DISK_NOT_INITIALIZED_SIM);
    }
    const bool gpt = layout->style == PARTITION_STYLE_GPT;
    // The parameters hold GPT or MBR details according to their style, so a style unlike the
    // table's is refused before either set is read.
    if (wanted.style != (gpt ? VDS_PST_GPT : VDS_PST_MBR)) return ERROR_INVALID_PARAMETER;
    DiskPartition partition;
    const uint32_t slots = gpt ? layout->entryCount : 4;
    // Counts upward past the slots in use: with 0 and 2 taken, the new partition gets 1. Reaching
    // `slots` means the table is full; an MBR has four.
    while (partition.slot < slots &&
           std::any_of(layout->partitions.begin(), layout->partitions.end(),
                       [&](const DiskPartition& one) { return one.slot == partition.slot; })) {
      ++partition.slot;
    }
    if (partition.slot == slots) return ERROR_INVALID_PARAMETER;
    partition.offset = offset;
    partition.length = size;
    if (gpt) {
      partition.typeGuid = wanted.GptPartInfo.partitionType;
      partition.idGuid = wanted.GptPartInfo.partitionId;
      partition.attributes = wanted.GptPartInfo.attributes;
      const WCHAR* name = wanted.GptPartInfo.name;
      // The name field is 36 units and need not be terminated, so the search for the zero stops at
      // its end.
      partition.name.assign(name, std::find(name, name + 36, WCHAR{0}));
    } else {
      partition.type = wanted.MbrPartInfo.partitionType;
      partition.boot = wanted.MbrPartInfo.bootIndicator != 0;
    }
    layout->partitions.push_back(partition);
    return ERROR_SUCCESS;
  }

  // A dynamic disk's LDM partition: the database's last mebibyte on MBR, the usable space on
  // GPT.
  static void DynamicPartition(uint64_t size, uint32_t sectorSize, DiskLayout* layout) {
    DiskPartition partition;
    if (layout->style == PARTITION_STYLE_GPT) {
      partition.offset = layout->firstUsable * sectorSize;
      partition.length = (layout->lastUsable + 1) * sectorSize - partition.offset;
    } else {
      // Rounds the size down to whole sectors, then steps back one mebibyte: 10000000 bytes with
      // sectors of 512 give 9999872 - 1048576 = 8951296.
      partition.offset = size / sectorSize * sectorSize - kLdmDatabase;
      partition.length = kLdmDatabase;
    }
    // Sets the marks of both styles, whichever table it is. VolumeArea finds the partition again
    // by the type on MBR and by the GUID on GPT, so these values must match what it tests.
    partition.type = 0x42;
    partition.typeGuid = kLdmData;
    partition.idGuid = NumberedId(kDiskIdMark ^ 0xF0F0, static_cast<DWORD>(size / sectorSize));
    layout->partitions.push_back(partition);
  }

  // Where a dynamic disk's volumes lie: after the MBR's first track and before the database, or
  // the GPT's LDM data partition.
  static bool VolumeArea(const DiskState& state, uint64_t* from, uint64_t* to) {
    for (const DiskPartition& one : state.layout.partitions) {
      if (state.layout.style == PARTITION_STYLE_GPT && SameGuid(one.typeGuid, kLdmData)) {
        *from = one.offset;
        *to = one.offset + one.length;
        return true;
      }
      // The type alone does not tell, because Place gives the extents of volumes the same 0x42;
      // the length is what marks the database.
      if (state.layout.style == PARTITION_STYLE_MBR && one.type == 0x42 &&
          one.length == kLdmDatabase) {
        *from = 63 * uint64_t{state.sectorSize};
        *to = one.offset;
        return true;
      }
    }
    return false;
  }

  // An empty table of the VDS style over the whole disk, with the identity the disk's number
  // gives, as an initialisation writes it.
  static void EmptyTable(DWORD style, DWORD number, uint64_t size, uint32_t sectorSize,
                         DiskLayout* layout) {
    *layout = DiskLayout{};
    layout->style = style == VDS_PST_GPT ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
    // Signature and GUID are both filled in whatever the style. They depend on the number alone,
    // so initialising a disk again gives the same identity; disk 3 gets the signature 0x4B520003.
    layout->signature = 0x4B520000u + number;
    // The changed mark keeps the id stored in the table different from the id NumberedId gives the
    // disk as a service object.
    layout->diskGuid = NumberedId(kDiskIdMark ^ 0xFFFF, number);
    SetEmptyGptBounds(size, sectorSize, layout);
  }

  DWORD Number() const { return number_; }

 private:
  DWORD number_;
};

// Describes the volume as it was when QueryPlexes was called; later changes in the files do not
// show here. The plex has no id of its own and reports the volume's.
class Plex final : public Object<IVdsVolumePlex> {
 public:
  explicit Plex(VdsVolume volume) : volume_(std::move(volume)) {}
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!SameGuid(iid, IID_IVdsVolumePlex) && !SameGuid(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddReference();
    *object = static_cast<IVdsVolumePlex*>(this);
    return S_OK;
  }
  HRESULT GetProperties(VDS_VOLUME_PLEX_PROP* properties) override {
    if (properties == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVdsVolumePlex::GetProperties")) return fault;
    *properties = VDS_VOLUME_PLEX_PROP{};
    properties->id = volume_.id;
    properties->type = volume_.type;
    for (const Extent& one : volume_.extents) properties->ullSize += one.length;
    // A stripe size is reported for striped and parity volumes alone; for the other types it is
    // zero. The number of members is simply the number of extents.
    const bool striped = volume_.type == VDS_VT_STRIPE || volume_.type == VDS_VT_PARITY;
    properties->ulStripeSize = striped ? kStripeSize : 0;
    properties->ulNumberOfMembers = static_cast<ULONG>(volume_.extents.size());
    return S_OK;
  }
  HRESULT GetVolume(IVdsVolume**) override { return E_NOTIMPL; }
  HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
    if (extents == nullptr || count == nullptr) return E_POINTER;
    *extents = nullptr;
    *count = 0;
    if (const HRESULT fault = Enter("IVdsVolumePlex::QueryExtents")) return fault;
    std::vector<VDS_DISK_EXTENT> found;
    for (const Extent& one : volume_.extents) {
      found.push_back({NumberedId(kDiskIdMark, one.disk), VDS_DET_DATA, one.offset, one.length,
                       volume_.id, volume_.id, 0});
    }
    return HandExtents(found, extents, count);
  }

 private:
  VdsVolume volume_;
};

// Works on its own copy of the volume: GetProperties reports that copy, and does not read the
// model again. Changes go to the file section whose name the copy carries.
class Volume final : public IVdsVolume, public IVdsVolumeMF, public RefCounted {
 public:
  explicit Volume(VdsVolume volume) : volume_(std::move(volume)) {}
  ULONG AddRef() override { return AddReference(); }
  ULONG Release() override { return ReleaseReference(); }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    return Answer<IVdsVolume, IVdsVolumeMF>(this, iid, object);
  }
  HRESULT GetProperties(VDS_VOLUME_PROP* properties) override {
    if (properties == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVdsVolume::GetProperties")) return fault;
    *properties = VDS_VOLUME_PROP{};
    properties->id = volume_.id;
    properties->type = volume_.type;
    properties->status = VDS_VS_ONLINE;
    properties->ulFlags = volume_.flags;
    for (const Extent& one : volume_.extents) properties->ullSize += one.length;
    // The device name comes from the copy, which is why CreateVolume fills it in before it makes
    // the object. The string is the caller's to free.
    properties->pwszName = TaskText(u"\\\\?\\GLOBALROOT" + volume_.device);
    return S_OK;
  }
  HRESULT GetPack(IVdsPack**) override { return E_NOTIMPL; }
  HRESULT QueryPlexes(IEnumVdsObject** plexes) override {
    if (plexes == nullptr) return E_POINTER;
    *plexes = nullptr;
    if (const HRESULT fault = Enter("IVdsVolume::QueryPlexes")) return fault;
    return Hand({static_cast<IVdsVolumePlex*>(new Plex(volume_))}, plexes);
  }
  HRESULT Extend(void*, LONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT Shrink(ULONGLONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT AddPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT BreakPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT RemovePlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT Delete(BOOL) override { return E_NOTIMPL; }
  HRESULT SetFlags(ULONG flags, BOOL) override {
    if (const HRESULT fault = Enter("IVdsVolume::SetFlags")) return fault;
    // Flags are added to those held and none are cleared: 0x1 held and 0x4 given make 0x5, written
    // as "0x5". The object's copy changes before the file is saved.
    volume_.flags |= flags;
    const std::string section = volume_.section;
    const ULONG now = volume_.flags;
    return FromError(ChangeWorld(
        [&](World& world) {
          for (Section& one : world.files[kVolumesFile].sections) {
            if (one.name != section) continue;
            // The old entry goes first so that the section keeps a single "vdsflags" with the full
            // value.
            std::erase_if(one.entries, [](const Entry& entry) { return entry.key == "vdsflags"; });
            one.entries.push_back({"vdsflags", "0x" + HexText(now)});
          }
        },
        {kVolumesFile}));
  }

  HRESULT GetFileSystemProperties(void*) override { return E_NOTIMPL; }
  HRESULT Format(DWORD type, LPWSTR label, DWORD unit, BOOL, BOOL, BOOL,
                 IVdsAsync** async) override {
    if (const HRESULT fault = Enter("IVdsVolumeMF::Format")) return fault;
    const char* name = type == VDS_FST_NTFS    ? "NTFS"
                       : type == VDS_FST_FAT32 ? "FAT32"
                       : type == VDS_FST_FAT   ? "FAT"
                                               : nullptr;
    if (name == nullptr) return E_INVALIDARG;
    // A null label is stored as an empty one, so formatting without a label also clears an earlier
    // label.
    const std::string text = label == nullptr ? std::string() : Wtf8FromUtf16(label);
    const std::string section = volume_.section;
    return RunOperation(
        [=](VDS_ASYNC_OUTPUT*) -> HRESULT {
          return FromError(ChangeWorld(
              [&](World& world) {
                for (Section& one : world.files[kVolumesFile].sections) {
                  if (one.name != section) continue;
                  // The three entries are replaced together, so nothing of the previous format
                  // remains. Formatting here changes just these entries; the operation writes
                  // nothing to the disk's image.
                  std::erase_if(one.entries, [](const Entry& entry) {
                    return entry.key == "filesystem" || entry.key == "label" ||
                           entry.key == "clustersize";
                  });
                  one.entries.push_back({"filesystem", name});
                  one.entries.push_back({"label", text});
                  one.entries.push_back({"clustersize", std::to_string(unit)});
                }
              },
              {kVolumesFile}));
        },
        VDS_ASYNCOUT_FORMAT, async);
  }
  HRESULT AddAccessPath(LPWSTR) override { return E_NOTIMPL; }
  HRESULT QueryAccessPaths(LPWSTR**, LONG*) override { return E_NOTIMPL; }
  HRESULT QueryReparsePoints(void**, LONG*) override { return E_NOTIMPL; }
  HRESULT DeleteAccessPath(LPWSTR, BOOL) override { return E_NOTIMPL; }
  HRESULT Mount() override { return E_NOTIMPL; }
  HRESULT Dismount(BOOL, BOOL) override {
    if (const HRESULT fault = Enter("IVdsVolumeMF::Dismount")) return fault;
    const std::string name = "\\\\.\\Volume" + volume_.section;
    const std::u16string path(name.begin(), name.end());
    // Goes through the ordinary file calls, as a client would. The world lock is not held at this
    // point, since Enter has already dropped it.
    const HANDLE device =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return FromError(GetLastError());
    DWORD returned = 0;
    const BOOL done =
        DeviceIoControl(device, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    // The error is taken before CloseHandle, which may set another last error.
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    CloseHandle(device);
    return FromError(error);
  }

 private:
  VdsVolume volume_;
};

// Knows its pack by id alone and looks it up in a new model on each call. Once the pack is gone,
// its calls give VDS_E_OBJECT_NOT_FOUND_SIM, though the object itself remains usable.
class Pack final : public Object<IVdsPack> {
 public:
  explicit Pack(const GUID& id) : id_(id) {}
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!SameGuid(iid, IID_IVdsPack) && !SameGuid(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddReference();
    *object = static_cast<IVdsPack*>(this);
    return S_OK;
  }
  HRESULT GetProperties(VDS_PACK_PROP* properties) override {
    if (properties == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVdsPack::GetProperties")) return fault;
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    const VdsPack* pack = model.Pack(id_);
    if (pack == nullptr) return VDS_E_OBJECT_NOT_FOUND_SIM;
    *properties = VDS_PACK_PROP{};
    properties->id = id_;
    properties->status = pack->status;
    // A pack without a name gets a null string, not an empty one; otherwise the caller frees it.
    properties->pwszName = pack->name.empty()
                               ? nullptr
                               : TaskText(std::u16string(pack->name.begin(), pack->name.end()));
    return S_OK;
  }
  HRESULT GetProvider(IVdsProvider** provider) override {
    if (provider == nullptr) return E_POINTER;
    *provider = nullptr;
    if (const HRESULT fault = Enter("IVdsPack::GetProvider")) return fault;
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    const VdsPack* pack = model.Pack(id_);
    if (pack == nullptr) return VDS_E_OBJECT_NOT_FOUND_SIM;
    IUnknown* made = NewProvider(pack->dynamic);
    const HRESULT result =
        made->QueryInterface(IID_IVdsProvider, reinterpret_cast<void**>(provider));
    made->Release();
    return result;
  }
  HRESULT QueryVolumes(IEnumVdsObject** volumes) override {
    if (volumes == nullptr) return E_POINTER;
    *volumes = nullptr;
    if (const HRESULT fault = Enter("IVdsPack::QueryVolumes")) return fault;
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    const VdsPack* pack = model.Pack(id_);
    if (pack == nullptr) return VDS_E_OBJECT_NOT_FOUND_SIM;
    std::vector<IUnknown*> found;
    for (const VdsVolume& volume : model.volumes) {
      // A volume belongs to the pack that holds the disk of its first extent, so a volume over two
      // packs is listed once. Comparing pointers works because both come from the same model. A
      // volume without extents is in no pack.
      if (!volume.extents.empty() && model.PackOf(volume.extents.front().disk) == pack) {
        found.push_back(NewVolume(volume));
      }
    }
    return Hand(std::move(found), volumes);
  }
  HRESULT QueryDisks(IEnumVdsObject** disks) override {
    if (disks == nullptr) return E_POINTER;
    *disks = nullptr;
    if (const HRESULT fault = Enter("IVdsPack::QueryDisks")) return fault;
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    const VdsPack* pack = model.Pack(id_);
    if (pack == nullptr) return VDS_E_OBJECT_NOT_FOUND_SIM;
    std::vector<IUnknown*> found;
    for (const DWORD disk : pack->disks) found.push_back(NewDisk(disk));
    return Hand(std::move(found), disks);
  }
  HRESULT CreateVolume(DWORD type, VDS_INPUT_DISK* disks, LONG count, ULONG,
                       IVdsAsync** async) override {
    if (disks == nullptr || count <= 0) return E_INVALIDARG;
    if (const HRESULT fault = Enter("IVdsPack::CreateVolume")) return fault;
    GUID id{};
    if (const HRESULT made = CoCreateGuid(&id)) return made;
    const GUID pack = id_;
    // The caller's array is copied, so the operation does not depend on it.
    const std::vector<VDS_INPUT_DISK> inputs(disks, disks + count);
    return RunOperation(
        [=](VDS_ASYNC_OUTPUT* output) -> HRESULT {
          VdsVolume volume;
          volume.id = id;
          volume.section = GuidText(id);
          volume.type = type;
          // Place picks the extents and, on MBR disks, writes their partition entries; the section
          // saved afterwards records what it chose.
          if (const HRESULT placed = Place(pack, inputs, &volume)) return placed;
          const HRESULT saved = FromError(ChangeWorld(
              [&](World& world) {
                Section section;
                section.name = volume.section;
                for (const Extent& one : volume.extents) {
                  section.entries.push_back({"extent", std::to_string(one.disk) + "," +
                                                           std::to_string(one.offset) + "," +
                                                           std::to_string(one.length)});
                }
                section.entries.push_back({"vdstype", std::to_string(type)});
                world.files[kVolumesFile].sections.push_back(std::move(section));
              },
              {kVolumesFile}));
          if (saved != S_OK) return saved;
          // The device name the file's new place gives it.
          const std::shared_ptr<const Model> read = ReadModel();
          // The device name is known only once the section is in the file, so the model is read
          // again and searched for the new id. Without this the volume handed out would have an
          // empty device in its name.
          for (const VdsVolume& one : read->volumes) {
            if (SameGuid(one.id, id)) volume.device = one.device;
          }
          // The reference passes to the output record, and from there to the first Wait or to the
          // destructor of Async.
          output->cv.pVolumeUnk = NewVolume(volume);
          return S_OK;
        },
        VDS_ASYNCOUT_CREATEVOLUME, async);
  }

  // An extent for each input disk of the pack at the first free space of its volumes' area; on
  // MBR the extent also gets a partition entry where a slot is free.
  static HRESULT Place(const GUID& pack, const std::vector<VDS_INPUT_DISK>& inputs,
                       VdsVolume* volume) {
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    for (const VDS_INPUT_DISK& input : inputs) {
      DWORD number = 0;
      DiskState state;
      uint64_t from = 0;
      uint64_t to = 0;
      const VdsPack* owner = nullptr;
      // The order of the tests matters: the number is needed to find the owner, and the disk must
      // be read before its volume area and sector size can be used. A disk of another pack, or one
      // without a dynamic partition, is refused.
      if (!NumberOfId(kDiskIdMark, input.diskId, &number) ||
          (owner = model.PackOf(number)) == nullptr || !SameGuid(owner->id, pack) ||
          ReadDiskState(number, &state) != ERROR_SUCCESS || !Disk::VolumeArea(state, &from, &to) ||
          input.ullSize == 0 || input.ullSize % state.sectorSize != 0) {
        return E_INVALIDARG;
      }
      std::vector<Extent> used;
      for (const VdsVolume& one : model.volumes) {
        for (const Extent& extent : one.extents) {
          if (extent.disk == number) used.push_back(extent);
        }
      }
      // Extents chosen for earlier inputs are not in the model yet. Counting them here keeps two
      // inputs for the same disk from getting the same space.
      for (const Extent& extent : volume->extents) {
        if (extent.disk == number) used.push_back(extent);
      }
      std::sort(used.begin(), used.end(),
                [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
      // Takes the first gap that is big enough. With the area starting at 1000 and 1000 to 1500
      // and 1800 to 2000 in use, a size of 300 goes to 1500, while 400 does not fit there and goes
      // to 2000.
      uint64_t at = from;
      for (const Extent& one : used) {
        if (one.offset >= at + input.ullSize) break;
        at = std::max(at, one.offset + one.length);
      }
      if (at + input.ullSize > to) return VDS_E_NOT_ENOUGH_SPACE_SIM;
      volume->extents.push_back({number, at, input.ullSize});
      // On GPT the one partition from DynamicPartition already covers the volumes, so no entry is
      // added for the extent.
      if (state.layout.style != PARTITION_STYLE_MBR) continue;
      const uint64_t offset = at;
      const uint64_t length = input.ullSize;
      const DWORD entry =
          EditDiskLayout(number, [offset, length](DiskLayout* layout, uint64_t, uint32_t) {
            CREATE_PARTITION_PARAMETERS ldm{};
            ldm.style = VDS_PST_MBR;
            ldm.MbrPartInfo.partitionType = 0x42;
            // A full table leaves the extent without an entry.
            static_cast<void>(Disk::AddPartition(ldm, offset, length, layout));
            return DWORD{ERROR_SUCCESS};
          });
      if (entry != ERROR_SUCCESS) return FromError(entry);
    }
    return S_OK;
  }
  // Takes an unallocated disk into the pack; a basic pack initialises it in the style asked.
  HRESULT AddDisk(VDS_OBJECT_ID diskId, DWORD style, BOOL) override {
    if (const HRESULT fault = Enter("IVdsPack::AddDisk")) return fault;
    DWORD number = 0;
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    const VdsPack* pack = model.Pack(id_);
    if (pack == nullptr) return VDS_E_OBJECT_NOT_FOUND_SIM;
    if (!NumberOfId(kDiskIdMark, diskId, &number) ||
        std::find(model.disks.begin(), model.disks.end(), number) == model.disks.end()) {
      return VDS_E_OBJECT_NOT_FOUND_SIM;
    }
    // A disk with a table has a pack of its own in the model, so this refuses it too; it must be
    // cleaned first to become unallocated.
    if (model.PackOf(number) != nullptr) return VDS_E_DISK_NOT_EMPTY_SIM;
    // An `own` pack exists only in the model and has no section where a disk could be added.
    if (pack->own || (style != VDS_PST_MBR && style != VDS_PST_GPT)) return E_INVALIDARG;
    const bool dynamic = pack->dynamic;
    // The table is written before the pack's section, so a disk that could not be initialised is
    // not listed in the pack.
    const DWORD initialised = EditDiskLayout(
        number,
        [style, number, dynamic](DiskLayout* layout, uint64_t size, uint32_t sectorSize) -> DWORD {
          Disk::EmptyTable(style, number, size, sectorSize, layout);
          // Has to follow EmptyTable, which clears the partitions and sets the GPT bounds that
          // this step reads.
          if (dynamic) Disk::DynamicPartition(size, sectorSize, layout);
          return ERROR_SUCCESS;
        });
    if (initialised != ERROR_SUCCESS) return FromError(initialised);
    const std::string section = GuidText(id_);
    return FromError(ChangeWorld(
        [&](World& world) {
          for (Section& one : world.files[kVdsFile].sections) {
            // GuidText writes capitals, but the file may spell the id in either case, so both
            // names are folded before comparing.
            if (FoldBytes(one.name) == FoldBytes(section)) {
              one.entries.push_back({"disk", std::to_string(number)});
            }
          }
        },
        {kVdsFile}));
  }

 private:
  GUID id_;
};

// One class serves both providers; `dynamic_` decides the id, the name, the flags and which packs
// are listed.
class Provider final : public IVdsProvider, public IVdsSwProvider, public RefCounted {
 public:
  explicit Provider(bool dynamic) : dynamic_(dynamic) {}
  ULONG AddRef() override { return AddReference(); }
  ULONG Release() override { return ReleaseReference(); }
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    return Answer<IVdsProvider, IVdsSwProvider>(this, iid, object);
  }
  HRESULT GetProperties(VDS_PROVIDER_PROP* properties) override {
    if (properties == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IVdsProvider::GetProperties")) return fault;
    *properties = VDS_PROVIDER_PROP{};
    properties->id = dynamic_ ? VDS_SIM_DYNAMIC_PROVIDER : VDS_SIM_BASIC_PROVIDER;
    properties->type = VDS_PT_SOFTWARE;
    properties->ulFlags = dynamic_ ? VDS_PF_DYNAMIC : 0;
    properties->pwszName = TaskText(dynamic_ ? u"Dynamic disks" : u"Basic disks");
    return S_OK;
  }
  HRESULT QueryPacks(IEnumVdsObject** packs) override {
    if (packs == nullptr) return E_POINTER;
    *packs = nullptr;
    if (const HRESULT fault = Enter("IVdsSwProvider::QueryPacks")) return fault;
    std::vector<IUnknown*> found;
    const std::shared_ptr<const Model> read = ReadModel();
    for (const VdsPack& pack : read->packs) {
      // The packs that ReadModel adds for single disks are not dynamic, so they come under the
      // basic provider.
      if (pack.dynamic == dynamic_) found.push_back(NewPack(pack.id));
    }
    return Hand(std::move(found), packs);
  }
  HRESULT CreatePack(IVdsPack** pack) override {
    if (pack == nullptr) return E_POINTER;
    *pack = nullptr;
    if (const HRESULT fault = Enter("IVdsSwProvider::CreatePack")) return fault;
    // The dynamic provider keeps one online pack.
    if (dynamic_) {
      const std::shared_ptr<const Model> read = ReadModel();
      const Model& model = *read;
      // A pack without a "status" entry counts as online, so a second dynamic pack is refused
      // right after the first is made. The basic provider has no such limit.
      if (std::any_of(model.packs.begin(), model.packs.end(), [](const VdsPack& one) {
            return one.dynamic && one.status == VDS_PS_ONLINE;
          })) {
        return VDS_E_ONLINE_PACK_EXISTS_SIM;
      }
    }
    GUID id{};
    if (const HRESULT made = CoCreateGuid(&id)) return made;
    const bool dynamic = dynamic_;
    const DWORD saved = ChangeWorld(
        [&](World& world) {
          Section section;
          section.name = GuidText(id);
          // Only the provider is written: the pack starts without disks or a name, and AddDisk
          // fills it later.
          section.entries.push_back({"provider", dynamic ? "dynamic" : "basic"});
          world.files[kVdsFile].sections.push_back(std::move(section));
        },
        {kVdsFile});
    if (saved != ERROR_SUCCESS) return FromError(saved);
    *pack = new Pack(id);
    return S_OK;
  }

 private:
  bool dynamic_;
};

class Service final : public Object<IVdsService> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!SameGuid(iid, IID_IVdsService) && !SameGuid(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddReference();
    *object = static_cast<IVdsService*>(this);
    return S_OK;
  }
  HRESULT IsServiceReady() override { return Enter("IVdsService::IsServiceReady"); }
  HRESULT WaitForServiceReady() override { return Enter("IVdsService::WaitForServiceReady"); }
  HRESULT GetProperties(void*) override { return E_NOTIMPL; }
  HRESULT QueryProviders(DWORD masks, IEnumVdsObject** providers) override {
    if (providers == nullptr) return E_POINTER;
    *providers = nullptr;
    if (const HRESULT fault = Enter("IVdsService::QueryProviders")) return fault;
    std::vector<IUnknown*> found;
    // The basic provider comes first, then the dynamic one. A mask without the software bit
    // succeeds with an empty enumeration.
    if ((masks & VDS_QUERY_SOFTWARE_PROVIDERS) != 0) {
      found.push_back(NewProvider(false));
      found.push_back(NewProvider(true));
    }
    return Hand(std::move(found), providers);
  }
  HRESULT QueryMaskedDisks(IEnumVdsObject**) override { return E_NOTIMPL; }
  HRESULT QueryUnallocatedDisks(IEnumVdsObject** disks) override {
    if (disks == nullptr) return E_POINTER;
    *disks = nullptr;
    if (const HRESULT fault = Enter("IVdsService::QueryUnallocatedDisks")) return fault;
    const std::shared_ptr<const Model> read = ReadModel();
    const Model& model = *read;
    std::vector<IUnknown*> found;
    for (const DWORD disk : model.disks) {
      // No pack means that the disk is in none of the file's packs and has neither a table nor a
      // volume's extent, as ReadModel decides.
      if (model.PackOf(disk) == nullptr) found.push_back(NewDisk(disk));
    }
    return Hand(std::move(found), disks);
  }
};

// The entry point for clients: CoCreateInstanceEx makes one for CLSID_VdsLoader, and LoadService
// gives the service from which the other objects are reached.
class Loader final : public Object<IVdsServiceLoader> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!SameGuid(iid, IID_IVdsServiceLoader) && !SameGuid(iid, IID_IUnknown)) {
      return E_NOINTERFACE;
    }
    AddReference();
    *object = static_cast<IVdsServiceLoader*>(this);
    return S_OK;
  }
  HRESULT LoadService(LPWSTR, IVdsService** service) override {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    {
      // Calls EnterCall directly instead of Enter, because the lock is held here for the state
      // check as well, and Enter would lock it a second time.
      const std::lock_guard<std::mutex> lock(WorldLock());
      World& world = CurrentWorld();
      if (const DWORD error = EnterCall("IVdsServiceLoader::LoadService")) {
        return static_cast<HRESULT>(error);
      }
      // Looked at on each load, so changing the state takes effect for the next caller; a Service
      // already handed out does not check it.
      if (world.files[kVdsFile].Value("service", "state") == "stopped") {
        return HRESULT_RPC_SERVER_UNAVAILABLE;
      }
    }
    *service = new Service;
    return S_OK;
  }
};

// The cast names one interface because Disk inherits IUnknown by several paths and the direct
// conversion would be ambiguous. It must be the first interface, as Answer returns that one for
// IUnknown too.
IUnknown* NewDisk(DWORD number) {
  return static_cast<IVdsDisk*>(new Disk(number));
}
IUnknown* NewPack(const GUID& id) {
  return static_cast<IVdsPack*>(new Pack(id));
}
IUnknown* NewVolume(const VdsVolume& volume) {
  return static_cast<IVdsVolume*>(new Volume(volume));
}
IUnknown* NewProvider(bool dynamic) {
  return static_cast<IVdsProvider*>(new Provider(dynamic));
}

}  // namespace

HRESULT CoCreateInstanceEx(const GUID& classId, IUnknown* outer, DWORD context, COSERVERINFO*,
                           DWORD count, MULTI_QI* results) {
  if (results == nullptr || count == 0) return E_INVALIDARG;
  // The results are cleared before anything can fail, so on an early return the caller finds null
  // pointers and not old ones.
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = E_NOINTERFACE;
  }
  if (const HRESULT fault = Enter("CoCreateInstanceEx")) return fault;
  DWORD made = 0;
  for (DWORD i = 0; i < count; ++i) {
    // A request without an interface id keeps its E_NOINTERFACE and counts as not made.
    if (results[i].pIID == nullptr) continue;
    void* object = nullptr;
    if (SameGuid(classId, CLSID_VdsLoader)) {
      if (outer != nullptr) return REGDB_E_CLASSNOTREG;
      IUnknown* loader = new Loader;
      results[i].hr = loader->QueryInterface(*results[i].pIID, &object);
      // Drops the reference from `new`. After a successful QueryInterface the caller's reference
      // remains; after a failed one the loader is destroyed here.
      loader->Release();
    } else {
      results[i].hr = CoCreateInstance(classId, outer, context, *results[i].pIID, &object);
      // An unknown class would fail for each interface alike, so the call ends with that code
      // instead of E_NOINTERFACE.
      if (results[i].hr == REGDB_E_CLASSNOTREG) return REGDB_E_CLASSNOTREG;
    }
    results[i].pItf = static_cast<IUnknown*>(object);
    if (results[i].hr == S_OK) ++made;
  }
  // With three interfaces asked for, three made give S_OK, none gives E_NOINTERFACE, and one or
  // two give CO_S_NOTALLINTERFACES. That last code is a success, so the caller must check each
  // `hr`.
  return made == count ? S_OK : made == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

// malloc may return null for zero bytes, so one byte is asked for instead; null then means that
// memory ran out and nothing else.
void* CoTaskMemAlloc(size_t bytes) {
  return std::malloc(bytes == 0 ? 1 : bytes);
}

// Pairs with CoTaskMemAlloc, so both must use the same heap. A null block is allowed and does
// nothing, as with free.
void CoTaskMemFree(void* block) {
  std::free(block);
}
