// The meeting point of one shadow-copy object backed up in pieces: its pieces header manager
// hands it every piece (AddHeader), it keeps them in one KPiecesStream per bundle stream, and
// the client fetches them with GET_PIECES and steers them with the skip entries of GET_PIECES
// and SEND_PIECES. It tells the client that nothing is left (5118) only once the producer has
// said the object is finished and every queued piece has been fetched.
//
// Lock order: the pieces header manager's lock, then this manager's critical section (which
// every stream of the manager shares), then the data stream's object record lock, then the wake
// mutex, a leaf. Nothing here takes the header manager's lock. Every wait gives the critical
// section up completely and waits on the manager's condition (a piece queued or removed, data
// asked for, the run complete), bounded, so states that no one signals (a cancelled task, a
// closed object) are read again in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kpiecesstream.h"
#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/khandle.h"
#include "sup/base.h"

struct _tagODSOBJECT;

namespace vam {

enum : uint32_t {
  kStatusPiecesDeclined = 5117,
  kStatusNoPiecesLeft = 5118,
  kStatusRunEnded = 3085,
  // Requested sequences that may wait at once: a client asks only for hashes it was given.
  kPiecesMaxRequested = 4096,
  // Rounds of a GET_PIECES that finds nothing, each waiting at most one step.
  kPiecesEmptyRounds = 6,
};

// One service command's packet as the manager reads and answers it.
class KPiecesCommand {
 public:
  virtual ~KPiecesCommand() = default;
  // Header first; stale after SetLength.
  virtual uint8_t* Packet() = 0;
  virtual uint32_t GetLength() const = 0;
  // Sets the command length, the packet grown to hold it.
  virtual void SetLength(uint32_t length) = 0;
  // The connection's largest packet, header included.
  virtual uint32_t MaxSize() const = 0;
};

class KPiecesManager : public KB::KBase {
 public:
  static constexpr std::chrono::milliseconds kRoundStep{1};
  // How often a wait reads the task and object state again.
  static constexpr std::chrono::milliseconds kStateStep{1000};

  // Binds the object record's handle and its task's handle.
  explicit KPiecesManager(_tagODSOBJECT const* object, char const* name = "KPiecesManager");
  ~KPiecesManager() override;
  KPiecesManager(KPiecesManager const&) = delete;
  KPiecesManager& operator=(KPiecesManager const&) = delete;

  // Producer side: queues a copy of the piece (its size field gives its length), drops it when
  // the client declined its data, or refuses it: 5117 when the client declined its group, 66
  // once the run is complete. Waits while its stream's buffers are all queued.
  void AddHeader(std::span<uint8_t const> piece);
  // GET_PIECES: applies its skip entries, then fills the reply in the same packet.
  void GetPieces(KPiecesCommand& command);
  // SEND_PIECES: applies its skip entries; the reply is the header alone.
  void PutPieces(KPiecesCommand& command);
  // The producer has finished: returns once the client has fetched every queued piece or the
  // run has ended otherwise.
  void SignalComplete();

  // Called with the lock held. May raise the run's error.
  bool IsComplete();
  bool HasPendingPieces() const;
  bool IsObjectActive() const;
  // The object record's completion code other than 0 and 3085, raised under CRITICAL.
  void CheckRunCompletionCode() const;
  // Created on first use.
  KPiecesStream& GetStream(uint32_t streamId);
  void AddRequestedSequence(uint32_t sequence);
  // Uses up the request of a data-data piece; every other piece is requested.
  bool IsRequested(uint8_t const* piece);
  // Entries the codec has checked: 56 bytes each.
  void ProcessSkipEntries(std::span<uint8_t const> entries);
  uint32_t GetRequestedCount() const;

  KB::KCriticalSection const& GetLock() const { return m_lock; }
  // Gives up every level of the lock the thread holds through `hold` and the holds above it,
  // waits until the state changes or the bound passes, and takes them back.
  void WaitForChange(KB::KCritSecScopeLock const& hold, std::chrono::milliseconds bound) const;
  // Wakes the waits: a piece was queued or removed, or the run completed.
  void Notify() const;

 private:
  void ApplyEntries(std::span<uint8_t const> entries);

  const SVC_HANDLE m_object;
  const SVC_HANDLE m_task;
  KB::KCriticalSection m_lock{"KCriticalSection"};
  // Under m_lock. Streams by ascending id, so the object's own (0xFFFFFFFF) comes last.
  std::map<uint32_t, std::unique_ptr<KPiecesStream>> m_streams;
  bool m_complete = false;
  // A slot of kPiecesNoSequence is free.
  std::vector<uint32_t> m_requested;
  uint32_t m_requestedCount = 0;
  // The condition: a count of changes, a leaf.
  mutable std::mutex m_wakeMutex;
  mutable std::condition_variable m_wake;
  mutable uint64_t m_generation = 0;
};

// The handle (type 0xF000D, "Vam: Pieces manager") under which the driver registers an
// object's pieces manager; its release waits until no pin is left and deletes the manager.
class KPiecesManagerHandle : public KB::KHandle<KPiecesManager> {
 public:
  explicit KPiecesManagerHandle(std::unique_ptr<KPiecesManager> manager);
  ~KPiecesManagerHandle() override;
  KPiecesManagerHandle(KPiecesManagerHandle const&) = delete;
  KPiecesManagerHandle& operator=(KPiecesManagerHandle const&) = delete;
};

}  // namespace vam
