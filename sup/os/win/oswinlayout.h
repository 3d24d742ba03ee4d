// The walker of drive layouts as the disk controls answer them, in both forms: the entries'
// MBR fields read and written by index, every index and count checked against the layout's
// bytes, and the range checks that partition creation and change make before the layout moves.
//
//   extended form (Windows XP on): style 0, count 4, MBR signature 8, entries from 48, 144 bytes:
//     style 0, start 8, length 16, number 24, rewrite 28, type 32, boot 33, recognised 34,
//     hidden sectors 36
//   older form: count 0, signature 4, entries from 8, 32 bytes:
//     start 0, length 8, hidden sectors 16, number 20, type 24, boot 25, recognised 26, rewrite 27
#pragma once

#include <cstdint>

#include "sup/osdwindisk.h"

namespace oswin {

// One layout entry's MBR fields.
struct LayoutEntry {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t number = 0;
  uint32_t type = 0;
  uint32_t boot = 0;
  uint32_t hiddenSectors = 0;
};

// The layout's partition style: SVC_WIN_PARTITION_MBR for the older form.
uint32_t LayoutStyle(const SVC_WIN_DRIVE_LAYOUT& layout);
// The entries the layout holds; 0 where its count reaches past its bytes.
uint32_t LayoutCount(const SVC_WIN_DRIVE_LAYOUT& layout);
// The entry at `index`; false past the entries the layout holds.
bool GetLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t index, LayoutEntry* entry);
// Writes the entry's fields at `index` and marks it for rewriting (an extended entry as MBR,
// recognised flag clear); false past the entries the layout holds.
bool PutLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t index, const LayoutEntry& entry);
// The index of the used entry with partition `number`, or LayoutCount where none has it.
uint32_t FindLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t number);
// One more than the highest partition number among the used entries.
uint32_t NextPartitionNumber(const SVC_WIN_DRIVE_LAYOUT& layout);
// Whether a partition of `type` at [offset, offset + length) lies on a disk of `diskBytes` and
// overlaps no used entry but `skip` (an index, or LayoutCount for none), except one wholly
// inside an extended partition that is not extended itself.
bool RangeFree(const SVC_WIN_DRIVE_LAYOUT& layout, uint64_t diskBytes, uint64_t offset,
               uint64_t length, uint32_t type, uint32_t skip);
// The first unused entry (type 0), or LayoutCount where every entry is used.
uint32_t FreeLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout);
// Whether `type` is an extended partition's.
bool IsExtendedType(uint32_t type);

}  // namespace oswin
