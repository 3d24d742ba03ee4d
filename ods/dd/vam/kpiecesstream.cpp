// The queue of pieces of one bundle stream: its phase tables, its pool of buffers and what the
// client declined.
#include "kpiecesstream.h"

#include <algorithm>
#include <string>

#include "kpiecesmanager.h"
#include "ods++/kvampieces.h"
#include "sup/bytes.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace P = ODS::VamPieces;

namespace {

// Holds one bundle stream's pieces between producer and client in a fixed set of buffers.
// GetFreeBuffer lends a buffer, QueuePiece appends it once filled, and RemovePiece moves it from
// the queue back to the free list. A phase's cursor selects one entry of its table, and FindNext
// returns the oldest queued piece that matches it and fits. A decline removes what is queued or
// leaves a mark for pieces yet to come. The manager's critical section guards this state, and
// callers may already hold it.
uint32_t Field(uint8_t const* piece, size_t offset) {
  return bytes::GetU32(piece + offset);
}

uint8_t const* Bytes(KPieceBuffer const* buffer) {
  return static_cast<uint8_t const*>(buffer->GetVoidPtr());
}

uint32_t SizeOf(KPieceBuffer const* buffer) {
  return Field(Bytes(buffer), P::OFF_LENGTH);
}

}  // namespace

// A chunk's data piece is numbered right after its hash piece, so hash 41 belongs to data 42. The
// id just below kPiecesNoSequence is followed by 0, as that value marks an empty slot.
uint32_t DataSequenceOf(uint32_t hashSequence) {
  const uint32_t next = hashSequence + 1;
  return next == kPiecesNoSequence ? 0 : next;
}

void TracePiece(uint32_t traceClass, char const* prefix, uint8_t const* piece, bool longForm,
                char const* suffix) {
  const auto message = static_cast<KB::TRACE_MESSAGE>(traceClass);
  if (SvcIsMessageEnabled(message) == 0) return;
  // The long form reads as many bytes as the length field says, so it needs a whole piece behind
  // the pointer. The short form reads only the header and also serves skip entries.
  const std::string text =
      longForm ? ODS::VamPieceText({piece, Field(piece, P::OFF_LENGTH)})
               : ODS::VamPieceShortText(ODS::GetVamPieceHeader({piece, P::HEADER_SIZE}));
  Msg(message, "KPiecesStream %s%s%s", prefix, text.c_str(), suffix);
}

// The first table is the meta phase: begins and hashes go out so the client can decline or request
// the data, but a file's own record goes complete. The second sends the remaining data and ends,
// with the group end last. m_lock refers to the manager's critical section, so the manager must
// outlive the stream.
KPiecesStream::KPiecesStream(KPiecesManager* manager, char const* name)
    : KBase(name, true),
      m_phases{
          {{P::DATA_BEGIN, P::DATA_OBJECT},
           {P::DATA_HASH, P::DATA_OBJECT},
           {P::DATA_BEGIN, P::DATA_FILE},
           {P::DATA_HASH, P::DATA_FILE},
           {P::DATA_DATA, P::DATA_FILE},
           {P::DATA_END, P::DATA_FILE},
           {P::DATA_BEGIN, P::DATA_WIN32_STREAM},
           {P::DATA_HASH, P::DATA_WIN32_STREAM},
           {P::DATA_BEGIN, P::DATA_WIN32_ENCRYPTED},
           {P::DATA_HASH, P::DATA_WIN32_ENCRYPTED},
           {P::INFO_FILE_ERROR, kPiecesAnyDataType}},
          {{P::DATA_DATA, P::DATA_OBJECT},
           {P::DATA_END, P::DATA_OBJECT},
           {P::DATA_DATA, P::DATA_WIN32_STREAM},
           {P::DATA_END, P::DATA_WIN32_STREAM},
           {P::DATA_DATA, P::DATA_WIN32_ENCRYPTED},
           {P::DATA_END, P::DATA_WIN32_ENCRYPTED},
           {P::INFO_GROUP_END, kPiecesAnyDataType}},
      },
      m_manager(manager),
      m_lock(manager->GetLock()) {
  // m_pool owns the buffers; the free list and the queue hold plain pointers. With the room
  // reserved, giving a buffer back to the free list needs no allocation.
  m_pool.reserve(kPiecesStreamBuffers);
  m_free.reserve(kPiecesStreamBuffers);
  for (uint32_t i = 0; i < kPiecesStreamBuffers; ++i) {
    m_pool.push_back(std::make_unique<KPieceBuffer>("KHeapPtr buffer"));
    m_free.push_back(m_pool.back().get());
  }
}

KPiecesStream::~KPiecesStream() = default;

void KPiecesStream::ResetCursor(uint32_t phase) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_cursors[phase] = 0;
}

bool KPiecesStream::AdvanceCursor(uint32_t phase) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // True means the table is exhausted and the cursor is back at 0: with 7 entries, the step from 6
  // gives 7 and wraps. GetPieces then leaves the stream.
  if (++m_cursors[phase] < m_phases[phase].size()) return false;
  m_cursors[phase] = 0;
  return true;
}

KPiecesStream::PhaseEntry KPiecesStream::GetCursorEntry(uint32_t phase) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_phases[phase][m_cursors[phase]];
}

size_t KPiecesStream::GetQueuedCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_queue.size();
}

size_t KPiecesStream::GetFreeCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_free.size();
}

bool KPiecesStream::IsValidForPhase(uint32_t phase, uint8_t const* piece) const {
  // Reads the cursor without taking the lock, so the caller must hold it.
  const PhaseEntry entry = m_phases[phase][m_cursors[phase]];
  return Field(piece, P::OFF_TYPE) == entry.type &&
         (entry.dataType == kPiecesAnyDataType || entry.dataType == Field(piece, P::OFF_DATA_TYPE));
}

KPieceBuffer* KPiecesStream::FindNext(uint32_t phase, uint32_t room) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // The piece found stays queued until RemovePiece; one larger than room is passed over and the
  // search goes on.
  for (KPieceBuffer* buffer : m_queue) {
    if (!IsValidForPhase(phase, Bytes(buffer))) {
      TracePiece(kTraceVamPieces, "Piece type not valid fit ", Bytes(buffer), false);
      continue;
    }
    if (room == kPiecesNoLimit || SizeOf(buffer) <= room) return buffer;
    TracePiece(kTraceVamPieces, "Piece won't fit ", Bytes(buffer), false);
  }
  return nullptr;
}

KPieceBuffer* KPiecesStream::GetFreeBuffer() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // With its buffers all queued, the producer blocks here until one is freed or the run ends.
  // IsComplete may raise the run's error, which loses no buffer because none is taken yet.
  while (m_free.empty() && !m_manager->IsComplete()) {
    m_manager->WaitForChange(hold, KPiecesManager::kStateStep);
  }
  if (m_manager->IsComplete()) return nullptr;
  KPieceBuffer* buffer = m_free.back();
  m_free.pop_back();
  return buffer;
}

void KPiecesStream::ReturnFreeBuffer(KPieceBuffer* buffer) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_free.push_back(buffer);
  m_manager->Notify();
}

void KPiecesStream::QueuePiece(KPieceBuffer* buffer) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_queue.push_back(buffer);
  m_manager->Notify();
}

void KPiecesStream::RemovePiece(KPieceBuffer* buffer) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto at = std::find(m_queue.begin(), m_queue.end(), buffer);
  // A buffer that is not queued is left alone, or it could enter the free list twice and be lent
  // to two pieces.
  if (at == m_queue.end()) return;
  m_queue.erase(at);
  ReturnFreeBuffer(buffer);
}

void KPiecesStream::RemoveDataSequence(uint8_t const* entry) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const uint32_t data = DataSequenceOf(Field(entry, P::OFF_SEQUENCE_ID));
  for (KPieceBuffer* buffer : m_queue) {
    if (Field(Bytes(buffer), P::OFF_SEQUENCE_ID) != data) continue;
    TracePiece(kTraceVamPieces, "Found data sequence to remove ", Bytes(buffer), false);
    RemovePiece(buffer);
    return;
  }
  // The client can answer a hash before its data piece is queued. The number is kept so that
  // AddHeader drops that piece on arrival.
  m_skippedSequence = data;
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(kTraceVamPieces)) != 0) {
    const std::string number = std::to_string(data) + " For hash header ";
    TracePiece(kTraceVamPieces, ("Flagging sequence as skipped " + number).c_str(), entry, false);
  }
}

void KPiecesStream::RemoveGroup(uint8_t const* entry) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const uint32_t group = Field(entry, P::OFF_GROUP_ID);
  TracePiece(kTraceVamPieces, "Removing all group entries ", entry, false);
  std::vector<KPieceBuffer*> collected;
  // Position decides whether the group is flagged: declining 7 with groups 7, 7, 8 queued flags
  // nothing, while with 8, 7 it flags 7.
  for (auto at = m_queue.begin(); at != m_queue.end(); ++at) {
    uint8_t const* piece = Bytes(*at);
    if (Field(piece, P::OFF_GROUP_ID) != group) {
      TracePiece(kTraceVamPieces, "Group id mismatch ", piece, false);
      continue;
    }
    TracePiece(kTraceVamPieces, "Removing group header ", piece, false);
    collected.push_back(*at);
    // The group's producer may still add to a group whose piece is the queue's tail.
    if (std::next(at) == m_queue.end()) {
      Msg(kTraceVamPieces, "KPiecesStream Group end not found, setting as skipped group id %u",
          group);
      m_skippedGroups.push_back(group);
    }
  }
  // With none of its pieces queued, the group may still have some to come, so it is flagged as
  // well.
  if (collected.empty()) {
    Msg(kTraceVamPieces, "KPiecesStream No group entry found, setting as skipped group id %u",
        group);
    m_skippedGroups.push_back(group);
  }
  // Removal waits until the walk is over, because erasing from m_queue would invalidate its
  // iterator.
  for (KPieceBuffer* buffer : collected) RemovePiece(buffer);
  TracePiece(kTraceVamPieces, "Done removing all group entries ", entry, false);
  Msg(kTraceVamPieces, "KPiecesStream Final flagged for skippage group id is %u",
      static_cast<uint32_t>(m_skippedGroups.size()));
}

bool KPiecesStream::IsGroupSkipped(uint8_t const* piece) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  TracePiece(kTraceVamPieces, "Checking group ", piece, false);
  const bool skipped = std::find(m_skippedGroups.begin(), m_skippedGroups.end(),
                                 Field(piece, P::OFF_GROUP_ID)) != m_skippedGroups.end();
  TracePiece(kTraceVamPieces,
             skipped ? "Group skipped, invalidating queued group skip array "
                     : "Group not skipped, invalidating queued group skip array ",
             piece, false);
  // One check empties the list whatever its result. A declined group is thus refused once, and a
  // producer that went on with it would have its next piece queued unless the group was flagged
  // again.
  m_skippedGroups.clear();
  return skipped;
}

bool KPiecesStream::IsSequenceSkipped(uint8_t const* piece) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (Field(piece, P::OFF_SEQUENCE_ID) != m_skippedSequence) {
    TracePiece(kTraceVamPieces, "Sequence not skipped ", piece, false);
    return false;
  }
  TracePiece(kTraceVamPieces, "Sequence skipped ", piece, false);
  // Cleared on its one match, so the mark cannot drop a later piece that bears the same number
  // after a wrap.
  m_skippedSequence = kPiecesNoSequence;
  return true;
}

std::vector<uint32_t> KPiecesStream::GetSkippedGroups() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_skippedGroups;
}

uint32_t KPiecesStream::GetSkippedSequence() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_skippedSequence;
}

}  // namespace vam
