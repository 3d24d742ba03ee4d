// The pieces a pieces header manager hands over, caught in place of its pieces manager: each
// checked by the client's codec and kept in order; a hook may refuse one as the pieces manager
// would (5117 for a declined group).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kpiecesheadermanager.h"
#include "ods++/kvampieces.h"
#include "sup++/kzelhash.h"
#include "sup/bytes.h"
#include "vam_memory_io.h"

namespace vam_caught_pieces {

using Bytes = std::vector<uint8_t>;
namespace Pieces = ODS::VamPieces;

// One piece as the client reads it, checked by the shared codec first.
struct Piece {
  ODS::VamPieceHeader header;
  Bytes bytes;

  std::string Text(size_t offset) const {
    return std::string(reinterpret_cast<char const*>(bytes.data() + offset));
  }
  uint32_t ChunkSize() const { return bytes::GetU32(bytes.data() + Pieces::OFF_DATA_SIZE); }
  std::string Hash() const { return Text(Pieces::OFF_HASH); }
  std::string EndHash() const { return Text(Pieces::OFF_END_HASH); }
  Bytes Data() const { return Bytes(bytes.begin() + Pieces::OFF_DATA, bytes.end()); }
};

inline std::string HashOf(Bytes const& data) {
  KB::KZelHash hash("KZelHash");
  hash.Update(data.data(), static_cast<unsigned int>(data.size()));
  return static_cast<char const*>(hash.Finalize());
}

inline Bytes Pattern(size_t size, uint8_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// The manager with its pieces caught: every piece is checked with the client's checker and
// kept; a hook may refuse one as the pieces manager would.
// What the client makes of one file's pieces: its data streams in order, each with its
// stream type, name, data and end hash; and whether a group end closed it.
struct Stream {
  uint32_t dataType;
  uint32_t streamType;
  std::string name;
  Bytes data;
  std::string endHash;
  uint64_t endOffset = 0;
};

struct FileSeen {
  std::vector<Stream> streams;
  bool closed = false;
};

inline FileSeen Read(std::vector<Piece> const& pieces) {
  FileSeen file;
  for (auto const& piece : pieces) {
    switch (piece.header.type) {
      case Pieces::DATA_BEGIN:
        EXPECT_EQ(piece.header.subGroupId, file.streams.size() + 1);
        file.streams.push_back({piece.header.dataType,
                                piece.header.streamType,
                                piece.header.length > 60 ? piece.Text(Pieces::OFF_NAME) : "-",
                                {},
                                {},
                                0});
        break;
      case Pieces::DATA_DATA: {
        const Bytes data = piece.Data();
        EXPECT_EQ(piece.Hash(), HashOf(data));
        file.streams.back().data.insert(file.streams.back().data.end(), data.begin(), data.end());
        EXPECT_EQ(piece.header.offset, file.streams.back().data.size());
        break;
      }
      case Pieces::DATA_END:
        file.streams.back().endHash = piece.EndHash();
        file.streams.back().endOffset = piece.header.offset;
        break;
      case Pieces::INFO_GROUP_END:
        file.closed = true;
        break;
      default:
        break;
    }
  }
  return file;
}

// The pieces of each group, in order.
inline std::map<uint32_t, std::vector<Piece>> ByGroup(std::vector<Piece> const& pieces) {
  std::map<uint32_t, std::vector<Piece>> groups;
  for (auto const& piece : pieces) groups[piece.header.groupId].push_back(piece);
  return groups;
}

// What a manager handed over; it may outlive the manager.
class Caught {
 public:
  std::vector<Piece> Taken() {
    const std::lock_guard<std::mutex> hold(lock_);
    return pieces_;
  }
  void Add(Piece piece) {
    const std::lock_guard<std::mutex> hold(lock_);
    pieces_.push_back(std::move(piece));
  }

 private:
  std::mutex lock_;
  std::vector<Piece> pieces_;
};

class CaughtManager : public vam::KPiecesHeaderManager {
 public:
  explicit CaughtManager(std::shared_ptr<Caught> into = std::make_shared<Caught>())
      : KPiecesHeaderManager(new vam_memory_io::MemoryIo, "KPiecesHeaderManager"),
        caught(std::move(into)) {}

  std::vector<Piece> Taken() { return caught->Taken(); }

  std::shared_ptr<Caught> caught;
  std::function<void(Piece const&)> refuse;
  int binds = 0;
  int signalsEnd = 0;

  // The run's end is the pieces manager's; counted here.
  void SignalEnd() override { ++signalsEnd; }

 protected:
  void BindPiecesManager(_tagODSOBJECT*) override { ++binds; }
  void HandOver(std::span<uint8_t const> bytes) override {
    Piece piece;
    piece.bytes.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(ODS::CheckVamPiece(bytes), bytes.size());
    piece.header = ODS::GetVamPieceHeader(bytes);
    if (refuse) refuse(piece);
    caught->Add(std::move(piece));
  }
};

}  // namespace vam_caught_pieces
