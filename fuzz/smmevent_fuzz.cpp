// Fuzzes the optical driver's reader of GET EVENT STATUS NOTIFICATION answers: any content and
// any count of bytes moved, from a drive with or without media events. The answer is never
// read as more than one known event, a drive that stops polling reads as holding a new
// medium, and the I/O buffer's mark stays clear.
//
// Input: byte 0 bit 0 whether the drive polls media events, bit 1 whether it refuses the
// command; bytes 1-2 the bytes moved (0xFFFF: all of the answer), then the answer.
#include <cstdint>

#include "mmc_drive.h"
#include "smm_fuzz.h"

namespace {

constexpr size_t kInputLimit = 64;
constexpr uint32_t kEvents[] = {0, MEDIA_EVENT_BUSY, MEDIA_EVENT_NO_MEDIUM,
                                MEDIA_EVENT_FEATURES_CHANGED, MEDIA_EVENT_NEW_MEDIUM};

using smm_fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > kInputLimit) return 0;
  mmc_test::Drive drive;
  _tagSmmDevice* device = drive.device();
  const bool polling = (data[0] & 0x01) != 0;
  device->mediaEventPolling = polling ? 1 : 0;
  mmc_test::Reply reply = smm_fuzz::Answer(data + 1, data + 3, data + size);
  reply.status = (data[0] & 0x02) != 0 ? uint32_t{SMM_ST_ILLEGAL_REQUEST} : uint32_t{SVC_OK};
  drive.Script(reply);
  uint32_t events = 0xFFFFFFFF;
  Require(LclCheckMediaEvent(device, &events) == SVC_OK);
  bool known = false;
  for (uint32_t event : kEvents) known = known || events == event;
  Require(known);
  Require(drive.sent().size() == (polling ? 1u : 0u));
  if (device->mediaEventPolling == 0) Require(events == MEDIA_EVENT_NEW_MEDIUM);
  Require(!device->ioBufferInUse.load());
  return 0;
}
