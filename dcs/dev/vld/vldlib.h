// A virtual library's files in memory and on disk: the inventory (control record, cluster
// table through a one-sector cache, media records), the storage folders and their clusters,
// and the objects (open data streams of cartridges) that drives read and write.
//
// Lock order: a drive's device lock, then the library's "Vld: Mutex" (innermost; never taken
// twice by one thread). Every public call takes the mutex itself, except those named Locked and
// FlushObject, which touches only the drive's own object and so holds no other drive up for the
// length of a flush.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sup/base.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "vldfiles.h"
#include "vldfmt.h"

inline constexpr uint32_t VLD_STATUS_END_OF_DATA = 4042;
inline constexpr uint32_t VLD_STATUS_POOL_FULL = 4067;
inline constexpr uint32_t VLD_STATUS_READ_INVENTORY = 4429;
inline constexpr uint32_t VLD_STATUS_WRITE_INVENTORY = 4430;
inline constexpr uint32_t VLD_STATUS_SHORT_READ = 4436;
inline constexpr uint32_t VLD_STATUS_IN_USE = 4000;
inline constexpr uint32_t VLD_STATUS_EMPTY = 4019;
inline constexpr uint32_t VLD_STATUS_MEDIA_IN_DRIVE = 4020;
inline constexpr uint32_t VLD_STATUS_NOT_FOUND = 4428;
// Cartridge list reasons and cartridge command results.
inline constexpr uint32_t VLD_STATUS_BAD_HEADER = 4424;
inline constexpr uint32_t VLD_STATUS_EXTENT_UNREADABLE = 4425;
inline constexpr uint32_t VLD_STATUS_EXTENT_MISSING = 4426;
inline constexpr uint32_t VLD_STATUS_RENAME_EXTENT = 4431;
inline constexpr uint32_t VLD_STATUS_CREATE_EXTENT = 4432;
inline constexpr uint32_t VLD_STATUS_NAME_UNREADABLE = 4427;
inline constexpr uint32_t VLD_STATUS_EXTENT_SIZE = 4434;
inline constexpr uint32_t VLD_STATUS_INCONSISTENT = 4435;
inline constexpr uint32_t VLD_STATUS_IMPORT_DEGRADED = 4437;
inline constexpr uint32_t VLD_STATUS_NOT_LISTED = 4438;
inline constexpr uint32_t VLD_STATUS_DELETE_LOCAL = 4439;
inline constexpr uint32_t VLD_STATUS_DELETE_FAILED = 4440;
inline constexpr uint32_t VLD_STATUS_CONTROL_WRITE = 4441;
inline constexpr uint32_t VLD_STATUS_NO_FREE_SLOT = 4442;
inline constexpr uint32_t VLD_STATUS_HEADER_WRITE = 4443;

constexpr char VLD_INVENTORY_NAME[] = "inventory.control";
constexpr char VLD_CONTROL_SUFFIX[] = ".control";

// An extent file a stream holds open: its storage folder's index and directory, whose entry
// for the file is flushed with it.
struct VLD_EXTENT_FILE {
  SVC_HANDLE file = 0;
  uint32_t extent = VLD_NO_CLUSTER;
  uint32_t folder = VLD_NO_FOLDER;
  std::string directory;
};

// An open data stream of one cartridge; owned by the drive, filled by the library.
struct VLD_OBJECT {
  bool open = false;
  const void* owner = nullptr;             // the drive that opened it
  uint32_t driveElement = VLD_NO_CLUSTER;  // where its cartridge's record lives while loaded
  std::string name;
  SVC_HANDLE extentFile = 0;
  uint32_t currentExtent = VLD_NO_CLUSTER;
  bool written = false;                   // the open extent holds writes not yet flushed
  uint32_t extentFolder = VLD_NO_FOLDER;  // the open extent's storage folder...
  std::string extentDirectory;            // ...and its directory
  // The extent the stream left last while it held writes not yet flushed (file 0 when none):
  // flushed with the open one, or before the stream leaves another it wrote to.
  VLD_EXTENT_FILE left;
  std::vector<uint32_t> turbo;  // cluster of each extent, VLD_NO_CLUSTER where none
};

// What the library needs of its host: the next inventory id (read, incremented and written
// back in the profile under the process-wide lock), the device controller's note that a
// cartridge was truncated, and its re-initialisation of the loader after the slot count grew.
struct VLD_HOST {
  std::function<uint32_t(uint32_t* inventoryId)> nextInventoryId;
  std::function<uint32_t(const VLD_MEDIA& media)> truncated;
  std::function<uint32_t()> reinitialise;
};

class VldLibrary {
 public:
  VldLibrary(std::unique_ptr<VldFiles> files, VLD_HOST host);
  ~VldLibrary();
  VldLibrary(const VldLibrary&) = delete;
  VldLibrary& operator=(const VldLibrary&) = delete;

  // Opens the inventory of the library directory, creating a new library (with `defaults`)
  // only when the file is absent; an unreadable one or one without "VCTL" is 4429 and stays.
  [[nodiscard]] uint32_t Open(const std::string& directory, const VLD_CONFIG& defaults);
  void Close();
  bool IsOpen() const { return inventory_ != 0; }

  // Copies made under the mutex.
  VLD_CONTROL Control();
  [[nodiscard]] uint32_t ValidElement(uint32_t element);
  [[nodiscard]] uint32_t ReadMedia(uint32_t element, VLD_MEDIA* media);
  [[nodiscard]] uint32_t WriteMedia(uint32_t element, const VLD_MEDIA& media);
  [[nodiscard]] uint32_t ReadEntry(uint32_t cluster, VLD_FAT_ENTRY* entry);
  void SetMinimumFreeSpace(uint32_t megabytes);

  // Counts, defaults, library id and policy of a new configuration (counts clamped), then its
  // storage folders.
  [[nodiscard]] uint32_t ApplyConfig(const VLD_CONFIG& config);
  // Storage folders after a new configuration: the same directory under another path is
  // updated, not re-added. Paths must be absolute, existing and canonical (36, nothing changed).
  [[nodiscard]] uint32_t SyncPaths(const VLD_CONFIG& config);

  // Objects.
  [[nodiscard]] uint32_t OpenObject(const void* owner, uint32_t driveElement, VLD_MEDIA* media,
                                    VLD_OBJECT* object);
  // *position and *count become where the transfer ended and what it moved, also on failure;
  // *extent the last extent used.
  [[nodiscard]] uint32_t WriteObject(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t* position,
                                     uint32_t* count, const uint8_t* data, uint32_t* extent);
  [[nodiscard]] uint32_t ReadObject(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t* position,
                                    uint32_t* count, uint8_t* data, uint32_t* extent);
  // The writes of the open extent and of the one the stream left before it onto the disk, and
  // the names of extent files made since their folders were last flushed, before a record of
  // them is made durable. A failed flush keeps them counted as unflushed.
  [[nodiscard]] uint32_t FlushObject(VLD_OBJECT* object);
  [[nodiscard]] uint32_t CloseObject(VLD_OBJECT* object);
  [[nodiscard]] uint32_t TruncateObject(VLD_MEDIA* media, VLD_OBJECT* object, bool secure);
  // Releases the cartridge's storage, keeping only its header block.
  [[nodiscard]] uint32_t TruncateMedia(VLD_MEDIA* media, VLD_OBJECT* object);

  // Cartridges: local ones from the cluster table, foreign ones from the extent files of the
  // storage folders, each with its extents and what makes it degraded. The list is empty on
  // failure.
  [[nodiscard]] uint32_t ListCartridges(std::vector<VLD_VTC_INFO>* list);
  // Gives a local cartridge's clusters back, leaving its files, and puts a fresh empty
  // cartridge into its slot; all or nothing.
  [[nodiscard]] uint32_t ExportCartridge(const SVC_GUID& cartridge);
  // Makes a foreign cartridge local again, keeping its extent files where they lie and its
  // media control file when that is the tape's own; all or nothing in the inventory.
  [[nodiscard]] uint32_t ImportCartridge(const SVC_GUID& cartridge);
  // Rebuilds a degraded cartridge's extent files where they lie: missing ones made anew, short
  // ones zero-extended; extents are never renamed.
  [[nodiscard]] uint32_t RepairCartridge(const SVC_GUID& cartridge);
  // Removes a foreign cartridge's extent files.
  [[nodiscard]] uint32_t DeleteCartridge(const SVC_GUID& cartridge, bool secure);

  std::string ControlPath(const SVC_GUID& cartridge);
  VldFiles& Files() { return *files_; }

 private:
  class Guard;
  [[nodiscard]] uint32_t Create(const std::string& path, const VLD_CONFIG& defaults);
  [[nodiscard]] uint32_t WriteControlLocked();
  [[nodiscard]] uint32_t ReadMediaLocked(uint32_t element, VLD_MEDIA* media);
  [[nodiscard]] uint32_t WriteMediaLocked(uint32_t element, const VLD_MEDIA& media);
  [[nodiscard]] uint32_t LoadSector(uint32_t cluster);
  void RestoreSector(uint64_t offset);
  [[nodiscard]] uint32_t ReadEntryLocked(uint32_t cluster, VLD_FAT_ENTRY* entry);
  [[nodiscard]] uint32_t WriteEntryLocked(uint32_t cluster, const VLD_FAT_ENTRY& entry);
  [[nodiscard]] uint32_t ValidElementLocked(uint32_t element) const;
  std::string ClusterPath(const SVC_GUID& cartridge, const VLD_FAT_ENTRY& entry) const;
  [[nodiscard]] uint32_t BuildTurbo(const VLD_MEDIA& media, VLD_OBJECT* object);
  [[nodiscard]] uint32_t OpenExtent(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t position,
                                    bool extend, uint64_t* fileOffset, uint64_t* available,
                                    uint32_t* extent);
  [[nodiscard]] uint32_t FlushExtent(VLD_OBJECT* object);
  [[nodiscard]] uint32_t FlushExtentFile(const VLD_OBJECT& object, SVC_HANDLE file, uint32_t extent,
                                         uint32_t folder, const std::string& directory);
  [[nodiscard]] uint32_t FlushLeft(VLD_OBJECT* object);
  [[nodiscard]] uint32_t FlushFolder(uint32_t folder, const std::string& directory);
  void LeaveExtent(VLD_OBJECT* object);
  void CloseExtent(VLD_OBJECT* object);
  [[nodiscard]] uint32_t TransferObject(VLD_MEDIA* media, VLD_OBJECT* object, uint64_t* position,
                                        uint32_t* count, uint8_t* data, uint32_t* extent,
                                        bool write);
  [[nodiscard]] uint32_t Extend(VLD_MEDIA* media, VLD_OBJECT* object, uint32_t extent);
  [[nodiscard]] uint32_t Allocate(const VLD_MEDIA& media, uint32_t extent, uint32_t* cluster);
  [[nodiscard]] uint32_t Reclaim(const VLD_MEDIA& requester);
  [[nodiscard]] uint32_t MigrateLocked(VLD_MEDIA* media, VLD_OBJECT* object);
  [[nodiscard]] uint32_t ReleaseCluster(uint32_t cluster, const VLD_MEDIA& media, bool secure,
                                        bool* released);
  [[nodiscard]] uint32_t ReleaseChain(VLD_MEDIA* media, VLD_OBJECT* object, bool secure);
  [[nodiscard]] uint32_t RecordDriveMedia(const VLD_OBJECT* object, const VLD_MEDIA& media);
  [[nodiscard]] uint32_t SyncPathsLocked(const VLD_CONFIG& config);
  [[nodiscard]] uint32_t CheckFolderPath(const std::string& path);
  [[nodiscard]] uint32_t AssignClusters(uint32_t folder, uint32_t target);
  [[nodiscard]] uint32_t RemovePath(uint32_t folder);

  [[nodiscard]] uint32_t EnumerateLocked(std::vector<VLD_VTC_INFO>* list);
  [[nodiscard]] uint32_t EnumerateLocal(std::vector<VLD_VTC_INFO>* list);
  void FillLocal(VLD_VTC_INFO* vtc);
  void ScanFolder(uint32_t folder, std::vector<VLD_VTC_INFO>* list);
  void FillForeign(VLD_VTC_INFO* vtc);
  void CheckFolders(VLD_VTC_INFO* vtc);
  void CheckExtents(VLD_VTC_INFO* vtc);
  [[nodiscard]] uint32_t FindElementLocked(const SVC_GUID& cartridge, uint32_t* element);
  [[nodiscard]] uint32_t ChangeInUse(uint32_t folder, int delta);
  [[nodiscard]] uint32_t ImportLocked(const VLD_VTC_INFO& vtc, bool* grown);
  [[nodiscard]] uint32_t StampExtent(const SVC_GUID& cartridge, const VLD_VTC_EXTENT& extent,
                                     uint32_t cluster);
  [[nodiscard]] uint32_t RepairExtent(const std::string& path, const VLD_EXTENT_HEADER& header,
                                      bool create);
  bool ControlFileFits(const std::string& path, const uint8_t* firstBlock);
  [[nodiscard]] uint32_t WriteControlFile(const std::string& path,
                                          const std::vector<uint8_t>& bytes);
  std::string ExtentPath(const SVC_GUID& cartridge, uint32_t folder, uint32_t extent) const;

  std::unique_ptr<VldFiles> files_;
  VLD_HOST host_;
  SVC_HANDLE lock_ = 0;  // "Vld: Mutex"
  // Guarded by lock_:
  SVC_HANDLE inventory_ = 0;
  std::string directory_;
  VLD_CONTROL control_{};
  uint32_t cachedSector_ = VLD_NO_CLUSTER;
  // No cluster below this one is available: allocation's first fit starts its walk here.
  uint32_t lowestAvailable_ = 0;
  std::vector<uint8_t> sector_;
  uint32_t minimumFree_ = 2048;
  // Extent files made in each storage folder, and how many of them the last flush of the
  // folder is known to cover: a folder is flushed only before a flush of data promises it
  // durable, once for every file made since. Atomics, since flushes run outside the mutex.
  std::atomic<uint64_t> made_[VLD_FOLDERS] = {};
  std::atomic<uint64_t> synced_[VLD_FOLDERS] = {};
};

// Holds the library mutex for a scope. A library not yet opened has no mutex and nothing
// shared to guard; once it has one, a take that fails is a fault and ends the process.
class VldLibrary::Guard {
 public:
  explicit Guard(SVC_HANDLE lock) : lock_(lock) {
    if (lock_ != 0) SvcLockResourceOrDie(lock_);
  }
  ~Guard() {
    if (lock_ != 0) SvcUnlockResourceOrDie(lock_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  SVC_HANDLE lock_;
};
