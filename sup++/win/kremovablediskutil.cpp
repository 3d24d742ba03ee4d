// Boot preparation of removable disks: the boot disk's boot code onto a volume's disk, one
// whole target sector written with the rest of it as read, the active partition, the boot-code
// test, and the superfloppy test and re-initialisation through the disk service.
#include "sup++/win/kremovablediskutil.h"

#include <cstring>
#include <string>

#include "kglobal.h"
#include "kwin_int.h"
#include "sup++/kheapptr.h"
#include "sup++/kqword.h"
#include "sup++/win/kdrivelayout.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kremovablediskutil";
constexpr char kSectorTag[] = "Sup++: Removable disk device boot sector";
constexpr uint32_t kBootCodeBytes = 440;
constexpr uint32_t kBootSignatureAt = 510;
constexpr uint32_t kBootLetterBytes = 8;
// Reading, and reading and writing; others reading and writing; an existing disk only.
constexpr uint32_t kOpenRead = 13;
constexpr uint32_t kOpenReadWrite = 15;

[[noreturn]] void Raise(unsigned int code, char const* function) {
  RaiseWin(TRACE_CRITICAL, code, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
}

KString DiskPath(unsigned long disk) {
  return KString(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str());
}

// An open disk, closed when this goes.
class OpenDisk {
 public:
  OpenDisk(unsigned long disk, uint32_t flags, char const* function) {
    if (const uint32_t status = SvcExtOpenFile(DiskPath(disk), flags, &m_handle)) {
      Raise(status, function);
    }
  }
  OpenDisk(OpenDisk const&) = delete;
  OpenDisk& operator=(OpenDisk const&) = delete;
  ~OpenDisk() { SUP_IGNORE_STATUS(SvcExtCloseFile(m_handle)); }
  SVC_FILE_HANDLE Handle() const { return m_handle; }

  uint32_t SectorSize(char const* function) const {
    SVC_QWORD cylinders{};
    uint32_t tracks = 0;
    uint32_t sectors = 0;
    uint32_t bytes = 0;
    if (const uint32_t status =
            SvcExtGetDiskGeometry(m_handle, &cylinders, &tracks, &sectors, &bytes)) {
      Raise(status, function);
    }
    if (bytes < kBootCodeBytes) Raise(SVC_BAD_ARGUMENT, function);
    return bytes;
  }

  // Sector 0, whole: a short read fails with 18.
  void ReadFirst(KHeapPtr<unsigned char>& sector, uint32_t size, char const* function) const {
    sector.Allocate(size);
    const SVC_QWORD start = KQword(0);
    uint32_t count = size;
    if (const uint32_t status = SvcExtReadFile(m_handle, &start, &count,
                                               static_cast<unsigned char*>(sector.GetVoidPtr()))) {
      Raise(status, function);
    }
    if (count != size) Raise(SVC_SHORT_READ, function);
  }

 private:
  SVC_FILE_HANDLE m_handle = SVC_INVALID_FILE_HANDLE;
};

// The first extent of a volume: a volume over several disks lies on its first extent's disk.
SVC_WIN_DISK_EXTENT FirstExtent(KVolume const& volume, char const* function) {
  SVC_WIN_DISK_EXTENT first{};
  uint32_t count = 0;
  const uint32_t status = SvcExtGetVolumeDiskExtents(volume.GetGuidPath(), &count, 1, &first);
  if (status != SVC_OK && status != SVC_WIN_BUFFER_TOO_SMALL) Raise(status, function);
  if (count == 0) Raise(SVC_NOT_FOUND, function);
  return first;
}

// The disk number of the volume that holds `path`.
unsigned long DiskOfPath(KString const& path) {
  return KRemovableDiskUtil::GetVolumeDiskIndex(KVolume(path));
}

}  // namespace

// The disk of the boot volume, from the boot partition's drive letter.
unsigned long BootDiskNumber(char const* function) {
  char letter[kBootLetterBytes];
  if (const uint32_t status = SvcExtGetBootDriveLetter(sizeof letter, letter)) {
    Raise(status, function);
  }
  return DiskOfPath(letter);
}

// The disk of the volume that holds the Windows directory.
unsigned long SystemDiskNumber(char const* function) {
  WCHAR directory[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) Raise(SVC_OS_ERROR, function);
  return DiskOfPath(TextOfUnits(directory, length));
}

KRemovableDiskUtil::KRemovableDiskUtil(char const* name) : KBase(name, true) {}

KRemovableDiskUtil::KRemovableDiskUtil(KRemovableDiskUtil const& other) : KBase(other) {}

KRemovableDiskUtil::~KRemovableDiskUtil() = default;

unsigned long KRemovableDiskUtil::GetVolumeDiskIndex(KVolume const& volume) {
  return FirstExtent(volume, "KB::KRemovableDiskUtil::GetVolumeDisk").disk;
}

bool KRemovableDiskUtil::IsSuperfloppy(KVolume const& volume) const {
  // The disk service tells: a volume's disk whose first data extent begins in sector 0.
  const KVdsApi local("KVdsApi");
  return VdsClient(local).IsDiskSuperFloppy(GetVolumeDiskIndex(volume));
}

void KRemovableDiskUtil::CopyBootSector(KVolume const& volume) const {
  CopyBootSector(KDisk(GetVolumeDiskIndex(volume)));
}

void KRemovableDiskUtil::CopyBootSector(KDisk const& disk) const {
  constexpr char kFunction[] = "KB::KRemovableDiskUtil::CopyBootSector";
  const unsigned long target = disk.GetIndex();
  const unsigned long boot = BootDiskNumber(kFunction);
  // The disks Windows runs from keep their own boot code.
  if (target == boot || target == SystemDiskNumber(kFunction)) Raise(SVC_BAD_ARGUMENT, kFunction);

  KHeapPtr<unsigned char> code(kSectorTag);
  {
    const OpenDisk from(boot, kOpenRead, kFunction);
    from.ReadFirst(code, from.SectorSize(kFunction), kFunction);
  }
  const OpenDisk to(target, kOpenReadWrite, kFunction);
  const uint32_t size = to.SectorSize(kFunction);
  KHeapPtr<unsigned char> sector(kSectorTag);
  to.ReadFirst(sector, size, kFunction);
  std::memcpy(static_cast<unsigned char*>(sector.GetVoidPtr()), code.GetVoidPtr(), kBootCodeBytes);
  const SVC_QWORD start = KQword(0);
  uint32_t written = size;
  if (const uint32_t status = SvcExtWriteFile(to.Handle(), &start, &written,
                                              static_cast<unsigned char*>(sector.GetVoidPtr()))) {
    Raise(status, kFunction);
  }
  if (written != size) {
    Msg(TRACE_CRITICAL, "Failed to update removable disk with boot sector");
    Raise(SVC_SHORT_WRITE, kFunction);
  }
}

bool KRemovableDiskUtil::HasValidBootCode(KDisk const& disk) const {
  constexpr char kFunction[] = "KB::KRemovableDiskUtil::HasValidBootCode";
  const OpenDisk opened(disk.GetIndex(), kOpenRead, kFunction);
  const uint32_t size = opened.SectorSize(kFunction);
  KHeapPtr<unsigned char> sector(kSectorTag);
  opened.ReadFirst(sector, size, kFunction);
  const auto* bytes = static_cast<unsigned char const*>(sector.GetVoidPtr());
  // A sector of zeros before its signature boots nothing; the first byte alone says nothing.
  if (size < kBootSignatureAt + 2) return false;
  if (bytes[kBootSignatureAt] != 0x55 || bytes[kBootSignatureAt + 1] != 0xAA) return false;
  for (uint32_t i = 0; i < kBootCodeBytes; ++i) {
    if (bytes[i] != 0) return true;
  }
  return false;
}

bool KRemovableDiskUtil::HasValidBootCode(KVolume const& volume) const {
  return HasValidBootCode(KDisk(GetVolumeDiskIndex(volume)));
}

void KRemovableDiskUtil::MakePartitionActive(unsigned long disk, unsigned long partition) const {
  constexpr char kFunction[] = "KB::KRemovableDiskUtil::MakePartitionActive";
  // The last error is cleared first, so that a refusal of the platform layer's own (a GPT disk,
  // an entry past the count) is not reported as an older call's Windows error.
  ::SetLastError(ERROR_SUCCESS);
  const uint32_t status =
      SvcExtMarkPartitionActive(static_cast<uint32_t>(disk), static_cast<uint32_t>(partition));
  if (status == SVC_OK) return;
  const DWORD windows = ::GetLastError();
  (void)MakeWinError(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kSourceFile, kFunction,
                     __LINE__);
  Msg(TRACE_CRITICAL, "Failed to mark partition %lu active on disk %lu %lu", partition, disk,
      static_cast<unsigned long>(windows));
  if (windows == ERROR_SUCCESS) Raise(status, kFunction);
  RaiseWin(TRACE_CRITICAL, windows, KErrorBase::WIN32_ERROR, kSourceFile, kFunction, __LINE__);
}

void KRemovableDiskUtil::MakePartitionActive(KDisk const& disk,
                                             KDisk::_tagPART_INFO const& partition) const {
  constexpr char kFunction[] = "KB::KRemovableDiskUtil::MakePartitionActive";
  // The record's number is the partition's, not its place in the layout: the entry is found by
  // its offset.
  KDriveLayout layout;
  layout.GetDriveLayout(disk.GetPathString());
  const unsigned long count = layout.GetPartitionCount();
  for (unsigned long i = 0; i < count; ++i) {
    const PARTITION_INFORMATION_EX entry = layout.GetPartitionEntry(i);
    if (entry.PartitionLength.QuadPart != 0 &&
        static_cast<uint64_t>(entry.StartingOffset.QuadPart) == partition.offset.GetDword64()) {
      MakePartitionActive(disk.GetIndex(), i);
      return;
    }
  }
  Raise(SVC_NOT_FOUND, kFunction);
}

void KRemovableDiskUtil::PrepareForBoot(KVolume const& volume) const {
  // The disk is taken before a re-initialisation, which gives the disk a new volume.
  const KDisk disk(GetVolumeDiskIndex(volume));
  const KVdsApi local("KVdsApi");
  const KVdsApi& vds = VdsClient(local);
  if (vds.IsDiskSuperFloppy(disk)) vds.InitializeRemovableDiskDevice(disk, volume.GetLabel());
  CopyBootSector(KDisk(disk.GetIndex()));
}

}  // namespace KB
