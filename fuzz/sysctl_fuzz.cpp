// Fuzzes the decoding of a configuration request and of the control request's variants: any
// bytes of any length must be refused or decoded without overrun; an accepted request's text
// and records lie inside the bytes received, and a decoded variant encodes back to its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes_int.h"
#include "sup/status.h"
#include "sysctl_int.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckConfig(std::vector<uint8_t>& bytes, uint32_t length) {
  SVC_HANDLE instance = 0;
  SVC_VARIANT variants[SYS_CONFIG_VARIANTS];
  uint32_t status = PrvDecodeConfigRequest(bytes.data(), length, &instance, variants);
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT);
    return;
  }
  const uint8_t* begin = bytes.data();
  const uint8_t* end = begin + length;
  const auto* text = reinterpret_cast<const uint8_t*>(variants[4].value.text);
  Require(text >= begin && text + SYS_CONFIG_TEXT_BYTES <= end);
  Require(std::memchr(text, '\0', SYS_CONFIG_TEXT_BYTES) != nullptr);
  const auto* records = static_cast<const uint8_t*>(variants[3].value.pointer);
  Require(records >= begin && records + variants[2].value.u32 <= end);
  Require(variants[1].value.u32 <= variants[2].value.u32);
}

void CheckVariant(const uint8_t* data, size_t size) {
  if (size < SVC_WIRE_VARIANT_BYTES) return;
  SVC_VARIANT variant{};
  if (PrvDecodeWireVariant(data, &variant) != SVC_OK) {
    Require(variant.type == 0);
    return;
  }
  uint8_t again[SVC_WIRE_VARIANT_BYTES];
  Require(PrvEncodeWireVariant(variant, again) == SVC_OK);
  Require(bytes::GetU32(again) == bytes::GetU32(data));
  SVC_VARIANT twice{};
  Require(PrvDecodeWireVariant(again, &twice) == SVC_OK);
  Require(std::memcmp(&twice, &variant, sizeof variant) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read beyond the given length is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t length = size > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(size);
  CheckConfig(bytes, length);
  CheckVariant(data, size);
  return 0;
}
