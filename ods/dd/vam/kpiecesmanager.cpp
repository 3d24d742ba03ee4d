// The pieces manager of one object: queues what the producer makes, answers the client's
// GET_PIECES and SEND_PIECES and ends the run.
#include "kpiecesmanager.h"

#include <cstring>
#include <string>

#include "ods++/kvampieces.h"
#include "ods/classdrv.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/lockguard.h"
#include "sup/pinned.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace P = ODS::VamPieces;

namespace {

// Joins the producer's thread and the client's service commands over one object's pieces.
// AddHeader queues copies in the stream a piece's file id names; GetPieces copies queued pieces
// into the reply and frees their buffers. Skip entries prune the queues or record data requests,
// which IsRequested later matches and uses up. One critical section guards it all; waits give it
// up in WaitForChange, Notify wakes them, and the waiting loop tests its condition again.
// SignalComplete comes last from the producer and lets GetPieces report that nothing is left.
constexpr char kSource[] = "ods/dd/vam/kpiecesmanager";

uint32_t Field(uint8_t const* piece, size_t offset) {
  return bytes::GetU32(piece + offset);
}

uint8_t const* Bytes(KPieceBuffer const* buffer) {
  return static_cast<uint8_t const*>(buffer->GetVoidPtr());
}

// The room a reply has left for one more piece: it never grows beyond MaxSize - 20.
uint32_t RoomLeft(KPiecesCommand const& command) {
  // The command length already includes the header, so one more header's worth stays free. With
  // MaxSize 1000 and a reply of just its 20-byte header, 40 counts as used and 960 is left.
  const uint64_t used = uint64_t{command.GetLength()} + SVC_PACKET_HEADER_BYTES;
  const uint64_t most = command.MaxSize();
  return most > used ? static_cast<uint32_t>(most - used) : 0;
}

// The request behind the packet header; 36 for a command length the packet cannot hold.
std::span<uint8_t const> BodyOf(KPiecesCommand& command) {
  const uint32_t length = command.GetLength();
  if (length < SVC_PACKET_HEADER_BYTES) {
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, "KPiecesManager::BodyOf");
  }
  return {command.Packet() + SVC_PACKET_HEADER_BYTES, length - SVC_PACKET_HEADER_BYTES};
}

}  // namespace

// Keeps handles, not the record's pointer: each state check pins the object again and gets null
// once it cannot be pinned.
KPiecesManager::KPiecesManager(_tagODSOBJECT const* object, char const* name)
    : KBase(name, true), m_object(object->handle), m_task(object->taskHandle) {}

// The streams go with their buffers, queued or free.
KPiecesManager::~KPiecesManager() = default;

KPiecesManagerHandle::KPiecesManagerHandle(std::unique_ptr<KPiecesManager> manager)
    : KHandle(static_cast<KB::HANDLE_TYPE>(kHandlePiecesManager), static_cast<char const*>(nullptr),
              "Vam: Pieces manager") {
  AllocateAndSetReady(manager.release());
}

KPiecesManagerHandle::~KPiecesManagerHandle() = default;

// ---- The run's state ----

bool KPiecesManager::IsObjectActive() const {
  const PrvPinned<_tagODSOBJECT, kHandleStreamObject> object(m_object);
  if (object.get() == nullptr) return false;
  const SvcLockGuard guard(object.get()->lockHandle, object.get()->lock);
  if (!guard.held()) return false;
  return object.get()->openMode != 0 && (object.get()->stopFlags & 1u) == 0;
}

void KPiecesManager::CheckRunCompletionCode() const {
  const PrvPinned<_tagODSOBJECT, kHandleStreamObject> object(m_object);
  if (object.get() == nullptr) return;
  uint32_t code = 0;
  {
    // The guard's scope ends before Raise, so the error leaves without the record's lock. If the
    // lock is not obtained, the code stays 0 and nothing is raised.
    const SvcLockGuard guard(object.get()->lockHandle, object.get()->lock);
    if (guard.held()) code = object.get()->completion;
  }
  if (code == 0 || code == kStatusRunEnded) return;
  Raise(kTraceCritical, code, __LINE__, kSource, "KPiecesManager::CheckRunCompletionCode");
}

// Once m_complete is set the answer is final and the record is no longer read. Before that, a
// failed run raises its own code; then a cancelled task or an inactive object completes the run.
bool KPiecesManager::IsComplete() {
  if (m_complete) return true;
  CheckRunCompletionCode();
  if (m_task != 0) {
    const PrvPinned<_tagODSTSK, kHandleTask> task(m_task);
    if (task.get() != nullptr && (task.get()->flags.load() & ODS_TASK_CANCELLED) != 0) return true;
  }
  return !IsObjectActive();
}

bool KPiecesManager::HasPendingPieces() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto const& [id, stream] : m_streams) {
    if (stream->GetQueuedCount() != 0) return true;
  }
  return false;
}

void KPiecesManager::SignalComplete() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  Msg(kTraceVamPieces, "KPiecesManager Signaling complete");
  while (!IsComplete() && HasPendingPieces()) {
    Msg(kTraceVamPieces, "KPiecesManager Waiting for someone to notice");
    WaitForChange(hold, kStateStep);
  }
  // Set last: GetPieces hands out nothing once the run is complete, so setting it with pieces
  // still queued would strand them.
  m_complete = true;
  Notify();
}

void KPiecesManager::WaitForChange(KB::KCritSecScopeLock const& hold,
                                   std::chrono::milliseconds bound) const {
  uint64_t seen = 0;
  {
    // The count is read while the critical section is still held. A change made right after
    // ReWind, say from 7 to 8, then differs from seen and the wait returns at once.
    const std::lock_guard<std::mutex> wake(m_wakeMutex);
    seen = m_generation;
  }
  hold.ReWind();
  {
    std::unique_lock<std::mutex> wake(m_wakeMutex);
    m_wake.wait_for(wake, bound, [&] { return m_generation != seen; });
  }
  // Taken back only with the wake mutex released: Notify takes that mutex while its caller holds
  // the critical section, so the opposite order here could deadlock.
  hold.FastForward();
}

void KPiecesManager::Notify() const {
  {
    const std::lock_guard<std::mutex> wake(m_wakeMutex);
    ++m_generation;
  }
  m_wake.notify_all();
}

// ---- Streams and requests ----

KPiecesStream& KPiecesManager::GetStream(uint32_t streamId) {
  std::unique_ptr<KPiecesStream>& stream = m_streams[streamId];
  if (stream == nullptr) stream = std::make_unique<KPiecesStream>(this, "KStreamContext");
  return *stream;
}

// A repeated request takes a slot of its own. The sequence must not be kPiecesNoSequence, which
// marks a free slot; DataSequenceOf never yields it.
void KPiecesManager::AddRequestedSequence(uint32_t sequence) {
  ++m_requestedCount;
  for (uint32_t& slot : m_requested) {
    if (slot != kPiecesNoSequence) continue;
    slot = sequence;
    return;
  }
  m_requested.push_back(sequence);
}

bool KPiecesManager::IsRequested(uint8_t const* piece) {
  const uint32_t sequence = Field(piece, P::OFF_SEQUENCE_ID);
  if (Field(piece, P::OFF_TYPE) != P::DATA_DATA) {
    Msg(kTraceVamPieces, "KPiecesManager Found implied requested sequenceId %u", sequence);
    return true;
  }
  for (uint32_t& slot : m_requested) {
    if (slot != sequence) continue;
    Msg(kTraceVamPieces, "KPiecesManager Found requested sequenceId %u", sequence);
    slot = kPiecesNoSequence;
    --m_requestedCount;
    return true;
  }
  Msg(kTraceVamPieces, "KPiecesManager Requested sequenceId not found %u", sequence);
  return false;
}

uint32_t KPiecesManager::GetRequestedCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_requestedCount;
}

void KPiecesManager::ProcessSkipEntries(std::span<uint8_t const> entries) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (size_t at = 0; at + P::ENTRY_SIZE <= entries.size(); at += P::ENTRY_SIZE) {
    uint8_t const* bytes = entries.data() + at;
    const ODS::VamPieceHeader entry = ODS::GetVamPieceHeader({bytes, P::ENTRY_SIZE});
    TracePiece(kTraceVamPieces, "Processing skip entry ", bytes, false);
    KPiecesStream& stream = GetStream(entry.fileId);
    // An entry for a hash decides about the data piece that follows it. An entry of another type
    // declines its whole group when skip is set and otherwise changes nothing.
    if (entry.type == P::DATA_HASH) {
      if (entry.skip != 0) {
        TracePiece(kTraceVamPieces, "Removing piece for ", bytes, false);
        stream.RemoveDataSequence(bytes);
      } else {
        TracePiece(kTraceVamPieces, "Data requested ", bytes, false);
        AddRequestedSequence(DataSequenceOf(entry.sequenceId));
      }
    } else if (entry.skip != 0) {
      TracePiece(kTraceVamPieces, "Removing all pieces for ", bytes, false);
      stream.RemoveGroup(bytes);
    }
  }
}

// The codec refuses a body of other than whole 56-byte entries saying 56; the requests it would
// add must fit as well, before any entry is applied.
void KPiecesManager::ApplyEntries(std::span<uint8_t const> entries) {
  uint32_t asked = 0;
  for (size_t at = 0; at + P::ENTRY_SIZE <= entries.size(); at += P::ENTRY_SIZE) {
    const ODS::VamPieceHeader entry = ODS::GetVamPieceHeader(entries.subspan(at, P::ENTRY_SIZE));
    if (entry.type == P::DATA_HASH && entry.skip == 0) ++asked;
  }
  // With 4090 requests waiting, 6 more are accepted, while 7 make 4097 and refuse the whole
  // command. The sum is taken in 64 bits so it cannot wrap.
  if (uint64_t{m_requestedCount} + asked > kPiecesMaxRequested) {
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, "KPiecesManager::ProcessSkipEntries");
  }
  ProcessSkipEntries(entries);
  // A data request waiting for its data to be asked for takes it at once.
  if (asked != 0) Notify();
}

// ---- The producer ----

void KPiecesManager::AddHeader(std::span<uint8_t const> piece) {
  constexpr char kMethod[] = "KPiecesManager::AddHeader";
  // The span's size is tested first, as the length field can be read only from a full header.
  // Bytes beyond that length are not copied.
  if (piece.size() < P::HEADER_SIZE || Field(piece.data(), P::OFF_LENGTH) < P::HEADER_SIZE ||
      Field(piece.data(), P::OFF_LENGTH) > piece.size()) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  }
  const uint32_t size = Field(piece.data(), P::OFF_LENGTH);
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  KPiecesStream& stream = GetStream(Field(piece.data(), P::OFF_FILE_ID));
  // Taken before the skip checks because the wait inside gives up the lock, and the client may
  // decline this very piece meanwhile. From here on the buffer must be queued or given back, or
  // the pool shrinks.
  KPieceBuffer* buffer = stream.GetFreeBuffer();
  if (buffer == nullptr) Raise(kTraceVamExc, SVC_STOP_REQUESTED, __LINE__, kSource, kMethod);
  if (stream.IsGroupSkipped(piece.data())) {
    TracePiece(kTraceVamPieces, "Not adding header for ", piece.data(), true);
    stream.ReturnFreeBuffer(buffer);
    Raise(kTraceVamExc, kStatusPiecesDeclined, __LINE__, kSource, kMethod);
  }
  if (stream.IsSequenceSkipped(piece.data())) {
    TracePiece(kTraceVamPieces, "Not adding header for ", piece.data(), true);
    stream.ReturnFreeBuffer(buffer);
    return;
  }
  try {
    buffer->CopyAndResize(piece.data(), size);
  } catch (...) {
    stream.ReturnFreeBuffer(buffer);
    throw;
  }
  TracePiece(kTraceVamPieces, "Adding header for ", Bytes(buffer), true);
  stream.QueuePiece(buffer);
}

// ---- The client ----

void KPiecesManager::PutPieces(KPiecesCommand& command) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  ApplyEntries(ODS::DecodeSendPieces(BodyOf(command)).entries);
  command.SetLength(SVC_PACKET_HEADER_BYTES);
}

void KPiecesManager::GetPieces(KPiecesCommand& command) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const ODS::VamPiecesRequest request = ODS::DecodeGetPieces(BodyOf(command));
  ApplyEntries(request.entries);
  const uint32_t phase = request.phase != 0 ? kPiecesPhaseData : kPiecesPhaseMeta;
  command.SetLength(SVC_PACKET_HEADER_BYTES);
  uint32_t used = 0;
  for (uint32_t rounds = 1;; ++rounds) {
    if (IsComplete()) {
      // If a stopped run still has pieces queued, the reply is a bare header and not 5118.
      if (HasPendingPieces() || !IsComplete()) return;
      // IsComplete no longer reads the record once m_complete is set, so an error of a finished
      // run comes out here, ahead of 5118.
      CheckRunCompletionCode();
      Raise(kTraceVamExc, kStatusNoPiecesLeft, __LINE__, kSource, "KPiecesManager::GetPieces");
    }
    for (auto const& [id, stream] : m_streams) {
      // Each round starts at the head of the phase table and settles on the first entry that has a
      // queued piece. The cursor then stays put, so a reply carries pieces of one table entry per
      // stream, and a data end waits until the matching data is gone from the queue.
      stream->ResetCursor(phase);
      KPieceBuffer* candidate = stream->FindNext(phase, kPiecesNoLimit);
      while (candidate == nullptr && !stream->AdvanceCursor(phase)) {
        candidate = stream->FindNext(phase, kPiecesNoLimit);
      }
      if (candidate == nullptr) continue;
      // Size is tested before IsRequested, which would otherwise use up the request of a piece
      // that is not sent.
      if (Field(Bytes(candidate), P::OFF_LENGTH) > RoomLeft(command)) continue;
      while (candidate != nullptr) {
        if (phase == kPiecesPhaseData) {
          if (!IsRequested(Bytes(candidate))) break;
        } else if (Field(Bytes(candidate), P::OFF_TYPE) == P::DATA_DATA) {
          // A file's metadata goes whole in the meta phase: a request the client made for it by
          // its hash is used up here, or it would wait for good, one more for every file.
          (void)IsRequested(Bytes(candidate));
        }
        const uint32_t size = Field(Bytes(candidate), P::OFF_LENGTH);
        command.SetLength(SVC_PACKET_HEADER_BYTES + used + size);
        std::memcpy(command.Packet() + SVC_PACKET_HEADER_BYTES + used, Bytes(candidate), size);
        used += size;
        TracePiece(kTraceVamPieces,
                   phase == kPiecesPhaseData ? "Adding pieces to reply (Data phase) "
                                             : "Adding pieces to reply (Meta phase) ",
                   Bytes(candidate), true);
        // Only after the copy, since removal puts the buffer back in the pool for the producer to
        // fill.
        stream->RemovePiece(candidate);
        // Searches from the queue's front at the same table entry, so a smaller piece can pass one
        // that no longer fits.
        candidate = stream->FindNext(phase, RoomLeft(command));
      }
    }
    // A call that finds nothing waits after rounds 1 to 5, at most 1 ms each, and answers with a
    // bare header in round 6.
    if (used > 0 || rounds >= kPiecesEmptyRounds) return;
    WaitForChange(hold, kRoundStep);
  }
}

}  // namespace vam
