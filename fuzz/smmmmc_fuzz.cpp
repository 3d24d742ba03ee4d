// Fuzzes the optical driver's readers of drive answers: GET CONFIGURATION for the drive and
// the medium, disc information, format capacities, write speeds and track information, with
// any content and any count of bytes moved. No answer may crash the driver or leave its
// speed table, masks or the I/O buffer's mark out of their bounds.
//
// Input: byte 0 the routine, bytes 1-2 the bytes moved (0xFFFF: all of the answer), then the
// answer.
#include <cstdint>
#include <vector>

#include "mmc_drive.h"
#include "smm_fuzz.h"

namespace {

constexpr size_t kInputLimit = 9000;
constexpr uint32_t kKnownMask = 0x9F8F;

using smm_fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > kInputLimit) return 0;
  mmc_test::Drive drive;
  _tagSmmDevice* device = drive.device();
  drive.Script(smm_fuzz::Answer(data + 1, data + 3, data + size));
  _tagMEDIA_FEATURES features{};
  PrvSmm_InitMediaFeatures(device, &features);
  device->openMedia = (data[0] & 0x80) != 0 ? &features : nullptr;
  std::vector<uint8_t> buffer(SMM_CONFIG_BYTES, 0);
  uint32_t length = 64;
  switch (data[0] % 6) {
    case 0:
      SUP_IGNORE_STATUS(LclGetDeviceFeatures(device));
      break;
    case 1:
      SUP_IGNORE_STATUS(PrvSmm_GetMediaFeatures(device, &features));
      break;
    case 2:
      SUP_IGNORE_STATUS(PrvSmm_GetMediaInfo(device, &features));
      break;
    case 3:
      SUP_IGNORE_STATUS(PrvSmm_GetMediaFormat(device, &features));
      Require(features.packetSize <= SMM_DEFAULT_SYNCH_BUFFER);
      break;
    case 4:
      SUP_IGNORE_STATUS(PrvSmm_GetDeviceSpeeds(device, buffer.data(), 176));
      Require(device->speedCount <= SMM_MOST_SPEEDS);
      for (uint32_t i = 1; i < device->speedCount; ++i) {
        Require(device->speeds[i - 1].writeSetting > device->speeds[i].writeSetting);
      }
      break;
    default:
      SUP_IGNORE_STATUS(PrvSmm_GetTrackInfo(device, 1, buffer.data(), &length));
      Require(length <= 64);
      break;
  }
  Require((device->capabilityMask & ~kKnownMask) == 0);
  Require((features.mask & ~kKnownMask) == 0);
  Require(!device->ioBufferInUse.load());
  return 0;
}
