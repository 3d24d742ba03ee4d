// Piece records of the shadow-copy pieces service: each type's checks before use, batches,
// the entries a batch is given back with, the request bodies and the texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "ods++/kvampieces.h"
#include "sup/status.h"
#include "vam_records.h"

namespace {

using kbase_fixture::RaisedBy;
using vam_records::Bytes;
using vam_records::Piece;
namespace P = ODS::VamPieces;

class VamPiecesTest : public kbase_fixture::ClassLayerTest {};

void PutText(Bytes& record, size_t at, char const* text) {
  std::memcpy(record.data() + at, text, std::strlen(text) + 1);
}

struct PieceCase {
  char const* name;
  std::function<Bytes()> make;
  bool sound;
};

TEST_F(VamPiecesTest, EachPieceTypeIsCheckedWholeBeforeUse) {
  PieceCase const cases[] = {
      {"group end of 56", [] { return Piece(P::INFO_GROUP_END, 56); }, true},
      {"length 0",
       [] {
         Bytes r = Piece(P::INFO_GROUP_END, 56);
         bytes::PutU32(r.data() + 8, 0);
         return r;
       },
       false},
      {"length 55",
       [] {
         Bytes r = Piece(P::INFO_GROUP_END, 56);
         bytes::PutU32(r.data() + 8, 55);
         return r;
       },
       false},
      {"length past the bytes",
       [] {
         Bytes r = Piece(P::INFO_GROUP_END, 56);
         bytes::PutU32(r.data() + 8, 57);
         return r;
       },
       false},
      {"data begin without name", [] { return Piece(P::DATA_BEGIN, 60); }, true},
      {"data begin of 58", [] { return Piece(P::DATA_BEGIN, 58); }, false},
      {"data begin with name",
       [] {
         Bytes r = Piece(P::DATA_BEGIN, 64);
         bytes::PutU32(r.data() + 56, 1);
         PutText(r, 60, "ads");
         return r;
       },
       true},
      {"data begin with unterminated name",
       [] {
         Bytes r = Piece(P::DATA_BEGIN, 63);
         bytes::PutU32(r.data() + 56, 1);
         std::memcpy(r.data() + 60, "ads", 3);
         return r;
       },
       false},
      {"data end with hash",
       [] {
         Bytes r = Piece(P::DATA_END, 60);
         PutText(r, 56, "abc");
         return r;
       },
       true},
      {"data end without hash", [] { return Piece(P::DATA_END, 56); }, false},
      {"data hash",
       [] {
         Bytes r = Piece(P::DATA_HASH, 64);
         PutText(r, 60, "h");
         return r;
       },
       true},
      {"data hash unterminated",
       [] {
         Bytes r = Piece(P::DATA_HASH, 62);
         std::memset(r.data() + 60, 'h', 2);
         return r;
       },
       false},
      {"data data with its data",
       [] {
         Bytes r = Piece(P::DATA_DATA, 135 + 10);
         bytes::PutU32(r.data() + 56, 10);
         return r;
       },
       true},
      {"data data size past the end",
       [] {
         Bytes r = Piece(P::DATA_DATA, 135 + 10);
         bytes::PutU32(r.data() + 56, 11);
         return r;
       },
       false},
      {"data data of 134", [] { return Piece(P::DATA_DATA, 134); }, false},
      {"data data hash unterminated in its field",
       [] {
         Bytes r = Piece(P::DATA_DATA, 140);
         std::memset(r.data() + 60, 'h', 75);
         return r;
       },
       false},
      {"file error",
       [] {
         Bytes r = Piece(P::INFO_FILE_ERROR, 320);
         PutText(r, 60, "denied");
         PutText(r, 316, "C:");
         return r;
       },
       true},
      {"file error of 315", [] { return Piece(P::INFO_FILE_ERROR, 315); }, false},
      {"file error summary unterminated",
       [] {
         Bytes r = Piece(P::INFO_FILE_ERROR, 320);
         std::memset(r.data() + 60, 's', 256);
         return r;
       },
       false},
      {"file error path unterminated",
       [] {
         Bytes r = Piece(P::INFO_FILE_ERROR, 318);
         std::memset(r.data() + 316, 'p', 2);
         return r;
       },
       false},
  };
  for (PieceCase const& c : cases) {
    Bytes record = c.make();
    kbase_fixture::Raised raised = RaisedBy([&] { (void)ODS::CheckVamPiece(record); });
    EXPECT_EQ(raised.code, c.sound ? 0u : SVC_BAD_ARGUMENT) << c.name;
    if (c.sound) {
      EXPECT_EQ(ODS::CheckVamPiece(record), record.size()) << c.name;
    }
  }
}

TEST_F(VamPiecesTest, ABatchIsSplitIntoItsRecordsOrRefusedWhole) {
  Bytes first = Piece(P::INFO_GROUP_END, 56, 1);
  Bytes second = Piece(P::DATA_BEGIN, 60, 2);
  Bytes batch = first;
  batch.insert(batch.end(), second.begin(), second.end());
  std::vector<ODS::VamPiece> pieces = ODS::SplitVamPieces(batch);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].record, batch.data());
  EXPECT_EQ(pieces[1].record, batch.data() + 56);
  EXPECT_EQ(pieces[1].length, 60u);
  EXPECT_TRUE(ODS::SplitVamPieces({}).empty());
  for (size_t cut = 1; cut < batch.size(); ++cut) {
    if (cut == 56) continue;  // a whole first record
    Bytes part(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(RaisedBy([&] { (void)ODS::SplitVamPieces(part); }).code, SVC_BAD_ARGUMENT) << cut;
  }
}

TEST_F(VamPiecesTest, GivenBackEntriesCarryTheCommonPartWithTheirOwnSignatureAndLength) {
  Bytes record = Piece(P::DATA_HASH, 64);
  PutText(record, 60, "h");
  bytes::PutU32(record.data() + 52, 1);  // skipped
  std::vector<uint8_t> entries;
  ODS::AppendGiveBackEntry(entries, {record.data(), 64});
  ASSERT_EQ(entries.size(), 56u);
  EXPECT_EQ(bytes::GetU32(entries.data()), 0xFAEFBACAu);
  EXPECT_EQ(bytes::GetU32(entries.data() + 8), 56u);
  EXPECT_TRUE(std::equal(entries.begin() + 4, entries.begin() + 8, record.begin() + 4));
  EXPECT_TRUE(std::equal(entries.begin() + 12, entries.end(), record.begin() + 12));
  EXPECT_EQ(bytes::GetU32(entries.data() + 52), 1u);
}

TEST_F(VamPiecesTest, RequestBodiesHoldPhaseHandleAndEntries) {
  // The meta phase without entries: 12 body bytes, 32 with the packet header.
  std::vector<uint8_t> get = ODS::EncodeGetPieces(P::PHASE_META, 0x1122334455667788ull, {});
  EXPECT_EQ(get, (Bytes{0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(20 + get.size(), 32u);
  Bytes entries(112, 0xAB);
  std::vector<uint8_t> data = ODS::EncodeGetPieces(P::PHASE_DATA, 5, entries);
  ASSERT_EQ(data.size(), 12u + 112u);
  EXPECT_EQ(bytes::GetU32(data.data()), 1u);
  EXPECT_EQ(bytes::GetU64(data.data() + 4), 5u);
  EXPECT_EQ(Bytes(data.begin() + 12, data.end()), entries);
  std::vector<uint8_t> send = ODS::EncodeSendPieces(5, entries);
  ASSERT_EQ(20 + send.size(), 28u + 112u);
  EXPECT_EQ(bytes::GetU64(send.data()), 5u);
  EXPECT_EQ(Bytes(send.begin() + 8, send.end()), entries);
}

TEST_F(VamPiecesTest, TextsNameTypesAndStreams) {
  struct {
    uint32_t dataType;
    uint32_t streamType;
    char const* name;
    char const* text;
  } const streams[] = {
      {0, 0, nullptr, "attributes"},
      {0, 1, nullptr, "xml"},
      {0, 7, nullptr, "unknown(7)"},
      {1, 4, nullptr, "4-alternate-data"},
      {1, 4, "ads", "4-alternate-data-ads"},
      {1, 8, nullptr, "8-reprase-data"},
      {1, 0, nullptr, "0-invalid"},
      {1, 11, nullptr, "11-unknown(11)"},
      {2, 9, nullptr, "apple"},
      {3, 0, nullptr, "metadata"},
      {3, 2, nullptr, "unknown(2)"},
      {4, 3, nullptr, "3-data"},
      {5, 0, nullptr, "unknown(5)"},
  };
  for (auto const& s : streams) {
    EXPECT_EQ(ODS::VamStreamTypeText(s.dataType, s.streamType, s.name), s.text);
  }
  EXPECT_EQ(ODS::VamPieceTypeText(4), "info-file-error");
  EXPECT_EQ(ODS::VamPieceTypeText(6), "unknown(6)");
  EXPECT_EQ(ODS::VamDataTypeText(1), "windows-win32-stream");
  EXPECT_EQ(ODS::VamDataTypeText(9), "unknown(9)");

  Bytes hash = Piece(P::DATA_HASH, 68, 12);
  PutText(hash, 60, "cafe");
  bytes::PutU32(hash.data() + 56, 4096);
  EXPECT_EQ(ODS::VamPieceText({hash.data(), 68}),
            "data-hash:Size-68:Group-3:SubGroup-4:SequenceId-12:windows-win32-stream:"
            "4-alternate-data:Offset-0x1000:DataSize-4096:cafe");
  Bytes group = Piece(P::INFO_GROUP_END, 56, 2);
  EXPECT_EQ(ODS::VamPieceText({group.data(), 56}),
            "info-group-end:Size-56:Group-3:SubGroup-4:SequenceId-2");
}

}  // namespace
