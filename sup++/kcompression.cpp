// Decompression of data-stream blocks through a kernel compression context.
#include "sup++/kcompression.h"

#include <algorithm>

#include "sup++/kerror.h"
#include "sup++/kiobuffer.h"
#include "sup/compress.h"
#include "sup/status.h"

namespace KB {

KCompression::KCompression(char const* name) : KBase(name, true), m_context(0) {
  uint32_t status = SvcAllocateCompressionContext(&m_context);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "KCompression");
}

KCompression::~KCompression() {
  SUP_IGNORE_STATUS(SvcReleaseCompressionContext(m_context));
}

KHeapPtr<unsigned char> KCompression::Decompress(void const* source, unsigned int sourceLength,
                                                 unsigned int decodedLength) {
  uint32_t length = std::min(decodedLength, KIoBuffer::DATA_BYTES);
  KHeapPtr<unsigned char> decoded(length, "KHeapPtr buffer");
  uint32_t status = SvcDecompress(m_context, source, sourceLength, decoded.GetVoidPtr(), &length);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Decompress");
  // A block cut at a group boundary decodes without complaint, only shorter.
  if (length != decodedLength) KB_RAISE(TRACE_SUP_EXC, SVC_DAMAGED, "Decompress");
  return decoded;
}

}  // namespace KB
