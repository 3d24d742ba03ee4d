// The queue of pieces of one bundle stream inside an object's pieces manager: a fixed pool of
// piece buffers (the flow control between the stream's producer and the client), the pieces
// queued in the order they were made, and what the client declined before it was queued.
//
// Pieces are byte records in the layout of ods++/kvampieces.h; this class reads only their
// common 56 bytes (type, size, stream, group, sequence, data type).
//
// Lock: the manager's one critical section, shared by all its streams (kpiecesmanager.h); every
// operation takes it, so they call each other freely. The only wait (GetFreeBuffer) gives it up
// completely while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kheapptr.h"

namespace vam {

class KPiecesManager;

enum : uint32_t {
  kPiecesPhaseMeta = 0,
  kPiecesPhaseData = 1,
  // Pieces one stream may hold queued before its producer waits.
  kPiecesStreamBuffers = 45,
  // FindNext's room without a limit.
  kPiecesNoLimit = 0xFFFFFFFF,
  // A phase table's data type that matches every data type; no skipped sequence.
  kPiecesAnyDataType = 0xFFFFFFFF,
  kPiecesNoSequence = 0xFFFFFFFF,
};

using KPieceBuffer = KB::KHeapPtr<unsigned char>;

// The sequence of a data-hash piece's data-data piece: the next one made, which passes over
// 0xFFFFFFFF (never used) to 0.
uint32_t DataSequenceOf(uint32_t hashSequence);

// The one-line descriptions of a piece or entry for the traces: composed only while the class
// is enabled.
void TracePiece(uint32_t traceClass, char const* prefix, uint8_t const* piece, bool longForm,
                char const* suffix = "");

class KPiecesStream : public KB::KBase {
 public:
  // A position of a phase table: the piece type and the data type it admits.
  struct PhaseEntry {
    uint32_t type;
    uint32_t dataType;
  };

  KPiecesStream(KPiecesManager* manager, char const* name = "KStreamContext");
  ~KPiecesStream() override;
  KPiecesStream(KPiecesStream const&) = delete;
  KPiecesStream& operator=(KPiecesStream const&) = delete;

  void ResetCursor(uint32_t phase);
  // Moves to the next position; past the last it goes back to 0 and answers true.
  bool AdvanceCursor(uint32_t phase);
  PhaseEntry GetCursorEntry(uint32_t phase) const;
  size_t GetQueuedCount() const;
  size_t GetFreeCount() const;
  // Called with the lock held: the piece's type and data type match the cursor's position.
  bool IsValidForPhase(uint32_t phase, uint8_t const* piece) const;
  // The first queued piece valid for the phase whose size is at most `room` (kPiecesNoLimit:
  // any); it stays queued. Null when none.
  KPieceBuffer* FindNext(uint32_t phase, uint32_t room) const;
  // The buffer returned last, first; waits while every buffer is queued. Null once the run is
  // complete, even when a buffer has come free meanwhile. The run's error leaves it.
  KPieceBuffer* GetFreeBuffer();
  void ReturnFreeBuffer(KPieceBuffer* buffer);
  void QueuePiece(KPieceBuffer* buffer);
  // Out of the queue and back to the free list.
  void RemovePiece(KPieceBuffer* buffer);
  // A declined data-hash entry: its data-data piece goes, or is flagged for when it comes.
  void RemoveDataSequence(uint8_t const* entry);
  // A declined group: its queued pieces go; a group that may still grow is remembered.
  void RemoveGroup(uint8_t const* entry);
  // Both asked for every piece before it is queued; each forgets what it matched.
  bool IsSequenceSkipped(uint8_t const* piece);
  bool IsGroupSkipped(uint8_t const* piece);

  // What is remembered for pieces still to come: the groups declined and the one sequence.
  std::vector<uint32_t> GetSkippedGroups() const;
  uint32_t GetSkippedSequence() const;

 private:
  static constexpr size_t kPhases = 2;

  std::vector<PhaseEntry> m_phases[kPhases];
  uint32_t m_cursors[kPhases] = {0, 0};
  std::vector<uint32_t> m_skippedGroups;
  uint32_t m_skippedSequence = kPiecesNoSequence;
  // Every buffer the stream owns; each is in exactly one of the lists below, or with the one
  // operation that moves it between them.
  std::vector<std::unique_ptr<KPieceBuffer>> m_pool;
  std::vector<KPieceBuffer*> m_free;
  std::list<KPieceBuffer*> m_queue;
  KPiecesManager* const m_manager;
  KB::KCriticalSection const& m_lock;
};

}  // namespace vam
