// The Windows print settings record: the device-names block checked against its bytes before it
// is taken, and the device mode kept within its field.
#include <algorithm>
#include <cstring>

#include "printsetup_int.h"
#include "sup/status.h"

namespace {

uint16_t Word(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

void PutWord(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// The text at `offset` units, ended inside the first `limit` bytes; false otherwise. `end` is
// the byte after its terminator.
bool ReadText(const uint8_t* block, uint64_t limit, uint16_t offset, std::u16string* text,
              uint64_t* end) {
  uint64_t at = uint64_t{offset} * 2;
  if (at < PRINT_NAMES_HEADER_BYTES) return false;
  text->clear();
  for (; at + 2 <= limit; at += 2) {
    const char16_t unit = Word(block + at);
    if (unit == u'\0') {
      *end = at + 2;
      return true;
    }
    text->push_back(unit);
  }
  return false;
}

// The block's texts and where the last one ends.
uint32_t Read(const uint8_t* block, uint64_t size, PrintDeviceNames* names, uint64_t* end) {
  if (block == nullptr) return SVC_BAD_ARGUMENT;
  const uint64_t limit = std::min<uint64_t>(size, PRINT_NAMES_BYTES);
  if (limit < PRINT_NAMES_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  uint64_t last = PRINT_NAMES_HEADER_BYTES;
  std::u16string* texts[] = {&names->driver, &names->device, &names->port};
  for (size_t i = 0; i < 3; ++i) {
    uint64_t textEnd = 0;
    if (!ReadText(block, limit, Word(block + 2 * i), texts[i], &textEnd)) return SVC_BAD_ARGUMENT;
    last = std::max(last, textEnd);
  }
  *end = last;
  return SVC_OK;
}

}  // namespace

uint32_t PrvPrintReadDeviceNames(const uint8_t* block, uint64_t size, PrintDeviceNames* names) {
  uint64_t end = 0;
  return Read(block, size, names, &end);
}

uint32_t PrvPrintTakeDeviceNames(const uint8_t* block, uint64_t size, uint8_t* field) {
  PrintDeviceNames names;
  uint64_t end = 0;
  if (const uint32_t status = Read(block, size, &names, &end)) return status;
  std::memset(field, 0, PRINT_NAMES_BYTES);
  std::memcpy(field, block, end);
  return SVC_OK;
}

void PrvPrintKeepDeviceMode(const uint8_t* mode, uint64_t size, uint8_t* field) {
  std::memset(field, 0, PRINT_MODE_BYTES);
  if (mode == nullptr) return;
  std::memcpy(field, mode, std::min<uint64_t>(size, PRINT_MODE_BYTES));
  PutWord(field + PRINT_MODE_SIZE_AT,
          std::min<uint16_t>(Word(field + PRINT_MODE_SIZE_AT), PRINT_MODE_BYTES));
  PutWord(field + PRINT_MODE_EXTRA_AT, 0);
}
