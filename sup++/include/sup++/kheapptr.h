// Owned heap buffer: a typed view of one block of the kernel's tagged memory that frees the
// block when it dies, grows and shrinks it on request and checks every offset before it hands
// out a pointer into it. Sizes and offsets are bytes; T only decides the element count, the
// index operators and the typed accessors.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "sup++/kerror.h"
#include "sup++/kheapptrbase.h"
#include "sup++/kstring.h"
#include "sup/status.h"

namespace KB {

template <typename T>
class KB_EXPORT KHeapPtr : public KHeapPtrBase {
 public:
  static constexpr uint32_t NO_OFFSET = 0xFFFFFFFFu;

  explicit KHeapPtr(char const* tag) : KHeapPtrBase(tag) {}
  KHeapPtr(uint32_t size, char const* tag) : KHeapPtrBase(tag) { Allocate(size); }
  KHeapPtr(void const* data, uint32_t size, char const* tag) : KHeapPtrBase(tag) {
    CopyAndResize(data, size);
  }
  // A copy of a buffer that does not own its block is empty and does not own either.
  KHeapPtr(KHeapPtr const& other) : KHeapPtrBase(other) {
    if (m_owns && other.Size() != 0) CopyAndResize(other.m_block, other.Size());
  }
  ~KHeapPtr() override {
    if (m_owns) Release();
  }

  // A buffer frees or resizes only a block it owns; one it was only shown is forgotten.
  virtual KHeapPtr& operator=(KHeapPtr const& other) {
    if (&other == this) return *this;
    DropBlock();
    m_owns = other.m_owns;
    if (m_owns && other.Size() != 0) CopyAndResize(other.m_block, other.Size());
    return *this;
  }
  virtual bool operator==(KHeapPtr const& other) const { return Compare(other) == 0; }
  virtual uint32_t Count() const { return Size() / sizeof(T); }
  // Owns flags and tags stay with their buffers.
  virtual void Swap(KHeapPtr& other) { std::swap(m_block, other.m_block); }
  virtual void Clear() {
    if (m_block != nullptr) std::memset(m_block, 0, Size());
  }
  virtual void* GetVoidPtr() { return m_block; }
  virtual void const* GetVoidPtr() const { return m_block; }
  virtual void RemoveLeadingData(uint32_t n) {
    uint32_t size = Size();
    if (size < n) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "RemoveLeadingData");
    if (n == 0) return;
    std::memmove(m_block, Data() + n, size - n);
    Resize(size - n);
  }

  // Resizes to n bytes, then copies them to offset (so an offset other than 0 raises).
  virtual void CopyAndResize(uint32_t offset, void const* data, uint32_t n) {
    if (IsOwnByte(data)) {
      Bytes aside = TakeAside(data, n);
      CopyAndResize(offset, aside.data(), n);
      return;
    }
    // The copy writes every byte the resize exposes, unless the offset makes it raise.
    if (offset == 0) {
      ResizeUnfilled(n);
    } else {
      Resize(n);
    }
    Copy(offset, data, n);
  }
  virtual void CopyAndResize(void const* data, uint32_t n) { CopyAndResize(0, data, n); }
  virtual void CopyAndResize(uint32_t offset, KHeapPtr const& source, uint32_t n,
                             uint32_t sourceOffset) {
    Resize(n);
    Copy(offset, source.template RawOffset<char>(sourceOffset, n), n);
  }
  virtual void CopyAndResize(KHeapPtr const& source, uint32_t n, uint32_t sourceOffset) {
    CopyAndResize(0, source, n, sourceOffset);
  }
  // Appends the bytes.
  virtual void CopyAndGrow(void const* data, uint32_t n) {
    if (IsOwnByte(data)) {
      Bytes aside = TakeAside(data, n);
      CopyAndGrow(aside.data(), n);
      return;
    }
    uint32_t before = Size();
    // The copy writes every byte the growth exposes.
    ResizeUnfilled(GrownSize(n));
    Copy(before, data, n);
  }
  virtual void Copy(void const* data, uint32_t n) { Copy(0, data, n); }
  virtual void Copy(uint32_t offset, void const* data, uint32_t n) {
    if (!Fits(offset, n)) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Copy");
    if (n != 0) std::memmove(Data() + offset, data, n);
  }

  virtual void Add(void const* data, uint32_t n) { CopyAndGrow(data, n); }
  virtual void Add(char c) { CopyAndGrow(&c, 1); }
  virtual void Add(KHeapPtr const& other) { CopyAndGrow(other.m_block, other.Size()); }
  // The text's bytes without its terminator.
  virtual void Add(KString const& text) {
    CopyAndGrow(static_cast<unsigned char const*>(text), text.GetByteSize() - 1);
  }
  // -1 when the sizes differ, else the byte comparison.
  virtual int Compare(KHeapPtr const& other) const {
    uint32_t size = Size();
    if (size != other.Size()) return -1;
    return size == 0 ? 0 : std::memcmp(m_block, other.m_block, size);
  }
  // -1 when the buffer is shorter than n, else the comparison of its first n bytes.
  virtual int Compare(void const* data, uint32_t n) const {
    if (Size() < n) return -1;
    return n == 0 ? 0 : std::memcmp(m_block, data, n);
  }
  virtual KString ConvertToBase64String() const { return KString(base64_encode(Data(), Size())); }
  virtual void LoadFromBase64String(KString const& text) {
    std::string bytes = base64_decode(std::string(static_cast<char const*>(text)));
    CopyAndResize(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Opens a gap of n bytes at offset; the gap still holds the bytes that were there.
  virtual void GrowAtOffset(uint32_t offset, uint32_t n) {
    uint32_t before = Size();
    Grow(n);
    unsigned char* to = RawOffset<unsigned char>(static_cast<uint64_t>(offset) + n, 0);
    unsigned char const* from = RawOffset<unsigned char>(offset, 0);
    if (before > offset) std::memmove(to, from, before - offset);
  }
  // Moves the bytes from `from` to the end down to `to`, then drops the last n bytes.
  virtual void ShrinkAtOffset(uint32_t to, uint32_t from, uint32_t n) {
    if (to > from) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "ShrinkAtOffset");
    unsigned char* target = RawOffset<unsigned char>(to, 0);
    unsigned char const* source = RawOffset<unsigned char>(from, 0);
    if (Size() > from) std::memmove(target, source, Size() - from);
    Shrink(n);
  }
  virtual void ValidateOffset(uint32_t offset) const {
    if (offset > Size()) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "ValidateOffset");
  }

  // Grows the buffer to hold element i.
  virtual T* operator[](uint32_t i) {
    uint64_t end = (static_cast<uint64_t>(i) + 1) * sizeof(T);
    if (end > UINT32_MAX) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator[]");
    if (Size() < end) Resize(static_cast<uint32_t>(end));
    return Typed() + i;
  }
  // Null when element i lies beyond the buffer.
  virtual T const* operator[](uint32_t i) const {
    if ((static_cast<uint64_t>(i) + 1) * sizeof(T) > Size()) return nullptr;
    return Typed() + i;
  }
  virtual T const* operator*() const { return Typed(); }
  virtual operator void const*() const { return m_block; }
  virtual operator void*() { return m_block; }
  virtual T* operator*() { return Typed(); }
  // Frees an owned block first, so that a kernel function can allocate a new one into it.
  virtual T** operator&() {
    DropBlock();
    return GetPointerPointer<T>();
  }
  virtual T* operator->() { return Typed(); }
  virtual T const* operator->() const { return Typed(); }
  virtual operator T*() { return Typed(); }
  virtual operator T const*() const { return Typed(); }

  // The caller now frees the block; the buffer still points at it.
  T* ReleaseOwnership() {
    m_owns = false;
    return Typed();
  }
  bool CheckOffset(uint32_t offset) const { return offset < Size(); }
  uint32_t PtrToOffset(void const* p) const {
    if (m_block == nullptr || p == nullptr) return NO_OFFSET;
    uintptr_t start = reinterpret_cast<uintptr_t>(m_block);
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    if (at < start || at - start > UINT32_MAX) return NO_OFFSET;
    if (!CheckOffset(static_cast<uint32_t>(at - start))) return NO_OFFSET;
    return static_cast<uint32_t>(at - start);
  }
  // With length 0 the offset may equal the size.
  template <typename U>
  U* RawOffset(uint64_t offset, uint32_t length) {
    CheckRange(offset, length);
    return m_block == nullptr ? nullptr : reinterpret_cast<U*>(Data() + offset);
  }
  template <typename U>
  U const* RawOffset(uint64_t offset, uint32_t length) const {
    CheckRange(offset, length);
    return m_block == nullptr ? nullptr : reinterpret_cast<U const*>(Data() + offset);
  }
  template <typename U>
  U* Cast() {
    return Cast<U>(sizeof(U));
  }
  template <typename U>
  U const* Cast() const {
    return Cast<U>(sizeof(U));
  }
  template <typename U>
  U* Cast(uint32_t size) {
    CheckCast(size);
    return reinterpret_cast<U*>(m_block);
  }
  template <typename U>
  U const* Cast(uint32_t size) const {
    CheckCast(size);
    return reinterpret_cast<U const*>(m_block);
  }

 private:
  using Bytes = std::basic_string<unsigned char>;

  unsigned char* Data() { return static_cast<unsigned char*>(m_block); }
  unsigned char const* Data() const { return static_cast<unsigned char const*>(m_block); }
  T* Typed() { return static_cast<T*>(m_block); }
  T const* Typed() const { return static_cast<T const*>(m_block); }
  bool Fits(uint64_t offset, uint64_t length) const { return offset + length <= Size(); }
  void CheckRange(uint64_t offset, uint32_t length) const {
    if (!Fits(offset, length)) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "RawOffset");
  }
  void CheckCast(uint32_t size) const {
    if (Size() < size) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Cast");
  }
  // Bytes of this buffer's own block are copied aside before a resize can move or cut them.
  bool IsOwnByte(void const* data) const { return PtrToOffset(data) != NO_OFFSET; }
  Bytes TakeAside(void const* data, uint32_t n) const {
    uint32_t offset = PtrToOffset(data);
    CheckRange(offset, n);
    return Bytes(Data() + offset, n);
  }
  void DropBlock() {
    if (m_owns) Release();
    m_block = nullptr;
  }
};

}  // namespace KB
