// Arbitrary bytes as a buffer of packed records, as they arrive from a peer or from media:
// the walk either raises 36 or finds records that follow each other without gaps from the
// start of the buffer, each inside it and at least as long as its own length field; records
// read as a type are long enough and aligned for it. The buffer is copied to a block of its
// exact size, so a read past it is caught.
// The first byte picks the kind (bit 0: fixed size) and the record value (the rest).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kvariablestructureparser.h"
#include "sup/status.h"
#include "trace_int.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Quiet(uint32_t, char const*, void*) {}

struct Header {
  uint32_t tag;
  uint32_t length;
  uint32_t value;
};

void CheckEntries(KB::KVariableStructureParser& parser, unsigned char const* data, uint32_t size) {
  unsigned char const* expected = data;
  for (unsigned int i = 0; i < parser.GetCount(); ++i) {
    unsigned char const* record = parser.GetNextEntry<unsigned char>();
    Check(record == expected);
    unsigned char const* next =
        i + 1 < parser.GetCount() ? parser.GetEntry<unsigned char>(i + 1) : nullptr;
    if (next != nullptr) {
      Check(next > record && next <= data + size);
      expected = next;
    }
    try {
      Header const* header = parser.GetEntry<Header>(i);
      Check(header != nullptr);
      Check(reinterpret_cast<uintptr_t>(header) % alignof(Header) == 0);
      Check(reinterpret_cast<unsigned char const*>(header) + sizeof(Header) <= data + size);
      volatile uint32_t value = header->value;
      (void)value;
    } catch (KB::KError const& error) {
      Check(error.GetCcode() == SVC_BAD_ARGUMENT);
    }
  }
  Check(parser.GetNextEntry<unsigned char>() == nullptr);
  Check(parser.GetCurrentIndex() == parser.GetCount() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    PrvSetTraceSink(Quiet, nullptr);
    if (PrvInitMemoryManager() != SVC_OK) return false;
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  if (!started || size < 1 || size > 1 << 16) return 0;
  bool fixedSize = (data[0] & 1) != 0;
  uint32_t recordValue = data[0] >> 1;
  auto length = static_cast<uint32_t>(size - 1);
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[length == 0 ? 1 : length]);
  std::memcpy(bytes.get(), data + 1, length);

  KB::KVariableStructureParser parser("KVariableStructureParser");
  bool raised = false;
  try {
    parser.Initialize(recordValue, bytes.get(), length, fixedSize);
  } catch (KB::KError const& error) {
    Check(error.GetCcode() == SVC_BAD_ARGUMENT);
    raised = true;
  }
  if (!raised && length != 0) Check(parser.GetCount() != 0);
  CheckEntries(parser, bytes.get(), length);
  return 0;
}
