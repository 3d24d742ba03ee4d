// Cuts a message into pieces of one size for tests that feed a digest piece by piece.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

// Calls `feed(bytes, length)` for each piece of `piece` bytes in order; 0 feeds it whole.
template <typename Feed>
void ForEachPiece(const std::string& message, size_t piece, Feed feed) {
  if (piece == 0) piece = std::max<size_t>(message.size(), 1);
  for (size_t at = 0; at < message.size(); at += piece) {
    feed(message.data() + at, static_cast<uint32_t>(std::min(piece, message.size() - at)));
  }
}
