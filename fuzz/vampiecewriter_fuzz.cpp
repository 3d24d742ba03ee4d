// Fuzzes the shadow-copy manager's pieces writer with an arbitrary attribute record and file
// data, handed over in random cuts: byte 0 picks the file's kind (bit 0: encrypted), bytes 1 and
// 2 seed the cuts of 1 to 65,536 bytes, byte 3 is the attribute record's length, the rest the
// record and then the file's backup data. Every piece made is whole by the client's checker, of
// its own length and never asking to be skipped; a data-data piece follows its data-hash by one
// sequence id with the same size and hash, the hash that of its bytes and its offset the
// stream's count so far; sequence ids rise; a data-end closes what its data-begin opened with
// the stream's length; only a broken backup stream (36) stops the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kpiecesheadermanager.h"
#include "ods++/kvampieces.h"
#include "ods/classdrv.h"
#include "sup++/kzelhash.h"
#include "sup/bytes.h"
#include "vam_fuzz_node.h"
#include "win_sanitizer.h"

namespace {

namespace Pieces = ODS::VamPieces;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The writer with its pieces checked as they are handed over.
class CheckedWriter : public vam::KPiecesHeaderManager {
 public:
  CheckedWriter() : KPiecesHeaderManager(nullptr, "KPiecesHeaderManager") {}
  bool closed = false;

 protected:
  void BindPiecesManager(_tagODSOBJECT*) override {}
  void HandOver(std::span<uint8_t const> piece) override {
    uint32_t length = 0;
    try {
      length = ODS::CheckVamPiece(piece);
    } catch (KB::KError const&) {
      std::abort();
    }
    Check(length == piece.size());
    const ODS::VamPieceHeader header = ODS::GetVamPieceHeader(piece);
    Check(header.skip == 0 && header.length == length);
    Check(!any_ || header.sequenceId > sequence_);
    any_ = true;
    sequence_ = header.sequenceId;
    switch (header.type) {
      case Pieces::DATA_BEGIN:
        Check(!open_);
        open_ = true;
        streamBytes_ = 0;
        break;
      case Pieces::DATA_HASH:
        Check(open_);
        {
          std::span<uint8_t const> fields =
              piece.subspan(Pieces::OFF_DATA_SIZE, Pieces::OFF_DATA - Pieces::OFF_DATA_SIZE);
          hashCopy_.assign(fields.begin(), fields.end());
        }
        hashSequence_ = header.sequenceId;
        break;
      case Pieces::DATA_DATA: {
        Check(open_ && header.sequenceId == hashSequence_ + 1);
        std::span<uint8_t const> fields =
            piece.subspan(Pieces::OFF_DATA_SIZE, Pieces::OFF_DATA - Pieces::OFF_DATA_SIZE);
        Check(std::memcmp(fields.data(), hashCopy_.data(), fields.size()) == 0);
        std::span<uint8_t const> chunk = piece.subspan(Pieces::OFF_DATA);
        Check(!chunk.empty() && chunk.size() <= Pieces::MAX_CHUNK);
        KB::KZelHash digest("KZelHash");
        digest.Update(chunk.data(), static_cast<unsigned int>(chunk.size()));
        const std::string text = static_cast<char const*>(digest.Finalize());
        Check(text == reinterpret_cast<char const*>(piece.data() + Pieces::OFF_HASH));
        streamBytes_ += chunk.size();
        Check(header.offset == streamBytes_);
        break;
      }
      case Pieces::DATA_END:
        Check(open_ && header.offset == streamBytes_);
        open_ = false;
        break;
      case Pieces::INFO_GROUP_END:
        Check(!open_);
        closed = true;
        break;
      default:
        std::abort();
    }
  }

 private:
  bool any_ = false;
  uint32_t sequence_ = 0;
  bool open_ = false;
  uint64_t streamBytes_ = 0;
  std::vector<uint8_t> hashCopy_;
  uint32_t hashSequence_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vam_fuzz_node::Start("vampiecewriter_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 4 || size > (1u << 22)) return 0;
  const bool encrypted = (data[0] & 1) != 0;
  uint32_t seed = data[1] | (uint32_t{data[2]} << 8);
  const size_t attributes = std::min<size_t>(data[3], size - 4);
  // The object record's attribute buffer: its head, then the payload.
  std::vector<uint8_t> block(sizeof(SVC_ATTRIBUTE_BUFFER) + attributes);
  const SVC_ATTRIBUTE_BUFFER head{static_cast<uint32_t>(attributes),
                                  static_cast<uint32_t>(attributes), 0};
  std::memcpy(block.data(), &head, sizeof head);
  if (attributes != 0) std::memcpy(block.data() + sizeof head, data + 4, attributes);
  _tagODSOBJECT object{};
  object.attributes = reinterpret_cast<SVC_ATTRIBUTE_BUFFER*>(block.data());

  const unsigned long kind = encrypted ? vam::KPiecesHeaderManager::ATTRIBUTE_ENCRYPTED : 0x20;
  const KB::KString path("C:\\Fuzzed.bin");
  auto writer = std::make_unique<CheckedWriter>();
  writer->Initialize(&object, 0);
  writer->SignalBegin();
  Check(writer->closed);
  writer->closed = false;
  ODS::VamFileFields fields;
  fields.attributes = static_cast<uint32_t>(kind);
  fields.fileSize = size;
  writer->WriteFileHeader(0, path, fields, {{u"C:\\Fuzzed.bin", u""}});
  try {
    for (size_t at = 4 + attributes; at < size;) {
      seed = seed * 1103515245u + 12345u;
      const size_t cut = std::min<size_t>(1 + (seed >> 8) % 65536, size - at);
      writer->WriteFileData(0, path, kind, {data + at, cut});
      at += cut;
    }
    writer->WriteFileData(0, path, kind, {});
    Check(writer->closed);
  } catch (KB::KError const& error) {
    Check(!encrypted && error.GetCcode() == SVC_BAD_ARGUMENT);
  }
  return 0;
}
