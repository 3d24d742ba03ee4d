// A kernel compression context that decompresses a block into a buffer of its own.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kheapptr.h"
#include "sup/base.h"

namespace KB {

class KB_EXPORT KCompression : public KBase {
 public:
  // Raises SUP_EXC with the kernel's status when no context can be made.
  explicit KCompression(char const* name);
  ~KCompression() override;
  KCompression(KCompression const&) = delete;
  KCompression& operator=(KCompression const&) = delete;

  // The block must decode to exactly `decodedLength` bytes: a damaged block raises SUP_EXC
  // with the kernel's status, one that decodes to fewer bytes 22, and more than the buffer
  // holds 96. A length announced by a peer is never allocated beyond a data-stream buffer's
  // data area.
  KHeapPtr<unsigned char> Decompress(void const* source, unsigned int sourceLength,
                                     unsigned int decodedLength);

 private:
  SVC_HANDLE m_context;
};

}  // namespace KB
