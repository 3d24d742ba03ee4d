// Fuzzes the shadow-copy pieces manager with GET_PIECES and SEND_PIECES bodies from the input,
// on a node with the data stream in process: a manager of an open stream object holding queued
// pieces of two files and of the object, interleaved with its producer adding more. Whatever
// the bodies: a request either succeeds or is refused with 36, and a refused one changes
// nothing; every reply is whole pieces the codec's checker takes, within the connection's room
// less 20; a piece is handed out only after it was queued and never twice; no stream holds more
// than its 45 buffers, and no more than 4,096 requests wait.
//
// Input: a series of operations, each one byte of kind (bits 0-1: 0 GET_PIECES meta phase, 1
// GET_PIECES data phase, 2 SEND_PIECES, 3 the producer's next piece; bits 2-7 pick the
// connection's largest packet), then for a request two bytes of body length (little-endian) and
// the body behind the fixed part; at most 8 operations.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kpiecesmanager.h"
#include "ods++/kvampieces.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/lockguard.h"
#include "sup/pinned.h"
#include "vam_fuzz_node.h"
#include "vam_pieces_command.h"
#include "win_sanitizer.h"

namespace {

using ods_fuzz_node::Require;
namespace P = ODS::VamPieces;
using Bytes = std::vector<uint8_t>;
using vam_pieces_command::MemoryCommand;

constexpr size_t kMaxOperations = 8;
constexpr uint32_t kStreams[] = {0, 1, P::OBJECT_FILE_ID};

vam_fuzz_node::Node g_node;
SVC_HANDLE g_object = 0;
_tagODSOBJECT* g_record = nullptr;
// The pieces the producer makes, in order, and their sequences.
std::vector<Bytes> g_pieces;

Bytes Build(uint32_t type, uint32_t stream, uint32_t group, uint32_t sequence, uint32_t dataType,
            uint32_t dataBytes) {
  ODS::VamPieceHeader header;
  header.fileId = stream;
  header.groupId = group;
  header.subGroupId = type == P::INFO_GROUP_END ? 0 : 1;
  header.sequenceId = sequence;
  header.dataType = dataType;
  header.offset = dataBytes;
  Bytes piece;
  switch (type) {
    case P::DATA_BEGIN:
      piece.resize(ODS::VamDataBeginSize(nullptr));
      ODS::PutVamDataBegin(piece, header, nullptr);
      break;
    case P::DATA_HASH:
      piece.resize(P::DATA_HASH_SIZE);
      ODS::PutVamDataHash(piece, header, dataBytes, "hash");
      break;
    case P::DATA_DATA: {
      const Bytes data(dataBytes, 0x5A);
      piece.resize(ODS::VamDataDataSize(dataBytes));
      ODS::PutVamDataData(piece, header, data, "hash");
      break;
    }
    case P::DATA_END:
      piece.resize(P::DATA_END_SIZE);
      ODS::PutVamDataEnd(piece, header, "hash");
      break;
    default:
      piece.resize(P::GROUP_END_SIZE);
      ODS::PutVamGroupEnd(piece, header);
      break;
  }
  return piece;
}

// A file: its metadata in one chunk, one Win32 stream of two chunks, its group end.
void AddFile(uint32_t stream, uint32_t group, uint32_t* sequence) {
  const auto add = [&](uint32_t type, uint32_t dataType, uint32_t bytes) {
    g_pieces.push_back(Build(type, stream, group, (*sequence)++, dataType, bytes));
  };
  add(P::DATA_BEGIN, P::DATA_FILE, 0);
  add(P::DATA_HASH, P::DATA_FILE, 40);
  add(P::DATA_DATA, P::DATA_FILE, 40);
  add(P::DATA_END, P::DATA_FILE, 0);
  add(P::DATA_BEGIN, P::DATA_WIN32_STREAM, 0);
  add(P::DATA_HASH, P::DATA_WIN32_STREAM, 300);
  add(P::DATA_DATA, P::DATA_WIN32_STREAM, 300);
  add(P::DATA_HASH, P::DATA_WIN32_STREAM, 7);
  add(P::DATA_DATA, P::DATA_WIN32_STREAM, 7);
  add(P::DATA_END, P::DATA_WIN32_STREAM, 0);
  add(P::INFO_GROUP_END, P::NO_DATA_TYPE, 0);
}

// What a refused request must leave as it was.
struct State {
  std::map<uint32_t, size_t> queued;
  std::map<uint32_t, std::vector<uint32_t>> groups;
  std::map<uint32_t, uint32_t> sequences;
  uint32_t requested = 0;
  bool operator==(State const&) const = default;
};

State StateOf(vam::KPiecesManager& manager) {
  const KB::KCritSecScopeLock hold(manager.GetLock(), "KCritSecScopeLock");
  State state;
  for (uint32_t id : kStreams) {
    vam::KPiecesStream& stream = manager.GetStream(id);
    state.queued[id] = stream.GetQueuedCount();
    Require(stream.GetQueuedCount() + stream.GetFreeCount() == vam::kPiecesStreamBuffers);
    state.groups[id] = stream.GetSkippedGroups();
    state.sequences[id] = stream.GetSkippedSequence();
  }
  state.requested = manager.GetRequestedCount();
  Require(state.requested <= vam::kPiecesMaxRequested);
  return state;
}

uint32_t CodeOf(auto const& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return SVC_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_node = vam_fuzz_node::Start("vampiecesmanager_fuzz");
  Require(PrvAllocateObjectHandleFor(0, 0, &g_object) == SVC_OK);
  Require(SvcGetPointerEx(nullptr, 0, vam::kHandleStreamObject, g_object,
                          reinterpret_cast<void**>(&g_record)) == SVC_OK);
  {
    const SvcLockGuard guard(g_record->lockHandle, g_record->lock);
    Require(guard.held());
    g_record->openMode = 1;  // open for a backup: the run goes on
  }
  uint32_t sequence = 0;
  AddFile(0, 1, &sequence);
  AddFile(1, 2, &sequence);
  AddFile(0, 3, &sequence);
  g_pieces.push_back(Build(P::DATA_BEGIN, P::OBJECT_FILE_ID, 0, sequence++, P::DATA_OBJECT, 0));
  g_pieces.push_back(Build(P::DATA_END, P::OBJECT_FILE_ID, 0, sequence++, P::DATA_OBJECT, 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vam::KPiecesManager manager(g_record);
  // Half the pieces are queued before the first request, the rest as the input's producer asks.
  size_t made = 0;
  for (; made < g_pieces.size() / 2; ++made) manager.AddHeader(g_pieces[made]);
  std::set<uint32_t> added;
  for (size_t i = 0; i < made; ++i) {
    added.insert(bytes::GetU32(g_pieces[i].data() + P::OFF_SEQUENCE_ID));
  }
  std::set<uint32_t> handed;
  size_t at = 0;
  for (size_t operation = 0; operation < kMaxOperations && at < size; ++operation) {
    const uint8_t kind = data[at++];
    if ((kind & 3) == 3) {
      if (made == g_pieces.size()) continue;
      Bytes const& piece = g_pieces[made++];
      const uint32_t stream = bytes::GetU32(piece.data() + P::OFF_FILE_ID);
      const size_t queued = StateOf(manager).queued[stream];
      const uint32_t code = CodeOf([&] { manager.AddHeader(piece); });
      Require(code == SVC_OK || code == vam::kStatusPiecesDeclined);
      // Declined data is dropped without an error: only a piece that joined the queue counts.
      if (StateOf(manager).queued[stream] == queued + 1) {
        added.insert(bytes::GetU32(piece.data() + P::OFF_SEQUENCE_ID));
      } else {
        Require(StateOf(manager).queued[stream] == queued);
      }
      continue;
    }
    if (size - at < 2) break;
    const size_t length = std::min<size_t>(bytes::GetU16(data + at), size - at - 2);
    at += 2;
    const Bytes body(data + at, data + at + length);
    at += length;
    const bool get = (kind & 3) != 2;
    // From just the header and one piece's room up to the largest packet.
    const uint32_t maxSize = 20 + 20 + 56 + (kind >> 2) * 20000u;
    // The fixed part names the object, and for GET_PIECES the phase.
    const size_t fixed = get ? P::GET_PIECES_FIXED : P::SEND_PIECES_FIXED;
    Bytes request(fixed, 0);
    bytes::PutU64(request.data() + fixed - 8, g_object);
    if (get) bytes::PutU32(request.data(), (kind & 3) == 1 ? 1 : 0);
    request.insert(request.end(), body.begin(), body.end());
    MemoryCommand command(request, maxSize);
    const State before = StateOf(manager);
    const uint32_t code = CodeOf([&] {
      if (get) {
        manager.GetPieces(command);
      } else {
        manager.PutPieces(command);
      }
    });
    if (code != SVC_OK) {
      Require(code == SVC_BAD_ARGUMENT);
      Require(StateOf(manager) == before);
      continue;
    }
    const uint32_t reply = command.GetLength();
    Require(reply >= SVC_PACKET_HEADER_BYTES && reply <= maxSize - SVC_PACKET_HEADER_BYTES);
    if (!get) {
      Require(reply == SVC_PACKET_HEADER_BYTES);
      continue;
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[reply - SVC_PACKET_HEADER_BYTES + 1]);
    std::memcpy(exact.get(), command.Packet() + SVC_PACKET_HEADER_BYTES,
                reply - SVC_PACKET_HEADER_BYTES);
    for (ODS::VamPiece const& piece :
         ODS::SplitVamPieces({exact.get(), reply - SVC_PACKET_HEADER_BYTES})) {
      const uint32_t sequence = bytes::GetU32(piece.record + P::OFF_SEQUENCE_ID);
      Require(added.count(sequence) == 1);
      Require(handed.insert(sequence).second);
    }
    (void)StateOf(manager);
  }
  return 0;
}
