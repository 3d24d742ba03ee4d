// Piece records of the shadow-copy pieces service, one codec for the manager that makes them and
// the client that reads them: their builders, their checks before use, their texts, the entries
// a batch is given back with, and the bodies of GET_PIECES and SEND_PIECES.
//
// A piece record (little-endian):
//   0 signature  4 piece type  8 record length  12 file identifier  16 group id  20 subgroup id
//   24 sequence id  28 data type  32 stream type  36 u64 (kept)  44 offset (u64; the total size
//   in a data-end piece)  52 skip flag
//   data-begin      56 name indicator  60 name (zero terminated)
//   data-end        56 hash (zero terminated)
//   data-hash       56 data size  60 hash (zero terminated)
//   data-data       56 data size  60 hash (zero terminated, inside 60..134)  135 data
//   info-file-error 56 error code  60 summary (256-byte field)  316 path (zero terminated)
//   info-group-end  nothing behind the common part
// Sizes: data-begin 60 + name bytes (0 without a name), data-end 131, data-hash 135, data-data
// 135 + data size, info-file-error 316 + path bytes, info-group-end 56.
//
// GET_PIECES body:  0 phase (1 data, 0 meta)  4 object handle (u64)  12 entries of 56 bytes
// SEND_PIECES body: 0 object handle (u64)  8 entries of 56 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sup/base.h"

namespace ODS {

namespace VamPieces {

constexpr uint32_t SERVICE_ID = 0x35060606;
constexpr uint32_t CMD_GET_PIECES = 1;
constexpr uint32_t CMD_SEND_PIECES = 2;
constexpr uint32_t STATUS_NO_MORE_PIECES = 5118;
constexpr uint32_t OPEN_FLAG_PIECES = 0x40000;
constexpr uint32_t PHASE_META = 0;
constexpr uint32_t PHASE_DATA = 1;

constexpr uint32_t GIVE_BACK_SIGNATURE = 0xFAEFBACA;
constexpr size_t HEADER_SIZE = 56;
constexpr size_t ENTRY_SIZE = HEADER_SIZE;

constexpr size_t OFF_SIGNATURE = 0;
constexpr size_t OFF_TYPE = 4;
constexpr size_t OFF_LENGTH = 8;
constexpr size_t OFF_FILE_ID = 12;
constexpr size_t OFF_GROUP_ID = 16;
constexpr size_t OFF_SUBGROUP_ID = 20;
constexpr size_t OFF_SEQUENCE_ID = 24;
constexpr size_t OFF_DATA_TYPE = 28;
constexpr size_t OFF_STREAM_TYPE = 32;
constexpr size_t OFF_OFFSET = 44;
constexpr size_t OFF_SKIP = 52;
constexpr size_t OFF_NAME_INDICATOR = 56;
constexpr size_t OFF_NAME = 60;
constexpr size_t OFF_END_HASH = 56;
constexpr size_t OFF_DATA_SIZE = 56;
constexpr size_t OFF_HASH = 60;
constexpr size_t OFF_DATA = 135;
constexpr size_t OFF_ERROR_CODE = 56;
constexpr size_t OFF_SUMMARY = 60;
constexpr size_t SUMMARY_SIZE = 256;
constexpr size_t OFF_ERROR_PATH = 316;

constexpr size_t HASH_FIELD_SIZE = 75;
constexpr size_t MAX_SUMMARY = SUMMARY_SIZE - 1;
constexpr size_t DATA_END_SIZE = OFF_END_HASH + HASH_FIELD_SIZE;
constexpr size_t DATA_HASH_SIZE = OFF_HASH + HASH_FIELD_SIZE;
constexpr size_t GROUP_END_SIZE = HEADER_SIZE;
static_assert(DATA_END_SIZE == 131 && DATA_HASH_SIZE == 135 && DATA_HASH_SIZE == OFF_DATA);
// The most data one data-hash or data-data piece carries.
constexpr uint32_t MAX_CHUNK = 1048576;
// The file identifier of the object's own pieces (attributes, component document).
constexpr uint32_t OBJECT_FILE_ID = 0xFFFFFFFF;
// The data type of info-file-error and info-group-end pieces.
constexpr uint32_t NO_DATA_TYPE = 0xFFFFFFFF;

constexpr size_t GET_PIECES_FIXED = 12;
constexpr size_t SEND_PIECES_FIXED = 8;

enum PieceType : uint32_t {
  DATA_BEGIN = 0,
  DATA_END = 1,
  DATA_HASH = 2,
  DATA_DATA = 3,
  INFO_FILE_ERROR = 4,
  INFO_GROUP_END = 5,
};

enum DataType : uint32_t {
  DATA_OBJECT = 0,
  DATA_WIN32_STREAM = 1,
  DATA_APPLE = 2,
  DATA_FILE = 3,
  DATA_WIN32_ENCRYPTED = 4,
};

}  // namespace VamPieces

// One checked piece record inside a batch.
struct VamPiece {
  uint8_t const* record = nullptr;
  uint32_t length = 0;
};

// The common part of a piece or a given-back entry, field by field. The signature and the kept
// word at 36 are not carried: a builder writes 0xFAEFBACA and zero.
struct VamPieceHeader {
  uint32_t type = 0;
  uint32_t length = 0;
  uint32_t fileId = 0;  // the bundle stream the piece was made for, OBJECT_FILE_ID for the object
  uint32_t groupId = 0;
  uint32_t subGroupId = 0;
  uint32_t sequenceId = 0;
  uint32_t dataType = 0;
  uint32_t streamType = 0;
  uint64_t offset = 0;
  uint32_t skip = 0;
};

// The common part at the start of `bytes`; 36 when fewer than 56 bytes are there. Nothing
// behind it is read, so a given-back entry decodes as well as a piece.
KB_EXPORT VamPieceHeader GetVamPieceHeader(std::span<uint8_t const> bytes);

// Builders of the pieces the shadow-copy manager makes. Each writes a whole piece into `piece`,
// which must be exactly the piece's size (below): the common part from `header`, with the
// signature, the piece's type and its size its own, then the extension. Anything that does not
// fit its field (a wrong size, a hash of 75 bytes or more, a chunk of 0 or above MAX_CHUNK
// bytes) is refused with 36 and `piece` is left as it was.
KB_EXPORT uint32_t VamDataBeginSize(char const* name);  // `name` may be null: no name
KB_EXPORT uint32_t VamDataDataSize(uint32_t dataSize);
KB_EXPORT uint32_t VamFileErrorSize(char const* path);
KB_EXPORT void PutVamDataBegin(std::span<uint8_t> piece, VamPieceHeader const& header,
                               char const* name);
KB_EXPORT void PutVamDataEnd(std::span<uint8_t> piece, VamPieceHeader const& header,
                             char const* hash);
KB_EXPORT void PutVamDataHash(std::span<uint8_t> piece, VamPieceHeader const& header,
                              uint32_t dataSize, char const* hash);
KB_EXPORT void PutVamDataData(std::span<uint8_t> piece, VamPieceHeader const& header,
                              std::span<uint8_t const> data, char const* hash);
// The summary is cut to at most 255 bytes, never inside a UTF-8 character.
KB_EXPORT void PutVamFileError(std::span<uint8_t> piece, VamPieceHeader const& header,
                               uint32_t code, char const* summary, char const* path);
KB_EXPORT void PutVamGroupEnd(std::span<uint8_t> piece, VamPieceHeader const& header);

// The length of the record at the start of `bytes` once it holds what its type needs: at least
// the common 56 bytes, its type's fixed part, its texts terminated inside their fields and the
// record, and a data-data piece's data inside the record. Status 36 otherwise.
uint32_t CheckVamPiece(std::span<uint8_t const> bytes);
// Every record of a batch, checked; a fault anywhere gives 36 and nothing of the batch is used.
std::vector<VamPiece> SplitVamPieces(std::span<uint8_t const> batch);

// The 56-byte entry a piece is given back with: its common part, signature 0xFAEFBACA,
// length 56.
void AppendGiveBackEntry(std::vector<uint8_t>& entries, VamPiece const& piece);
std::vector<uint8_t> EncodeGetPieces(uint32_t phase, uint64_t object,
                                     std::span<uint8_t const> entries);
std::vector<uint8_t> EncodeSendPieces(uint64_t object, std::span<uint8_t const> entries);

// A request body as the manager receives it (behind the 20-byte packet header). `entries`
// points into the body: ENTRY_SIZE bytes each, read with GetVamPieceHeader.
struct VamPiecesRequest {
  uint32_t phase = 0;  // GET_PIECES only
  uint64_t object = 0;
  std::span<uint8_t const> entries;
};
// The fixed part and then whole 56-byte entries, each with 56 in its size field; anything else
// is refused with 36 before an entry is used.
KB_EXPORT VamPiecesRequest DecodeGetPieces(std::span<uint8_t const> body);
KB_EXPORT VamPiecesRequest DecodeSendPieces(std::span<uint8_t const> body);

std::string VamPieceTypeText(uint32_t type);
std::string VamDataTypeText(uint32_t dataType);
// `name` may be null.
std::string VamStreamTypeText(uint32_t dataType, uint32_t streamType, char const* name);
// The one-line description of a checked piece.
KB_EXPORT std::string VamPieceText(VamPiece const& piece);
// The short description: the common part alone, so a given-back entry has one as well.
KB_EXPORT std::string VamPieceShortText(VamPieceHeader const& header);

}  // namespace ODS
