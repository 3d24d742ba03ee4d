// The untyped part of an owned heap buffer: one block of the kernel's tagged memory, the tag
// every allocation of the buffer carries, and the size operations.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"

namespace KB {

class KB_EXPORT KHeapPtrBase : public KBase {
 public:
  // Room of the memory tag: 31 bytes of text and the terminator.
  static constexpr uint32_t TAG_SIZE = 32;

  // Bytes as the memory service records them; 0 without a block.
  virtual uint32_t Size() const;
  // Frees the block whether or not the buffer owns it.
  virtual void Release();
  virtual void Allocate(uint32_t size);
  // Bytes exposed by growing are zero, also when the block held data there before.
  virtual void Resize(uint32_t size);
  virtual void Grow(uint32_t n);
  // More than the size leaves an empty block.
  virtual void Shrink(uint32_t n);

  template <typename T>
  T* GetPointer() {
    return static_cast<T*>(m_block);
  }
  template <typename T>
  T const* GetPointer() const {
    return static_cast<T const*>(m_block);
  }
  template <typename T>
  T** GetPointerPointer() {
    return reinterpret_cast<T**>(&m_block);
  }

 protected:
  // Only the typed buffer releases what it owns, so the base alone is never built.
  explicit KHeapPtrBase(char const* tag);
  KHeapPtrBase(KHeapPtrBase const& other);
  ~KHeapPtrBase() override;
  KHeapPtrBase& operator=(KHeapPtrBase const&) = delete;

  char const* GetTag() const { return m_tag; }
  // As Resize, but bytes exposed by growing keep what the block held there (zero in a new
  // block): for a caller that writes all of them at once, which the fill would only precede.
  void ResizeUnfilled(uint32_t size);
  // The size that growing by n gives; raises when it passes the largest block.
  uint32_t GrownSize(uint32_t n) const;

  bool m_owns;
  void* m_block;

 private:
  char m_tag[TAG_SIZE];
};

}  // namespace KB
