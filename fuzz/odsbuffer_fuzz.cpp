// Arbitrary bytes as a received data-stream buffer, the packet from its header on: the header is
// refused with 36 or its sizes lie within the bytes and 1 MiB, and the data a reader takes is
// the stored bytes or, for "DATC" when asked, exactly the uncompressed size. The bytes sit in a
// block of their exact size, so a read past them is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_files.h"
#include "ods++/kentodsobject.h"
#include "sup++/kcompression.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static KB::KCompression* decompressor = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return new KB::KCompression("KCompression");
  }();
  if (size > 2 * ODS::OdsBuffer::MAX_DATA) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  std::span<uint8_t const> packet(bytes.get(), size);
  ODS::OdsBuffer::Header header;
  try {
    header = ODS::OdsBuffer::Check(packet);
  } catch (KB::KError const& error) {
    Check(error.GetCcode() == SVC_BAD_ARGUMENT);
    return 0;
  }
  Check(header.cmpSize <= size - ODS::OdsBuffer::OFF_DATA);
  Check(header.cmpSize <= ODS::OdsBuffer::MAX_DATA && header.uncSize <= ODS::OdsBuffer::MAX_DATA);
  for (bool decompress : {false, true}) {
    try {
      KB::KHeapPtr<unsigned char> taken =
          ODS::OdsBuffer::TakeData(packet, decompress, *decompressor);
      bool decoded = decompress && header.tag == ODS::OdsBuffer::TAG_COMPRESSED;
      Check(taken.Size() == (decoded ? header.uncSize : header.cmpSize));
    } catch (KB::KError const& error) {
      Check(error.GetCcode() == SVC_BAD_ARGUMENT);
    }
  }
  return 0;
}
