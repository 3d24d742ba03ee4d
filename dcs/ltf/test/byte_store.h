// A stand-in for the device controller's stream under the tape formatters: the medium's bytes
// in memory, reads that may deliver less than asked, segment skips, and a fault switch that
// fails the n-th stream call with a chosen status.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ltfstream.h"
#include "sup/status.h"

class ByteStore : public LtfStream {
 public:
  ByteStore(std::vector<uint8_t> bytes, uint32_t segment)
      : bytes_(std::move(bytes)), segment_(segment) {}

  // The `call`-th stream call from now (1 the next) fails with `status`.
  void FailCall(uint32_t call, uint32_t status) {
    failAt_ = calls_ + call;
    failStatus_ = status;
  }
  // No read delivers more than this.
  void LimitReads(uint32_t most) { most_ = most; }

  uint32_t Read(uint32_t options, uint32_t* length, uint8_t* buffer) override {
    options_.push_back(options);
    uint32_t asked = *length;
    *length = 0;
    if (Fails()) return failStatus_;
    if (position_ >= bytes_.size()) return LTF_STATUS_END_OF_DATA;
    uint64_t left = bytes_.size() - position_;
    auto count = static_cast<uint32_t>(std::min<uint64_t>({asked, left, most_}));
    if (buffer != nullptr) std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    *length = count;
    return SVC_OK;
  }

  uint32_t SkipBytes(uint32_t count) override {
    if (Fails()) return failStatus_;
    skipped_ += count;
    if (bytes_.size() - std::min<uint64_t>(position_, bytes_.size()) < count) {
      position_ = bytes_.size();
      return LTF_STATUS_END_OF_DATA;
    }
    position_ += count;
    return SVC_OK;
  }

  uint32_t SkipToSegment() override {
    if (Fails()) return failStatus_;
    position_ = (position_ + segment_ - 1) / segment_ * segment_;
    return SVC_OK;
  }

  uint64_t Position() override { return position_; }

  uint64_t skipped() const { return skipped_; }
  const std::vector<uint32_t>& options() const { return options_; }

 private:
  bool Fails() { return ++calls_ == failAt_; }

  std::vector<uint8_t> bytes_;
  uint32_t segment_;
  uint64_t position_ = 0;
  uint64_t skipped_ = 0;
  uint64_t most_ = UINT64_MAX;
  uint64_t calls_ = 0;
  uint64_t failAt_ = 0;
  uint32_t failStatus_ = 0;
  std::vector<uint32_t> options_;
};

// Little-endian words and texts laid into test media.
inline void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutWords(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  PutWord(bytes, at, static_cast<uint32_t>(value));
  PutWord(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

inline void PutChars(std::vector<uint8_t>& bytes, size_t at, const char* text) {
  size_t length = std::strlen(text);
  if (bytes.size() < at + length) bytes.resize(at + length);
  std::memcpy(bytes.data() + at, text, length);
}
