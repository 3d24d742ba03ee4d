// The I/O parameter block (IOPB) that carries a device command, its time-out and its
// parameters from the device controller to a drive driver, and the device command codes.
// The block is shared with driver modules in memory: 776 bytes, every field little-endian
// directly behind the previous one, read and written only through the codec below.
//
//   0   4 command code              4   4 time-out in ms (15000 after set-up)
//   8 768 parameters and results of the command, zero after set-up
//
// Transfer parameters of read (0x302000f) and write (0x3020010):
//   8   4 options (bit 0: bypass the medium's encryption)
//  12   4 block position where the transfer starts
//  16   4 block size in bytes
//  20   4 read: blocks read (result); write: blocks to write, then blocks written
//  24   4 read: space, bytes available in the buffer     write: data address (24..31)
//  28   8 read: data address
// Other commands: one u32 argument at 8; results at 8 (a flag) or 12 (a 16-byte GUID or a
// serial number text); 64 tape-alert entries of 12 bytes from 8.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/bytes.h"

enum : uint32_t {
  DCS_IOPB_BYTES = 776,
  DCS_IOPB_PARAMETER_BYTES = 768,
  DCS_IOPB_DEFAULT_TIMEOUT = 15000,
  // Field offsets.
  DCS_IOPB_CODE = 0,
  DCS_IOPB_TIMEOUT = 4,
  DCS_IOPB_PARAMETERS = 8,
  DCS_IOPB_ARGUMENT = 8,
  DCS_IOPB_RESULT_FLAG = 8,
  DCS_IOPB_RESULT_ID = 12,
  DCS_IOPB_XFER_OPTIONS = 8,
  DCS_IOPB_XFER_POSITION = 12,
  DCS_IOPB_XFER_BLOCK_SIZE = 16,
  DCS_IOPB_XFER_BLOCKS = 20,
  DCS_IOPB_READ_SPACE = 24,
  DCS_IOPB_READ_DATA = 28,
  DCS_IOPB_WRITE_DATA = 24,
  DCS_IOPB_ALERTS = 8,
  DCS_IOPB_ALERT_BYTES = 12,
  DCS_IOPB_ALERT_ENTRIES = 64,
  // Transfer options.
  DCS_XFER_BYPASS_ENCRYPTION = 0x1,
};
// The offsets of the table above.
static_assert(DCS_IOPB_CODE == 0 && DCS_IOPB_TIMEOUT == 4 && DCS_IOPB_PARAMETERS == 8);
static_assert(DCS_IOPB_XFER_OPTIONS == 8 && DCS_IOPB_XFER_POSITION == 12 &&
              DCS_IOPB_XFER_BLOCK_SIZE == 16 && DCS_IOPB_XFER_BLOCKS == 20);
static_assert(DCS_IOPB_READ_SPACE == 24 && DCS_IOPB_READ_DATA == 28 && DCS_IOPB_WRITE_DATA == 24);
static_assert(DCS_IOPB_ARGUMENT == 8 && DCS_IOPB_RESULT_FLAG == 8 && DCS_IOPB_RESULT_ID == 12 &&
              DCS_IOPB_ALERTS == 8);
static_assert(DCS_IOPB_PARAMETERS + DCS_IOPB_PARAMETER_BYTES == DCS_IOPB_BYTES);
static_assert(DCS_IOPB_READ_DATA + 8 <= DCS_IOPB_BYTES);
static_assert(DCS_IOPB_ALERTS + DCS_IOPB_ALERT_ENTRIES * DCS_IOPB_ALERT_BYTES <= DCS_IOPB_BYTES);

// Device command codes (DEVICE_IOCMD). Codes with DCS_IOCMD_PHYSICAL set go to the driver's
// own physical layer and are left out of the command counters.
enum : uint32_t {
  DCS_IOCMD_PHYSICAL = 0x10000,
  DCS_IOCMD_SCAN = 0x3000001,
  DCS_IOCMD_START_ACCESS = 0x3000002,
  DCS_IOCMD_STOP_ACCESS = 0x3000003,
  DCS_IOCMD_LOAD_SETTINGS = 0x3000004,
  DCS_IOCMD_STOPPING = 0x3000005,
  DCS_IOCMD_LOADER_BOUND = 0x3000009,
  DCS_IOCMD_LOADER_UNBOUND = 0x300000a,
  DCS_IOCMD_RELEASE_UNIT = 0x300000c,
  DCS_IOCMD_RESERVE_UNIT = 0x302000b,
  DCS_IOCMD_OPEN = 0x302000d,
  DCS_IOCMD_CLOSE = 0x300000e,
  DCS_IOCMD_READ = 0x302000f,
  DCS_IOCMD_WRITE = 0x3020010,
  DCS_IOCMD_GET_POSITION = 0x3000011,
  DCS_IOCMD_SET_POSITION = 0x3000012,
  DCS_IOCMD_WRITE_MARKS = 0x3000013,
  DCS_IOCMD_SKIP_MARKS = 0x3000014,
  DCS_IOCMD_TEST_UNIT_READY = 0x3000015,
  DCS_IOCMD_PREVENT_REMOVAL = 0x3000016,
  DCS_IOCMD_ALLOW_REMOVAL = 0x3000017,
  DCS_IOCMD_LOAD = 0x3000018,
  DCS_IOCMD_READ_MEDIA_PARAMETERS = 0x3000019,
  DCS_IOCMD_SET_MEDIA_GUID = 0x300001a,
  DCS_IOCMD_GET_MEDIA_GUID = 0x300001b,
  DCS_IOCMD_GET_MEDIA_SERIAL = 0x300001d,
  DCS_IOCMD_MOVE = 0x300001e,
  DCS_IOCMD_NEEDS_CLEANING = 0x300001f,
  DCS_IOCMD_EXECUTE_SCSI = 0x3000022,
  DCS_IOCMD_DECODE_SENSE = 0x3000023,
  DCS_IOCMD_ELEMENT_STATUS = 0x3000026,
  DCS_IOCMD_RETENSION = 0x3000027,
  DCS_IOCMD_TAPE_ALERTS = 0x3000028,
  DCS_IOCMD_DETECT_CLEANING = 0x300002a,
  DCS_IOCMD_BIND_LOADER_DEVICES = 0x300002b,
  DCS_IOCMD_COPY_MEDIA = 0x300002c,
  DCS_IOCMD_EJECT_MAGAZINE = 0x300002d,
  DCS_IOCMD_WAIT_READY = 0x300002e,
  DCS_IOCMD_MAXIMUM_TRANSFER = 0x300002f,
  DCS_IOCMD_WRITE_PROTECTED = 0x3000031,
  DCS_IOCMD_COMPRESSION = 0x3000032,
  DCS_IOCMD_ENCRYPTION_PARAMETERS = 0x3000033,
  DCS_IOCMD_MAKE_BOOTABLE = 0x3000034,
  DCS_IOCMD_SET_CAPACITY = 0x3000035,
  DCS_IOCMD_INIT_ELEMENT_STATUS = 0x3020006,
  DCS_IOCMD_ERASE = 0x3020025,
  DCS_IOCMD_PHY_START = 0x3010000,
  DCS_IOCMD_PHY_STOP = 0x3010001,
  DCS_IOCMD_PHY_LOAD = 0x3010009,
  DCS_IOCMD_PHY_TAPE_ALERTS = 0x301000a,
  DCS_IOCMD_PHY_TEST_UNIT_READY = 0x301000d,
  DCS_IOCMD_PHY_READY = 0x301002f,
  DCS_IOCMD_PHY_OPEN = 0x3010030,
  DCS_IOCMD_PHY_CLOSE = 0x3010031,
  DCS_IOCMD_PHY_READ = 0x3010032,
  DCS_IOCMD_PHY_WRITE = 0x3010033,
};

// The block as drivers see it: bytes only, no host layout.
struct DCS_IOPB {
  uint8_t bytes[DCS_IOPB_BYTES];
};
static_assert(sizeof(DCS_IOPB) == DCS_IOPB_BYTES);

// The parameters of a read or write. `data` is an address in this process; it is kept in the
// block's 8-byte field and never leaves the process.
struct DCS_IOPB_TRANSFER {
  uint32_t options;
  uint32_t blockPosition;
  uint32_t blockSize;
  uint32_t blocks;  // to write, or read or written as the result
  uint32_t space;   // read only: bytes the buffer holds
  uint8_t* data;
};

inline uint32_t DcsIopbGet32(const DCS_IOPB* iopb, uint32_t offset) {
  return bytes::GetU32(iopb->bytes + offset);
}
inline void DcsIopbPut32(DCS_IOPB* iopb, uint32_t offset, uint32_t value) {
  bytes::PutU32(iopb->bytes + offset, value);
}
inline uint32_t DcsIopbCode(const DCS_IOPB* iopb) {
  return DcsIopbGet32(iopb, DCS_IOPB_CODE);
}

// Zeroes the block and sets the code and the default time-out; 36 for a null block.
SUP_STATUS DcsClsSetupIopb(DCS_IOPB* iopb, uint32_t code);
// The transfer fields of a read or write block, by its code (36 for a null argument or a
// block of any other code; the output is then not written).
SUP_STATUS DcsClsGetIopbTransfer(const DCS_IOPB* iopb, DCS_IOPB_TRANSFER* transfer);
SUP_STATUS DcsClsPutIopbTransfer(const DCS_IOPB_TRANSFER* transfer, DCS_IOPB* iopb);
