// Buffer queues of the data stream as the raw copy sees them, for its tests and its fuzz target:
// an export's buffers of a fixed room that keep what is handed on, each call able to fail at a
// chosen turn; an import's buffers given as they are, counting what is taken and given back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wofsraw.h"

namespace wofs_fakes {

class Sink : public wofs::RawSink {
 public:
  explicit Sink(uint32_t room) : room_(room) {}
  uint32_t Take(uint8_t** data, uint32_t* room) override {
    if (held_) ++doubleTakes;
    if (takes++ == failTakeAt) return failStatus;
    held_ = true;
    current_.assign(room_, '\0');
    *data = reinterpret_cast<uint8_t*>(current_.data());
    *room = room_;
    return 0;
  }
  uint32_t Hand(uint32_t length) override {
    if (!held_ || length > room_) ++misuse;
    held_ = false;
    buffers.push_back(current_.substr(0, length));
    return hands++ == failHandAt ? failStatus : 0;
  }
  void Drop() override {
    if (!held_) ++misuse;
    held_ = false;
    ++drops;
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& buffer : buffers) all += buffer;
    return all;
  }
  bool Held() const { return held_; }

  std::vector<std::string> buffers;
  uint32_t takes = 0;
  uint32_t hands = 0;
  uint32_t drops = 0;
  uint32_t misuse = 0;
  uint32_t doubleTakes = 0;
  uint32_t failTakeAt = UINT32_MAX;
  uint32_t failHandAt = UINT32_MAX;
  uint32_t failStatus = 0;

 private:
  uint32_t room_;
  bool held_ = false;
  std::string current_;
};

struct Piece {
  uint32_t stream;
  std::string data;
};

class Source : public wofs::RawSource {
 public:
  Source(std::vector<Piece> pieces, uint32_t endStatus)
      : pieces_(std::move(pieces)), end_(endStatus) {}
  uint32_t Take(uint32_t* stream, const uint8_t** data, uint32_t* length) override {
    if (held_) ++misuse;
    if (next_ == pieces_.size()) return end_;
    const Piece& piece = pieces_[next_++];
    held_ = true;
    ++taken;
    *stream = piece.stream;
    *data = reinterpret_cast<const uint8_t*>(piece.data.data());
    *length = static_cast<uint32_t>(piece.data.size());
    return 0;
  }
  void GiveBack() override {
    if (!held_) ++misuse;
    held_ = false;
    ++givenBack;
  }
  bool Held() const { return held_; }
  uint32_t taken = 0;
  uint32_t givenBack = 0;
  uint32_t misuse = 0;

 private:
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  uint32_t end_;
  bool held_ = false;
};

// The system's import: pulls `rooms` bytes at a time (cycling) until a call gives 0 bytes or
// fails; what it was given (with a failure, the bytes told with it), and the failure.
inline uint32_t PullImport(wofs::RawImport* raw, Source* source, const std::vector<uint32_t>& rooms,
                           std::string* got) {
  for (size_t call = 0;; ++call) {
    const uint32_t room = rooms[call % rooms.size()];
    std::string out(room, '\0');
    uint32_t filled = 0;
    const uint32_t answer =
        wofs::ImportFill(raw, source, reinterpret_cast<uint8_t*>(out.data()), room, &filled);
    if (filled > room) return UINT32_MAX;
    got->append(out, 0, filled);
    if (answer != 0) return answer;
    if (filled == 0) return 0;
  }
}

}  // namespace wofs_fakes
