// Fuzzes the Windows print settings record with arbitrary bytes as a device-names block and as
// a device mode: a block is taken exactly when it reads, what is taken reads back the same
// texts from the field alone, nothing is written past the field, and a kept device mode has no
// driver bytes and a size within its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "printsetup_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

uint16_t Word(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

void Names(const uint8_t* data, size_t size) {
  PrintDeviceNames names;
  const uint32_t read = PrvPrintReadDeviceNames(data, size, &names);
  Require(read == SVC_OK || read == SVC_BAD_ARGUMENT);
  // The field with a guard behind it that nothing may touch.
  std::vector<uint8_t> field(PRINT_NAMES_BYTES + 16, 0xAA);
  const uint32_t taken = PrvPrintTakeDeviceNames(data, size, field.data());
  Require(taken == read);
  for (size_t i = PRINT_NAMES_BYTES; i < field.size(); ++i) Require(field[i] == 0xAA);
  if (taken != SVC_OK) {
    for (size_t i = 0; i < PRINT_NAMES_BYTES; ++i) Require(field[i] == 0xAA);
    return;
  }
  PrintDeviceNames again;
  Require(PrvPrintReadDeviceNames(field.data(), PRINT_NAMES_BYTES, &again) == SVC_OK);
  Require(again.driver == names.driver && again.device == names.device && again.port == names.port);
  // Each text and its terminator lie inside the field.
  const std::u16string* texts[] = {&names.driver, &names.device, &names.port};
  for (size_t i = 0; i < 3; ++i) {
    const uint64_t end = uint64_t{Word(data + 2 * i)} * 2 + (texts[i]->size() + 1) * 2;
    Require(end <= PRINT_NAMES_BYTES && end <= size);
  }
}

void Mode(const uint8_t* data, size_t size) {
  std::vector<uint8_t> field(PRINT_MODE_BYTES + 16, 0xAA);
  PrvPrintKeepDeviceMode(data, size, field.data());
  for (size_t i = PRINT_MODE_BYTES; i < field.size(); ++i) Require(field[i] == 0xAA);
  Require(Word(field.data() + PRINT_MODE_EXTRA_AT) == 0);
  Require(Word(field.data() + PRINT_MODE_SIZE_AT) <= PRINT_MODE_BYTES);
  for (size_t i = 0; i < PRINT_MODE_BYTES; ++i) {
    if (i >= PRINT_MODE_SIZE_AT && i < PRINT_MODE_EXTRA_AT + 2) continue;
    Require(field[i] == (i < size ? data[i] : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Names(size == 0 ? nullptr : data, size);
  Mode(size == 0 ? nullptr : data, size);
  return 0;
}
