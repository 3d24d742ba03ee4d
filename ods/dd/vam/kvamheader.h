// The in-memory holder of one bundle header: a heap buffer read and written only through the
// bundle stream's record codec (ods++/kvamheader.h), so no structure is ever laid over its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ods++/kvamheader.h"
#include "sup++/kheapptr.h"
#include "sup++/klogbase.h"

namespace vam {

class KVamHeader : public KB::KHeapPtr<unsigned char> {
 public:
  KVamHeader();

  std::span<uint8_t const> Bytes() const;
  std::span<uint8_t> MutableBytes();

  // The prefix every header starts with; 36 when the buffer is shorter than 20 bytes.
  ODS::VamBundleFields GetBundleHeader() const;
  // The record type, 0 for a buffer shorter than a prefix.
  uint32_t GetType() const;

  // Version 1 to 2 and back, in place; 36 for a header of the other kind, the buffer unchanged.
  // The 72 bytes a conversion to version 2 inserts are zero.
  void ConvertToV2FileHeder();
  void ConvertToV1FileHeder();

  // Bytes of a version-1 header holding the single path `path` and its "*".
  static uint32_t CalculateFileHdrSize(std::u16string const& path);
};

// The header's rendering for the trace: file data, file descriptor, begin and end; nothing for
// other kinds.
KB::KLogBase& operator<<(KB::KLogBase& log, KVamHeader const& header);

}  // namespace vam
