// Fuzzes the shadow-copy manager's bundle header reader with arbitrary stream bytes handed over
// in random cuts: the bytes after the first two are the object's data, cut into read buffers of
// 1 to 4,096 bytes by a generator seeded from the first two, after one attribute buffer. Header
// after header is read until the reader refuses (4055) or the data ends; every header returned
// is of a kind the caller sees, exactly as long as its size field says and whole by its codec,
// nothing is read past the data, and every buffer taken goes back.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kheadermanager.h"
#include "vam_fuzz_buffers.h"
#include "vam_fuzz_node.h"
#include "win_sanitizer.h"

namespace {

namespace Format = ODS::VamFormat;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckHeader(vam::KHeaderManager& reader) {
  uint32_t type = reader.GetCurrentType();
  vam::KVamHeader& header = reader.GetHeader();
  ODS::VamBundleFields prefix = header.GetBundleHeader();
  Check(prefix.type == type && prefix.size == header.Size());
  switch (type) {
    case Format::BUNDLE_BEGIN:
    case Format::BUNDLE_END:
      Check(header.Size() == 20);
      break;
    case Format::FILE_DATA:
      Check(ODS::VamRecord::GetFileData(header.Bytes()).size() + 24 == header.Size());
      break;
    case Format::FILE_DESCRIPTOR:
      Check(!ODS::VamRecord::GetFilePathsV1(header.Bytes()).empty());
      break;
    default:
      std::abort();  // class data and unknown kinds never reach the caller
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vam_fuzz_node::Start("vamreadheader_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  uint32_t seed = data[0] | (uint32_t{data[1]} << 8);
  auto buffers = std::make_unique<vam_fuzz_buffers::Buffers>();
  static uint8_t const kAttributes[] = {1, 2, 3, 4};
  buffers->Queue(0, kAttributes, sizeof kAttributes);
  for (size_t at = 2; at < size;) {
    seed = seed * 1103515245u + 12345u;
    uint32_t cut = std::min<uint32_t>(1 + (seed >> 16) % 4096, static_cast<uint32_t>(size - at));
    buffers->Queue(1, data + at, cut);
    at += cut;
  }
  {
    vam::KHeaderManager reader(new vam::KBundleClientIo(buffers->Calls(), "KBundleClientIo"),
                               "KHeaderManager");
    for (;;) {
      try {
        Check(reader.ReadHeader());
      } catch (KB::KError const& error) {
        Check(error.GetCcode() == vam::kStatusCorruptStream ||
              error.GetCcode() == vam_fuzz_buffers::kEnd);
        break;
      }
      CheckHeader(reader);
      Check(reader.GetIo().GetPosition() <= size - 2);
    }
  }
  Check(buffers->out == 0);
  return 0;
}
