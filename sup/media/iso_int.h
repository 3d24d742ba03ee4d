// ISO 9660 image reader inside the library: checks a header written by SvcGetISOHeader (or
// any image of the same shape) against the bytes present and hands back what it describes.
#pragma once

#include <cstdint>

namespace iso {

constexpr uint32_t kNameBytes = 223;  // longest identifier a directory record can hold, + 1

struct Volume {
  char label[33];         // volume identifier, blanks trimmed
  uint32_t spaceSectors;  // volume space size
  uint32_t rootExtent;    // root directory's sector and length in bytes
  uint32_t rootLength;
  bool bootable;           // an El Torito boot record was found
  uint32_t catalogSector;  // bootable only: boot catalog sector, default entry's fields
  uint8_t bootIndicator;
  uint8_t bootMedia;
  uint16_t loadSectors;
  uint32_t loadSector;
  char fileName[kNameBytes];  // first file (not directory) of the root, empty when none
  uint32_t fileExtent;
  uint32_t fileLength;
};

// 0 and the volume; SVC_DAMAGED for any descriptor, directory or catalog that is malformed or
// lies (even in part) beyond size bytes, or whose both-byte-order forms disagree.
uint32_t ReadVolume(const uint8_t* image, uint64_t size, Volume* volume);

}  // namespace iso
