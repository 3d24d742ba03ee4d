// Fuzzes the reads of the encryption driver's passphrase check record: the first byte picks the
// size of the caller's hint buffer, the rest is the record. The check is asked without a
// passphrase, so it stops after the record's checks and the hint copy, before any derivation.
// Every input gives 0, 6001 or 6031, never an overrun; a record read changes only kind,
// algorithm and key size of the media record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crs_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

uint32_t Word(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t hintSize = data[0] * 2u + 1;
  // Exact copies, so that a read past the record shows as an overrun.
  std::vector<uint8_t> record(data + 1, data + size);
  const auto recordSize = static_cast<uint32_t>(record.size());

  static CCrsImp* imp = [] {
    CCrsImp* made = nullptr;
    Require(CrsCreateImplementation(kCrsTypeAes128, &made) == SVC_OK);
    return made;
  }();
  std::vector<char> hint(hintSize, '#');
  const uint32_t checked = imp->CheckPassphrase(recordSize, record.data(), nullptr, hintSize,
                                                hint.data(), kCrsDefaultDomainPassphrase);
  Require(checked == CRS_STATUS_BAD_ARGUMENT || checked == CRS_STATUS_BAD_VERSION);
  if (hint[0] != '#') {
    const char* stored = reinterpret_cast<const char*>(record.data() + CRS_CHECK_OFFSET_HINT);
    Require(std::strcmp(hint.data(), stored) == 0);
  }

  DCSMED before{};
  std::memcpy(before.keyText, "kept", 5);
  std::vector<uint8_t> media(DCS_MEDIA_RECORD_BYTES);
  Require(DcsClsPut_DCSMED(&before, DCS_MEDIA_RECORD_BYTES, media.data()) == SVC_OK);
  const uint32_t read = CrsReadCheckRecord(recordSize, record.data(), media.data());
  Require(read == SVC_OK || read == CRS_STATUS_BAD_ARGUMENT || read == CRS_STATUS_BAD_VERSION);
  DCSMED after{};
  Require(DcsClsGet_DCSMED(media.data(), DCS_MEDIA_RECORD_BYTES, &after) == SVC_OK);
  if (read == SVC_OK) {
    Require(after.encryptionMode == Word(record.data() + CRS_CHECK_OFFSET_KIND));
    Require(after.encryptionAlgorithm == Word(record.data() + CRS_CHECK_OFFSET_ALGORITHM));
    Require(after.keyBits == Word(record.data() + CRS_CHECK_OFFSET_KEY_BITS));
    after.encryptionMode = 0;
    after.encryptionAlgorithm = 0;
    after.keyBits = 0;
  }
  Require(std::memcmp(&after, &before, sizeof before) == 0);
  return 0;
}
