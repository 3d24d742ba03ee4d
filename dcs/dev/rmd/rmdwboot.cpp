// The removable disk driver's make-bootable command in the Windows build: a USB or other
// removable disk with a partition table becomes a recovery boot medium. The partition found
// for the volume is looked up before anything is written, so that a volume whose partition
// cannot be found leaves the disk as it was; the boot sector and the partition table are each
// written whole, one sector at a time.
#include "rmdwboot.h"

#include <cstdio>
#include <new>
#include <optional>

#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup++/win/kdrivelayout.h"
#include "sup++/win/kremovablediskutil.h"
#include "sup++/win/kvolume.h"
#include "sup/osdwindevice.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr char kSource[] = "dvwnrmbt";
constexpr char kFunction[] = "PrvRmdPrepareMediaForDr";
constexpr uint32_t kImageHeaderBytes = 2048;
constexpr uint32_t kExtractOption = 0;
constexpr uint32_t kVolumeNameBytes = 260;
constexpr uint32_t kTextBytes = 64;
constexpr uint32_t kBusUsb = 7;
constexpr uint32_t kBus1394 = 4;
constexpr unsigned long kDriveRemovable = 2;

// The status a class-layer error stands for.
uint32_t StatusOf(KB::KError const& error) {
  const uint32_t status = error.GetCcode();
  return status != SVC_OK ? status : uint32_t{SVC_OS_ERROR};
}

std::string DiskPath(uint32_t disk) {
  return "\\\\.\\PhysicalDrive" + std::to_string(disk);
}

// The volume's first extent: the disk it lies on and where on it.
uint32_t FirstExtent(KB::KVolume const& volume, SVC_WIN_DISK_EXTENT* first) {
  uint32_t count = 0;
  const uint32_t status = SvcExtGetVolumeDiskExtents(volume.GetGuidPath(), &count, 1, first);
  if (status != SVC_OK && status != SVC_WIN_BUFFER_TOO_SMALL) return status;
  return count == 0 ? uint32_t{SVC_NOT_FOUND} : uint32_t{SVC_OK};
}

// Removable when Windows says so, or when the volume mounted there lies on a USB or IEEE 1394
// disk (a USB hard disk shows as fixed).
bool Removable(KB::KVolume const& volume, const std::string& path) {
  if (volume.GetDriveTypeW() == kDriveRemovable) return true;
  std::string mountPoint = path;
  if (mountPoint.empty() || mountPoint.back() != '\\') mountPoint += '\\';
  char name[kVolumeNameBytes];
  if (SvcExtGetVolumeNameForVolumeMountPoint(mountPoint.c_str(), sizeof name, name) != SVC_OK) {
    return false;
  }
  SVC_WIN_DISK_EXTENT first{};
  uint32_t count = 0;
  const uint32_t status = SvcExtGetVolumeDiskExtents(name, &count, 1, &first);
  if ((status != SVC_OK && status != SVC_WIN_BUFFER_TOO_SMALL) || count == 0) return false;
  char vendor[kTextBytes];
  char product[kTextBytes];
  char revision[kTextBytes];
  char serial[kTextBytes];
  uint32_t bus = 0;
  if (SvcExtScsiGetInquiryInfo(DiskPath(first.disk).c_str(), sizeof vendor, vendor, sizeof product,
                               product, sizeof revision, revision, sizeof serial, serial,
                               &bus) != SVC_OK) {
    return false;
  }
  return bus == kBusUsb || bus == kBus1394;
}

// The place in the disk's layout of the entry that starts where the volume does; rmc's
// partition number is 0 for every local volume and names no entry.
uint32_t EntryOf(const SVC_WIN_DISK_EXTENT& extent, unsigned long* entry) {
  KB::KDriveLayout layout;
  layout.GetDriveLayout(KB::KString(DiskPath(extent.disk).c_str()));
  const unsigned long count = layout.GetPartitionCount();
  for (unsigned long i = 0; i < count; ++i) {
    const PARTITION_INFORMATION_EX found = layout.GetPartitionEntry(i);
    if (found.PartitionLength.QuadPart != 0 &&
        static_cast<uint64_t>(found.StartingOffset.QuadPart) == extent.offset) {
      *entry = i;
      return SVC_OK;
    }
  }
  Msg(TRACE_CRITICAL, "Rmd: No partition of disk %lu starts at the volume's offset %lu",
      static_cast<unsigned long>(extent.disk), static_cast<unsigned long>(extent.offset));
  return SVC_NOT_FOUND;
}

// The steps after the device action is shown; the image is released by the caller.
class Preparation {
 public:
  Preparation(const RMD_BOOT_CALLS& calls, _tagDCSDEV* device, SVC_HANDLE view,
              const std::string& path)
      : calls_(calls), device_(device), view_(view), path_(path) {}
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;
  ~Preparation() {
    if (image_ != 0) SUP_IGNORE_STATUS(calls_.releaseImage(image_));
  }

  uint32_t Run() {
    std::optional<KB::KVolume> volume;
    uint32_t status = SVC_OK;
    try {
      volume.emplace(KB::KString(path_.c_str()));
      if (!volume->IsInitialized()) status = SVC_BAD_ARGUMENT;
    } catch (KB::KError const& error) {
      status = StatusOf(error);
    }
    if (status != SVC_OK) {
      Msg(TRACE_CRITICAL, "Failed to instantaite volume %s %e", path_.c_str(), status);
      return Signal(RMD_BOOT_NOT_PREPARED, status, status);
    }
    if (!RemovableChecked(*volume)) {
      Msg(kTrace, "Rmd: Path not classified as removable %s", path_.c_str());
      return Signal(RMD_BOOT_NOT_PREPARED, RMD_BOOT_NOT_REMOVABLE, SVC_OK);
    }
    const KB::KRemovableDiskUtil util;
    try {
      if (util.IsSuperfloppy(*volume)) {
        Msg(TRACE_CRITICAL, "Rmd: Can't prepare path %s for boot, is super floppy", path_.c_str());
        return Signal(RMD_BOOT_NOT_PREPARED, RMD_BOOT_SUPERFLOPPY, SVC_OK);
      }
    } catch (KB::KError const& error) {
      Msg(TRACE_CRITICAL, "Rmd: Failed to determine if path is super floppy %s %e", path_.c_str(),
          StatusOf(error));
    }
    uint8_t header[kImageHeaderBytes] = {};
    status = calls_.allocateImage(view_, 0, RMD_BOOT_IMAGE_KIND, header, &image_);
    if (status != SVC_OK) {
      image_ = 0;
      Msg(TRACE_CRITICAL, "Rmd: Failed to allocate image (%e)", status);
      return Signal(RMD_BOOT_NO_IMAGE, status, status);
    }
    status = calls_.extractImage(image_, kExtractOption, path_.c_str());
    if (status != SVC_OK) return Signal(RMD_BOOT_NO_IMAGE, status, status);
    status = MakeBootable(util, *volume);
    if (status != SVC_OK) return Signal(RMD_BOOT_NOT_BOOTABLE, SVC_OK, status);
    return Signal(SVC_OK, SVC_OK, SVC_OK);
  }

 private:
  static constexpr TRACE_MESSAGE kTrace = static_cast<TRACE_MESSAGE>(330);

  bool RemovableChecked(KB::KVolume const& volume) const {
    try {
      return Removable(volume, path_);
    } catch (KB::KError const& error) {
      Msg(kTrace, "Rmd: Failed to classify path %s %e", path_.c_str(), StatusOf(error));
      return false;
    }
  }

  // The partition is found first; then the boot code goes in and the partition is marked.
  uint32_t MakeBootable(KB::KRemovableDiskUtil const& util, KB::KVolume const& volume) const {
    try {
      SVC_WIN_DISK_EXTENT first{};
      uint32_t status = FirstExtent(volume, &first);
      unsigned long entry = 0;
      if (status == SVC_OK) status = EntryOf(first, &entry);
      if (status != SVC_OK) return status;
      util.CopyBootSector(volume);
      status = SvcExtMarkPartitionActive(first.disk, static_cast<uint32_t>(entry));
      if (status != SVC_OK) {
        const KB::KError error(KB::TRACE_CRITICAL, status, KB::KErrorBase::KB_ERROR, __LINE__,
                               kSource, kFunction, nullptr);
        Msg(TRACE_CRITICAL, "%s", static_cast<char const*>(error.GetSummary()));
        throw error;
      }
      return SVC_OK;
    } catch (KB::KError const& error) {
      return StatusOf(error);
    }
  }

  uint32_t Signal(uint32_t result, uint32_t detail, uint32_t status) const {
    SUP_IGNORE_STATUS(calls_.signalResult(device_, result, detail));
    return status;
  }

  const RMD_BOOT_CALLS& calls_;
  _tagDCSDEV* device_;
  SVC_HANDLE view_;
  const std::string& path_;
  SVC_HANDLE image_ = 0;
};

}  // namespace

uint32_t PrvRmdPrepareMediaForDr(const RMD_BOOT_CALLS& calls, _tagDCSDEV* device, SVC_HANDLE view,
                                 const std::string& usablePath) {
  SUP_IGNORE_STATUS(calls.pushAction(device, RMD_BOOT_ACTION));
  uint32_t status = SVC_OK;
  try {
    Preparation preparation(calls, device, view, usablePath);
    status = preparation.Run();
  } catch (const std::bad_alloc&) {
    status = SVC_NO_MEMORY;
    SUP_IGNORE_STATUS(calls.signalResult(device, RMD_BOOT_NOT_BOOTABLE, SVC_OK));
  } catch (...) {
    Msg(TRACE_CRITICAL, "Rmd: Boot preparation of %s failed unexpectedly", usablePath.c_str());
    status = SVC_OS_ERROR;
    SUP_IGNORE_STATUS(calls.signalResult(device, RMD_BOOT_NOT_BOOTABLE, SVC_OK));
  }
  SUP_IGNORE_STATUS(calls.popAction(device));
  return status;
}
