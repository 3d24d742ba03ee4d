// Piece records of the shadow-copy pieces service: their checks before use, their texts, the
// entries a batch is given back with, and the bodies of GET_PIECES and SEND_PIECES.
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
//
// GET_PIECES body:  0 phase (1 data, 0 meta)  4 object handle (u64)  12 entries of 56 bytes
// SEND_PIECES body: 0 object handle (u64)  8 entries of 56 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

std::string VamPieceTypeText(uint32_t type);
std::string VamDataTypeText(uint32_t dataType);
// `name` may be null.
std::string VamStreamTypeText(uint32_t dataType, uint32_t streamType, char const* name);
// The one-line description of a checked piece.
std::string VamPieceText(VamPiece const& piece);

}  // namespace ODS
