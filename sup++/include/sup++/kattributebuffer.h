// Raw attribute bytes (from a data-stream buffer or a peer) held as a kernel attribute buffer,
// so that an attribute's data can be read as a typed record by its tag.
#pragma once

#include <cstdint>

#include "sup++/kheapptr.h"
#include "sup/attribute.h"

namespace KB {

class KB_EXPORT KAttributeBuffer : public KHeapPtr<unsigned char> {
 public:
  // Raises CRITICAL with the kernel's status when the buffer cannot be made or filled.
  KAttributeBuffer(void const* data, unsigned int length, char const* name);
  ~KAttributeBuffer() override;
  KAttributeBuffer(KAttributeBuffer const&) = delete;
  KAttributeBuffer& operator=(KAttributeBuffer const&) = delete;

  // Appends the raw bytes at the start of the buffer's used data (a fresh buffer has none).
  // Raises CRITICAL/36 without a buffer, else with the kernel's status.
  void SetSource(void const* data, unsigned int length);

  // The data of the first attribute with the tag, valid as long as this object. Raises
  // CRITICAL with the kernel's status when no attribute carries the tag or it is damaged, and
  // 72 when its data is shorter than T.
  template <typename T>
  T const* GetTagPtr(unsigned int tag) const {
    // Attribute data starts on a 4-byte boundary and no stricter.
    static_assert(alignof(T) <= ATTRIBUTE_ALIGNMENT);
    return static_cast<T const*>(GetTagData(tag, sizeof(T)));
  }

 protected:
  void AllocateAttributes();
  // Never raises.
  void Release() override;

 private:
  void const* GetTagData(unsigned int tag, uint32_t size) const;

  SVC_ATTRIBUTE_BUFFER* m_attributes;
};

}  // namespace KB
