// Internals of the REV removable-disk driver "rev": the tape model kept on a disk cartridge.
// Logical blocks 20 on are stored from the disk's first block, blocks 0 to 19 just before a
// two-block data header near the end, which keeps the end of data. The operations work on
// the drive's SCSI part alone, so that tests run them with no instance around it.
#pragma once

#include <cstdint>

#include "dcs/scsi.h"
#include "drvframe.h"
#include "sup/base.h"

inline constexpr uint32_t REV_TRACE = 317;
inline constexpr uint32_t REV_MESSAGE_GROUP = 79;

struct _tagDCSDEV;

enum : uint32_t {
  REV_BLOCK = 2048,
  REV_HEADER_BLOCKS = 2,
  REV_BOOT_BLOCK = 20,          // the first logical block stored from the disk's block 0
  REV_MINIMUM_LAST_BLOCK = 51,  // the layout needs at least this last block address
  REV_MAGIC_FIRST = 0xDEADBEEF,
  REV_MAGIC_SECOND = 0xBEEFDEAD,
  REV_OPEN_APPEND = 2,
  REV_FORMAT_MS = 3600000,  // the drive's format takes at most this long
  REV_FORMAT_POLL_MS = 30000,
};

struct REV_DRIVE {
  SCS_DEVICE scsi;
  _tagDCSDEV* record = nullptr;
  void (*delay)(uint32_t milliseconds) = nullptr;  // the format poll's pauses; null: none

  uint32_t openMode = 0;
  uint32_t lastBlock = 0;  // N, READ CAPACITY's last block address
  uint32_t limit = 0;      // L = N - 30, the logical blocks the cartridge holds
  uint32_t position = 0;
  uint32_t physical = 0;
  uint32_t endOfData = 0;
  bool headerLoaded = false;
  uint32_t forcedEndOfData = 0;  // 0: none
  bool disableLockUnlock = false;
  uint8_t header[REV_HEADER_BLOCKS * REV_BLOCK] = {};
};

// The end of data a data header holds: 0 unless both magic words match.
uint32_t RevHeaderEndOfData(const uint8_t* header, uint32_t length);
// The physical block of a logical position under the drive's layout.
uint32_t RevPhysicalBlock(const REV_DRIVE& drive, uint32_t position);
uint32_t RevOpen(REV_DRIVE& drive, uint32_t mode);
uint32_t RevClose(REV_DRIVE& drive);
// `blocks` in: the count asked, out: the blocks moved.
uint32_t RevWrite(REV_DRIVE& drive, const uint8_t* data, uint32_t* blocks);
uint32_t RevRead(REV_DRIVE& drive, uint8_t* data, uint32_t length, uint32_t* blocks);
uint32_t RevSetPosition(REV_DRIVE& drive, uint32_t position);
uint32_t RevErase(REV_DRIVE& drive, bool longErase);
uint32_t RevLock(REV_DRIVE& drive, bool lock);
uint32_t RevLoadUnload(REV_DRIVE& drive, bool load);

// ---- The module (revxdrv.cpp) ----
DRV_MODULE* PrvRevModule();
uint32_t PrvRevIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
