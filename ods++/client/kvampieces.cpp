// Checks, texts and request bodies of the shadow-copy pieces service. A batch arrives from
// another node, so every record is checked whole before any field of it is used.
#include "ods++/kvampieces.h"

#include <cstring>

#include "kvam_int.h"
#include "sup/bytes.h"

namespace ODS {

using namespace VamPieces;

namespace {

// A text starting at `offset` must end inside [offset, end).
bool TerminatedWithin(std::span<uint8_t const> record, size_t offset, size_t end) {
  if (offset >= end || end > record.size()) return false;
  return memchr(record.data() + offset, 0, end - offset) != nullptr;
}

std::string Unknown(uint32_t value) {
  return "unknown(" + std::to_string(value) + ")";
}

std::string TextAt(VamPiece const& piece, size_t offset) {
  return std::string(reinterpret_cast<char const*>(piece.record + offset));
}

}  // namespace

uint32_t CheckVamPiece(std::span<uint8_t const> bytes) {
  if (bytes.size() < HEADER_SIZE) RaiseMalformed("CheckVamPiece");
  uint32_t length = bytes::GetU32(bytes.data() + OFF_LENGTH);
  if (length < HEADER_SIZE || length > bytes.size()) RaiseMalformed("CheckVamPiece");
  std::span<uint8_t const> record = bytes.first(length);
  bool sound = true;
  switch (bytes::GetU32(record.data() + OFF_TYPE)) {
    case DATA_BEGIN:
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
      sound = OFF_DATA + dataSize <= length && TerminatedWithin(record, OFF_HASH, OFF_DATA);
      break;
    }
    case INFO_FILE_ERROR:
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
  if (!entries.empty()) std::memcpy(body.data() + fixed, entries.data(), entries.size());
  return body;
}
}  // namespace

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

std::string VamPieceTypeText(uint32_t type) {
  static constexpr char const* kNames[] = {"data-begin", "data-end",        "data-hash",
                                           "data-data",  "info-file-error", "info-group-end"};
  return type < std::size(kNames) ? kNames[type] : Unknown(type);
}

std::string VamDataTypeText(uint32_t dataType) {
  static constexpr char const* kNames[] = {"object", "windows-win32-stream", "apple", "file",
                                           "windows-encrypted"};
  return dataType < std::size(kNames) ? kNames[dataType] : Unknown(dataType);
}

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

std::string VamPieceText(VamPiece const& piece) {
  auto field = [&](size_t offset) { return bytes::GetU32(piece.record + offset); };
  uint32_t type = field(OFF_TYPE);
  std::string text = VamPieceTypeText(type) + ":Size-" + std::to_string(piece.length) + ":Group-" +
                     std::to_string(field(OFF_GROUP_ID)) + ":SubGroup-" +
                     std::to_string(field(OFF_SUBGROUP_ID)) + ":SequenceId-" +
                     std::to_string(field(OFF_SEQUENCE_ID));
  if (type <= DATA_DATA) {
    char offset[24];
    snprintf(offset, sizeof offset, "0x%llx",
             static_cast<unsigned long long>(bytes::GetU64(piece.record + OFF_OFFSET)));
    text.append(":").append(VamDataTypeText(field(OFF_DATA_TYPE))).append(":");
    text.append(VamStreamTypeText(field(OFF_DATA_TYPE), field(OFF_STREAM_TYPE), nullptr));
    text.append(":Offset-").append(offset);
  }
  if (type == DATA_HASH || type == DATA_DATA) {
    text += ":DataSize-" + std::to_string(field(OFF_DATA_SIZE)) + ":" + TextAt(piece, OFF_HASH);
  }
  return text;
}

}  // namespace ODS
