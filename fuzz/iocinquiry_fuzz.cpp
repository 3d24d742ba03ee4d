// Fuzzes the Windows pass-through controller's reader of a SCSI port's inquiry data block with
// arbitrary bytes: it ends on every input, reads nothing past the answer (the sanitizer sees a
// byte past it, the input being copied to a buffer of exactly its size), names only buses the
// block counts, fills no more units than room was given, and a smaller room gives the first
// units of a larger one's read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "iocinq.h"

namespace {

constexpr uint32_t kRoom = 64;
constexpr uint32_t kDamaged = 13;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const auto bytes = static_cast<uint32_t>(size);
  const auto block = std::make_unique<uint8_t[]>(size);
  if (size != 0) std::memcpy(block.get(), data, size);
  IOC_PORT_UNIT units[kRoom];
  uint32_t count = 0;
  const uint32_t status = PrvIocReadInquiryBlock(block.get(), bytes, units, kRoom, &count);
  Require(status == 0 || status == kDamaged);
  Require(count <= kRoom);
  for (uint32_t i = 0; i < count; ++i) {
    Require(size >= 1 && units[i].bus < block[0]);
    Require(i == 0 || units[i].bus >= units[i - 1].bus);
    Require(units[i].claimed <= 1 && units[i].deviceType <= 0x1F);
    Require(units[i].target <= 0xFF && units[i].lun <= 0xFF);
  }
  const uint32_t smaller = count / 2;
  IOC_PORT_UNIT first[kRoom];
  uint32_t firstCount = 0;
  const uint32_t again = PrvIocReadInquiryBlock(block.get(), bytes, first, smaller, &firstCount);
  Require(again == status);
  Require(firstCount == smaller);
  Require(std::memcmp(first, units, sizeof(IOC_PORT_UNIT) * smaller) == 0);
  return 0;
}
