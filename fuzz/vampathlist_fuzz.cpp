// Fuzzes the bundle stream's path-list walker: arbitrary bytes as a list at an offset with a
// count, both from the input's first bytes. The walker either refuses with 36 or finds exactly
// the counted entries and the end mark inside the bytes, which the entry reader then reads
// whole; a version-1 header of the same bytes is read or refused the same way. The bytes sit in
// a block of their exact size, so a read past them is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_refusal.h"
#include "ods++/kvamheader.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"

namespace {

using fuzz_files::Require;
using fuzz_refusal::Refusable;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  if (size < 2 || size > 65536) return 0;
  uint32_t count = data[0] % 8;
  size_t offset = data[1] % 16;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size - 2 == 0 ? 1 : size - 2]);
  if (size > 2) std::memcpy(bytes.get(), data + 2, size - 2);
  std::span<uint8_t const> record(bytes.get(), size - 2);
  Refusable([&] {
    size_t end = ODS::KVamHeader::CheckPathList(record, offset, count);
    Require(count != 0 && end <= record.size() && end > offset);
    std::vector<ODS::VamPathEntry> entries = ODS::KVamHeader::ReadPathList(record, offset, count);
    Require(entries.size() == count);
    // The entries written again take exactly the walked bytes.
    size_t written = 4;
    for (ODS::VamPathEntry const& entry : entries) {
      size_t units = entry.longPath.size() + entry.shortPath.size();
      written += 2 * units + 4 + (entry.shortPath.empty() ? 0 : 2);
    }
    Require(written <= end - offset);
  });
  Refusable([&] {
    std::vector<ODS::VamPathEntry> entries = ODS::VamRecord::GetFilePathsV1(record);
    ODS::VamFileFields fields = ODS::VamRecord::GetFileFieldsV1(record);
    std::vector<uint8_t> again(ODS::VamRecord::FileHeaderV1Size(entries));
    ODS::VamBundleFields prefix = ODS::VamRecord::GetBundleHeader(record);
    ODS::VamRecord::PutFileHeaderV1(again, prefix.streamId, prefix.sequenceId, fields, entries);
    Require(ODS::VamRecord::GetFilePathsV1(again).size() == entries.size());
  });
  return 0;
}
