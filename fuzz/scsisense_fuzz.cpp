// Fuzzes the SCSI sense decoding with arbitrary sense bytes and lengths, for every kind of
// device and both media flags: a known device status and only known effects, never a read
// past the bytes given.
//
// Input: byte 0 bits 0-1 the device kind, bit 2 the write-once flag; the rest is the sense.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dcs/scsi.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kKnownEffects = SCS_EFFECT_CORRECTED | SCS_EFFECT_ERROR |
                                   SCS_EFFECT_MEDIA_INVALID | SCS_EFFECT_MEDIA_CHANGED |
                                   SCS_EFFECT_OWN_INVENTORY | SCS_EFFECT_DRIVE_LOADER_INVENTORY;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Known(uint32_t status) {
  return status == SVC_OK || status == SVC_BAD_ARGUMENT || status == SCS_ST_BUSY ||
         (status >= SCS_ST_FILEMARK && status <= SCS_ST_UNEXPECTED_STATUS) ||
         status == SCS_ST_LOADER_VENDOR || status == SCS_ST_WORM_INTEGRITY ||
         status == SCS_ST_WORM_OVERWRITE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256) return 0;
  const uint32_t kind = data[0] & 0x3;
  const uint32_t flags = (data[0] & 0x4) != 0 ? SCS_MEDIA_WRITE_ONCE : 0;
  // An exact copy, so that the sanitizer sees any read past the sense given.
  std::vector<uint8_t> sense(data + 1, data + size);
  uint32_t effects = 0;
  const uint32_t status = ScsDecodeSenseData(kind, flags, sense.empty() ? nullptr : sense.data(),
                                             static_cast<uint32_t>(sense.size()), &effects);
  Require(Known(status));
  Require((effects & ~kKnownEffects) == 0);
  Require(status != SVC_BAD_ARGUMENT || (sense.size() < SCS_SENSE_MIN_BYTES && effects == 0));
  uint32_t count = 0;
  if (sense.size() >= 7) {
    const uint32_t information = ScsGetSenseInformationCount(sense.data(), &count);
    Require(information == SVC_OK || information == SVC_BAD_ARGUMENT);
  }
  return 0;
}
