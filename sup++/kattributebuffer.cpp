// Raw attribute bytes read back by tag as typed records.
#include "sup++/kattributebuffer.h"

#include "sup++/kerror.h"
#include "sup/status.h"

namespace KB {

KAttributeBuffer::KAttributeBuffer(void const* data, unsigned int length, char const* name)
    : KHeapPtr<unsigned char>(name), m_attributes(nullptr) {
  AllocateAttributes();
  SetSource(data, length);
}

KAttributeBuffer::~KAttributeBuffer() {
  Release();
}

void KAttributeBuffer::AllocateAttributes() {
  Release();
  uint32_t status = SvcAllocateAttributeBuffer(&m_attributes);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Allocate");
}

// The heap block of the base goes too, should a base operation have made one.
void KAttributeBuffer::Release() {
  KHeapPtr<unsigned char>::Release();
  if (m_attributes == nullptr) return;
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(m_attributes));
  m_attributes = nullptr;
}

void KAttributeBuffer::SetSource(void const* data, unsigned int length) {
  if (m_attributes == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetSource");
  uint32_t status = SvcRawWriteToAttributeBuffer(&m_attributes, 0, length, data);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "SetSource");
}

void const* KAttributeBuffer::GetTagData(unsigned int tag, uint32_t size) const {
  uint32_t status = SvcSeekToTag(m_attributes, tag);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "GetTagPtr");
  uint32_t length = 0;
  status = SvcPeekAtNextTag(m_attributes, nullptr, &length);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "GetTagPtr");
  if (length < size) KB_RAISE(TRACE_CRITICAL, SVC_ATTRIBUTE_TOO_SHORT, "GetTagPtr");
  void* data = nullptr;
  status = SvcGetTagPtr(m_attributes, &data);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "GetTagPtr");
  return data;
}

}  // namespace KB
