// The virtual library's inventory, storage folders, clusters and objects.
#include "vldlib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "dcs/status.h"
#include "sup/datetime.h"
#include "sup/guid.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr TRACE_MESSAGE kTrace = 310;
constexpr TRACE_MESSAGE kCritical = 1952;
constexpr char kLockName[] = "Vld: Mutex";
constexpr char kNewSuffix[] = ".new";
constexpr uint32_t kCreateChunkSectors = 256;  // 1 MiB of cluster table per write
constexpr uint32_t kNoSlot = 0xFFFFFFFF;

VLD_FAT_ENTRY Unavailable() {
  return {VLD_NO_FOLDER, 0, VLD_CHAIN_UNAVAILABLE, 0, {}};
}
VLD_FAT_ENTRY Available(uint32_t folder) {
  return {folder, 0, VLD_CHAIN_AVAILABLE, 0, {}};
}

// A chain word that names another cluster, or the end of a chain.
bool IsLink(uint32_t chain) {
  return chain == VLD_CHAIN_LAST || chain < VLD_CLUSTERS;
}

bool SameGuid(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

}  // namespace

VldLibrary::VldLibrary(std::unique_ptr<VldFiles> files, VLD_HOST host)
    : files_(std::move(files)), host_(std::move(host)), sector_(VLD_FAT_SECTOR_BYTES) {}

VldLibrary::~VldLibrary() {
  Close();
  if (lock_ != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(lock_));
}

// The new inventory is built whole under a temporary name and renamed into place, so that a
// failure leaves either no inventory or the complete one.
uint32_t VldLibrary::Create(const std::string& path, const VLD_CONFIG& defaults) {
  uint32_t inventoryId = 0;
  uint32_t status = host_.nextInventoryId ? host_.nextInventoryId(&inventoryId) : SVC_NOT_HANDLED;
  if (status != SVC_OK) return status;
  const std::string temporary = path + kNewSuffix;
  if (files_->Exists(temporary)) SUP_IGNORE_STATUS(files_->Remove(temporary, false));

  VLD_CONTROL control{};
  control.libraryId = defaults.libraryId;
  control.drives = std::clamp<uint32_t>(defaults.drives, 1, VLD_MAX_DRIVES);
  control.slots = std::clamp<uint32_t>(defaults.slots, 1, VLD_MAX_SLOTS);
  control.ports = std::min<uint32_t>(defaults.ports, VLD_MAX_PORTS);
  control.capabilities = VLD_CAPABILITIES_NEW;
  control.capacity = defaults.capacity;
  control.archiveDelay = defaults.archiveDelay;
  control.flags = defaults.flags;
  std::memcpy(control.policy, defaults.policy, VLD_POLICY_BYTES);

  SVC_HANDLE file = 0;
  status = files_->Open(temporary, VldFiles::kReadWrite | VldFiles::kTruncate, &file);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> buffer(VLD_CONTROL_BYTES);
  VldPutControl(control, buffer.data());
  status = VldWriteAll(*files_, file, 0, VLD_CONTROL_BYTES, buffer.data());

  buffer.assign(uint64_t{kCreateChunkSectors} * VLD_FAT_SECTOR_BYTES, 0);
  const VLD_FAT_ENTRY unavailable = Unavailable();
  for (size_t at = 0; at < buffer.size(); at += VLD_FAT_ENTRY_BYTES) {
    VldPutFatEntry(unavailable, buffer.data() + at);
  }
  for (uint32_t sector = 0; status == SVC_OK && sector < VLD_FAT_SECTORS;
       sector += kCreateChunkSectors) {
    status = VldWriteAll(*files_, file, VldSectorOffset(sector),
                         static_cast<uint32_t>(buffer.size()), buffer.data());
  }

  buffer.assign(uint64_t{VLD_ELEMENTS} * VLD_MEDIA_BYTES, 0);
  uint32_t serial = inventoryId * 10000 + 1;
  for (uint32_t element = VLD_FIRST_SLOT; status == SVC_OK && element < VLD_ELEMENTS; ++element) {
    VLD_MEDIA media{};
    status = SvcNewGuid(&media.guid);
    media.firstCluster = VLD_NO_CLUSTER;
    media.serial = serial++;
    VldPutMedia(media, buffer.data() + uint64_t{element} * VLD_MEDIA_BYTES);
  }
  if (status == SVC_OK) {
    status = VldWriteAll(*files_, file, VLD_MEDIA_OFFSET, static_cast<uint32_t>(buffer.size()),
                         buffer.data());
  }
  if (status == SVC_OK) status = files_->Flush(file);
  const uint32_t closed = files_->Close(file);
  if (status == SVC_OK) status = closed;
  if (status == SVC_OK) status = files_->Rename(temporary, path);
  if (status != SVC_OK) {
    Msg(kCritical, "Vld: Failed to create inventory file %s (%lu)", path.c_str(),
        static_cast<unsigned long>(status));
    SUP_IGNORE_STATUS(files_->Remove(temporary, false));
    return VLD_STATUS_WRITE_INVENTORY;
  }
  return SVC_OK;
}

uint32_t VldLibrary::Open(const std::string& directory, const VLD_CONFIG& defaults) {
  if (inventory_ != 0) return SVC_BAD_ARGUMENT;
  if (lock_ == 0) {
    const uint32_t status = SvcAllocateResourceLock(kLockName, &lock_);
    if (status != SVC_OK) return status;
  }
  uint32_t status = files_->MakeDirectory(directory);
  if (status != SVC_OK) return status;
  const std::string path = VldJoin(directory, VLD_INVENTORY_NAME);
  bool created = false;
  if (!files_->Exists(path)) {
    status = Create(path, defaults);
    if (status != SVC_OK) return status;
    created = true;
  }
  SVC_HANDLE file = 0;
  status = files_->Open(path, VldFiles::kReadWrite, &file);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> buffer(VLD_CONTROL_BYTES);
  VLD_CONTROL control{};
  status = VldReadAll(*files_, file, 0, VLD_CONTROL_BYTES, buffer.data());
  if (status == SVC_OK) status = VldGetControl(buffer.data(), buffer.size(), &control);
  if (status != SVC_OK) {
    Msg(kTrace, "Vld: Failed to read control from inventory file at offset %lu %e", 0ul, status);
    SUP_IGNORE_STATUS(files_->Close(file));
    return VLD_STATUS_READ_INVENTORY;
  }
  Guard guard(lock_);
  inventory_ = file;
  directory_ = directory;
  control_ = std::move(control);
  control_.libraryFolder = directory;
  cachedSector_ = VLD_NO_CLUSTER;
  lowestAvailable_ = 0;
  status = WriteControlLocked();
  if (status == SVC_OK && created) {
    // A new library's folders come from its default configuration.
    const uint32_t synced = SyncPathsLocked(defaults);
    if (synced != SVC_OK) {
      Msg(kTrace, "Vld: Storage folders of the new library not set (%lu)",
          static_cast<unsigned long>(synced));
    }
  }
  return status;
}

void VldLibrary::Close() {
  Guard guard(lock_);
  if (inventory_ != 0) SUP_IGNORE_STATUS(files_->Close(inventory_));
  inventory_ = 0;
  cachedSector_ = VLD_NO_CLUSTER;
}

VLD_CONTROL VldLibrary::Control() {
  Guard guard(lock_);
  return control_;
}

void VldLibrary::SetMinimumFreeSpace(uint32_t megabytes) {
  Guard guard(lock_);
  minimumFree_ = megabytes;
}

std::string VldLibrary::ControlPath(const SVC_GUID& cartridge) {
  Guard guard(lock_);
  return VldJoin(control_.libraryFolder, VldGuidText(cartridge) + VLD_CONTROL_SUFFIX);
}

uint32_t VldLibrary::WriteControlLocked() {
  std::vector<uint8_t> buffer(VLD_CONTROL_BYTES);
  VldPutControl(control_, buffer.data());
  const uint32_t status = VldWriteAll(*files_, inventory_, 0, VLD_CONTROL_BYTES, buffer.data());
  if (status == SVC_OK) return SVC_OK;
  Msg(kCritical, "Vld: Failed to write control to inventory file at offset %lu %e", 0ul, status);
  return VLD_STATUS_WRITE_INVENTORY;
}

uint32_t VldLibrary::ValidElementLocked(uint32_t element) const {
  const bool valid = element < control_.drives ||
                     (element >= VLD_FIRST_SLOT && element < VLD_FIRST_SLOT + control_.slots) ||
                     (element >= VLD_FIRST_PORT && element < VLD_FIRST_PORT + control_.ports);
  return valid ? SVC_OK : SVC_BAD_ARGUMENT;
}

uint32_t VldLibrary::ValidElement(uint32_t element) {
  Guard guard(lock_);
  return ValidElementLocked(element);
}

uint32_t VldLibrary::ReadMediaLocked(uint32_t element, VLD_MEDIA* media) {
  if (inventory_ == 0) return SVC_NOT_RUNNING;
  if (element >= VLD_ELEMENTS) return SVC_BAD_ARGUMENT;
  uint8_t buffer[VLD_MEDIA_BYTES];
  const uint64_t offset = VldMediaOffset(element);
  uint32_t status = VldReadAll(*files_, inventory_, offset, VLD_MEDIA_BYTES, buffer);
  if (status == SVC_OK) status = VldGetMedia(buffer, sizeof buffer, media);
  if (status == SVC_OK) return SVC_OK;
  Msg(kCritical, "Vld: Failed to read inventory file at offset %lu %e",
      static_cast<unsigned long>(offset), status);
  return VLD_STATUS_READ_INVENTORY;
}

uint32_t VldLibrary::WriteMediaLocked(uint32_t element, const VLD_MEDIA& media) {
  if (inventory_ == 0) return SVC_NOT_RUNNING;
  if (element >= VLD_ELEMENTS) return SVC_BAD_ARGUMENT;
  uint8_t buffer[VLD_MEDIA_BYTES];
  VldPutMedia(media, buffer);
  const uint64_t offset = VldMediaOffset(element);
  const uint32_t status = VldWriteAll(*files_, inventory_, offset, VLD_MEDIA_BYTES, buffer);
  if (status == SVC_OK) return SVC_OK;
  Msg(kCritical, "Vld: Failed to write inventory file at offset %lu %e",
      static_cast<unsigned long>(offset), status);
  return VLD_STATUS_WRITE_INVENTORY;
}

uint32_t VldLibrary::ReadMedia(uint32_t element, VLD_MEDIA* media) {
  Guard guard(lock_);
  return ReadMediaLocked(element, media);
}

uint32_t VldLibrary::WriteMedia(uint32_t element, const VLD_MEDIA& media) {
  Guard guard(lock_);
  return WriteMediaLocked(element, media);
}

uint32_t VldLibrary::LoadSector(uint32_t cluster) {
  if (inventory_ == 0) return SVC_NOT_RUNNING;
  if (cluster >= VLD_CLUSTERS) return SVC_BAD_ARGUMENT;
  const uint32_t sector = cluster / VLD_FAT_ENTRIES_PER_SECTOR;
  if (sector == cachedSector_) return SVC_OK;
  cachedSector_ = VLD_NO_CLUSTER;
  const uint64_t offset = VldSectorOffset(sector);
  const uint32_t status =
      VldReadAll(*files_, inventory_, offset, VLD_FAT_SECTOR_BYTES, sector_.data());
  if (status != SVC_OK) {
    Msg(kCritical, "Vld: Failed to read fat sector from inventory at offset %lu %e",
        static_cast<unsigned long>(offset), status);
    return VLD_STATUS_READ_INVENTORY;
  }
  cachedSector_ = sector;
  return SVC_OK;
}

uint32_t VldLibrary::ReadEntryLocked(uint32_t cluster, VLD_FAT_ENTRY* entry) {
  const uint32_t status = LoadSector(cluster);
  if (status != SVC_OK) return status;
  const size_t slot = cluster % VLD_FAT_ENTRIES_PER_SECTOR;
  return VldGetFatEntry(sector_.data() + slot * VLD_FAT_ENTRY_BYTES, VLD_FAT_ENTRY_BYTES, entry);
}

uint32_t VldLibrary::ReadEntry(uint32_t cluster, VLD_FAT_ENTRY* entry) {
  Guard guard(lock_);
  return ReadEntryLocked(cluster, entry);
}

// The sector reaches the file before the cache holds the change: a failed write leaves the
// cache as the file is.
uint32_t VldLibrary::WriteEntryLocked(uint32_t cluster, const VLD_FAT_ENTRY& entry) {
  uint32_t status = LoadSector(cluster);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> changed = sector_;
  VldPutFatEntry(entry,
                 changed.data() + (cluster % VLD_FAT_ENTRIES_PER_SECTOR) * VLD_FAT_ENTRY_BYTES);
  const uint64_t offset = VldSectorOffset(cachedSector_);
  status = VldWriteAll(*files_, inventory_, offset, VLD_FAT_SECTOR_BYTES, changed.data());
  if (status != SVC_OK) {
    Msg(kCritical, "Vld: Failed to write fat sector to inventory at offset %lu %e",
        static_cast<unsigned long>(offset), status);
    RestoreSector(offset);
    return VLD_STATUS_WRITE_INVENTORY;
  }
  sector_ = std::move(changed);
  if (entry.chain == VLD_CHAIN_AVAILABLE) lowestAvailable_ = std::min(lowestAvailable_, cluster);
  return SVC_OK;
}

// A failed sector write may have left part of it in the file: the sector as it was goes back,
// so that no entry claims a cluster that nothing names.
void VldLibrary::RestoreSector(uint64_t offset) {
  if (VldWriteAll(*files_, inventory_, offset, VLD_FAT_SECTOR_BYTES, sector_.data()) != SVC_OK) {
    cachedSector_ = VLD_NO_CLUSTER;
  }
}

std::string VldLibrary::ClusterPath(const SVC_GUID& cartridge, const VLD_FAT_ENTRY& entry) const {
  if (entry.folder >= VLD_FOLDERS || control_.folders[entry.folder].empty()) return {};
  return VldJoin(control_.folders[entry.folder], VldExtentName(cartridge, entry.extent));
}

// ---- Storage folders ----

// Administrators may name absolute folders, but only existing, canonical ones: no "..", no
// link leading elsewhere.
uint32_t VldLibrary::CheckFolderPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() >= VLD_FOLDER_PATH_BYTES) {
    return SVC_BAD_ARGUMENT;
  }
  if (path.find("/../") != std::string::npos || path.ends_with("/..") ||
      path.find("/./") != std::string::npos || path.ends_with("/.")) {
    return SVC_BAD_ARGUMENT;
  }
  std::string canonical;
  if (files_->Canonical(path, &canonical) != SVC_OK) return SVC_BAD_ARGUMENT;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return canonical == trimmed ? SVC_OK : SVC_BAD_ARGUMENT;
}

// Walks the table from cluster 0, making unavailable clusters available in the folder while
// it has fewer than `target`, and available ones of the folder unavailable while it has more.
// Clusters in use are never taken away. A sector is written when it changed; the count
// follows what reached the file.
uint32_t VldLibrary::AssignClusters(uint32_t folder, uint32_t target) {
  uint32_t status = SVC_OK;
  for (uint32_t sector = 0; sector < VLD_FAT_SECTORS && control_.assigned[folder] != target;
       ++sector) {
    status = LoadSector(sector * VLD_FAT_ENTRIES_PER_SECTOR);
    if (status != SVC_OK) break;
    std::vector<uint8_t> changed = sector_;
    uint32_t assigned = control_.assigned[folder];
    for (uint32_t slot = 0; slot < VLD_FAT_ENTRIES_PER_SECTOR && assigned != target; ++slot) {
      uint8_t* at = changed.data() + slot * VLD_FAT_ENTRY_BYTES;
      VLD_FAT_ENTRY entry{};
      SUP_IGNORE_STATUS(VldGetFatEntry(at, VLD_FAT_ENTRY_BYTES, &entry));
      if (assigned < target && entry.chain == VLD_CHAIN_UNAVAILABLE) {
        VldPutFatEntry(Available(folder), at);
        ++assigned;
      } else if (assigned > target && entry.chain == VLD_CHAIN_AVAILABLE &&
                 entry.folder == folder) {
        VldPutFatEntry(Unavailable(), at);
        --assigned;
      }
    }
    if (assigned == control_.assigned[folder]) continue;
    const uint64_t offset = VldSectorOffset(sector);
    status = VldWriteAll(*files_, inventory_, offset, VLD_FAT_SECTOR_BYTES, changed.data());
    if (status != SVC_OK) {
      RestoreSector(offset);
      status = VLD_STATUS_WRITE_INVENTORY;
      break;
    }
    sector_ = std::move(changed);
    lowestAvailable_ = std::min(lowestAvailable_, sector * VLD_FAT_ENTRIES_PER_SECTOR);
    control_.assigned[folder] = assigned;
  }
  const uint32_t written = WriteControlLocked();
  return status != SVC_OK ? status : written;
}

uint32_t VldLibrary::RemovePath(uint32_t folder) {
  uint32_t status = AssignClusters(folder, 0);
  if (status != SVC_OK || control_.assigned[folder] != 0) return status;
  SUP_IGNORE_STATUS(files_->RemoveDirectory(control_.folders[folder]));
  control_.folders[folder].clear();
  control_.minimumFree[folder] = 0;
  control_.inUse[folder] = 0;
  return WriteControlLocked();
}

uint32_t VldLibrary::ApplyConfig(const VLD_CONFIG& config) {
  Guard guard(lock_);
  if (inventory_ == 0) return SVC_NOT_RUNNING;
  for (const std::string& path : config.folders) {
    if (!path.empty() && CheckFolderPath(path) != SVC_OK) return SVC_BAD_ARGUMENT;
  }
  control_.drives = std::clamp<uint32_t>(config.drives, 1, VLD_MAX_DRIVES);
  control_.slots = std::clamp<uint32_t>(config.slots, 1, VLD_MAX_SLOTS);
  control_.ports = std::min<uint32_t>(config.ports, VLD_MAX_PORTS);
  control_.archiveDelay = config.archiveDelay;
  control_.capacity = config.capacity;
  control_.flags = config.flags;
  control_.libraryId = config.libraryId;
  std::memcpy(control_.policy, config.policy, VLD_POLICY_BYTES);
  const uint32_t status = WriteControlLocked();
  return status != SVC_OK ? status : SyncPathsLocked(config);
}

uint32_t VldLibrary::SyncPaths(const VLD_CONFIG& config) {
  Guard guard(lock_);
  return SyncPathsLocked(config);
}

uint32_t VldLibrary::SyncPathsLocked(const VLD_CONFIG& config) {
  if (inventory_ == 0) return SVC_NOT_RUNNING;
  for (const std::string& path : config.folders) {
    if (!path.empty() && CheckFolderPath(path) != SVC_OK) return SVC_BAD_ARGUMENT;
  }
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  char probe[16];
  std::snprintf(probe, sizeof probe, "%x", now);
  uint32_t newToOld[VLD_FOLDERS];
  uint32_t oldToNew[VLD_FOLDERS];
  std::fill(std::begin(newToOld), std::end(newToOld), kNoSlot);
  std::fill(std::begin(oldToNew), std::end(oldToNew), kNoSlot);

  // The same directory may be named by another path: a probe made in an old folder and seen
  // under a new path matches them.
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    if (config.folders[i].empty()) continue;
    SVC_HANDLE file = 0;
    const std::string own = VldJoin(config.folders[i], probe);
    uint32_t status = files_->Open(own, VldFiles::kReadWrite | VldFiles::kTruncate, &file);
    if (status != SVC_OK) return status;
    SUP_IGNORE_STATUS(files_->Close(file));
    status = files_->Remove(own, false);
    if (status != SVC_OK) return status;
    for (uint32_t j = 0; j < VLD_FOLDERS; ++j) {
      if (control_.folders[j].empty() || oldToNew[j] != kNoSlot) continue;
      const std::string old = VldJoin(control_.folders[j], probe);
      if (files_->Open(old, VldFiles::kReadWrite | VldFiles::kTruncate, &file) != SVC_OK) continue;
      SUP_IGNORE_STATUS(files_->Close(file));
      if (files_->Exists(own)) {
        newToOld[i] = j;
        oldToNew[j] = i;
      }
      SUP_IGNORE_STATUS(files_->Remove(old, false));
      if (newToOld[i] != kNoSlot) break;
    }
  }

  uint32_t remembered = SVC_OK;
  for (uint32_t j = 0; j < VLD_FOLDERS; ++j) {
    if (control_.folders[j].empty()) continue;
    uint32_t status = SVC_OK;
    if (oldToNew[j] == kNoSlot || config.clusters[oldToNew[j]] == 0) {
      status = RemovePath(j);
    } else {
      const uint32_t i = oldToNew[j];
      control_.folders[j] = config.folders[i];
      control_.minimumFree[j] = config.minimumFree[i];
      status = AssignClusters(j, config.clusters[i]);
    }
    if (status == VLD_STATUS_WRITE_INVENTORY) return status;
    if (status != SVC_OK) remembered = status;
  }
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    if (config.folders[i].empty() || newToOld[i] != kNoSlot || config.clusters[i] == 0) continue;
    uint32_t k = 0;
    while (k < VLD_FOLDERS && !control_.folders[k].empty()) ++k;
    if (k == VLD_FOLDERS) break;
    control_.folders[k] = config.folders[i];
    control_.minimumFree[k] = config.minimumFree[i];
    control_.assigned[k] = 0;
    control_.inUse[k] = 0;
    const uint32_t status = AssignClusters(k, config.clusters[i]);
    if (status == VLD_STATUS_WRITE_INVENTORY) return status;
    if (status != SVC_OK) remembered = status;
  }
  return remembered;
}

// ---- Clusters ----

// First fit from cluster 0. A folder counts only when its free space can be read and is at
// least its threshold; each folder's free space is read once per allocation. The walk starts at
// the lowest cluster that may be available, so that a pool almost full is not read whole for
// every cluster taken.
uint32_t VldLibrary::Allocate(const VLD_MEDIA& media, uint32_t extent, uint32_t* cluster) {
  for (;;) {
    enum Known : uint8_t { kUnknown, kEnough, kShort };
    Known known[VLD_FOLDERS] = {kUnknown, kUnknown, kUnknown, kUnknown};
    uint32_t found = VLD_NO_CLUSTER;
    uint32_t firstAvailable = VLD_CLUSTERS;
    VLD_FAT_ENTRY entry{};
    for (uint32_t c = lowestAvailable_; c < VLD_CLUSTERS && found == VLD_NO_CLUSTER; ++c) {
      const uint32_t status = ReadEntryLocked(c, &entry);
      if (status != SVC_OK) return status;
      if (entry.chain != VLD_CHAIN_AVAILABLE || entry.folder >= VLD_FOLDERS) continue;
      firstAvailable = std::min(firstAvailable, c);
      const uint32_t f = entry.folder;
      if (known[f] == kUnknown) {
        uint32_t free = 0;
        const uint32_t threshold = std::max(control_.minimumFree[f], minimumFree_);
        const bool named = !control_.folders[f].empty();
        const uint32_t read = named ? files_->FreeSpace(control_.folders[f], &free) : SVC_OK;
        const bool readable = named && read == SVC_OK;
        // A free space that cannot be read does not refuse the folder: its writes tell whether
        // it takes data, and fail with the file system's reason when it does not.
        known[f] = named && (!readable || free >= threshold) ? kEnough : kShort;
        if (named && !readable) {
          Msg(kCritical, "Vld: Free space of storage folder %s cannot be read (%e), taking it",
              control_.folders[f].c_str(), read);
        }
        if (readable && known[f] == kShort) {
          Msg(kCritical,
              "Vld: Storage folder %s has %lu MiB free, below the %lu MiB it must keep free",
              control_.folders[f].c_str(), static_cast<unsigned long>(free),
              static_cast<unsigned long>(threshold));
        }
      }
      if (known[f] == kEnough) found = c;
    }
    lowestAvailable_ = firstAvailable;
    if (found == VLD_NO_CLUSTER) {
      const uint32_t status = Reclaim(media);
      if (status != SVC_OK) return status;
      continue;
    }
    const uint32_t folder = entry.folder;
    uint32_t status = WriteEntryLocked(found, {folder, extent, VLD_CHAIN_LAST, 0, media.guid});
    if (status != SVC_OK) return status;
    ++control_.inUse[folder];
    status = WriteControlLocked();
    if (status != SVC_OK) {
      // A torn control write may have reached the file: it gets the count back as well.
      --control_.inUse[folder];
      SUP_IGNORE_STATUS(WriteEntryLocked(found, Available(folder)));
      SUP_IGNORE_STATUS(WriteControlLocked());
      return status;
    }
    *cluster = found;
    return SVC_OK;
  }
}

uint32_t VldLibrary::ReleaseCluster(uint32_t cluster, const VLD_MEDIA& media, bool secure,
                                    bool* released) {
  *released = false;
  VLD_FAT_ENTRY entry{};
  uint32_t status = ReadEntryLocked(cluster, &entry);
  if (status != SVC_OK) return status;
  const std::string path = ClusterPath(media.guid, entry);
  Msg(kTrace, "Vld: Removing cluster %ld in file %s", static_cast<long>(cluster), path.c_str());
  VLD_FAT_ENTRY available = entry;
  available.chain = VLD_CHAIN_AVAILABLE;
  status = WriteEntryLocked(cluster, available);
  if (status != SVC_OK) return status;
  const VLD_CONTROL before = control_;
  if (entry.folder < VLD_FOLDERS && control_.inUse[entry.folder] != 0) {
    --control_.inUse[entry.folder];
  }
  status = WriteControlLocked();
  if (status != SVC_OK) {
    // The cluster stays the cartridge's, counted as before, in memory and in the file.
    control_ = before;
    SUP_IGNORE_STATUS(WriteEntryLocked(cluster, entry));
    SUP_IGNORE_STATUS(WriteControlLocked());
    return status;
  }
  *released = true;
  if (path.empty()) return SVC_OK;
  // Asked only after a failed removal: a cluster whose file was never made has none to remove.
  const uint32_t removed =
      files_->Remove(path, secure || (VldEffectiveFlags(media) & VLD_FLAG_SECURE_DELETE) != 0);
  return removed == SVC_OK || !files_->Exists(path) ? uint32_t{SVC_OK} : removed;
}

// The record's first cluster is cleared before the chain is walked; a damaged chain word ends
// the walk there.
uint32_t VldLibrary::ReleaseChain(VLD_MEDIA* media, VLD_OBJECT* object, bool secure) {
  if (object != nullptr) {
    CloseExtent(object);
    // The extents that have clusters are the table's first ones (they are taken in order and
    // read in order from the chain): clearing stops at the first without one.
    for (uint32_t& cluster : object->turbo) {
      if (cluster == VLD_NO_CLUSTER) break;
      cluster = VLD_NO_CLUSTER;
    }
  }
  uint32_t c = media->firstCluster;
  media->firstCluster = VLD_NO_CLUSTER;
  uint32_t status = RecordDriveMedia(object, *media);
  for (uint32_t step = 0; c < VLD_CLUSTERS && step < VLD_CLUSTERS; ++step) {
    VLD_FAT_ENTRY entry{};
    uint32_t got = ReadEntryLocked(c, &entry);
    if (got != SVC_OK) return got;
    if (!IsLink(entry.chain)) break;  // not a cluster in use: nothing of ours to free
    bool released = false;
    got = ReleaseCluster(c, *media, secure, &released);
    if (got != SVC_OK) status = got;
    if (!released) {
      // The rest of the chain stays the cartridge's, so that a later release finds it.
      media->firstCluster = c;
      SUP_IGNORE_STATUS(RecordDriveMedia(object, *media));
      return status;
    }
    c = entry.chain;
  }
  return status;
}

// A cartridge in a drive keeps its record in the drive's element: every change of its first
// cluster reaches it at once, so that a crash leaves no cluster unaccounted for.
uint32_t VldLibrary::RecordDriveMedia(const VLD_OBJECT* object, const VLD_MEDIA& media) {
  if (object == nullptr || object->driveElement >= control_.drives) return SVC_OK;
  return WriteMediaLocked(object->driveElement, media);
}

uint32_t VldLibrary::Reclaim(const VLD_MEDIA& requester) {
  uint32_t chosen = VLD_NO_CLUSTER;
  VLD_MEDIA best{};
  for (uint32_t element = VLD_FIRST_SLOT; element < VLD_ELEMENTS; ++element) {
    if (ValidElementLocked(element) != SVC_OK) continue;
    VLD_MEDIA candidate{};
    if (ReadMediaLocked(element, &candidate) != SVC_OK || VldMediaIsEmpty(candidate)) continue;
    if ((candidate.state & VLD_STATE_UNARCHIVED) != 0) continue;
    if ((candidate.state & VLD_STATE_HOLDS_DATA) == 0) continue;
    if ((VldEffectiveFlags(candidate) & VLD_FLAG_RECLAIMABLE) == 0) continue;
    if (SameGuid(candidate.guid, requester.guid)) continue;
    if (chosen == VLD_NO_CLUSTER || candidate.lastRead < best.lastRead) {
      chosen = element;
      best = candidate;
    }
  }
  if (chosen == VLD_NO_CLUSTER) return VLD_STATUS_POOL_FULL;
  Msg(318, "Vld: Reclaiming space in library %s for element %lu", directory_.c_str(),
      static_cast<unsigned long>(chosen));
  uint32_t status = MigrateLocked(&best, nullptr);
  const uint32_t written = WriteMediaLocked(chosen, best);
  return status != SVC_OK ? status : written;
}

// The cartridge keeps its header block: the control file's first 4 KiB stay, its page 0 says
// one block of 4,096 bytes.
uint32_t VldLibrary::MigrateLocked(VLD_MEDIA* media, VLD_OBJECT* object) {
  if (host_.truncated) {
    const uint32_t status = host_.truncated(*media);
    if (status != SVC_OK) return status;
  }
  uint32_t status = ReleaseChain(media, object, false);
  if (status != SVC_OK) return status;
  media->state &= ~uint32_t{VLD_STATE_HOLDS_DATA};
  media->archived = {1, VLD_POSITION_BLOCK_KIND};
  media->endOfData = {1, VLD_POSITION_BLOCK_KIND};
  status = RecordDriveMedia(object, *media);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> page(VLD_PAGE_BYTES, 0);
  VldPutDescriptor({VLD_DESC_BOT, 1, 0}, page.data());
  VldPutDescriptor({VLD_HEADER_BLOCK_BYTES, 1, 0}, page.data() + VLD_DESCRIPTOR_BYTES);
  VldPutDescriptor({VLD_DESC_EOD, 1, VLD_HEADER_BLOCK_BYTES},
                   page.data() + 2 * VLD_DESCRIPTOR_BYTES);
  const std::string path =
      VldJoin(control_.libraryFolder, VldGuidText(media->guid) + VLD_CONTROL_SUFFIX);
  SVC_HANDLE file = 0;
  status = files_->Open(path, VldFiles::kReadWrite | VldFiles::kCreate, &file);
  if (status != SVC_OK) {
    Msg(kCritical, "Vld: Unable to open control %s (%ld)", path.c_str(), static_cast<long>(status));
    return status;
  }
  status = VldWriteAll(*files_, file, VLD_HEADER_BLOCK_BYTES, VLD_PAGE_BYTES, page.data());
  if (status == SVC_OK) status = files_->Flush(file);
  const uint32_t closed = files_->Close(file);
  if (status == SVC_OK) status = closed;
  if (status != SVC_OK) {
    Msg(kCritical, "Vld: Unable to write desc table %s (%ld)", path.c_str(),
        static_cast<long>(status));
  }
  return status;
}

// ---- Objects ----

uint32_t VldLibrary::BuildTurbo(const VLD_MEDIA& media, VLD_OBJECT* object) {
  Msg(kTrace, "Vld: Building TurboFAT for %s", object->name.c_str());
  object->turbo.assign(VLD_CLUSTERS, VLD_NO_CLUSTER);
  uint32_t c = media.firstCluster;
  for (uint32_t i = 0; i < VLD_CLUSTERS && c != VLD_CHAIN_LAST; ++i) {
    if (c >= VLD_CLUSTERS) return VLD_STATUS_READ_INVENTORY;
    VLD_FAT_ENTRY entry{};
    const uint32_t status = ReadEntryLocked(c, &entry);
    if (status != SVC_OK) return status;
    if (!IsLink(entry.chain)) return VLD_STATUS_READ_INVENTORY;
    object->turbo[i] = c;
    c = entry.chain;
  }
  return SVC_OK;
}

uint32_t VldLibrary::OpenObject(const void* owner, uint32_t driveElement, VLD_MEDIA* media,
                                VLD_OBJECT* object) {
  if (media == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  if (object->open) SUP_IGNORE_STATUS(CloseObject(object));
  Guard guard(lock_);
  if (inventory_ == 0) return SVC_NOT_RUNNING;
  object->name = VldGuidText(media->guid);
  const uint32_t status = BuildTurbo(*media, object);
  if (status != SVC_OK) {
    Msg(kTrace, "Vld: Open object failure (%ld)", static_cast<long>(status));
    return status;
  }
  object->open = true;
  object->owner = owner;
  object->driveElement = driveElement;
  object->currentExtent = VLD_NO_CLUSTER;
  object->extentFile = 0;
  object->written = false;
  return SVC_OK;
}

// The folder is flushed when an extent file was made in it since the flush last known to
// cover it: the count read before the flush starts names only files whose entries it takes
// along. Two streams may flush one folder at once; each counts what its own flush covers.
uint32_t VldLibrary::FlushFolder(uint32_t folder, const std::string& directory) {
  if (folder >= VLD_FOLDERS) return SVC_OK;
  const uint64_t made = made_[folder].load();
  uint64_t synced = synced_[folder].load();
  if (synced >= made) return SVC_OK;
  const uint32_t status = files_->FlushDirectory(directory);
  if (status != SVC_OK) {
    Msg(kCritical, "Vld: Failed to flush storage folder %s (%lu)", directory.c_str(),
        static_cast<unsigned long>(status));
    return status;
  }
  while (synced < made && !synced_[folder].compare_exchange_weak(synced, made)) {
  }
  return SVC_OK;
}

// A new extent's data flushed is lost with its file unless the file's name lasts a crash too:
// its folder is flushed before the flush counts.
uint32_t VldLibrary::FlushExtentFile(const VLD_OBJECT& object, SVC_HANDLE file, uint32_t extent,
                                     uint32_t folder, const std::string& directory) {
  uint32_t status = files_->Flush(file);
  if (status == SVC_OK) status = FlushFolder(folder, directory);
  if (status != SVC_OK) {
    Msg(kCritical, "Vld: Failed to flush extent %lu of object %s (%lu)",
        static_cast<unsigned long>(extent), object.name.c_str(),
        static_cast<unsigned long>(status));
  }
  return status;
}

uint32_t VldLibrary::FlushExtent(VLD_OBJECT* object) {
  if (object->extentFile == 0 || !object->written) return SVC_OK;
  const uint32_t status = FlushExtentFile(*object, object->extentFile, object->currentExtent,
                                          object->extentFolder, object->extentDirectory);
  if (status != SVC_OK) return status;
  object->written = false;
  return SVC_OK;
}

uint32_t VldLibrary::FlushLeft(VLD_OBJECT* object) {
  VLD_EXTENT_FILE& left = object->left;
  if (left.file == 0) return SVC_OK;
  const uint32_t status =
      FlushExtentFile(*object, left.file, left.extent, left.folder, left.directory);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(files_->Close(left.file));
  left = {};
  return SVC_OK;
}

uint32_t VldLibrary::FlushObject(VLD_OBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  if (!object->open) return SVC_OK;
  const uint32_t status = FlushLeft(object);
  return status != SVC_OK ? status : FlushExtent(object);
}

// The open extent is closed as the stream moves on; one it wrote to stays open with its writes
// until the next flush, so that moving on waits for no disk. The caller has flushed the one
// left before when the open one holds writes, so that a stream keeps at most one behind.
void VldLibrary::LeaveExtent(VLD_OBJECT* object) {
  if (object->extentFile != 0 && object->written && object->left.file == 0) {
    object->left = {object->extentFile, object->currentExtent, object->extentFolder,
                    std::move(object->extentDirectory)};
  } else if (object->extentFile != 0) {
    SUP_IGNORE_STATUS(files_->Close(object->extentFile));
  }
  object->extentFile = 0;
  object->currentExtent = VLD_NO_CLUSTER;
  object->written = false;
  object->extentFolder = VLD_NO_FOLDER;
  object->extentDirectory.clear();
}

// Callers that keep the data flush first; the others are discarding it.
void VldLibrary::CloseExtent(VLD_OBJECT* object) {
  for (const SVC_HANDLE file : {object->left.file, object->extentFile}) {
    if (file != 0) SUP_IGNORE_STATUS(files_->Close(file));
  }
  object->left = {};
  object->extentFile = 0;
  LeaveExtent(object);
}

uint32_t VldLibrary::CloseObject(VLD_OBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  if (!object->open) return SVC_OK;
  Guard guard(lock_);
  CloseExtent(object);
  object->open = false;
  object->owner = nullptr;
  return SVC_OK;
}

// Extents 0..e get clusters, linked in order; a failure keeps those already linked.
uint32_t VldLibrary::Extend(VLD_MEDIA* media, VLD_OBJECT* object, uint32_t extent) {
  if (object->turbo[extent] != VLD_NO_CLUSTER) return SVC_OK;
  for (uint32_t i = 0; i <= extent; ++i) {
    if (object->turbo[i] != VLD_NO_CLUSTER) continue;
    uint32_t c = 0;
    uint32_t status = Allocate(*media, i, &c);
    if (status != SVC_OK) {
      Msg(kTrace, "Vld: Storage pool is full on allocation of cluster to %s (%ld)",
          object->name.c_str(), static_cast<long>(status));
      return status;
    }
    if (i > 0) {
      VLD_FAT_ENTRY previous{};
      status = ReadEntryLocked(object->turbo[i - 1], &previous);
      previous.chain = c;
      if (status == SVC_OK) status = WriteEntryLocked(object->turbo[i - 1], previous);
    } else {
      media->firstCluster = c;
      status = RecordDriveMedia(object, *media);
      if (status != SVC_OK) media->firstCluster = VLD_NO_CLUSTER;
    }
    if (status != SVC_OK) {
      // Not linked: give it back so that no cluster is lost.
      bool released = false;
      SUP_IGNORE_STATUS(ReleaseCluster(c, *media, false, &released));
      return status;
    }
    Msg(kTrace, "Vld: Extended object %s with cluster %ld", object->name.c_str(),
        static_cast<long>(c));
    object->turbo[i] = c;
  }
  return SVC_OK;
}

// An extent file holds its own header; one that does not name this cartridge and extent is
// never overwritten. A missing one is made only by a write at its first byte or into the
// cluster that write has just taken: a lost extent is not silently replaced by zeros.
uint32_t VldLibrary::OpenExtent(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t position,
                                bool extend, uint64_t* fileOffset, uint64_t* available,
                                uint32_t* extent) {
  const uint64_t e64 = position >> 30;
  const uint32_t failure = extend ? uint32_t{SVC_SHORT_WRITE} : uint32_t{VLD_STATUS_SHORT_READ};
  if (e64 >= VLD_CLUSTERS)
    return extend ? uint32_t{DCS_STATUS_END_OF_MEDIA} : VLD_STATUS_END_OF_DATA;
  const uint32_t e = static_cast<uint32_t>(e64);
  *extent = e;
  *fileOffset = VLD_EXTENT_HEADER_BYTES + (position & (VLD_EXTENT_DATA_BYTES - 1));
  *available = VLD_EXTENT_FILE_BYTES - *fileOffset;
  if (e != object->currentExtent && object->written) {
    // The open extent stays behind with its writes: the one left before it goes to the disk
    // first, outside the mutex.
    const uint32_t status = FlushLeft(object);
    if (status != SVC_OK) return status;
  }
  std::string path;
  uint32_t c = VLD_NO_CLUSTER;
  bool fresh = false;  // its cluster was taken by this write
  uint32_t folder = VLD_NO_FOLDER;
  {
    Guard guard(lock_);
    if (extend) {
      fresh = object->turbo[e] == VLD_NO_CLUSTER;
      const uint32_t status = Extend(media, object, e);
      if (status != SVC_OK) return status;
    }
    if (e == object->currentExtent) return SVC_OK;
    LeaveExtent(object);
    c = object->turbo[e];
    if (c >= VLD_CLUSTERS) return VLD_STATUS_END_OF_DATA;
    VLD_FAT_ENTRY entry{};
    const uint32_t status = ReadEntryLocked(c, &entry);
    if (status != SVC_OK) return status;
    path = ClusterPath(media->guid, entry);
    if (path.empty()) return failure;
    folder = entry.folder;
  }
  Msg(kTrace, "Vld: Open object %s, extent %ld on cluster %ld as path %s", object->name.c_str(),
      static_cast<long>(e), static_cast<long>(c), path.c_str());
  uint8_t header[VLD_EXTENT_HEADER_BYTES];
  SVC_HANDLE file = 0;
  // A stream writes its extents from start to end.
  const uint32_t mode = VldFiles::kReadWrite | VldFiles::kSequential;
  // A cluster just taken has no file, unless a crash left one behind: it is made without
  // asking first, and one found there is checked as any other.
  uint32_t made = SVC_OS_EXISTS;
  if (fresh) made = files_->Open(path, mode | VldFiles::kCreateNew, &file);
  if (made != SVC_OK && made != SVC_OS_EXISTS) return made;
  if (made != SVC_OK && files_->Exists(path)) {
    uint32_t status = files_->Open(path, mode, &file);
    if (status != SVC_OK) return failure;
    VLD_EXTENT_HEADER got{};
    status = VldReadAll(*files_, file, 0, VLD_EXTENT_HEADER_BYTES, header);
    if (status == SVC_OK) status = VldGetExtentHeader(header, sizeof header, &got);
    if (status != SVC_OK || !SameGuid(got.guid, media->guid) || got.extent != e) {
      Msg(kCritical, "Vld: Extent file %s does not hold extent %ld of %s", path.c_str(),
          static_cast<long>(e), object->name.c_str());
      SUP_IGNORE_STATUS(files_->Close(file));
      return failure;
    }
  } else {
    if (made != SVC_OK) {
      if (!extend || (!fresh && *fileOffset != VLD_EXTENT_HEADER_BYTES)) return failure;
      made = files_->Open(path, mode | VldFiles::kCreate, &file);
      if (made != SVC_OK) return made;
    }
    VldPutExtentHeader({c, media->guid, e}, header);
    const uint32_t status = VldWriteAll(*files_, file, 0, VLD_EXTENT_HEADER_BYTES, header);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(files_->Close(file));
      SUP_IGNORE_STATUS(files_->Remove(path, false));
      return status;
    }
    // Its name reaches the disk with the folder's next flush, which the flush of its data
    // waits for.
    if (folder < VLD_FOLDERS) made_[folder].fetch_add(1);
  }
  object->extentFile = file;
  object->currentExtent = e;
  object->extentFolder = folder;
  object->extentDirectory = VldParent(path);
  return SVC_OK;
}

// One loop for both directions: a write extends the stream, a read does not; a short read
// ends it with 4436. A short write goes on with the rest, so that the file system says why it
// stopped (no space, read-only, an I/O error); only a write that moves nothing ends with 19.
uint32_t VldLibrary::TransferObject(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t* position,
                                    uint32_t* count, uint8_t* data, uint32_t* extent, bool write) {
  if (media == nullptr || object == nullptr || position == nullptr || count == nullptr ||
      extent == nullptr || !object->open || (data == nullptr && *count != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  uint32_t remaining = *count;
  uint32_t done = 0;
  uint32_t status = SVC_OK;
  while (remaining != 0) {
    uint64_t offset = 0;
    uint64_t available = 0;
    status = OpenExtent(media, object, *position, write, &offset, &available, extent);
    if (status != SVC_OK) break;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, available));
    uint32_t moved = n;
    if (write) object->written = true;  // also a failed write may have left bytes behind
    status = write ? files_->Write(object->extentFile, offset, &moved, data + done)
                   : files_->Read(object->extentFile, offset, &moved, data + done);
    if (status == SVC_OK && moved != n && !(write && moved != 0)) {
      if (!write) {
        Msg(kCritical,
            "Vld: Failed to read expected size from extent id %lu in object %s expected: %lu "
            "read: %lu offset: %lu",
            static_cast<unsigned long>(object->currentExtent), object->name.c_str(),
            static_cast<unsigned long>(n), static_cast<unsigned long>(moved),
            static_cast<unsigned long>(offset));
      }
      status = write ? uint32_t{SVC_SHORT_WRITE} : uint32_t{VLD_STATUS_SHORT_READ};
    }
    done += moved;
    remaining -= moved;
    *position += moved;
    if (status != SVC_OK) break;
  }
  *count = done;
  if (status != SVC_OK) {
    Msg(kTrace, write ? "Vld: Write object failure (%ld)" : "Vld: Read object failure (%ld)",
        static_cast<long>(status));
  }
  return status;
}

uint32_t VldLibrary::WriteObject(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t* position,
                                 uint32_t* count, const uint8_t* data, uint32_t* extent) {
  // The buffer is only read on this path.
  return TransferObject(media, object, position, count, const_cast<uint8_t*>(data), extent, true);
}

uint32_t VldLibrary::ReadObject(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t* position,
                                uint32_t* count, uint8_t* data, uint32_t* extent) {
  return TransferObject(media, object, position, count, data, extent, false);
}

uint32_t VldLibrary::TruncateObject(VLD_MEDIA* media, VLD_OBJECT* object, bool secure) {
  if (media == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  Guard guard(lock_);
  const uint32_t status = ReleaseChain(media, object, secure);
  if (status != SVC_OK)
    Msg(kTrace, "Vld: Truncate object failure (%ld)", static_cast<long>(status));
  return status;
}

uint32_t VldLibrary::TruncateMedia(VLD_MEDIA* media, VLD_OBJECT* object) {
  if (media == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  Guard guard(lock_);
  CloseExtent(object);
  const uint32_t status = MigrateLocked(media, object);
  if (status != SVC_OK)
    Msg(kTrace, "Vld: Truncate object failure (%ld)", static_cast<long>(status));
  return status;
}
