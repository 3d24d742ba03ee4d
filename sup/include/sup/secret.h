// Secrets held in memory: passwords, keys, tickets and what is derived from them. Every secret
// of the code base lives in this one type, so that each is wiped when it dies or is written
// over, and none is copied without saying so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "sup/base.h"
#include "sup/status.h"

// Clears memory that held a secret; the compiler may not drop the clearing.
SUP_EXPORT void PrvWipeSecret(void* address, size_t size);

// A buffer of secret bytes. Up to kInlineBytes live inside the object, larger secrets on the
// heap. The bytes are wiped at destruction, before every reuse (Allocate, Assign, a move into
// it) and at Release; a move wipes the source. There is no copy constructor: CopyFrom says it.
class PrvSecret {
 public:
  static constexpr size_t kInlineBytes = 64;

  PrvSecret() = default;
  ~PrvSecret() { Release(); }
  PrvSecret(const PrvSecret&) = delete;
  PrvSecret& operator=(const PrvSecret&) = delete;
  PrvSecret(PrvSecret&& other) noexcept { Take(other); }
  PrvSecret& operator=(PrvSecret&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }

  // Holds `size` zero bytes, the former ones wiped; 14 when memory runs out (then empty).
  [[nodiscard]] uint32_t Allocate(size_t size) {
    Release();
    if (size > kInlineBytes) {
      heap_ = new (std::nothrow) uint8_t[size]();
      if (heap_ == nullptr) return SVC_NO_MEMORY;
    }
    size_ = size;
    return SVC_OK;
  }
  // Holds a copy of `size` bytes; 14 when memory runs out (then empty).
  [[nodiscard]] uint32_t Assign(const void* bytes, size_t size) {
    uint32_t status = Allocate(size);
    if (status == SVC_OK && size != 0) std::memcpy(data(), bytes, size);
    return status;
  }
  [[nodiscard]] uint32_t CopyFrom(const PrvSecret& other) {
    if (this == &other) return SVC_OK;
    return Assign(other.data(), other.size());
  }
  // Holds a zero-terminated text in `capacity` bytes (the terminator included), zero-filled
  // after the text; a text that does not fit is refused with 36 and the secret is empty.
  [[nodiscard]] uint32_t AssignText(const char* text, size_t capacity) {
    Release();
    size_t length = capacity == 0 ? 0 : strnlen(text, capacity);
    if (length >= capacity) return SVC_BAD_ARGUMENT;
    uint32_t status = Allocate(capacity);
    if (status == SVC_OK) std::memcpy(data(), text, length);
    return status;
  }
  // Wipes the bytes and gives their memory back; the secret is empty.
  void Release() {
    PrvWipeSecret(data(), size_);
    delete[] heap_;
    heap_ = nullptr;
    size_ = 0;
  }

  uint8_t* data() { return heap_ != nullptr ? heap_ : inline_; }
  const uint8_t* data() const { return heap_ != nullptr ? heap_ : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes as a text; "" for an empty secret. Only for secrets filled by AssignText or
  // filled as a zero-terminated text by their owner.
  const char* text() const { return size_ == 0 ? "" : reinterpret_cast<const char*>(data()); }

 private:
  void Take(PrvSecret& other) {
    size_ = other.size_;
    if (other.heap_ != nullptr) {
      heap_ = other.heap_;
      other.heap_ = nullptr;
    } else if (size_ != 0) {
      std::memcpy(inline_, other.inline_, size_);
      PrvWipeSecret(other.inline_, size_);
    }
    other.size_ = 0;
  }

  uint8_t inline_[kInlineBytes] = {};
  uint8_t* heap_ = nullptr;
  size_t size_ = 0;
};
