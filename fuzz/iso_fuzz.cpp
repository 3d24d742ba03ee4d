// Fuzzes the ISO 9660 image reader and the field readers with arbitrary images: every image
// answers a status, never overruns it, and a volume that reads back holds terminated names
// and a root directory inside the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iso_int.h"
#include "sup/iso.h"
#include "sup/status.h"

namespace {

constexpr size_t kInputLimit = 1u << 17;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  // An exactly sized copy, so that any read past the image is caught.
  std::vector<uint8_t> image(data, data + size);
  iso::Volume volume;
  uint32_t status = iso::ReadVolume(image.data(), image.size(), &volume);
  Require(status == SVC_OK || status == SVC_DAMAGED);
  if (status == SVC_OK) {
    Require(std::memchr(volume.label, 0, sizeof volume.label) != nullptr);
    Require(std::memchr(volume.fileName, 0, sizeof volume.fileName) != nullptr);
    Require(uint64_t{volume.rootExtent} * SVC_ISO_SECTOR_BYTES + volume.rootLength <= size);
  }
  if (size >= 8) {
    char text[9];
    Require(SvcGetISO_String(image.data(), 8, text) == SVC_OK);
    Require(std::strlen(text) <= 8);
    uint8_t field[8];
    SUP_IGNORE_STATUS(SvcSetISO733(field, SvcGetISO731(image.data())));
    Require(SvcGetISO732(field + 4) == SvcGetISO731(image.data()));
  }
  return 0;
}
