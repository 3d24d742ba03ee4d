// Block and size operations of the owned heap buffers.
#include "sup++/kheapptrbase.h"

#include <cstring>

#include "sup++/kerror.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace KB {

namespace {

constexpr char kTraceName[] = "Sup++: KHeapPtr";

}  // namespace

KHeapPtrBase::KHeapPtrBase(char const* tag)
    : KBase(kTraceName, true), m_owns(true), m_block(nullptr), m_tag{} {
  Utf8ncpy(m_tag, tag == nullptr ? "" : tag, TAG_SIZE);
}

// The copy starts without a block; the typed buffer decides what it copies.
KHeapPtrBase::KHeapPtrBase(KHeapPtrBase const& other)
    : KBase(kTraceName, true), m_owns(other.m_owns), m_block(nullptr), m_tag{} {
  std::memcpy(m_tag, other.m_tag, TAG_SIZE);
}

KHeapPtrBase::~KHeapPtrBase() = default;

uint32_t KHeapPtrBase::Size() const {
  if (m_block == nullptr) return 0;
  uint32_t size = 0;
  if (SvcGetMemorySize(m_block, &size) != SVC_OK) return 0;
  return size;
}

void KHeapPtrBase::Release() {
  if (m_block == nullptr) return;
  SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(m_block));
  m_block = nullptr;
}

void KHeapPtrBase::Allocate(uint32_t size) {
  Resize(size);
}

void KHeapPtrBase::ResizeUnfilled(uint32_t size) {
  uint32_t status = Rel_SvcExpandMemory(size, 0, m_tag, &m_block);
  if (status != SVC_OK) {
    throw KError(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, 0, nullptr, nullptr, nullptr);
  }
}

void KHeapPtrBase::Resize(uint32_t size) {
  uint32_t before = Size();
  ResizeUnfilled(size);
  // A block kept in place after a shrink still holds the bytes that were cut.
  if (size > before) std::memset(static_cast<unsigned char*>(m_block) + before, 0, size - before);
}

uint32_t KHeapPtrBase::GrownSize(uint32_t n) const {
  uint32_t size = Size();
  if (n > UINT32_MAX - size) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Grow");
  return size + n;
}

void KHeapPtrBase::Grow(uint32_t n) {
  Resize(GrownSize(n));
}

void KHeapPtrBase::Shrink(uint32_t n) {
  uint32_t size = Size();
  Resize(n > size ? 0 : size - n);
}

}  // namespace KB
