// Piece records of the shadow-copy pieces service: each type's checks before use, batches,
// the entries a batch is given back with, the request bodies, the builders' bytes and the texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "ods++/kvampieces.h"
#include "sup++/kzelhash.h"
#include "sup/status.h"
#include "vam_records.h"

namespace {

using kbase_fixture::RaisedBy;
using vam_records::Bytes;
using vam_records::Piece;
namespace P = ODS::VamPieces;

// Checks piece records from both ends: records made by hand go through the checks and the
// splitter, and records made by the builders are compared with expected bytes and then checked,
// decoded and rebuilt. A piece is a 56-byte common part followed by an extension that depends on
// its type, and its own length field tells where the next one starts. A batch is such pieces end
// to end, and a request is a short fixed part followed by 56-byte entries. The tests cut records
// at each byte to show that partial input is refused, not partly used.
class VamPiecesTest : public kbase_fixture::ClassLayerTest {};

// Copies the terminator too, so the text needs one byte more than its length: "abc" at 56 fills a
// 60-byte piece exactly.
void PutText(Bytes& record, size_t at, char const* text) {
  std::memcpy(record.data() + at, text, std::strlen(text) + 1);
}

// `sound` means the check accepts the record and returns its length.
struct PieceCase {
  char const* name;
  std::function<Bytes()> make;
  bool sound;
};

// The cases pair the smallest sound record of a type with ones that miss by a byte or lack a
// terminator. The signature from Piece() is not the one the builders write, yet these records
// pass, so the check does not look at it.
TEST_F(VamPiecesTest, EachPieceTypeIsCheckedWholeBeforeUse) {
  PieceCase const cases[] = {
      {"group end of 56", [] { return Piece(P::INFO_GROUP_END, 56); }, true},
      {"length 0",
       [] {
         Bytes r = Piece(P::INFO_GROUP_END, 56);
         // A zero length would keep a walk over a batch from moving on.
         bytes::PutU32(r.data() + 8, 0);
         return r;
       },
       false},
      {"length 55",
       [] {
         Bytes r = Piece(P::INFO_GROUP_END, 56);
         // One below the common part, which each piece must hold in full.
         bytes::PutU32(r.data() + 8, 55);
         return r;
       },
       false},
      {"length past the bytes",
       [] {
         Bytes r = Piece(P::INFO_GROUP_END, 56);
         // One more than the 56 bytes given, so the record would reach past its buffer.
         bytes::PutU32(r.data() + 8, 57);
         return r;
       },
       false},
      {"data begin without name", [] { return Piece(P::DATA_BEGIN, 60); }, true},
      {"data begin of 58", [] { return Piece(P::DATA_BEGIN, 58); }, false},
      {"data begin with name",
       [] {
         Bytes r = Piece(P::DATA_BEGIN, 64);
         // A nonzero indicator says that a name follows at 60; without one the piece ends at 60.
         bytes::PutU32(r.data() + 56, 1);
         PutText(r, 60, "ads");
         return r;
       },
       true},
      {"data begin with unterminated name",
       [] {
         // 63 bytes hold the three letters but not the zero that must end them inside the piece.
         Bytes r = Piece(P::DATA_BEGIN, 63);
         bytes::PutU32(r.data() + 56, 1);
         std::memcpy(r.data() + 60, "ads", 3);
         return r;
       },
       false},
      {"data end with hash",
       [] {
         Bytes r = Piece(P::DATA_END, 60);
         // In this type the hash starts at 56, directly behind the common part; the hash and data
         // types keep a size there and start the hash at 60.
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
         // Both bytes behind offset 60 are filled, so no terminator comes before the end of the
         // piece.
         std::memset(r.data() + 60, 'h', 2);
         return r;
       },
       false},
      {"data data with its data",
       [] {
         Bytes r = Piece(P::DATA_DATA, 135 + 10);
         // The data starts at 135, so a size of 10 ends exactly at the piece's 145 bytes.
         bytes::PutU32(r.data() + 56, 10);
         return r;
       },
       true},
      {"data data size past the end",
       [] {
         Bytes r = Piece(P::DATA_DATA, 135 + 10);
         // One byte more than the ten that follow offset 135.
         bytes::PutU32(r.data() + 56, 11);
         return r;
       },
       false},
      {"data data of 134", [] { return Piece(P::DATA_DATA, 134); }, false},
      {"data data hash unterminated in its field",
       [] {
         Bytes r = Piece(P::DATA_DATA, 140);
         // Fills the whole hash field, bytes 60 to 134. The zeros from 135 on belong to the data,
         // so the search for a terminator must stop at the field's end.
         std::memset(r.data() + 60, 'h', 75);
         return r;
       },
       false},
      {"file error",
       [] {
         // The summary has the 256 bytes from 60 to 315, and the path runs from 316 to the end of
         // the piece.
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
         // Byte 316 is zero, but it belongs to the path and does not end the summary.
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
    // RaisedBy reports code 0 when nothing was raised.
    EXPECT_EQ(raised.code, c.sound ? 0u : SVC_BAD_ARGUMENT) << c.name;
    if (c.sound) {
      EXPECT_EQ(ODS::CheckVamPiece(record), record.size()) << c.name;
    }
  }
}

// The lengths lead from record to record, and the whole batch has to be consumed. A sound first
// record does not save a batch whose second one is cut.
TEST_F(VamPiecesTest, ABatchIsSplitIntoItsRecordsOrRefusedWhole) {
  Bytes first = Piece(P::INFO_GROUP_END, 56, 1);
  Bytes second = Piece(P::DATA_BEGIN, 60, 2);
  Bytes batch = first;
  batch.insert(batch.end(), second.begin(), second.end());
  std::vector<ODS::VamPiece> pieces = ODS::SplitVamPieces(batch);
  ASSERT_EQ(pieces.size(), 2u);
  // The pieces point into the batch instead of copying it, so the batch must outlive them and keep
  // its storage.
  EXPECT_EQ(pieces[0].record, batch.data());
  EXPECT_EQ(pieces[1].record, batch.data() + 56);
  EXPECT_EQ(pieces[1].length, 60u);
  // An empty batch is valid and has no pieces.
  EXPECT_TRUE(ODS::SplitVamPieces({}).empty());
  for (size_t cut = 1; cut < batch.size(); ++cut) {
    if (cut == 56) continue;  // a whole first record
    Bytes part(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(RaisedBy([&] { (void)ODS::SplitVamPieces(part); }).code, SVC_BAD_ARGUMENT) << cut;
  }
}

// An entry is always 56 bytes whatever the piece's type. The input has another signature and
// length 64, so both replaced fields show, while the rest, the skip field at 52 included, is
// copied from the piece.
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
  // The phase takes four bytes and the handle eight, both low byte first.
  EXPECT_EQ(get, (Bytes{0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(20 + get.size(), 32u);
  // Two entries' worth of filler: the encoder copies entries as they are and does not look inside
  // them.
  Bytes entries(112, 0xAB);
  std::vector<uint8_t> data = ODS::EncodeGetPieces(P::PHASE_DATA, 5, entries);
  ASSERT_EQ(data.size(), 12u + 112u);
  EXPECT_EQ(bytes::GetU32(data.data()), 1u);
  EXPECT_EQ(bytes::GetU64(data.data() + 4), 5u);
  EXPECT_EQ(Bytes(data.begin() + 12, data.end()), entries);
  std::vector<uint8_t> send = ODS::EncodeSendPieces(5, entries);
  // This request has no phase, so its handle stands at 0 and its fixed part is 8 bytes.
  ASSERT_EQ(20 + send.size(), 28u + 112u);
  EXPECT_EQ(bytes::GetU64(send.data()), 5u);
  EXPECT_EQ(Bytes(send.begin() + 8, send.end()), entries);
}

// How a stream type reads depends on the data type. For types 1 and 4 the number leads the text,
// for 2 it is ignored, and an unknown data type prints its own number instead of the stream's. A
// name is added only at the end of a type 1 text.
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
      {4, 0, nullptr, "0-data"},
      {5, 0, nullptr, "unknown(5)"},
  };
  for (auto const& s : streams) {
    EXPECT_EQ(ODS::VamStreamTypeText(s.dataType, s.streamType, s.name), s.text);
  }
  EXPECT_EQ(ODS::VamPieceTypeText(4), "info-file-error");
  EXPECT_EQ(ODS::VamPieceTypeText(6), "unknown(6)");
  EXPECT_EQ(ODS::VamPieceTypeText(9), "unknown(9)");
  EXPECT_EQ(ODS::VamDataTypeText(1), "windows-win32-stream");
  EXPECT_EQ(ODS::VamDataTypeText(9), "unknown(9)");

  Bytes hash = Piece(P::DATA_HASH, 68, 12);
  PutText(hash, 60, "cafe");
  // The data size at 56 is printed in decimal, while the offset 0x1000 from Piece() is printed in
  // hexadecimal.
  bytes::PutU32(hash.data() + 56, 4096);
  EXPECT_EQ(ODS::VamPieceText({hash.data(), 68}),
            "data-hash:Size-68:Group-3:SubGroup-4:SequenceId-12:windows-win32-stream:"
            "4-alternate-data:Offset-0x1000:DataSize-4096:cafe");
  // For a group end the text stops after the sequence number, although Piece() also set a data
  // type, stream type and offset.
  Bytes group = Piece(P::INFO_GROUP_END, 56, 2);
  EXPECT_EQ(ODS::VamPieceText({group.data(), 56}),
            "info-group-end:Size-56:Group-3:SubGroup-4:SequenceId-2");
}

// The bytes a builder makes, in a buffer of the size its piece has.
Bytes Built(uint32_t size, std::function<void(std::span<uint8_t>)> const& put) {
  // Filled with 0xEE so that a byte the builder fails to write does not pass for a written zero.
  Bytes piece(size, 0xEE);
  put(piece);
  return piece;
}

// Leaves type and length unset: the builder called decides the type, and the buffer's size the
// length.
ODS::VamPieceHeader Fields(uint32_t sequence, uint64_t offset) {
  ODS::VamPieceHeader header;
  header.fileId = 2;
  header.groupId = 7;
  header.subGroupId = 1;
  header.sequenceId = sequence;
  header.dataType = P::DATA_WIN32_STREAM;
  header.streamType = 4;
  header.offset = offset;
  return header;
}

// Reads up to the first zero byte, so the text in the piece must be terminated.
std::string TextIn(Bytes const& piece, size_t at) {
  return std::string(reinterpret_cast<char const*>(piece.data() + at));
}

// Decodes a piece, its common part and its extension, and builds it again from what was read.
Bytes Rebuilt(Bytes const& piece) {
  ODS::VamPieceHeader header = ODS::GetVamPieceHeader(piece);
  auto u32 = [&](size_t at) { return bytes::GetU32(piece.data() + at); };
  // A different filler from the one in Built(): a byte that no builder writes would be 0xEE in one
  // copy and 0x55 in the other, and the comparison would fail.
  Bytes again(piece.size(), 0x55);
  switch (header.type) {
    case P::DATA_BEGIN:
      // Tells a missing name from an empty one: zero becomes null and a 60-byte piece, while an
      // empty name has an indicator of 1 and takes 61 bytes.
      if (u32(P::OFF_NAME_INDICATOR) == 0) {
        ODS::PutVamDataBegin(again, header, nullptr);
      } else {
        ODS::PutVamDataBegin(again, header, TextIn(piece, P::OFF_NAME).c_str());
      }
      break;
    case P::DATA_END:
      ODS::PutVamDataEnd(again, header, TextIn(piece, P::OFF_END_HASH).c_str());
      break;
    case P::DATA_HASH:
      ODS::PutVamDataHash(again, header, u32(P::OFF_DATA_SIZE), TextIn(piece, P::OFF_HASH).c_str());
      break;
    case P::DATA_DATA:
      // The data's length comes from the size field, not from what is left of the piece, so a
      // wrong size field changes the result.
      ODS::PutVamDataData(
          again, header,
          std::span<uint8_t const>(piece).subspan(P::OFF_DATA, u32(P::OFF_DATA_SIZE)),
          TextIn(piece, P::OFF_HASH).c_str());
      break;
    case P::INFO_FILE_ERROR:
      ODS::PutVamFileError(again, header, u32(P::OFF_ERROR_CODE),
                           TextIn(piece, P::OFF_SUMMARY).c_str(),
                           TextIn(piece, P::OFF_ERROR_PATH).c_str());
      break;
    default:
      ODS::PutVamGroupEnd(again, header);
      break;
  }
  return again;
}

std::string EmptyHash() {
  KB::KZelHash hash;
  // Copied into a string while `hash` still exists.
  return std::string(static_cast<char const*>(hash.Finalize()));
}

// What a built piece holds behind its common part, at the offsets the client reads.
struct GoldenCase {
  char const* name;
  std::function<Bytes()> make;
  uint32_t type;
  uint32_t size;
  std::function<void(Bytes const&)> extension;
};

TEST_F(VamPiecesTest, BuiltPiecesHoldTheirGoldenBytesAndDecodeToTheSameBytes) {
  std::string const emptyHash = EmptyHash();
  // The text is 32 characters, a dash and 40 more, 73 in all, which leaves two bytes of the
  // 75-byte hash field.
  ASSERT_EQ(emptyHash, "d41d8cd98f00b204e9800998ecf8427e-da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Bytes const ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The builders copy the hash text they are given, so a made-up one of the usual length will do
  // for this data.
  std::string const tenHash =
      "0123456789abcdef0123456789abcdef-0123456789abcdef0123456789abcdef01234567";
  std::string const path = "C:\\Data\\a.txt";
  std::string longSummary = "a";
  for (int i = 0; i < 100; ++i) longSummary += "\xE2\x82\xAC";  // 301 bytes, "€" from byte 1
  GoldenCase const cases[] = {
      {"data begin unnamed",
       [] { return Built(60, [](auto p) { ODS::PutVamDataBegin(p, Fields(5, 0), nullptr); }); },
       P::DATA_BEGIN, 60, [](Bytes const& b) { EXPECT_EQ(bytes::GetU32(b.data() + 56), 0u); }},
      {"data begin with an empty name",
       [] { return Built(61, [](auto p) { ODS::PutVamDataBegin(p, Fields(5, 0), ""); }); },
       P::DATA_BEGIN, 61,
       [](Bytes const& b) {
         // The builders write the name's length with its terminator here: 1 for an empty name and
         // 4 for "ads".
         EXPECT_EQ(bytes::GetU32(b.data() + 56), 1u);
         EXPECT_EQ(b[60], 0);
       }},
      {"data begin named ads",
       [] { return Built(64, [](auto p) { ODS::PutVamDataBegin(p, Fields(5, 0), "ads"); }); },
       P::DATA_BEGIN, 64,
       [](Bytes const& b) {
         EXPECT_EQ(bytes::GetU32(b.data() + 56), 4u);
         EXPECT_EQ(Bytes(b.begin() + 60, b.end()), (Bytes{'a', 'd', 's', 0}));
       }},
      {"data hash of ten bytes",
       [&] {
         return Built(135,
                      [&](auto p) { ODS::PutVamDataHash(p, Fields(6, 10), 10, tenHash.c_str()); });
       },
       P::DATA_HASH, 135,
       [&](Bytes const& b) {
         EXPECT_EQ(bytes::GetU32(b.data() + 56), 10u);
         EXPECT_EQ(TextIn(b, 60), tenHash);
         // The unused end of the hash field, bytes 133 and 134, must be zeroed, not left as
         // filler.
         EXPECT_EQ(Bytes(b.begin() + 60 + 73, b.end()), Bytes(2, 0));
       }},
      {"data data of ten bytes",
       [&] {
         return Built(145,
                      [&](auto p) { ODS::PutVamDataData(p, Fields(7, 10), ten, tenHash.c_str()); });
       },
       P::DATA_DATA, 145,
       [&](Bytes const& b) {
         EXPECT_EQ(bytes::GetU32(b.data() + 56), 10u);
         EXPECT_EQ(TextIn(b, 60), tenHash);
         EXPECT_EQ(Bytes(b.begin() + 60 + 73, b.begin() + 135), Bytes(2, 0));
         // The data follows the whole 75-byte hash field, whatever the hash's length.
         EXPECT_EQ(Bytes(b.begin() + 135, b.end()), ten);
       }},
      {"data end of an empty stream",
       [&] {
         return Built(131, [&](auto p) { ODS::PutVamDataEnd(p, Fields(8, 0), emptyHash.c_str()); });
       },
       P::DATA_END, 131,
       [&](Bytes const& b) {
         EXPECT_EQ(TextIn(b, 56), emptyHash);
         // The field starts at 56 in this type, so its two spare bytes are 129 and 130, the last
         // of the piece.
         EXPECT_EQ(Bytes(b.begin() + 56 + 73, b.end()), Bytes(2, 0));
       }},
      {"file error with a summary cut before a character",
       [&] {
         ODS::VamPieceHeader header = Fields(9, 0);
         // A file error concerns no stream, so it carries subgroup 0 and no data type; the group
         // end below does the same.
         header.subGroupId = 0;
         header.dataType = P::NO_DATA_TYPE;
         header.streamType = 0;
         return Built(ODS::VamFileErrorSize(path.c_str()), [&](auto p) {
           ODS::PutVamFileError(p, header, 5, longSummary.c_str(), path.c_str());
         });
       },
       P::INFO_FILE_ERROR, static_cast<uint32_t>(316 + path.size() + 1),
       [&](Bytes const& b) {
         EXPECT_EQ(bytes::GetU32(b.data() + 56), 5u);
         // 255 bytes would end inside the 85th "€": the summary keeps 84 whole ones.
         EXPECT_EQ(TextIn(b, 60), longSummary.substr(0, 253));
         // The three bytes between the cut summary and the path are zeroed.
         EXPECT_EQ(Bytes(b.begin() + 60 + 253, b.begin() + 316), Bytes(316 - 313, 0));
         EXPECT_EQ(TextIn(b, 316), path);
         EXPECT_EQ(b.back(), 0);
       }},
      {"group end",
       [] {
         ODS::VamPieceHeader header = Fields(10, 0);
         header.subGroupId = 0;
         header.dataType = P::NO_DATA_TYPE;
         header.streamType = 0;
         return Built(56, [&](auto p) { ODS::PutVamGroupEnd(p, header); });
       },
       P::INFO_GROUP_END, 56, [](Bytes const&) {}},
  };
  for (GoldenCase const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes piece = c.make();
    ASSERT_EQ(piece.size(), c.size);
    // The builders' signature as it stands in memory, low byte first.
    EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 4), (Bytes{0xCA, 0xBA, 0xEF, 0xFA}));
    EXPECT_EQ(bytes::GetU32(piece.data() + 4), c.type);
    EXPECT_EQ(bytes::GetU32(piece.data() + 8), c.size);
    EXPECT_EQ(bytes::GetU32(piece.data() + 12), 2u);
    EXPECT_EQ(bytes::GetU32(piece.data() + 16), 7u);
    // The builders zero these eight bytes in front of the offset, where Piece() puts a value.
    EXPECT_EQ(Bytes(piece.begin() + 36, piece.begin() + 44), Bytes(8, 0));
    EXPECT_EQ(bytes::GetU32(piece.data() + 52), 0u);
    // Runs the case's own checks on the part that differs by type.
    c.extension(piece);
    EXPECT_EQ(ODS::CheckVamPiece(piece), c.size);
    // Shows that decoding loses nothing the builder needs, and that each byte of the piece is
    // written.
    EXPECT_EQ(Rebuilt(piece), piece);
    // The length field still names the full size, so a piece cut anywhere is refused.
    for (size_t cut = 0; cut < piece.size(); ++cut) {
      Bytes part(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(RaisedBy([&] { (void)ODS::CheckVamPiece(part); }).code, SVC_BAD_ARGUMENT) << cut;
    }
  }
}

// Each field gets a value whose bytes show their order and place. The offset 0x0102030405060708
// must appear as 8, 7, 6, 5, 4, 3, 2, 1 from byte 44 on, with the skip field directly behind it at
// 52.
TEST_F(VamPiecesTest, TheCommonPartIsLittleEndianWithTheOffsetsLowWordFirst) {
  ODS::VamPieceHeader header;
  header.fileId = 0xFFFFFFFF;
  header.groupId = 0x11223344;
  header.subGroupId = 3;
  header.sequenceId = 0xA1B2C3D4;
  // The builder writes the data and stream type it is given, even for a group end.
  header.dataType = P::DATA_OBJECT;
  header.streamType = 1;
  header.offset = 0x0102030405060708ull;
  header.skip = 1;
  Bytes piece = Built(56, [&](auto p) { ODS::PutVamGroupEnd(p, header); });
  Bytes const golden = {0xCA, 0xBA, 0xEF, 0xFA, 5,    0,    0, 0, 56, 0, 0,    0,    0xFF, 0xFF,
                        0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11, 3, 0, 0,  0, 0xD4, 0xC3, 0xB2, 0xA1,
                        0,    0,    0,    0,    1,    0,    0, 0, 0,  0, 0,    0,    0,    0,
                        0,    0,    8,    7,    6,    5,    4, 3, 2,  1, 1,    0,    0,    0};
  EXPECT_EQ(piece, golden);
  ODS::VamPieceHeader back = ODS::GetVamPieceHeader(piece);
  // Type and length were not set in `header`; the builder supplied them.
  EXPECT_EQ(back.type, P::INFO_GROUP_END);
  EXPECT_EQ(back.length, 56u);
  EXPECT_EQ(back.fileId, header.fileId);
  EXPECT_EQ(back.groupId, header.groupId);
  EXPECT_EQ(back.subGroupId, header.subGroupId);
  EXPECT_EQ(back.sequenceId, header.sequenceId);
  EXPECT_EQ(back.dataType, header.dataType);
  EXPECT_EQ(back.streamType, header.streamType);
  EXPECT_EQ(back.offset, header.offset);
  EXPECT_EQ(back.skip, header.skip);
  // Decoding needs the complete 56-byte common part.
  for (size_t cut = 0; cut < 56; ++cut) {
    Bytes part(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(RaisedBy([&] { (void)ODS::GetVamPieceHeader(part); }).code, SVC_BAD_ARGUMENT) << cut;
  }
}

// The size is 135 bytes of header and hash field plus the chunk: 135 + 1048576 = 1048711. Both
// ends of the range are covered, since a chunk of 0 is refused like one above the maximum.
TEST_F(VamPiecesTest, ChunksOfTheLargestSizeAreBuiltAndLargerOnesRefused) {
  Bytes chunk(P::MAX_CHUNK, 0x5A);
  EXPECT_EQ(ODS::VamDataDataSize(P::MAX_CHUNK), 1048711u);
  Bytes piece =
      Built(1048711, [&](auto p) { ODS::PutVamDataData(p, Fields(1, P::MAX_CHUNK), chunk, "h"); });
  EXPECT_EQ(ODS::CheckVamPiece(piece), 1048711u);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), piece.begin() + 135));
  EXPECT_EQ(RaisedBy([] { (void)ODS::VamDataDataSize(P::MAX_CHUNK + 1); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(RaisedBy([] { (void)ODS::VamDataDataSize(0); }).code, SVC_BAD_ARGUMENT);
}

// A builder refuses what does not fit its piece and writes nothing then.
TEST_F(VamPiecesTest, BuildersRefuseWhatDoesNotFitAndLeaveTheBufferAlone) {
  // 75 characters fill the hash field and leave no room for the terminator; 74 is the longest hash
  // that fits.
  std::string const longHash(75, 'h');
  std::string const fullHash(74, 'h');
  Bytes const one = {1};
  Bytes const tooMuch(P::MAX_CHUNK + 1, 0);
  // The buffer has to match the piece's size exactly, so one byte too many is refused like one too
  // few. In the chunk limit case the buffer has the matching size, which leaves the limit as the
  // reason. A missing summary is accepted, but a missing hash or path is not.
  struct {
    char const* name;
    size_t size;
    std::function<void(std::span<uint8_t>)> put;
    bool sound;
  } const cases[] = {
      {"begin one byte short", 63, [](auto p) { ODS::PutVamDataBegin(p, {}, "ads"); }, false},
      {"begin one byte long", 65, [](auto p) { ODS::PutVamDataBegin(p, {}, "ads"); }, false},
      {"end with a hash filling its field", 131,
       [&](auto p) { ODS::PutVamDataEnd(p, {}, longHash.c_str()); }, false},
      {"end with the longest hash", 131,
       [&](auto p) { ODS::PutVamDataEnd(p, {}, fullHash.c_str()); }, true},
      {"end without a hash", 131, [](auto p) { ODS::PutVamDataEnd(p, {}, nullptr); }, false},
      {"end of 130", 130, [](auto p) { ODS::PutVamDataEnd(p, {}, "h"); }, false},
      {"hash of no data", 135, [](auto p) { ODS::PutVamDataHash(p, {}, 0, "h"); }, false},
      {"hash above the largest chunk", 135,
       [](auto p) { ODS::PutVamDataHash(p, {}, P::MAX_CHUNK + 1, "h"); }, false},
      {"hash of the largest chunk", 135,
       [](auto p) { ODS::PutVamDataHash(p, {}, P::MAX_CHUNK, "h"); }, true},
      {"hash with a hash filling its field", 135,
       [&](auto p) { ODS::PutVamDataHash(p, {}, 1, longHash.c_str()); }, false},
      {"data of no bytes", 135, [](auto p) { ODS::PutVamDataData(p, {}, {}, "h"); }, false},
      {"data above the largest chunk", 135 + P::MAX_CHUNK + 1,
       [&](auto p) { ODS::PutVamDataData(p, {}, tooMuch, "h"); }, false},
      {"data of the wrong size", 137, [&](auto p) { ODS::PutVamDataData(p, {}, one, "h"); }, false},
      {"file error without a path", 317,
       [](auto p) { ODS::PutVamFileError(p, {}, 1, "s", nullptr); }, false},
      {"file error without a summary", 318,
       [](auto p) { ODS::PutVamFileError(p, {}, 1, nullptr, "p"); }, true},
      {"file error of the wrong size", 319,
       [](auto p) { ODS::PutVamFileError(p, {}, 1, "s", "p"); }, false},
      {"group end of 57", 57, [](auto p) { ODS::PutVamGroupEnd(p, {}); }, false},
  };
  for (auto const& c : cases) {
    Bytes piece(c.size, 0xEE);
    kbase_fixture::Raised raised = RaisedBy([&] { c.put(piece); });
    EXPECT_EQ(raised.code, c.sound ? 0u : SVC_BAD_ARGUMENT) << c.name;
    if (c.sound) {
      EXPECT_EQ(ODS::CheckVamPiece(piece), c.size) << c.name;
    } else {
      // The filler is intact, so a refusal comes before the first write, not halfway through.
      EXPECT_EQ(piece, Bytes(c.size, 0xEE)) << c.name;
    }
  }
}

// A summary has 255 bytes beside its terminator. One that is longer is cut there and then
// shortened to the end of the last whole UTF-8 character.
TEST_F(VamPiecesTest, SummariesAreCutOnACharacterBoundary) {
  std::string euros;
  // 300 bytes, and 85 characters of three bytes end exactly at 255, so nothing more is dropped.
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  std::string twoByte;
  // 255 would split the 128th two-byte character, so 127 of them remain, 254 bytes.
  for (int i = 0; i < 150; ++i) twoByte += "\xC3\xA9";
  std::string fourByte = "a";
  // The leading "a" shifts the four-byte characters: 1 + 63 × 4 = 253, and the next would end at
  // 257.
  for (int i = 0; i < 70; ++i) fourByte += "\xF0\x9F\x98\x80";
  struct {
    char const* name;
    std::string summary;
    size_t kept;
  } const cases[] = {
      {"empty", "", 0},
      {"255 bytes", std::string(255, 's'), 255},
      {"256 bytes", std::string(256, 's'), 255},
      {"300 bytes", std::string(300, 's'), 255},
      {"three-byte characters ending at 255", euros, 255},
      {"two-byte characters", twoByte, 254},
      {"four-byte characters", fourByte, 253},
      {"continuation bytes alone", std::string(300, '\x80'), 0},
  };
  for (auto const& c : cases) {
    Bytes piece = Built(ODS::VamFileErrorSize("p"),
                        [&](auto p) { ODS::PutVamFileError(p, {}, 36, c.summary.c_str(), "p"); });
    // Bytes that only continue a character have no start to stop at, so in the last case the cut
    // runs back to an empty summary.
    EXPECT_EQ(TextIn(piece, P::OFF_SUMMARY), c.summary.substr(0, c.kept)) << c.name;
    EXPECT_EQ(ODS::CheckVamPiece(piece), piece.size()) << c.name;
  }
}

TEST_F(VamPiecesTest, RequestBodiesDecodeToWhatEncodesThem) {
  Bytes entry = Built(56, [](auto p) { ODS::PutVamGroupEnd(p, Fields(3, 0)); });
  // Gives the entry the shape of a given-back piece: the type is that of the original, while the
  // length stays 56.
  bytes::PutU32(entry.data() + P::OFF_TYPE, P::DATA_HASH);
  bytes::PutU32(entry.data() + P::OFF_SKIP, 1);
  struct {
    char const* name;
    Bytes body;
    bool get;
    size_t entries;
  } const cases[] = {
      {"get without entries", ODS::EncodeGetPieces(P::PHASE_META, 0x1122334455667788ull, {}), true,
       0},
      {"get with one entry", ODS::EncodeGetPieces(P::PHASE_DATA, 9, entry), true, 1},
      {"send without entries", ODS::EncodeSendPieces(9, {}), false, 0},
      {"send with one entry", ODS::EncodeSendPieces(0x8877665544332211ull, entry), false, 1},
  };
  // Lets both request kinds share the loop. The result has the same type for either, and `phase`
  // is used below only for GET_PIECES.
  auto decode = [](bool get, std::span<uint8_t const> body) {
    return get ? ODS::DecodeGetPieces(body) : ODS::DecodeSendPieces(body);
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // With the packet header: 32 and 88 bytes for GET_PIECES, 28 and 84 for SEND_PIECES.
    EXPECT_EQ(20 + c.body.size(), (c.get ? 32u : 28u) + 56 * c.entries);
    ODS::VamPiecesRequest request = decode(c.get, c.body);
    ASSERT_EQ(request.entries.size(), 56 * c.entries);
    // Encoding again what was decoded must give the same body, which covers phase, handle and
    // entries at once.
    Bytes again = c.get ? ODS::EncodeGetPieces(request.phase, request.object, request.entries)
                        : ODS::EncodeSendPieces(request.object, request.entries);
    EXPECT_EQ(again, c.body);
    if (c.entries != 0) {
      ODS::VamPieceHeader header = ODS::GetVamPieceHeader(request.entries);
      EXPECT_EQ(header.type, P::DATA_HASH);
      EXPECT_EQ(header.sequenceId, 3u);
      EXPECT_EQ(header.skip, 1u);
    }
    // 12 bytes for GET_PIECES and 8 for SEND_PIECES, the phase being the difference.
    size_t fixed = c.get ? P::GET_PIECES_FIXED : P::SEND_PIECES_FIXED;
    for (size_t cut = 0; cut < c.body.size(); ++cut) {
      if (cut == fixed) continue;  // the fixed part alone is a request without entries
      Bytes part(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(RaisedBy([&] { (void)decode(c.get, part); }).code, SVC_BAD_ARGUMENT) << cut;
    }
  }
  // The encoded body is a temporary that lives until the end of the full expression, so the handle
  // is read while the body still exists.
  EXPECT_EQ(
      ODS::DecodeGetPieces(ODS::EncodeGetPieces(P::PHASE_META, 0x1122334455667788ull, {})).object,
      0x1122334455667788ull);
}

// The wrong entry comes second, so the check has to go past the first. The body still holds
// exactly 112 bytes of entries, which leaves the length field as the only reason to refuse, even
// for 112, a multiple of 56.
TEST_F(VamPiecesTest, RequestsWithAnEntryNotSaying56AreRefused) {
  Bytes good = Built(56, [](auto p) { ODS::PutVamGroupEnd(p, Fields(3, 0)); });
  for (uint32_t size : {0u, 40u, 55u, 57u, 112u}) {
    Bytes bad = good;
    bytes::PutU32(bad.data() + P::OFF_LENGTH, size);
    // The encoder takes the wrong entry without complaint; the decoder is what refuses it.
    Bytes entries = good;
    entries.insert(entries.end(), bad.begin(), bad.end());
    EXPECT_EQ(
        RaisedBy([&] { (void)ODS::DecodeGetPieces(ODS::EncodeGetPieces(1, 2, entries)); }).code,
        SVC_BAD_ARGUMENT)
        << size;
    EXPECT_EQ(
        RaisedBy([&] { (void)ODS::DecodeSendPieces(ODS::EncodeSendPieces(2, entries)); }).code,
        SVC_BAD_ARGUMENT)
        << size;
  }
}

// One piece of each type but the file error, joined without padding. The odd sizes of 135, 145 and
// 131 mean later pieces start at unaligned offsets.
TEST_F(VamPiecesTest, AReplyOfBuiltPiecesSplitsIntoThem) {
  Bytes const ten(10, 7);
  std::vector<Bytes> pieces = {
      Built(60, [](auto p) { ODS::PutVamDataBegin(p, Fields(0, 0), nullptr); }),
      Built(135, [](auto p) { ODS::PutVamDataHash(p, Fields(1, 10), 10, "h"); }),
      Built(145, [&](auto p) { ODS::PutVamDataData(p, Fields(2, 10), ten, "h"); }),
      Built(131, [](auto p) { ODS::PutVamDataEnd(p, Fields(3, 10), "h"); }),
      Built(56, [](auto p) { ODS::PutVamGroupEnd(p, Fields(4, 0)); }),
  };
  Bytes reply;
  for (Bytes const& piece : pieces) reply.insert(reply.end(), piece.begin(), piece.end());
  EXPECT_EQ(20 + reply.size(), 20u + 60 + 135 + 145 + 131 + 56);
  std::vector<ODS::VamPiece> split = ODS::SplitVamPieces(reply);
  ASSERT_EQ(split.size(), pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(Bytes(split[i].record, split[i].record + split[i].length), pieces[i]) << i;
    // The pieces were numbered 0 to 4 in order, so the index is the expected sequence number.
    EXPECT_EQ(ODS::GetVamPieceHeader(pieces[i]).sequenceId, i);
  }
}

// The two texts differ in both directions. For data and hash pieces the long one adds the data
// size and hash, while for info pieces it stops at the sequence number and the short one goes on
// with data type, stream and offset.
TEST_F(VamPiecesTest, LongAndShortDescriptionsOfEachType) {
  Bytes const ten(10, 7);
  ODS::VamPieceHeader info = Fields(9, 0);
  info.subGroupId = 0;
  // Having no data type is a value without a name, so the short text prints its number, once for
  // the data type and once more for the stream.
  info.dataType = P::NO_DATA_TYPE;
  info.streamType = 0;
  ODS::VamPieceHeader object = Fields(1, 0);
  // The file id does not appear in either text; the object's pieces are told apart by their data
  // type.
  object.fileId = P::OBJECT_FILE_ID;
  object.dataType = P::DATA_OBJECT;
  object.streamType = 0;
  struct {
    Bytes piece;
    char const* longText;
    char const* shortText;
  } const cases[] = {
      {Built(64, [](auto p) { ODS::PutVamDataBegin(p, Fields(5, 0), "ads"); }),
       "data-begin:Size-64:Group-7:SubGroup-1:SequenceId-5:windows-win32-stream:"
       "4-alternate-data:Offset-0x0",
       "data-begin:Size-64:Group-7:SubGroup-1:SequenceId-5:windows-win32-stream:"
       "4-alternate-data:Offset-0x0"},
      {Built(60, [&](auto p) { ODS::PutVamDataBegin(p, object, nullptr); }),
       "data-begin:Size-60:Group-7:SubGroup-1:SequenceId-1:object:attributes:Offset-0x0",
       "data-begin:Size-60:Group-7:SubGroup-1:SequenceId-1:object:attributes:Offset-0x0"},
      {Built(135, [](auto p) { ODS::PutVamDataHash(p, Fields(6, 0x10000a), 10, "ab-cd"); }),
       "data-hash:Size-135:Group-7:SubGroup-1:SequenceId-6:windows-win32-stream:"
       "4-alternate-data:Offset-0x10000a:DataSize-10:ab-cd",
       "data-hash:Size-135:Group-7:SubGroup-1:SequenceId-6:windows-win32-stream:"
       "4-alternate-data:Offset-0x10000a"},
      {Built(145, [&](auto p) { ODS::PutVamDataData(p, Fields(7, 10), ten, "ab-cd"); }),
       "data-data:Size-145:Group-7:SubGroup-1:SequenceId-7:windows-win32-stream:"
       "4-alternate-data:Offset-0xa:DataSize-10:ab-cd",
       "data-data:Size-145:Group-7:SubGroup-1:SequenceId-7:windows-win32-stream:"
       "4-alternate-data:Offset-0xa"},
      {Built(131, [](auto p) { ODS::PutVamDataEnd(p, Fields(8, 10), "ab-cd"); }),
       "data-end:Size-131:Group-7:SubGroup-1:SequenceId-8:windows-win32-stream:"
       "4-alternate-data:Offset-0xa",
       "data-end:Size-131:Group-7:SubGroup-1:SequenceId-8:windows-win32-stream:"
       "4-alternate-data:Offset-0xa"},
      {Built(318, [&](auto p) { ODS::PutVamFileError(p, info, 5, "denied", "p"); }),
       "info-file-error:Size-318:Group-7:SubGroup-0:SequenceId-9",
       "info-file-error:Size-318:Group-7:SubGroup-0:SequenceId-9:unknown(4294967295):"
       "unknown(4294967295):Offset-0x0"},
      {Built(56, [&](auto p) { ODS::PutVamGroupEnd(p, info); }),
       "info-group-end:Size-56:Group-7:SubGroup-0:SequenceId-9",
       "info-group-end:Size-56:Group-7:SubGroup-0:SequenceId-9:unknown(4294967295):"
       "unknown(4294967295):Offset-0x0"},
  };
  for (auto const& c : cases) {
    // The piece points at the case's bytes, which outlive it.
    ODS::VamPiece piece{c.piece.data(), static_cast<uint32_t>(c.piece.size())};
    EXPECT_EQ(ODS::VamPieceText(piece), c.longText);
    EXPECT_EQ(ODS::VamPieceShortText(ODS::GetVamPieceHeader(c.piece)), c.shortText);
  }
  // A given-back entry is described by its common part alone.
  std::vector<uint8_t> entry;
  // The same hash piece as in the third case, now with Size-56 in place of Size-135, since the
  // entry has its own length. The short text needs no extension, which an entry lacks.
  ODS::AppendGiveBackEntry(entry, {cases[2].piece.data(), 135});
  EXPECT_EQ(ODS::VamPieceShortText(ODS::GetVamPieceHeader(entry)),
            "data-hash:Size-56:Group-7:SubGroup-1:SequenceId-6:windows-win32-stream:"
            "4-alternate-data:Offset-0x10000a");
}

}  // namespace
