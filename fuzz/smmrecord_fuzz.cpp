// Fuzzes the optical driver's reader of the DVD+RW session record as it is read from the
// medium: a formatted disc of any size whose record blocks hold any bytes, loaded and then
// opened for appending. The table it builds lies within the medium, no track holds more free
// blocks than it has, a logical address maps into some track, and a medium whose record
// carries the signature is never formatted over.
//
// Input: byte 0 bit 0 the record at block 1 (else at block 12), byte 1 the physical format's
// layer byte, bytes 2-4 the capacity in blocks (big-endian), then the record's bytes (up to
// two blocks, the rest zeros).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "mmc_drive.h"
#include "smm_dvdrw.h"
#include "smm_fuzz.h"

namespace {

constexpr uint32_t kBlock = 2048;
constexpr size_t kHeader = 5;
constexpr size_t kInputLimit = kHeader + 2 * kBlock;
constexpr char kSignature[] = "Smm: KB-DVDplusRW media status";
constexpr uint32_t kSignatureBytes = 32;

using smm_fuzz::Require;

uint32_t Be4(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

bool HasSignature(const uint8_t* record) {
  for (uint32_t i = 0; i < sizeof kSignature - 1; ++i) {
    if (record[i] != static_cast<uint8_t>(kSignature[i]) ||
        record[2 * kSignatureBytes - 1 - i] != static_cast<uint8_t>(kSignature[i]))
      return false;
  }
  return true;
}

// A formatted DVD+RW: blocks kept by number, never-written ones read as zeros.
struct Disc {
  uint32_t capacity = 0;
  uint8_t layers = 0;
  uint32_t formats = 0;
  std::map<uint32_t, std::vector<uint8_t>> blocks;

  bool Answer(const mmc_test::Sent& sent, mmc_test::Reply* reply) {
    *reply = mmc_test::Reply{};
    const uint8_t* cdb = sent.cdb.data();
    switch (cdb[0]) {
      case 0x23:  // format capacities: one descriptor of the whole medium, formatted
        reply->data.assign(12, 0);
        reply->data[3] = 8;
        for (int i = 0; i < 4; ++i)
          reply->data[4 + i] = static_cast<uint8_t>(capacity >> (24 - 8 * i));
        reply->data[8] = 0x26 << 2;
        return true;
      case 0xAD:  // the list names the physical format; the physical format its layers
        reply->data.assign(SMM_DVD_STRUCTURE_BYTES, 0);
        if (cdb[7] == 0xFF) {
          reply->data[1] = 8;
          reply->data[4] = 0xFF;
          reply->data[5] = 0x40;
          reply->data[9] = 0x40;
          reply->data[10] = 0x08;
        } else {
          reply->data[1] = 2;
          reply->data[6] = layers;
        }
        return true;
      case 0x04:
        ++formats;
        return true;
      case 0x28: {
        const uint32_t at = Be4(cdb + 2);
        const uint32_t count = (uint32_t{cdb[7]} << 8) | cdb[8];
        for (uint32_t i = 0; i < count && reply->data.size() < sent.length; ++i) {
          auto found = blocks.find(at + i);
          if (found != blocks.end()) {
            reply->data.insert(reply->data.end(), found->second.begin(), found->second.end());
          } else {
            reply->data.resize(reply->data.size() + kBlock, 0);
          }
        }
        return true;
      }
      case 0x2A: {
        const uint32_t at = Be4(cdb + 2);
        const uint32_t count = (uint32_t{cdb[7]} << 8) | cdb[8];
        for (uint32_t i = 0; i < count && (i + 1) * kBlock <= sent.out.size(); ++i)
          blocks[at + i].assign(sent.out.begin() + i * kBlock, sent.out.begin() + (i + 1) * kBlock);
        return true;
      }
      default:
        return true;
    }
  }
};

void RequireTableInside(MediaDVDPRW& media) {
  const TrackTable* table = media.GetTrackTable();
  const uint64_t capacity = media.GetInfo()->capacity;
  uint64_t blocks = 0;
  for (uint32_t i = 0; i < table->GetNumberOfTracks(); ++i) {
    const _tagTRACK_INFO* track = table->IndexTrack(i);
    Require(track != nullptr);
    Require(track->freeBlocks <= track->length);
    Require(uint64_t{track->startPba} + track->length <= capacity);
    blocks += track->length;
  }
  // Every logical block that maps lands inside the medium.
  for (uint64_t lba = 0; lba < std::min<uint64_t>(blocks, 64); ++lba) {
    uint32_t pba = 0;
    if (table->SetPbaFromLba(static_cast<uint32_t>(lba), &pba) == SVC_OK) Require(pba < capacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader || size > kInputLimit) return 0;
  Disc disc;
  disc.layers = data[1];
  disc.capacity = (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 8) | data[4];
  std::vector<uint8_t> record(2 * kBlock, 0);
  std::memcpy(record.data(), data + kHeader, size - kHeader);
  const uint32_t at = (data[0] & 1) != 0 ? 1 : SMM_RECORD_BLOCK;
  disc.blocks[at].assign(record.begin(), record.begin() + kBlock);
  disc.blocks[at + 1].assign(record.begin() + kBlock, record.end());
  const bool signed_ = HasSignature(record.data());

  mmc_test::Drive drive;
  drive.responder = [&](const mmc_test::Sent& sent, mmc_test::Reply* reply) {
    return disc.Answer(sent, reply);
  };
  std::vector<uint8_t> buffer(SMM_IO_BUFFER_BYTES, 0);
  auto media = std::make_unique<MediaDVDPRW>();
  _tagMEDIA_FEATURES features{};
  PrvSmm_InitMediaFeatures(drive.device(), &features);
  features.blockSize = kBlock;
  features.capacity = disc.capacity;
  if (media->Init(drive.device(), &features, buffer.data()) != SVC_OK) return 0;
  RequireTableInside(*media);
  SUP_IGNORE_STATUS(media->Open(SMM_OPEN_APPEND, buffer.data()));
  RequireTableInside(*media);
  if (signed_) Require(disc.formats == 0);
  Require(!drive.device()->ioBufferInUse.load());
  return 0;
}
