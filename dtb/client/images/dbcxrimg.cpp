// Machines' recovery images in the catalog: the copy of a host's live image into its machine's
// image hive, the image handle that reads the stored copy, and its output to a file or onto
// optical media through the device controller, with progress through the caller's callback.
// They sit above the device controller's and the recovery image service's calls, which they
// make, and the catalog client below them calls none of them.
//
// A refresh writes the new copy into a hive of its own and swaps it in only when it is whole,
// so a failed refresh leaves the stored image and its time as they were. The device's busy
// retries wait on the kernel clock, so tests can run them fast.
#include <algorithm>
#include <cstring>

#include "dbcx_int.h"
#include "dbcxrimg_int.h"
#include "dcs/device.h"
#include "dcs/media.h"
#include "dtb/class.h"
#include "dtb/hive.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "handle_int.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr char kHandleTag[] = "Dtb: Image handle";
constexpr char kBlockTag[] = "Mem: DR Copy Block";
constexpr char kPurpose[] = "Con: DR Image";
constexpr char kWaitEvent[] = "Dtb: Image device wait";

enum : uint32_t {
  CLASS_MACHINE = 0x403,
  CLASS_OPTICAL_DRIVE = 0x252,
  STATUS_DEVICE_BUSY = 4000,
  STATUS_FOREIGN_MEDIA = 4054,
  STATUS_BLANK_MEDIA = 4055,
  STATUS_BLANK_MEDIA_2 = 4056,
  STATUS_REFRESH_DENIED = 5017,
  STATUS_REFRESH_CANCELLED = 5140,
  STATUS_REFRESH_NO_SERVICE = 5024,
  STATUS_REFRESH_AS = 5015,
  DEVICE_OPEN_MODE = 0x10003,
  DEVICE_WRITE_MODE = 1,
  NO_BLOCK_POSITION = 0xFFFFFFFF,
  MSG_BLOCK = 0x280882,
  MSG_DEVICE_FAILED = 0x280883,
  MSG_LOCK_FAILED = 0x280885,
  MSG_LOCKED = 0x280886,
  MSG_MEDIA_READY = 0x28087B,
  MSG_IMAGE_OPEN = 0x28087C,
  MSG_WRITTEN = 0x28087D,
  MSG_IMAGE_FAILED = 0x28087E,
  MSG_BUFFER = 0x280888,
  MSG_TRANSFER = 0x280889,
  MSG_TRANSFERRED = 0x28088A,
  MSG_CLOSING = 0x28088B,
  MSG_DISMOUNTING = 0x28088D,
  MSG_RELEASING = 0x28088F,
  MSG_RECORDED = 0x280891,
  MSG_GENERATED = 0x280892,
  MSG_FAILED = 0x280893,
  MSG_CANCELLED = 0x280894,
};

uint32_t U32At(const uint8_t* header, uint32_t offset) {
  return bytes::GetU32(header + offset);
}

// The caller's progress callback: a check's result ends the run, a report's is ignored.
class Progress {
 public:
  Progress(DTB_IMAGE_CALLBACK callback, void* user) : callback_(callback), user_(user) {}

  uint32_t Check(uint32_t message, uint32_t percent) {
    percent_ = percent;
    return Call(message, true);
  }
  void Report(uint32_t message, uint32_t percent) {
    percent_ = percent;
    SUP_IGNORE_STATUS(Call(message, true));
  }
  void ReportPlain(uint32_t message) { SUP_IGNORE_STATUS(Call(message, false)); }
  uint32_t percent() const { return percent_; }

  // The transfer's counter rule: after `step` pieces more than the step the percentage rises
  // by one and a check runs with message `message`.
  uint32_t Tick(uint32_t step, uint32_t message) {
    const bool over = counter_ > step;
    ++counter_;
    if (!over) return SVC_OK;
    counter_ = 0;
    return Check(message, percent_ + 1);
  }

  // The run's closing report: 66 cancelled, another failure failed, success `done` at 100.
  void Final(uint32_t status, uint32_t done) {
    Msg(DTB_TRACE_IMAGE, "Drm: Final status of recording (%ld)", static_cast<long>(status));
    if (status == SVC_STOP_REQUESTED) {
      ReportPlain(MSG_CANCELLED);
    } else if (status != SVC_OK) {
      ReportPlain(MSG_FAILED);
    } else {
      Report(done, 100);
    }
  }

 private:
  uint32_t Call(uint32_t message, bool withPercent) {
    if (callback_ == nullptr) return SVC_OK;
    SVC_VARIANT value{};
    value.type = SVC_VT_NUMBER;
    value.value.u32 = percent_;
    return callback_(message, withPercent ? &value : nullptr, user_);
  }

  DTB_IMAGE_CALLBACK callback_;
  void* user_;
  uint32_t percent_ = 0;
  uint32_t counter_ = 0;
};

// A block of the copy's size, released with the scope.
class Block {
 public:
  ~Block() {
    if (data_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(data_));
  }
  uint32_t Allocate(uint32_t size) {
    void* block = nullptr;
    const uint32_t status = SvcAllocateMemory(size, 0, kBlockTag, &block);
    data_ = static_cast<uint8_t*>(block);
    return status;
  }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

// Waits on the kernel clock, on an event of its own.
uint32_t WaitKernelClock(uint32_t milliseconds) {
  SVC_HANDLE event = 0;
  uint32_t status = SvcAllocateSignalEvent(kWaitEvent, &event);
  if (status != SVC_OK) return status;
  status = PrvWaitKernelClock(event, milliseconds);
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(event));
  return status;
}

// Copies the live image into the refresh hive; the hive is left for the caller to swap in or
// remove.
uint32_t CopyLiveImage(SVC_HANDLE view, const SVC_GUID& host, SVC_HANDLE live, uint8_t* block) {
  uint32_t size = 0;
  uint32_t status = DrGetImageSize(live, &size);
  if (status != SVC_OK) return status;
  uint64_t hive = 0;
  status = EntOpenObjectHive(view, &host, DTB_HIVE_IMAGE_REFRESH, DTB_IMAGE_OPEN_WRITE, &hive);
  if (status != SVC_OK) return status;
  for (uint32_t offset = 0; offset < size && status == SVC_OK;) {
    const uint32_t wanted = std::min<uint32_t>(size - offset, DTB_IMAGE_COPY_BLOCK);
    uint32_t got = wanted;
    status = DrReadImage(live, offset, &got, block);
    if (status == SVC_OK && got != wanted) status = SVC_SHORT_READ;
    if (status == SVC_OK) status = EntWriteObjectHive(view, &host, hive, offset, got, block);
    offset += got;
  }
  const uint32_t closed = EntCloseObjectHive(view, &host, hive);
  return status != SVC_OK ? status : closed;
}

bool IsMissing(uint32_t status) {
  return status == SVC_OS_NO_ENTRY || status == SVC_NOT_FOUND;
}

// The image time stands only while a stored image is there to go with it.
void ClearTimeWithoutImage(SVC_HANDLE view, const SVC_GUID& machine) {
  uint64_t hive = 0;
  const uint32_t status =
      EntOpenObjectHive(view, &machine, DTB_HIVE_IMAGE, DTB_IMAGE_OPEN_READ, &hive);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(EntCloseObjectHive(view, &machine, hive));
  } else if (IsMissing(status)) {
    SUP_IGNORE_STATUS(EntDeleteProperty(view, &machine, 0, DTB_PROPERTY_IMAGE_TIME));
  }
}

uint32_t UpdateImage(SVC_HANDLE view, const SVC_GUID& objectId) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  Block block;
  uint32_t status = block.Allocate(DTB_IMAGE_COPY_BLOCK);
  if (status != SVC_OK) return status;
  SVC_GUID host{};
  status = EntGetHostObjectId(view, &objectId, &host);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status = EntAllocateObjectConnection(view, &host, kPurpose, &connection);
  if (status != SVC_OK) return status;
  SVC_HANDLE live = 0;
  status = DrAllocateImage(connection, view, 0, 0, nullptr, &live);
  if (status == SVC_OK) {
    status = CopyLiveImage(view, host, live, block.data());
    if (status == SVC_OK)
      status = EntReplaceObjectHive(view, &host, DTB_HIVE_IMAGE_REFRESH, DTB_HIVE_IMAGE);
    if (status == SVC_OK) status = EntPutProperty(view, &host, DTB_PROPERTY_IMAGE_TIME, 4, 0, &now);
    // The refresh hive is gone after a swap; after a failure it holds a partial copy.
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(EntRemoveObjectHive(view, &host, DTB_HIVE_IMAGE_REFRESH));
      ClearTimeWithoutImage(view, host);
    }
    SUP_IGNORE_STATUS(DrReleaseImage(live));
  }
  SUP_IGNORE_STATUS(EntReleaseObjectConnection(connection));
  return status;
}

// Reads the stored image's time; no image at all (0, or no property) clears a time that no
// longer has an image behind it and answers 1054.
uint32_t ReadImageTime(SVC_HANDLE view, const SVC_GUID& machine) {
  uint8_t time[4] = {};
  uint32_t length = 0;
  uint32_t status = EntGetPropertyEx(view, &machine, nullptr, DTB_PROPERTY_IMAGE_TIME, sizeof time,
                                     0, &length, time);
  if (status != SVC_OK) return status;
  if (length < sizeof time || bytes::GetU32(time) == 0) return DTB_STATUS_NO_IMAGE;
  return SVC_OK;
}

uint32_t OpenImage(DTB_IMAGE_RECORD* record, const SVC_GUID& machine) {
  uint32_t status =
      EntOpenObjectHive(record->view, &machine, DTB_HIVE_IMAGE, DTB_IMAGE_OPEN_READ, &record->hive);
  if (status != SVC_OK) {
    record->hive = 0;
    return status;
  }
  return EntReadObjectHive(record->view, &machine, record->hive, 0, DTB_IMAGE_HEADER_BYTES,
                           record->header);
}

// Pins the handle's record for the duration of `use`.
template <typename Use>
uint32_t WithImage(SVC_HANDLE image, Use use) {
  void* object = nullptr;
  uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_DRMIMAGE, image, &object);
  if (status != SVC_OK) return status;
  status = use(static_cast<DTB_IMAGE_RECORD*>(object));
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DRMIMAGE, image, &object));
  return status;
}

uint32_t CloseRecord(DTB_IMAGE_RECORD* record) {
  if (record->hive == 0) return SVC_OK;
  const uint32_t status = EntCloseObjectHive(record->view, &record->machine, record->hive);
  record->hive = 0;
  return status;
}

uint32_t ReadObjectClass(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t classId,
                         _tagDTBOBJECT* record) {
  uint32_t status = EntGetObject(view, objectId, 0, record);
  if (status == SVC_OK && record->classId != classId) status = SVC_BAD_ARGUMENT;
  return status;
}

// The image's data from its start in pieces of the block's size, handed to `put` with the
// piece's position in the data; `put` says how far the piece moved the transfer on.
template <typename Put>
uint32_t Transfer(SVC_HANDLE image, const uint8_t* header, uint8_t* block, uint32_t blockSize,
                  Put put) {
  const uint32_t start = U32At(header, DTB_IMAGE_DATA_START);
  const uint32_t length = U32At(header, DTB_IMAGE_DATA_LENGTH);
  // The header is read from the catalog: data it places beyond the stored hive is refused
  // before a byte moves.
  uint32_t size = 0;
  uint32_t checked = EntGetImageSize(image, &size);
  if (checked == SVC_OK && uint64_t{start} + length > size) checked = SVC_DAMAGED;
  if (checked != SVC_OK) return checked;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t piece = std::min(length - done, blockSize);
    uint32_t status = EntReadImage(image, start + done, piece, block);
    uint32_t advanced = 0;
    if (status == SVC_OK) status = put(done, piece, &advanced);
    if (status != SVC_OK) return status;
    done += advanced;
  }
  return SVC_OK;
}

struct Recording {
  SVC_HANDLE view;
  uint32_t flags;
  SVC_GUID machine;
  SVC_GUID device;
  Progress progress;
  SVC_HANDLE deviceHandle = 0;
  SVC_HANDLE image = 0;
  bool locked = false;
  bool mounted = false;
};

uint32_t AllocateDevice(Recording* run) {
  Msg(DTB_TRACE_IMAGE, "Drm: Allocating device");
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 0; attempt < DTB_IMAGE_DEVICE_TRIES; ++attempt) {
    if (attempt > 0) {
      const uint32_t waited = WaitKernelClock(DTB_IMAGE_DEVICE_RETRY_MS);
      if (waited != SVC_OK) return waited;
    }
    status = EntDcsAllocateDevice(run->view, &run->device, 0, 0, &run->deviceHandle);
    if (status != STATUS_DEVICE_BUSY) break;
  }
  if (status != SVC_OK) run->deviceHandle = 0;
  return status;
}

// Steps 4 to 11 of a recording, on an allocated device.
uint32_t RecordOnDevice(Recording* run, uint8_t* block) {
  Progress& progress = run->progress;
  Msg(DTB_TRACE_IMAGE, "Drm: Locking media");
  uint32_t status = EntDcsLockMedia(run->deviceHandle);
  if (status != SVC_OK) {
    progress.Report(MSG_LOCK_FAILED, 10);
    return status;
  }
  run->locked = true;
  if ((status = progress.Check(MSG_LOCKED, 10)) != SVC_OK) return status;
  Msg(DTB_TRACE_IMAGE, "Drm: Mounting media");
  SVC_GUID media{};
  status = EntDcsMountMedia(run->deviceHandle, &media);
  if (status != SVC_OK && status != STATUS_FOREIGN_MEDIA && status != STATUS_BLANK_MEDIA &&
      status != STATUS_BLANK_MEDIA_2)
    return status;
  run->mounted = true;
  DCSMED parameters{};
  if ((status = EntDcsGetMediaParameters(run->deviceHandle, &parameters)) != SVC_OK) return status;
  if ((status = progress.Check(MSG_MEDIA_READY, 20)) != SVC_OK) return status;
  // The boot image's block position on the medium (or -1), and the kind of medium.
  const uint32_t position = parameters.bootBlock;
  const uint32_t kind = parameters.mediaType;
  Msg(DTB_TRACE_IMAGE, "Drm: Allocating image");
  uint8_t header[DTB_IMAGE_HEADER_BYTES];
  status = EntAllocateImage(run->view, &run->machine, run->flags, kind, header, &run->image);
  if (status != SVC_OK) {
    run->image = 0;
    progress.Report(MSG_IMAGE_FAILED, 20);
    return status;
  }
  Msg(DTB_TRACE_IMAGE, "Drm: Allocating stream buffer");
  if ((status = EntDcsAllocateStreamBuffer(run->deviceHandle)) != SVC_OK) return status;
  if ((status = progress.Check(MSG_BUFFER, 30)) != SVC_OK) return status;
  Msg(DTB_TRACE_IMAGE, "Drm: Opening device");
  if ((status = EntDcsOpenDevice(run->deviceHandle, DEVICE_OPEN_MODE)) != SVC_OK) return status;
  if ((status = progress.Check(MSG_TRANSFER, 40)) != SVC_OK) return status;
  if (kind == 0) return SVC_BAD_ARGUMENT;
  if (position != NO_BLOCK_POSITION &&
      (status = EntDcsPadToBlockPosition(run->deviceHandle, position)) != SVC_OK)
    return status;
  const uint32_t step = U32At(header, DTB_IMAGE_DATA_LENGTH) / DTB_IMAGE_COPY_BLOCK / 40;
  if ((status = progress.Check(MSG_TRANSFER, 40)) != SVC_OK) return status;
  Msg(DTB_TRACE_IMAGE, "Drm: Transferring image data");
  status = Transfer(run->image, header, block, DTB_IMAGE_MEDIA_BLOCK,
                    [&](uint32_t, uint32_t piece, uint32_t* advanced) {
                      uint32_t written = 0;
                      DCS_POSITION at{};
                      uint32_t result = EntDcsWriteToDevice(run->deviceHandle, DEVICE_WRITE_MODE,
                                                            piece, block, &written, &at);
                      // A write that moves nothing or more than it was given would never end
                      // or overrun the image.
                      if (result == SVC_OK && (written == 0 || written > piece))
                        result = SVC_SHORT_WRITE;
                      if (result != SVC_OK) return result;
                      *advanced = written;
                      return progress.Tick(step, 0);
                    });
  if (status != SVC_OK) return status;
  if ((status = progress.Check(MSG_TRANSFERRED, 80)) != SVC_OK) return status;
  Msg(DTB_TRACE_IMAGE, "Drm: Transfer completed");
  return SVC_OK;
}

// Releases what the run holds in the fixed order; every step is tried, results ignored.
void ReleaseRecording(Recording* run) {
  Progress& progress = run->progress;
  if (run->deviceHandle != 0) {
    progress.Report(MSG_CLOSING, 85);
    Msg(DTB_TRACE_IMAGE, "Drm: Closing device");
    SUP_IGNORE_STATUS(EntDcsCloseDevice(run->deviceHandle));
    Msg(DTB_TRACE_IMAGE, "Drm: Releasing stream buffer");
    SUP_IGNORE_STATUS(EntDcsReleaseStreamBuffer(run->deviceHandle));
    progress.Report(MSG_DISMOUNTING, 90);
    Msg(DTB_TRACE_IMAGE, "Drm: Dismounting media");
    SUP_IGNORE_STATUS(EntDcsDismountMedia(run->deviceHandle));
    Msg(DTB_TRACE_IMAGE, "Drm: Unlocking media");
    SUP_IGNORE_STATUS(EntDcsUnlockMedia(run->deviceHandle));
    progress.Report(MSG_RELEASING, 95);
    Msg(DTB_TRACE_IMAGE, "Drm: Releasing device");
    SUP_IGNORE_STATUS(EntDcsReleaseDevice(run->deviceHandle));
    run->deviceHandle = 0;
  }
  if (run->image != 0) {
    Msg(DTB_TRACE_IMAGE, "Drm: Releasing image");
    SUP_IGNORE_STATUS(EntReleaseImage(run->image));
    run->image = 0;
  }
}

uint32_t Generate(SVC_HANDLE view, const SVC_GUID& machine, uint32_t flags, PATH_MAP map,
                  const char* path, Progress* progress, uint8_t* block) {
  uint8_t header[DTB_IMAGE_HEADER_BYTES];
  SVC_HANDLE image = 0;
  uint32_t status = EntAllocateImage(view, &machine, flags, 1, header, &image);
  if (status != SVC_OK) {
    progress->Report(MSG_IMAGE_FAILED, 20);
    return status;
  }
  status = progress->Check(MSG_IMAGE_OPEN, 20);
  SVC_HANDLE file = 0;
  if (status == SVC_OK) {
    status = SvcOpenFile(map, path, DTB_IMAGE_OPEN_WRITE, &file);
    if (status != SVC_OK) file = 0;
  }
  const uint32_t step = U32At(header, DTB_IMAGE_DATA_LENGTH) / DTB_IMAGE_COPY_BLOCK / 80;
  if (status == SVC_OK) status = progress->Check(MSG_TRANSFER, 20);
  if (status == SVC_OK) {
    Msg(DTB_TRACE_IMAGE, "Drm: Transferring image data");
    status = Transfer(image, header, block, DTB_IMAGE_COPY_BLOCK,
                      [&](uint32_t at, uint32_t piece, uint32_t* advanced) {
                        uint32_t result = progress->Tick(step, MSG_TRANSFER);
                        if (result == SVC_OK) result = SvcWriteFile(file, at, piece, block);
                        *advanced = piece;
                        return result;
                      });
  }
  if (status == SVC_OK) Msg(DTB_TRACE_IMAGE, "Drm: Transfer completed");
  progress->Report(MSG_WRITTEN, progress->percent());
  if (file != 0) {
    const uint32_t closed = SvcCloseFile(file);
    if (status == SVC_OK) status = closed;
  }
  SUP_IGNORE_STATUS(EntReleaseImage(image));
  // Only a file this run opened is removed: a failure before the open leaves what was there.
  if (status != SVC_OK && file != 0) {
    const uint32_t deleted = SvcDeleteFile(map, path);
    if (deleted != SVC_OK)
      Msg(TRACE_CRITICAL, "Drm: Failed to delete the partial image file %s (%e)", path, deleted);
  }
  return status;
}

}  // namespace

void PrvApplyBootFlag(const uint8_t* header, uint32_t flags, uint32_t offset, uint32_t length,
                      uint8_t* buffer) {
  const uint64_t position =
      uint64_t{U32At(header, DTB_IMAGE_BOOT_SECTOR)} + DTB_IMAGE_BOOT_FLAG_OFFSET;
  if (position < offset || position >= uint64_t{offset} + length) return;
  buffer[position - offset] = static_cast<uint8_t>(flags);
}

uint32_t EntUpdateDRImage(SVC_HANDLE view, const SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  return UpdateImage(view, *objectId);
}

uint32_t EntAllocateImage(SVC_HANDLE view, const SVC_GUID* machineId, uint32_t flags,
                          uint32_t mediaKind, uint8_t* header, SVC_HANDLE* image) {
  if (machineId == nullptr || image == nullptr) return SVC_BAD_ARGUMENT;
  if ((flags & DTB_IMAGE_REFRESH) != 0) {
    // The stored copy serves when the host cannot give a fresh one.
    const uint32_t refreshed = UpdateImage(view, *machineId);
    if (refreshed == STATUS_REFRESH_DENIED || refreshed == STATUS_REFRESH_CANCELLED)
      return refreshed;
    if (refreshed == STATUS_REFRESH_NO_SERVICE) return STATUS_REFRESH_AS;
  }
  uint32_t status = ReadImageTime(view, *machineId);
  if (status != SVC_OK) return status;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  status = SvcAllocateHandle(HANDLE_TYPE_DRMIMAGE, sizeof(DTB_IMAGE_RECORD), kHandleTag, &handle,
                             &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTB_IMAGE_RECORD*>(object);
  record->view = view;
  record->machine = *machineId;
  record->flags =
      flags | (mediaKind == DTB_IMAGE_MEDIA_OPTICAL ? uint32_t{DTB_IMAGE_FLAG_OPTICAL} : 0u);
  record->hive = 0;
  status = OpenImage(record, *machineId);
  if (IsMissing(status)) {
    ClearTimeWithoutImage(view, *machineId);
    status = DTB_STATUS_NO_IMAGE;
  }
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_DRMIMAGE, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(CloseRecord(record));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DRMIMAGE, handle));
    return status;
  }
  if (header != nullptr) std::memcpy(header, record->header, DTB_IMAGE_HEADER_BYTES);
  *image = handle;
  return SVC_OK;
}

uint32_t EntGetImageSize(SVC_HANDLE image, uint32_t* size) {
  if (size == nullptr) return SVC_BAD_ARGUMENT;
  return WithImage(image, [&](DTB_IMAGE_RECORD* record) {
    return EntGetObjectHiveSize(record->view, &record->machine, record->hive, size);
  });
}

uint32_t EntReadImage(SVC_HANDLE image, uint32_t offset, uint32_t length, void* buffer) {
  if (buffer == nullptr && length != 0) return SVC_BAD_ARGUMENT;
  return WithImage(image, [&](DTB_IMAGE_RECORD* record) {
    const uint32_t status =
        EntReadObjectHive(record->view, &record->machine, record->hive, offset, length, buffer);
    if (status == SVC_OK)
      PrvApplyBootFlag(record->header, record->flags, offset, length,
                       static_cast<uint8_t*>(buffer));
    return status;
  });
}

uint32_t EntReleaseImage(SVC_HANDLE image) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_DRMIMAGE, image, &object);
  if (status != SVC_OK) return status;
  status = CloseRecord(static_cast<DTB_IMAGE_RECORD*>(object));
  const uint32_t released = SvcReleaseHandle(HANDLE_TYPE_DRMIMAGE, image);
  return status != SVC_OK ? status : released;
}

uint32_t EntRecordImage(SVC_HANDLE view, const SVC_GUID* machineId, uint32_t flags,
                        const SVC_GUID* deviceId, DTB_IMAGE_CALLBACK callback, void* user) {
  if (machineId == nullptr || deviceId == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT host{};
  uint32_t status = ReadObjectClass(view, machineId, CLASS_MACHINE, &host);
  if (status != SVC_OK) return status;
  Msg(DTB_TRACE_IMAGE, "Drm: Recording DR image from host %s", host.name);
  _tagDTBOBJECT device{};
  status = ReadObjectClass(view, deviceId, CLASS_OPTICAL_DRIVE, &device);
  if (status != SVC_OK) return status;
  Msg(DTB_TRACE_IMAGE, "Drm: Recording DR image to device");
  Recording run{view, flags, *machineId, *deviceId, Progress(callback, user)};
  Block block;
  status = block.Allocate(DTB_IMAGE_MEDIA_BLOCK);
  if (status == SVC_OK) status = run.progress.Check(MSG_BLOCK, 5);
  if (status == SVC_OK) {
    status = AllocateDevice(&run);
    if (status != SVC_OK) run.progress.Report(MSG_DEVICE_FAILED, 10);
  }
  if (status == SVC_OK) status = RecordOnDevice(&run, block.data());
  ReleaseRecording(&run);
  run.progress.Final(status, MSG_RECORDED);
  return status;
}

uint32_t EntGenerateImage(SVC_HANDLE view, const SVC_GUID* machineId, uint32_t flags, PATH_MAP map,
                          const char* path, DTB_IMAGE_CALLBACK callback, void* user) {
  if (machineId == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  Progress progress(callback, user);
  Block block;
  uint32_t status = block.Allocate(DTB_IMAGE_COPY_BLOCK);
  if (status == SVC_OK) status = progress.Check(MSG_MEDIA_READY, 5);
  if (status == SVC_OK)
    status = Generate(view, *machineId, flags, map, path, &progress, block.data());
  progress.Final(status, MSG_GENERATED);
  return status;
}
