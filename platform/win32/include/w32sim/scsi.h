// The stand-in's SCSI ports: ports "\\.\SCSIn:" and device names ("\\.\Tape0", "\\.\Changer0",
// "\\.\CDRom0") of the world's SCSI devices, their pass-through, address, capability and
// inquiry-data controls. The commands themselves go to a handler the test or the node host
// sets (simulated targets); the stand-in only carries them as the port driver would.
//
// World file "scsi": one section per device, named by its address "<port>.<path>.<target>.<lun>":
//   name     its DOS device name without "\\.\" ("Tape0"), if a class driver names it
//   claimed  1 where a Windows class driver owns it (the inquiry data's device-claimed flag)
//   bus      its storage bus type (default 1, SCSI), which a device open's storage descriptor
//            tells with the peripheral type, vendor, product and revision of its INQUIRY data;
//            a USB device (7) is reached through its own name only, never as a port's unit
// and one section per port, "port <n>", whose "maxTransfer" is the port's transfer limit in
// bytes (default 1 MiB). A device whose INQUIRY fails is not in the port's inquiry data.
// A device open answers media-change control and the volume lock and unlock as the calls
// "scsi.mcn.off", "scsi.mcn.on", "scsi.lock" and "scsi.unlock" (counted, and failed by the
// world's faults); a port open answers none of them. A fault on "scsi.grow" makes one
// pass-through report a transfer one byte longer than asked, as a faulty port driver would.
#pragma once

#include "w32sim/disk.h"

using USHORT = uint16_t;
using UCHAR = uint8_t;
using PVOID = void*;

constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_IO_DEVICE = 1117;

constexpr DWORD IOCTL_SCSI_GET_INQUIRY_DATA = 0x4100C;
constexpr DWORD IOCTL_SCSI_GET_CAPABILITIES = 0x41010;
constexpr DWORD IOCTL_SCSI_GET_ADDRESS = 0x41018;
constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
// A device's media-change notification: one input byte, 1 switches it off, 0 on again.
constexpr DWORD IOCTL_STORAGE_MCN_CONTROL = 0x2D0944;

constexpr UCHAR SCSI_IOCTL_DATA_OUT = 0;
constexpr UCHAR SCSI_IOCTL_DATA_IN = 1;
constexpr UCHAR SCSI_IOCTL_DATA_UNSPECIFIED = 2;

// The pass-through record with a pointer to the caller's data; the sense bytes go into the
// control's buffer at SenseInfoOffset.
struct SCSI_PASS_THROUGH_DIRECT {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);

struct SCSI_ADDRESS {
  ULONG Length;
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);

struct IO_SCSI_CAPABILITIES {
  ULONG Length;
  ULONG MaximumTransferLength;
  ULONG MaximumPhysicalPages;
  ULONG SupportedAsynchronousEvents;
  ULONG AlignmentMask;
  BOOLEAN TaggedQueuing;
  BOOLEAN AdapterScansDown;
  BOOLEAN AdapterUsesPio;
};
static_assert(sizeof(IO_SCSI_CAPABILITIES) == 24);

// The port's inquiry data: a bus count, per bus its unit count and the offset of its first
// unit record; each record the offset of the next one (0 for the last), offsets from the start
// of the answer.
struct SCSI_BUS_DATA {
  UCHAR NumberOfLogicalUnits;
  UCHAR InitiatorBusId;
  ULONG InquiryDataOffset;
};
struct SCSI_ADAPTER_BUS_INFO {
  UCHAR NumberOfBuses;
  SCSI_BUS_DATA BusData[1];
};
struct SCSI_INQUIRY_DATA {
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  BOOLEAN DeviceClaimed;
  ULONG InquiryDataLength;
  ULONG NextInquiryDataOffset;
  UCHAR InquiryData[1];
};
static_assert(sizeof(SCSI_BUS_DATA) == 8 && offsetof(SCSI_ADAPTER_BUS_INFO, BusData) == 4);
static_assert(offsetof(SCSI_INQUIRY_DATA, InquiryData) == 12);

// World call: the handler that carries out every command for a device's address. It answers
// 0 with the status byte, the bytes moved and any sense, or a Win32 error of the port:
// ERROR_DEV_NOT_EXIST (the device is gone), ERROR_SEM_TIMEOUT (the command timed out) or
// ERROR_IO_DEVICE (another fault). Without a handler every device is gone.
struct W32SimScsiCommand {
  DWORD port;
  DWORD path;
  DWORD target;
  DWORD lun;
  const BYTE* cdb;
  DWORD cdbLength;
  BYTE direction;  // SCSI_IOCTL_DATA_*
  void* data;
  DWORD length;
  DWORD timeoutSeconds;
  BYTE status;        // out
  DWORD transferred;  // out
  BYTE sense[64];     // out
  DWORD senseLength;  // out
};
using W32SimScsiHandler = DWORD (*)(W32SimScsiCommand* command, void* context);
W32SIM_API void W32SimSetScsiHandler(W32SimScsiHandler handler, void* context);
