// The reader of a SCSI port's inquiry data block (IOCTL_SCSI_GET_INQUIRY_DATA's answer), apart
// from the controller so that a fuzz target can drive it over arbitrary bytes:
//
//   0  1 bus count                     then per bus, 8 bytes from offset 4:
//   +0 1 logical units   +1 1 initiator id   +4 4 offset of the bus's first unit record
//   unit record: +0 1 path   +1 1 target   +2 1 lun   +3 1 device claimed
//                +4 4 inquiry data length   +8 4 offset of the next record (0: last)
//                +12 inquiry data
// Offsets count from the start of the block.
#pragma once

#include <cstdint>

enum : uint32_t {
  IOC_INQ_BUS_TABLE = 4,
  IOC_INQ_BUS_BYTES = 8,
  IOC_INQ_BUS_UNITS = 0,
  IOC_INQ_BUS_FIRST = 4,
  IOC_INQ_UNIT_TARGET = 1,
  IOC_INQ_UNIT_LUN = 2,
  IOC_INQ_UNIT_CLAIMED = 3,
  IOC_INQ_UNIT_LENGTH = 4,
  IOC_INQ_UNIT_NEXT = 8,
  IOC_INQ_UNIT_DATA = 12,
  IOC_INQ_TYPE_MASK = 0x1F,
};

// One logical unit of the block: its bus is the index of the bus that lists it.
struct IOC_PORT_UNIT {
  uint32_t bus;
  uint32_t target;
  uint32_t lun;
  uint32_t claimed;
  uint32_t deviceType;  // low five bits of the first inquiry byte
};

// The units of the block's buses, in bus order and chain order, into `units` (at most
// `capacity`). Every bus entry and record must lie within `size` bytes and carry its first
// inquiry byte; a record met twice ends its chain. 0, or 13 where the block holds damage (the
// units read before it are kept in `*count`); 36 for a null block or output.
uint32_t PrvIocReadInquiryBlock(const uint8_t* block, uint32_t size, IOC_PORT_UNIT* units,
                                uint32_t capacity, uint32_t* count);
