// The version 7 formatter module "lf7": the formatter's commands over the drive they name, and
// the drive as the formatter sees it. The formatter keeps nothing between commands; the
// session state lives in the drive's tape-format fields, which the device controller hands
// out under the drive's tape-format lock. `Lf7Drive` is everything the commands do to a drive:
// the module glue implements it over the device controller's exports, the tests over a
// medium in memory.
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcs/stream.h"
#include "drvframe.h"
#include "ltf7rec.h"
#include "sup/base.h"
#include "sup/variant.h"

enum : uint32_t {
  LF7_MODULE_TYPE = 0x504,
  LF7_MESSAGE_GROUP = 92,
  LF7_MESSAGE_BOOT_LABEL = 1,  // volume identifier of a bootable ISO header
  LF7_MESSAGE_DATA_LABEL = 2,  // volume identifier of a header without boot image
  LF7_BUILD_VERSION = 0x07000000,

  // Formatter commands.
  LF7_IOCMD_DECODE_MEDIA_HEADER = 0x5000000,
  LF7_IOCMD_WRITE_MEDIA_HEADER = 0x5000001,
  LF7_IOCMD_GET_FORMAT_ID = 0x5000002,
  LF7_IOCMD_OPEN = 0x5000003,
  LF7_IOCMD_CLOSE = 0x5000004,
  LF7_IOCMD_FLUSH = 0x5000006,
  LF7_IOCMD_WRITE_HEADER = 0x5000007,
  LF7_IOCMD_WRITE_DATA = 0x5000008,
  LF7_IOCMD_READ_HEADER = 0x5000009,
  LF7_IOCMD_READ_DATA = 0x500000a,
  LF7_IOCMD_WRITE_CONTINUATION = 0x500000b,
  LF7_IOCMD_CHECK_PASSWORD = 0x500000c,
  LF7_IOCMD_CHECK_PASSPHRASE = 0x500000e,

  // Boot-image kinds of the media record (its media type word).
  LF7_BOOT_NONE = 0,
  LF7_BOOT_ISO = 1,
  LF7_BOOT_VEXOR = 2,  // on a Tavor drive
  LF7_BOOT_OTHER = 3,
  LF7_BOOT_KIND4 = 4,
  LF7_BOOT_DRIVER = 5,  // made bootable by the drive's own driver

  // Boot creation results the drive's task is told.
  LF7_BOOT_RESULT_NONE = 4456,
  LF7_BOOT_RESULT_LATER = 4457,
  LF7_BOOT_RESULT_TAVOR_NONE = 4458,
  LF7_BOOT_RESULT_TAVOR_PASSED = 4459,
  LF7_BOOT_RESULT_PASSED = 4460,
  LF7_BOOT_RESULT_NO_IMAGE = 4461,
  LF7_BOOT_RESULT_TAVOR_NO_IMAGE = 4462,

  LF7_OPEN_MODE_MASK = 0xFF,
  LF7_OPEN_READ = 1,
  LF7_OPEN_APPEND = 2,
  LF7_OPEN_OVERWRITE = 3,
  LF7_OPEN_CREATE_BOOT = 0x100000,
  LF7_DIRECTION_WRITE = 3,
  LF7_STATUS_STOP_SPAN = 4008,  // the task ends the span: position taken, status kept
  LF7_WRITE_BOOT_IMAGE = 0x1,   // media header flag: the boot image goes with it
  LF7_DEVICE_ACTION_BOOT = 18,
  LF7_WORK_BYTES = 0x100000,
  LF7_ZERO_BYTES = 0x100000,  // what an open for writing lays down first
  LF7_ZERO_PIECE = 0x10000,   // the zeros' source, one write each
  LF7_ISO_SECTOR = 2048,
  LF7_BOOT_HEADER_AT = 0x7000,
  LF7_DEVICE_ERROR_BACK = 1280,
  LF7_FLUSH_ATTEMPTS = 64,  // flushes after absorbed failures before giving up
  LF7_STATUS_NO_IMAGE_SOURCE = 59,
  LF7_PASSPHRASE_BYTES = 384,
};

// The recovery image's description: form 0 raw boot data at `rawStart`, form 1 a complete ISO
// image of `completeSize` bytes.
struct LF7_IMAGE_INFO {
  uint32_t form;
  uint64_t rawStart;
  uint64_t rawSize;
  uint64_t completeSize;
};

class Lf7Drive {
 public:
  virtual ~Lf7Drive() = default;

  virtual DCS_LTF_STATE& State() = 0;
  virtual DCSMED& Media() = 0;

  // The stream (device controller calls of the same name).
  [[nodiscard]] virtual uint32_t Write(uint32_t options, uint32_t* length, const void* data) = 0;
  [[nodiscard]] virtual uint32_t Read(uint32_t options, uint32_t* length, void* buffer) = 0;
  [[nodiscard]] virtual uint32_t DirectWrite(uint32_t options, uint32_t* length,
                                             const void* data) = 0;
  [[nodiscard]] virtual uint32_t PadToSegment() = 0;
  [[nodiscard]] virtual uint32_t SkipToSegment() = 0;
  [[nodiscard]] virtual uint32_t SkipBytes(uint32_t count) = 0;
  [[nodiscard]] virtual uint32_t Flush() = 0;
  [[nodiscard]] virtual uint32_t Pause() = 0;
  [[nodiscard]] virtual uint32_t Resume() = 0;
  [[nodiscard]] virtual uint32_t FramePosition(DCS_POSITION* position) = 0;
  [[nodiscard]] virtual uint32_t DeviceBlock(uint64_t* block) = 0;
  // The device block on a new medium where the write stream's carried frames go on, the
  // stream's position made to count them.
  [[nodiscard]] virtual uint32_t CarryWritePosition(uint64_t* block) = 0;
  [[nodiscard]] virtual uint32_t GetLogicalBlockSize(uint32_t* size) = 0;
  [[nodiscard]] virtual uint32_t SetLogicalBlockSize(uint32_t size) = 0;
  [[nodiscard]] virtual uint32_t SetHardwareCompression(uint32_t on) = 0;
  [[nodiscard]] virtual uint32_t PushAction(uint32_t action) = 0;
  [[nodiscard]] virtual uint32_t PopAction() = 0;

  // Signals to the drive's task.
  [[nodiscard]] virtual uint32_t SignalEndOfMedia() = 0;
  [[nodiscard]] virtual uint32_t SignalEndOfData() = 0;
  [[nodiscard]] virtual uint32_t SignalUpdatePosition(const SVC_GUID& oldMedia,
                                                      uint64_t oldPosition,
                                                      uint64_t newPosition) = 0;
  [[nodiscard]] virtual uint32_t SignalDeviceError(uint64_t position, uint32_t status) = 0;
  [[nodiscard]] virtual uint32_t SignalBootResult(uint32_t result, uint32_t detail) = 0;

  // The drive itself.
  virtual bool IsTavor() = 0;
  virtual uint32_t DeviceClass() = 0;
  [[nodiscard]] virtual uint32_t MakeBootable() = 0;

  // Encryption services: a key record of LTF7_KEY_BYTES for the media record, the record's
  // kind, algorithm and key size read back from one, and the check of a passphrase against one.
  [[nodiscard]] virtual uint32_t CreateKeyImage(const DCSMED& media, uint8_t* image) = 0;
  [[nodiscard]] virtual uint32_t ValidatePassphrase(const uint8_t* image, const char* passphrase,
                                                    uint32_t resultSize, char* result) = 0;
  [[nodiscard]] virtual uint32_t DecodeKeyImage(const uint8_t* image, DCSMED* media) = 0;

  // The recovery image of the drive's task; one open at a time.
  [[nodiscard]] virtual uint32_t OpenImage(uint32_t kind, LF7_IMAGE_INFO* info) = 0;
  [[nodiscard]] virtual uint32_t ReadImage(uint64_t offset, uint32_t length, uint8_t* buffer) = 0;
  virtual void CloseImage() = 0;

  // A text of the module's catalog (empty when it has none).
  virtual const char* Message(uint32_t id) = 0;
};

// The formatter's commands on a drive; `arguments` are the command's variants behind the
// drive record (variant 0). 3 for a code that is not a formatter command.
[[nodiscard]] uint32_t Lf7Command(Lf7Drive& drive, uint32_t code, SVC_VARIANT* arguments);

// The pieces of the commands, for the glue and the tests.
[[nodiscard]] uint32_t Lf7ErrorHandler(Lf7Drive& drive, uint32_t status);
[[nodiscard]] uint32_t Lf7ExactWrite(Lf7Drive& drive, uint32_t options, uint32_t length,
                                     const uint8_t* data, uint32_t* written);
// The tape-format position (continuous across spanned media), brought up to the device's block.
uint64_t Lf7TapeFormatPosition(Lf7Drive& drive);
[[nodiscard]] uint32_t Lf7WriteHeader(Lf7Drive& drive, const LTF_BUFFER& buffer,
                                      uint64_t* position);
[[nodiscard]] uint32_t Lf7WriteData(Lf7Drive& drive, const LTF_BUFFER& buffer, uint32_t length,
                                    uint32_t* written);
[[nodiscard]] uint32_t Lf7ReadNextHeader(Lf7Drive& drive, LTF_BUFFER* buffer);
[[nodiscard]] uint32_t Lf7ReadRecordData(Lf7Drive& drive, LTF_BUFFER* buffer, uint32_t length,
                                         uint32_t* got);
[[nodiscard]] uint32_t Lf7WriteContinuation(Lf7Drive& drive, uint32_t stream);
[[nodiscard]] uint32_t Lf7Flush(Lf7Drive& drive);
[[nodiscard]] uint32_t Lf7Open(Lf7Drive& drive, uint32_t openMode, uint32_t* result);
[[nodiscard]] uint32_t Lf7WriteMediaHeader(Lf7Drive& drive, const DCSMED& media, uint32_t flags);
// `second` may point into `media` itself (the device controller's copy of the second block).
[[nodiscard]] uint32_t Lf7DecodeHeader(Lf7Drive& drive, const uint8_t* header,
                                       const uint8_t* second, DCSMED* media);
[[nodiscard]] uint32_t Lf7CheckMediaPassword(Lf7Drive& drive, const char* candidate);
[[nodiscard]] uint32_t Lf7CheckPassphrase(Lf7Drive& drive, const char* passphrase, uint32_t length,
                                          uint32_t resultSize, char* result);

// The boot writer (kinds 1, 2 and 4), with the media header block (450 + 1024 bytes) inside
// its ISO header when `mediaBlock` is not null. `*result` is the boot creation result to
// signal (0 when the image was written), `*detail` the alert's status for 4461 and 4462;
// `*started` whether anything reached the medium. Form 1 images are refused with 36 before
// anything is written when `refuseComplete` is set.
struct LF7_BOOT_OUTCOME {
  uint32_t result;
  uint32_t detail;
  bool started;
};
[[nodiscard]] uint32_t Lf7WriteBootImage(Lf7Drive& drive, uint32_t kind, const uint8_t* mediaBlock,
                                         bool refuseComplete, LF7_BOOT_OUTCOME* outcome);

// The module: its descriptor on the driver frame, and the glue's drive over the device
// controller's exports.
DRV_MODULE* PrvLf7Module();
uint32_t PrvLf7IoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
