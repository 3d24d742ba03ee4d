// The removable-disk personality: a direct-access drive with 2048-byte blocks, kept sparse in
// memory, and its vendor format command.
#include <cstring>

#include "scsisim.h"
#include "scsisim_int.h"

namespace scsisim {

using namespace detail;

namespace {

constexpr uint32_t kBlock = 2048;

enum : uint8_t {
  kStartStop = 0x1B,
  kFormat = 0x0C,
  kReadCapacity = 0x25,
  kRead10 = 0x28,
  kWrite10 = 0x2A,
};

}  // namespace

// A REV drive reports the CD-ROM peripheral type: controllers tell it from an optical drive by
// its vendor and product.
Rev::Rev(std::string vendor, std::string product, std::string serial)
    : Target(std::move(vendor), std::move(product), std::move(serial), 0x05) {
  blockLength_ = kBlock;
}

void Rev::Insert(uint32_t lastBlock, uint32_t reportedLength) {
  lastBlock_ = lastBlock;
  reportedLength_ = reportedLength;
  blocks_.clear();
  loaded_ = true;
  formatting_ = false;
  RaiseUnitAttention(0x28, 0x00);
}

void Rev::Remove() {
  loaded_ = false;
  blocks_.clear();
}

std::vector<uint8_t> Rev::Block(uint32_t block) const {
  const auto found = blocks_.find(block);
  return found != blocks_.end() ? found->second : std::vector<uint8_t>(kBlock, 0);
}

void Rev::SetBlock(uint32_t block, const std::vector<uint8_t>& data) {
  std::vector<uint8_t>& stored = blocks_[block];
  stored.assign(kBlock, 0);
  std::memcpy(stored.data(), data.data(), std::min<size_t>(kBlock, data.size()));
}

bool Rev::Ready(Sense* sense) const {
  if (loaded_ && !formatting_) return true;
  *sense = Sense{kNotReady, 0x3A, 0x00};
  return false;
}

Target::Result Rev::Personality(Command& command) {
  const uint8_t opcode = command.cdb[0];
  if (opcode == kStartStop) {
    if ((command.cdb[4] & 0x03) == 0x02) Remove();
    return Result::kGood;
  }
  Sense sense;
  if (!Ready(&sense)) return Check(sense.key, sense.asc, sense.ascq);
  switch (opcode) {
    case kReadCapacity: {
      uint8_t reply[8];
      Put4(reply, lastBlock_);
      Put4(reply + 4, reportedLength_);
      return Reply(command, reply, sizeof(reply));
    }
    case kRead10:
      return Transfer(command, false);
    case kWrite10:
      return Transfer(command, true);
    case kFormat:
      ++formats_;
      blocks_.clear();
      formatting_ = formatHangs_;
      return Result::kGood;
    default:
      return Result::kUnknown;
  }
}

// Blocks up to the last one move; one past it fails with the failing block in the
// information field, after the blocks before it moved.
Target::Result Rev::Transfer(Command& command, bool write) {
  const uint32_t first = Get4(command.cdb + 2);
  const uint32_t count = Get2(command.cdb + 7);
  if (command.length < uint64_t{count} * kBlock) return Check(kIllegalRequest, 0x24, 0x00);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t block = first + i;
    if (block > lastBlock_ || block < first) {
      return Check(kIllegalRequest, 0x21, 0x00, 0, true, static_cast<int32_t>(block));
    }
    uint8_t* data = command.data + uint64_t{i} * kBlock;
    if (write) {
      SetBlock(block, std::vector<uint8_t>(data, data + kBlock));
    } else {
      const std::vector<uint8_t> stored = Block(block);
      std::memcpy(data, stored.data(), kBlock);
    }
    command.transferred += kBlock;
  }
  return Result::kGood;
}

}  // namespace scsisim
