// Builders, checks, texts and request bodies of the shadow-copy pieces service. A batch or a
// request arrives from another node, so every record is checked whole before any field of it
// is used; a builder checks its arguments before it writes a byte.
#include "ods++/kvampieces.h"

#include <cstring>

#include "kvam_int.h"
#include "sup/bytes.h"

namespace ODS {

using namespace VamPieces;

namespace {

// A text starting at `offset` must end inside [offset, end).
bool TerminatedWithin(std::span<uint8_t const> record, size_t offset, size_t end) {
  // An empty range or an end beyond the record is false before any byte is looked at. A true
  // result is what allows TextAt to read up to the zero byte without a length.
  if (offset >= end || end > record.size()) return false;
  return memchr(record.data() + offset, 0, end - offset) != nullptr;
}

std::string Unknown(uint32_t value) {
  return "unknown(" + std::to_string(value) + ")";
}

// Reads to the first zero byte with no limit of its own, so CheckVamPiece must have accepted the
// piece and its type must have a text at that offset.
std::string TextAt(VamPiece const& piece, size_t offset) {
  return std::string(reinterpret_cast<char const*>(piece.record + offset));
}

std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Type, size, group, subgroup and sequence: how both descriptions begin.
std::string CommonText(VamPieceHeader const& header) {
  // Gives for example "data-hash:Size-300:Group-1:SubGroup-2:SequenceId-7".
  return VamPieceTypeText(header.type) + ":Size-" + std::to_string(header.length) + ":Group-" +
         std::to_string(header.groupId) + ":SubGroup-" + std::to_string(header.subGroupId) +
         ":SequenceId-" + std::to_string(header.sequenceId);
}

// Appended piece by piece: `":" + text` trips gcc's -O3 restrict warning.
std::string StreamText(VamPieceHeader const& header) {
  // For metadata of a file at offset 4096 this is ":file:metadata:Offset-0x1000". A null name is
  // passed on, so the name of a Windows stream doesn't appear.
  std::string text(":");
  text.append(VamDataTypeText(header.dataType)).append(":");
  text.append(VamStreamTypeText(header.dataType, header.streamType, nullptr));
  text.append(":Offset-").append(Hex(header.offset));
  return text;
}

// Bytes of a text with its terminator; 0 for none. Texts the manager writes come from its own
// strings, far below 4 GiB; a longer one is refused rather than wrapped.
uint32_t TextBytes(char const* text, char const* function) {
  // Null gives 0 but an empty text gives 1, its terminator, so the two stay distinct. The limit
  // lets VamFileErrorSize add OFF_ERROR_PATH without wrapping.
  if (text == nullptr) return 0;
  size_t bytes = std::strlen(text) + 1;
  if (bytes > UINT32_MAX - OFF_ERROR_PATH) RaiseMalformed(function);
  return static_cast<uint32_t>(bytes);
}

void RequireSize(std::span<uint8_t> piece, uint64_t size, char const* function) {
  // The size must match exactly, since PutCommon stores the span's size as the record's length and
  // SplitVamPieces uses that length to find the next record.
  if (piece.size() != size) RaiseMalformed(function);
}

// A hash text fits its 75-byte field with its terminator.
void RequireHash(char const* hash, char const* function) {
  // 74 characters are the most that fit; 75 would fill the field and leave no zero byte, which
  // CheckVamPiece looks for.
  if (hash == nullptr || std::strlen(hash) >= HASH_FIELD_SIZE) RaiseMalformed(function);
}

// Takes 64 bits so that the size of a span is compared before it is narrowed to 32.
void RequireChunk(uint64_t dataSize, char const* function) {
  if (dataSize == 0 || dataSize > MAX_CHUNK) RaiseMalformed(function);
}

// The whole piece zeroed, then its common part.
void PutCommon(std::span<uint8_t> piece, VamPieceHeader const& header, uint32_t type) {
  std::memset(piece.data(), 0, piece.size());
  uint8_t* at = piece.data();
  bytes::PutU32(at + OFF_SIGNATURE, GIVE_BACK_SIGNATURE);
  bytes::PutU32(at + OFF_TYPE, type);
  bytes::PutU32(at + OFF_LENGTH, static_cast<uint32_t>(piece.size()));
  bytes::PutU32(at + OFF_FILE_ID, header.fileId);
  bytes::PutU32(at + OFF_GROUP_ID, header.groupId);
  bytes::PutU32(at + OFF_SUBGROUP_ID, header.subGroupId);
  bytes::PutU32(at + OFF_SEQUENCE_ID, header.sequenceId);
  bytes::PutU32(at + OFF_DATA_TYPE, header.dataType);
  bytes::PutU32(at + OFF_STREAM_TYPE, header.streamType);
  bytes::PutU64(at + OFF_OFFSET, header.offset);
  bytes::PutU32(at + OFF_SKIP, header.skip);
}

// Copies exactly `bytes` bytes and checks nothing. Callers either count the terminator in or rely
// on the zeros left by PutCommon.
void PutText(std::span<uint8_t> piece, size_t offset, char const* text, size_t bytes) {
  std::memcpy(piece.data() + offset, text, bytes);
}

// A data-hash or data-data piece's size and hash, after the common part.
void PutChunkFields(std::span<uint8_t> piece, uint32_t dataSize, char const* hash) {
  bytes::PutU32(piece.data() + OFF_DATA_SIZE, dataSize);
  PutText(piece, OFF_HASH, hash, std::strlen(hash));
}

// A request's entries: whole 56-byte records, each saying so in its size field.
std::span<uint8_t const> CheckedEntries(std::span<uint8_t const> body, size_t fixed,
                                        char const* function) {
  // Testing `fixed` first keeps the subtraction from wrapping. With 56-byte entries, 112 bytes
  // behind the fixed part are two entries, while 100 leave a remainder of 44 and raise. No entries
  // at all is accepted.
  if (body.size() < fixed || (body.size() - fixed) % ENTRY_SIZE != 0) RaiseMalformed(function);
  std::span<uint8_t const> entries = body.subspan(fixed);
  for (size_t at = 0; at < entries.size(); at += ENTRY_SIZE) {
    if (bytes::GetU32(entries.data() + at + OFF_LENGTH) != ENTRY_SIZE) RaiseMalformed(function);
  }
  return entries;
}

}  // namespace

// Copies the fields as stored and only makes sure that the header is there. The length may exceed
// the bytes given and the signature isn't compared; CheckVamPiece tests the length.
VamPieceHeader GetVamPieceHeader(std::span<uint8_t const> bytes) {
  if (bytes.size() < HEADER_SIZE) RaiseMalformed("GetVamPieceHeader");
  uint8_t const* at = bytes.data();
  VamPieceHeader header;
  // The parameter hides nothing here: before `::` C++ looks only for namespaces and types, so
  // `bytes::` still means the namespace.
  header.type = bytes::GetU32(at + OFF_TYPE);
  header.length = bytes::GetU32(at + OFF_LENGTH);
  header.fileId = bytes::GetU32(at + OFF_FILE_ID);
  header.groupId = bytes::GetU32(at + OFF_GROUP_ID);
  header.subGroupId = bytes::GetU32(at + OFF_SUBGROUP_ID);
  header.sequenceId = bytes::GetU32(at + OFF_SEQUENCE_ID);
  header.dataType = bytes::GetU32(at + OFF_DATA_TYPE);
  header.streamType = bytes::GetU32(at + OFF_STREAM_TYPE);
  header.offset = bytes::GetU64(at + OFF_OFFSET);
  header.skip = bytes::GetU32(at + OFF_SKIP);
  return header;
}

// Without a name the piece ends at OFF_NAME; an empty name still adds one byte.
uint32_t VamDataBeginSize(char const* name) {
  return static_cast<uint32_t>(OFF_NAME) + TextBytes(name, "VamDataBeginSize");
}

uint32_t VamDataDataSize(uint32_t dataSize) {
  RequireChunk(dataSize, "VamDataDataSize");
  return static_cast<uint32_t>(OFF_DATA) + dataSize;
}

// Unlike the name of a data-begin piece, the path is required, though it may be empty and then
// takes one byte.
uint32_t VamFileErrorSize(char const* path) {
  if (path == nullptr) RaiseMalformed("VamFileErrorSize");
  return static_cast<uint32_t>(OFF_ERROR_PATH) + TextBytes(path, "VamFileErrorSize");
}

void PutVamDataBegin(std::span<uint8_t> piece, VamPieceHeader const& header, char const* name) {
  RequireSize(piece, VamDataBeginSize(name), "PutVamDataBegin");
  uint32_t nameBytes = TextBytes(name, "PutVamDataBegin");
  PutCommon(piece, header, DATA_BEGIN);
  // The indicator holds the name's bytes with the terminator, and 0 says that there is no name.
  // CheckVamPiece looks for a terminated name only when it isn't 0.
  bytes::PutU32(piece.data() + OFF_NAME_INDICATOR, nameBytes);
  if (nameBytes != 0) PutText(piece, OFF_NAME, name, nameBytes);
}

// The hash is copied without its terminator; the cleared piece provides it.
void PutVamDataEnd(std::span<uint8_t> piece, VamPieceHeader const& header, char const* hash) {
  RequireSize(piece, DATA_END_SIZE, "PutVamDataEnd");
  RequireHash(hash, "PutVamDataEnd");
  PutCommon(piece, header, DATA_END);
  PutText(piece, OFF_END_HASH, hash, std::strlen(hash));
}

// States the size and hash of a chunk without carrying the chunk, so `dataSize` isn't part of the
// piece's own length.
void PutVamDataHash(std::span<uint8_t> piece, VamPieceHeader const& header, uint32_t dataSize,
                    char const* hash) {
  RequireSize(piece, DATA_HASH_SIZE, "PutVamDataHash");
  RequireChunk(dataSize, "PutVamDataHash");
  RequireHash(hash, "PutVamDataHash");
  PutCommon(piece, header, DATA_HASH);
  PutChunkFields(piece, dataSize, hash);
}

void PutVamDataData(std::span<uint8_t> piece, VamPieceHeader const& header,
                    std::span<uint8_t const> data, char const* hash) {
  // The chunk limit is tested before the size is used in a sum and cast to 32 bits.
  RequireChunk(data.size(), "PutVamDataData");
  RequireSize(piece, OFF_DATA + data.size(), "PutVamDataData");
  RequireHash(hash, "PutVamDataData");
  // `data` must not lie inside `piece`, because the bytes are cleared here before they are copied.
  PutCommon(piece, header, DATA_DATA);
  PutChunkFields(piece, static_cast<uint32_t>(data.size()), hash);
  std::memcpy(piece.data() + OFF_DATA, data.data(), data.size());
}

void PutVamFileError(std::span<uint8_t> piece, VamPieceHeader const& header, uint32_t code,
                     char const* summary, char const* path) {
  // Sizing the piece also refuses a null path, so the strlen of `path` at the end is always given
  // a text. A null summary is allowed and leaves the field empty.
  RequireSize(piece, VamFileErrorSize(path), "PutVamFileError");
  size_t cut = summary == nullptr ? 0 : std::strlen(summary);
  if (cut > MAX_SUMMARY) {
    cut = MAX_SUMMARY;
    // The byte behind the cut continues a character that began before it: cut before that one.
    while (cut > 0 && (static_cast<uint8_t>(summary[cut]) & 0xC0) == 0x80) --cut;
  }
  PutCommon(piece, header, INFO_FILE_ERROR);
  bytes::PutU32(piece.data() + OFF_ERROR_CODE, code);
  if (cut != 0) PutText(piece, OFF_SUMMARY, summary, cut);
  PutText(piece, OFF_ERROR_PATH, path, std::strlen(path) + 1);
}

void PutVamGroupEnd(std::span<uint8_t> piece, VamPieceHeader const& header) {
  RequireSize(piece, GROUP_END_SIZE, "PutVamGroupEnd");
  PutCommon(piece, header, INFO_GROUP_END);
}

// `bytes` may hold further records behind the first; the result tells how far the first one
// reaches. What passes here is what TextAt and VamPieceText rely on.
uint32_t CheckVamPiece(std::span<uint8_t const> bytes) {
  if (bytes.size() < HEADER_SIZE) RaiseMalformed("CheckVamPiece");
  uint32_t length = bytes::GetU32(bytes.data() + OFF_LENGTH);
  // The lower limit also guarantees that SplitVamPieces moves forward with each record and can't
  // loop on a length of 0.
  if (length < HEADER_SIZE || length > bytes.size()) RaiseMalformed("CheckVamPiece");
  std::span<uint8_t const> record = bytes.first(length);
  bool sound = true;
  switch (bytes::GetU32(record.data() + OFF_TYPE)) {
    case DATA_BEGIN:
      // The length is tested before the indicator is read, as a record with only the common part
      // may end before it.
      sound = length >= OFF_NAME && (bytes::GetU32(record.data() + OFF_NAME_INDICATOR) == 0 ||
                                     TerminatedWithin(record, OFF_NAME, length));
      break;
    case DATA_END:
      sound = TerminatedWithin(record, OFF_END_HASH, length);
      break;
    case DATA_HASH:
      sound = length >= OFF_HASH && TerminatedWithin(record, OFF_HASH, length);
      break;
    case DATA_DATA: {
      if (length < OFF_DATA) {
        sound = false;
        break;
      }
      uint64_t dataSize = bytes::GetU32(record.data() + OFF_DATA_SIZE);
      // The size is held in 64 bits, so a stored value near 4 GiB doesn't wrap the sum. The hash
      // must end before OFF_DATA, otherwise a zero byte within the data could pass for its
      // terminator.
      sound = OFF_DATA + dataSize <= length && TerminatedWithin(record, OFF_HASH, OFF_DATA);
      break;
    }
    case INFO_FILE_ERROR:
      // Each text needs a terminator in its own place: the summary inside its field, the path
      // before the end of the record.
      sound = length >= OFF_ERROR_PATH &&
              TerminatedWithin(record, OFF_SUMMARY, OFF_SUMMARY + SUMMARY_SIZE) &&
              TerminatedWithin(record, OFF_ERROR_PATH, length);
      break;
    default:
      break;  // no field behind the common part is read
  }
  if (!sound) RaiseMalformed("CheckVamPiece");
  return length;
}

// The pieces point into `batch`, which must outlive them. Records of 300 and 200 bytes start at 0
// and 300, and the loop ends at 500. One bad record raises for the whole batch; an empty batch
// gives an empty list.
std::vector<VamPiece> SplitVamPieces(std::span<uint8_t const> batch) {
  std::vector<VamPiece> pieces;
  size_t at = 0;
  while (at < batch.size()) {
    uint32_t length = CheckVamPiece(batch.subspan(at));
    pieces.push_back({batch.data() + at, length});
    at += length;
  }
  return pieces;
}

// Copies the first 56 bytes of the piece, which must be there, and then stores 56 as the length,
// because CheckedEntries refuses an entry that still has the length of its piece. `piece` must not
// point into `entries`, as the insert may move that memory.
void AppendGiveBackEntry(std::vector<uint8_t>& entries, VamPiece const& piece) {
  size_t at = entries.size();
  entries.insert(entries.end(), piece.record, piece.record + ENTRY_SIZE);
  bytes::PutU32(entries.data() + at + OFF_SIGNATURE, GIVE_BACK_SIGNATURE);
  bytes::PutU32(entries.data() + at + OFF_LENGTH, static_cast<uint32_t>(ENTRY_SIZE));
}

namespace {
// The fixed part zeroed, then the entries (sized once: growing by insert trips gcc's bounds
// warnings at -O3).
std::vector<uint8_t> FixedThenEntries(size_t fixed, std::span<uint8_t const> entries) {
  std::vector<uint8_t> body(fixed + entries.size(), 0);
  // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
  if (!entries.empty()) std::memcpy(body.data() + fixed, entries.data(), entries.size());
  return body;
}
}  // namespace

// The phase takes bytes 0 to 3 and the object the 8 bytes after it, which DecodeGetPieces mirrors.
// The entries aren't checked here, so they should come from AppendGiveBackEntry or have its form.
std::vector<uint8_t> EncodeGetPieces(uint32_t phase, uint64_t object,
                                     std::span<uint8_t const> entries) {
  std::vector<uint8_t> body = FixedThenEntries(GET_PIECES_FIXED, entries);
  bytes::PutU32(body.data(), phase);
  bytes::PutU64(body.data() + 4, object);
  return body;
}

std::vector<uint8_t> EncodeSendPieces(uint64_t object, std::span<uint8_t const> entries) {
  std::vector<uint8_t> body = FixedThenEntries(SEND_PIECES_FIXED, entries);
  bytes::PutU64(body.data(), object);
  return body;
}

// `entries` is a view into `body`, which must outlive the request. CheckedEntries comes first
// because it also proves that the fixed part is there to read.
VamPiecesRequest DecodeGetPieces(std::span<uint8_t const> body) {
  VamPiecesRequest request;
  request.entries = CheckedEntries(body, GET_PIECES_FIXED, "DecodeGetPieces");
  request.phase = bytes::GetU32(body.data());
  request.object = bytes::GetU64(body.data() + 4);
  return request;
}

// This body has no phase, so `phase` keeps the value that a new VamPiecesRequest has.
VamPiecesRequest DecodeSendPieces(std::span<uint8_t const> body) {
  VamPiecesRequest request;
  request.entries = CheckedEntries(body, SEND_PIECES_FIXED, "DecodeSendPieces");
  request.object = bytes::GetU64(body.data());
  return request;
}

std::string VamPieceTypeText(uint32_t type) {
  // The type number is the index, so the order of the names must follow the constants; a number
  // past the end gives for example "unknown(9)".
  static constexpr char const* kNames[] = {"data-begin", "data-end",        "data-hash",
                                           "data-data",  "info-file-error", "info-group-end"};
  return type < std::size(kNames) ? kNames[type] : Unknown(type);
}

std::string VamDataTypeText(uint32_t dataType) {
  static constexpr char const* kNames[] = {"object", "windows-win32-stream", "apple", "file",
                                           "windows-encrypted"};
  return dataType < std::size(kNames) ? kNames[dataType] : Unknown(dataType);
}

// The meaning of `streamType` depends on `dataType`, and `name` is used for Windows streams only.
// An unknown data type is reported by its own number, not by that of the stream.
std::string VamStreamTypeText(uint32_t dataType, uint32_t streamType, char const* name) {
  switch (dataType) {
    case DATA_OBJECT:
      if (streamType == 0) return "attributes";
      if (streamType == 1) return "xml";
      return Unknown(streamType);
    case DATA_WIN32_STREAM: {
      // The stream ids of the Windows backup stream format.
      static constexpr char const* kStreams[] = {
          "invalid",       "data",     "ea-data",      "security-data", "alternate-data", "link",
          "property-data", "objectid", "reprase-data", "sparse-block",  "txfs-data"};
      // Number and name both appear: 4 with the name "x" gives "4-alternate-data-x", and 99 gives
      // "99-unknown(99)".
      std::string text = std::to_string(streamType) + "-" +
                         (streamType < std::size(kStreams) ? std::string(kStreams[streamType])
                                                           : Unknown(streamType));
      if (name != nullptr && *name != 0) text += std::string("-") + name;
      return text;
    }
    case DATA_APPLE:
      return "apple";
    case DATA_FILE:
      return streamType == 0 ? "metadata" : Unknown(streamType);
    case DATA_WIN32_ENCRYPTED:
      return std::to_string(streamType) + "-data";
    default:
      return Unknown(dataType);
  }
}

// Needs a piece that CheckVamPiece has accepted, as the size and hash are read here without a
// test.
std::string VamPieceText(VamPiece const& piece) {
  VamPieceHeader header = GetVamPieceHeader({piece.record, piece.length});
  header.length = piece.length;
  std::string text = CommonText(header);
  // Compares by number: the four data types come before the info types, so a file error or group
  // end gets the common text alone.
  if (header.type <= DATA_DATA) text += StreamText(header);
  if (header.type == DATA_HASH || header.type == DATA_DATA) {
    text += ":DataSize-" + std::to_string(bytes::GetU32(piece.record + OFF_DATA_SIZE)) + ":" +
            TextAt(piece, OFF_HASH);
  }
  return text;
}

// Needs only the header, not the record, so it can't show a chunk's size or hash. It adds the
// stream part for every type, info types included.
std::string VamPieceShortText(VamPieceHeader const& header) {
  return CommonText(header) + StreamText(header);
}

}  // namespace ODS
