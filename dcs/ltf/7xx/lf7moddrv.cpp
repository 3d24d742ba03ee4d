// The module "lf7" on the driver frame: its descriptor, its I/O handler, and the drive the
// formatter's commands work on, over the device controller's exports. One instance serves
// every drive; each command names its drive in variant 0 and runs under that drive's
// tape-format lock, which the device controller holds.
#include <cstring>

#include "crsclient.h"
#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "lf7mod.h"
#include "sup/message.h"
#include "sup/module.h"
#include "sup/status.h"

namespace {

// Holds nothing but the device pointer, which it does not own. `Serve` makes one on the stack for
// each command, so whatever must last until the next command belongs in the records behind `State`
// and `Media`.
class DcsDrive : public Lf7Drive {
 public:
  explicit DcsDrive(_tagDCSDEV* device) : device_(device) {}

  // The reference leads into the device controller's own record, so changes made through it are
  // still there for the next command. The pointer is dereferenced unchecked: this needs a real
  // device.
  DCS_LTF_STATE& State() override { return *DcsClsLtfState(device_); }
  DCSMED& Media() override { return *DcsClsMediaRecord(device_); }

  uint32_t Write(uint32_t options, uint32_t* length, const void* data) override {
    return DcsClsWriteEx(device_, options, length, data);
  }
  uint32_t Read(uint32_t options, uint32_t* length, void* buffer) override {
    return DcsClsReadEx(device_, options, length, buffer);
  }
  uint32_t DirectWrite(uint32_t options, uint32_t* length, const void* data) override {
    return DcsClsDirectWrite(device_, options, length, data);
  }
  uint32_t PadToSegment() override { return DcsClsPadToSegment(device_); }
  uint32_t SkipToSegment() override { return DcsClsSkipToSegment(device_); }
  uint32_t SkipBytes(uint32_t count) override { return DcsClsSkipBytes(device_, count); }
  uint32_t Flush() override { return DcsClsFlushWrite(device_); }
  uint32_t Pause() override { return DcsClsPause(device_); }
  uint32_t Resume() override { return DcsClsResume(device_); }
  uint32_t FramePosition(DCS_POSITION* position) override {
    return DcsClsGetFramePosition(device_, position);
  }
  uint32_t DeviceBlock(uint64_t* block) override {
    return DcsClsGetAbsolutePosition(device_, block);
  }
  uint32_t CarryWritePosition(uint64_t* block) override {
    return DcsClsCarryWritePosition(device_, block);
  }
  uint32_t GetLogicalBlockSize(uint32_t* size) override {
    return DcsClsGetLogicalBlockSize(device_, size);
  }
  uint32_t SetLogicalBlockSize(uint32_t size) override {
    return DcsClsSetLogicalBlockSize(device_, size);
  }
  uint32_t SetHardwareCompression(uint32_t on) override {
    return DcsClsLtfSetHardwareCompression(device_, on);
  }
  uint32_t PushAction(uint32_t action) override { return DcsClsPushDeviceAction(device_, action); }
  uint32_t PopAction() override { return DcsClsPopDeviceAction(device_); }

  uint32_t SignalEndOfMedia() override { return DcsClsSignalEndOfMedia(device_); }
  uint32_t SignalEndOfData() override { return DcsClsSignalEndOfData(device_); }
  uint32_t SignalUpdatePosition(const SVC_GUID& oldMedia, uint64_t oldPosition,
                                uint64_t newPosition) override {
    return DcsClsSignalUpdatePosition(device_, &oldMedia, oldPosition, newPosition);
  }
  uint32_t SignalDeviceError(uint64_t position, uint32_t status) override {
    return DcsClsSignalDeviceError(device_, position, status);
  }
  uint32_t SignalBootResult(uint32_t result, uint32_t detail) override {
    return DcsClsSignalBootCreationResult(device_, result, detail);
  }

  bool IsTavor() override { return DcsClsIsDeviceTypeTavor(device_) != 0; }
  uint32_t DeviceClass() override { return DcsClsLtfDeviceClass(device_); }
  uint32_t MakeBootable() override {
    // The request block is filled by the setup call and executed only if that succeeded. The
    // caller gets the status of the first step that failed.
    DCS_IOPB iopb;
    uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_MAKE_BOOTABLE);
    if (status == SVC_OK) status = DcsClsExecute(device_, &iopb);
    return status;
  }

  // `image` must have room for LTF7_KEY_BYTES; the size is passed on as a constant and not checked
  // against the caller's buffer.
  uint32_t CreateKeyImage(const DCSMED& media, uint8_t* image) override {
    return PrvCrsCreateCRSIMG(&media, LTF7_KEY_BYTES, image);
  }
  uint32_t ValidatePassphrase(const uint8_t* image, const char* passphrase, uint32_t resultSize,
                              char* result) override {
    return PrvCrsValidatePassphrase(LTF7_KEY_BYTES, image, passphrase, resultSize, result);
  }
  uint32_t DecodeKeyImage(const uint8_t* image, DCSMED* media) override {
    return PrvCrsDecodeCRSIMG(LTF7_KEY_BYTES, image, media);
  }

  // The recovery image client is not part of this build: no image can be opened.
  uint32_t OpenImage(uint32_t, LF7_IMAGE_INFO*) override { return LF7_STATUS_NO_IMAGE_SOURCE; }
  uint32_t ReadImage(uint64_t, uint32_t, uint8_t*) override { return LF7_STATUS_NO_IMAGE_SOURCE; }
  // Nothing to give back, since `OpenImage` never succeeds.
  void CloseImage() override {}

  const char* Message(uint32_t id) override {
    // The group takes the upper 16 bits and the message number the lower: for message 1, 92 << 16
    // | 1 is 0x5C0001. An id above 0xFFFF would run into the group. A missing text becomes an
    // empty one, so callers need no null check.
    const char* text = SvcGetMessagePtr(LF7_MESSAGE_GROUP << 16 | id);
    return text != nullptr ? text : "";
  }

 private:
  _tagDCSDEV* device_;
};

// Sorts commands by what they need: the format id and the decode need no drive, the remaining
// formatter commands need one in variant 0, and codes of other groups go to the driver frame. The
// order of the checks matters, because the first two would fail the drive check.
uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  // The answer overwrites variant 0, so it may arrive without a drive pointer in it.
  if (code == LF7_IOCMD_GET_FORMAT_ID) {
    if (arguments == nullptr) return SVC_BAD_ARGUMENT;
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = LTF7_FORMAT_ID;
    return SVC_OK;
  }
  // The top byte selects the command group, and the decode's code is also the group's base:
  // 0x500000a masks to 0x5000000 and stays here, 0x6000001 masks to 0x6000000 and is deferred.
  // Arguments are not looked at before this, so a deferred command may come with none.
  if ((code & 0xFF000000u) != LF7_IOCMD_DECODE_MEDIA_HEADER) {
    return DrvDefer(PrvLf7Module(), instance, code, arguments);
  }
  if (code == LF7_IOCMD_DECODE_MEDIA_HEADER) {
    // The decode works on the records handed over; the drive record is not needed.
    if (arguments == nullptr) return SVC_BAD_ARGUMENT;
    // This drive has no device behind it. The decode path must not call `State`, `Media` or a
    // stream method on it, as they would hand the null pointer to the device controller.
    DcsDrive none(nullptr);
    return Lf7Command(none, code, arguments);
  }
  // The type is checked before the value, since the pointer member means something only in a
  // variant of pointer type.
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
      arguments[0].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  DcsDrive drive(static_cast<_tagDCSDEV*>(arguments[0].value.pointer));
  const uint32_t status = Lf7Command(drive, code, arguments);
  // A code inside the group that `Lf7Command` does not handle still goes to the frame. Any other
  // status, failures included, is returned as it is.
  return status == SVC_NOT_HANDLED ? DrvDefer(PrvLf7Module(), instance, code, arguments) : status;
}

// The instance size covers the kernel's record and the frame's part and adds nothing for the
// formatter, which keeps its session state with the drive. The descriptor names `PrvLf7IoCommand`
// as the entry, and `Serve` is the handler given to the frame.
DRV_MODULE g_module = {
    {0, LF7_MODULE_TYPE, SVC_INSTANCE_RECORD_BYTES + DRV_FRAME_BYTES, "lf7", 0,
     "$product$ Logical Tape Formatter v7.x", "$copyright1$", "$copyright2$", PrvLf7IoCommand,
     nullptr, nullptr, 0, nullptr, nullptr},
    0,
    LF7_MESSAGE_GROUP,
    "xxx7xx",
    LTF_TRACE_LF7,
    SVC_OK,
    nullptr,
    nullptr,
    nullptr,
    Serve,
};

}  // namespace

// Returns the same record on each call, so the descriptor that is registered and the module passed
// to `DrvIoCommand` and `DrvDefer` are one object.
DRV_MODULE* PrvLf7Module() {
  return &g_module;
}

// The entry named in the descriptor. It adds the module record, which the kernel's call does not
// carry, and leaves the rest to the frame.
uint32_t PrvLf7IoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(PrvLf7Module(), instance, code, arguments);
}
