// Fuzzes the decoder of the coordinator's state record (attribute 54 of a restored system-state
// container): a record is taken only at its exact size with every text terminated inside its
// field, and what it gives encodes back to a record that decodes the same and agrees with the
// input in every byte the decoder read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sup/status.h"
#include "sysdtc.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input in a buffer of its own size, so that a read past it is seen.
  std::vector<uint8_t> input(data, data + size);
  SYS_MSDTC_STATE state;
  state.service = "untouched";
  const uint32_t status = SysDecodeMsdtc(input.data(), static_cast<uint32_t>(input.size()), &state);
  if (status != SVC_OK) {
    Require(status == SYS_STATUS_BAD_RECORD);
    Require(state.service == "untouched");
    return 0;
  }
  Require(size == SYS_MSDTC_BYTES);
  std::vector<uint8_t> again(SYS_MSDTC_BYTES);
  Require(SysEncodeMsdtc(state, again.data()) == SVC_OK);
  Require(std::memcmp(again.data(), input.data(), 8) == 0);
  const std::string* texts[] = {&state.service, &state.program, &state.log};
  const uint32_t fields[] = {SYS_MSDTC_SERVICE_AT, SYS_MSDTC_PROGRAM_AT, SYS_MSDTC_LOG_AT};
  for (int at = 0; at < 3; ++at) {
    Require(texts[at]->size() < SYS_MSDTC_TEXT_BYTES);
    Require(std::memcmp(again.data() + fields[at], input.data() + fields[at],
                        texts[at]->size() + 1) == 0);
  }
  SYS_MSDTC_STATE read;
  Require(SysDecodeMsdtc(again.data(), SYS_MSDTC_BYTES, &read) == SVC_OK);
  Require(read.state == state.state && read.startType == state.startType &&
          read.service == state.service && read.program == state.program && read.log == state.log);
  return 0;
}
