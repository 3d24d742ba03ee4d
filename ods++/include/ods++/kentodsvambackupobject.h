// The shadow-copy backup object: reads a shadow-copy object as pieces from the host's pieces
// service instead of as data-stream buffers. A worker prefetches batches (data phase) on the
// object's connection while the caller works on the current batch; the caller's own requests
// (meta phase) go on a second connection, so that one runs while a prefetch is in flight. Each
// batch is given back with the caller's skip decisions.
//
// Lock order: a job's lock, then the piece queue's lock. The worker uses only the object's
// connection and the piece queue; the caller only the pieces connection, the current batch and
// piece.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ods++/kentodsvamobject.h"
#include "ods++/kvampieces.h"
#include "sup++/kconnection.h"
#include "sup++/kqueue.h"
#include "sup/ticket.h"

namespace ODS {

// One connection's requests to the pieces service. A status comes back, 5118 at the end of
// the object; a reply's records are left in `reply`.
class VamPiecesTransport {
 public:
  virtual ~VamPiecesTransport() = default;
  virtual uint32_t GetPieces(uint32_t phase, uint64_t object, std::span<uint8_t const> entries,
                             std::vector<uint8_t>& reply) = 0;
  virtual uint32_t SendPieces(uint64_t object, std::span<uint8_t const> entries) = 0;
  // Shows the host the catalog ticket the connection's requests act with.
  virtual uint32_t Authenticate(_tagDTBTKT const& ticket) = 0;
};

// The requests over a kernel connection, in its command buffer: the given one, or with `second`
// a connection of its own to the same peer, "Vam pieces i/o", closed with the transport.
class VamConnectionTransport : public VamPiecesTransport {
 public:
  VamConnectionTransport(KB::KConnection const& connection, bool second);
  uint32_t GetPieces(uint32_t phase, uint64_t object, std::span<uint8_t const> entries,
                     std::vector<uint8_t>& reply) override;
  uint32_t SendPieces(uint64_t object, std::span<uint8_t const> entries) override;
  uint32_t Authenticate(_tagDTBTKT const& ticket) override;

 private:
  uint32_t Exchange(uint32_t command, std::vector<uint8_t> const& body,
                    std::vector<uint8_t>* reply);
  KB::KConnection m_connection;
};

class KB_EXPORT KEntOdsVamBackupObject : public KEntOdsVamObject {
 public:
  explicit KEntOdsVamBackupObject(char const* name);
  KEntOdsVamBackupObject(KB::KConnection const& connection, DTB::KObjId const& host,
                         unsigned long long task, char const* name);
  ~KEntOdsVamBackupObject() override;

  void Run() override;
  void Close(uint32_t flags) override;
  // Also opens the pieces connection, "Vam pieces i/o", to the same host.
  void Allocate(KB::KConnection const& connection, DTB::KObjId const& host,
                unsigned long long task) override;
  void Release() override;
  unsigned int GetBufferUsedEntryCount() const override;
  unsigned int GetBufferTotalEntryCount() const override;
  using KEntOdsVamObject::Open;
  // Read mode with the pieces open flag and no buffer worker; `bufferCount` bounds the
  // batches prefetched.
  void Open(uint32_t flags, DTB::KEntPath const& path, uint32_t bufferCount) override;
  // The host serves an object's pieces only to the connection that made it or one that shows
  // its task's ticket: the pieces connection shows it once, after Allocate.
  void AuthenticatePieces(_tagDTBTKT const& ticket);

  // False at the end of the object.
  bool GetNextPiece();
  uint32_t GetPieceType() const;
  uint32_t GetPieceSequenceId() const;
  uint32_t GetPieceSubGroupId() const;
  uint32_t GetPieceGroupId() const;
  uint32_t GetPieceDataType() const;
  uint32_t GetPieceStreamType() const;
  KB::KQword GetPieceOffset() const;
  KB::KString GetPieceString() const;
  KB::KString GetDataBegin_StreamName() const;
  KB::KQword GetDataEnd_Size() const;
  KB::KString GetDataEnd_Hash() const;
  uint32_t GetDataHash_Size() const;
  KB::KString GetDataHash_Hash() const;
  uint8_t const* GetDataData_Data() const;
  uint32_t GetDataData_Size() const;
  KB::KString GetDataData_Hash() const;
  KB::KString GetInfoFileError_Path() const;
  uint32_t GetInfoFileError_Error() const;
  KB::KString GetInfoFileError_Summary() const;
  // The current piece must be the data end of a file's metadata; the header is checked before
  // the skip flag is set.
  void SkipFile(KB::KHeapPtr<unsigned char> const& fileHeader);
  // The current piece must be a data hash.
  void SkipData();
  KB::KQword GetSizeSkipped() const;

 protected:
  void RunEnding() override;
  // The transport of the object's connection, or with `second` of a second connection to the
  // same host; tests put their own in its place.
  virtual std::unique_ptr<VamPiecesTransport> MakeTransport(KB::KConnection const& connection,
                                                            bool second);

 private:
  bool GetNextPieces();
  void TakeBatch(std::vector<uint8_t> batch);
  std::vector<uint8_t> GiveBackEntries() const;
  // The current piece, required to be of `type` unless it is ~0u.
  VamPiece const& Current(uint32_t type, char const* function) const;
  uint32_t Field(size_t offset, uint32_t type, char const* function) const;
  KB::KString Text(size_t offset, uint32_t type, char const* function) const;

  KB::KCriticalSection m_pieceLock;
  KB::KQueue<KB::KHeapPtr<unsigned char>> m_pieceQueue;  // guarded by m_pieceLock
  std::vector<uint8_t> m_batch;
  std::vector<VamPiece> m_pieces;
  size_t m_next = 0;  // the index after the current piece; 0 before the first
  bool m_haveCurrent = false;
  bool m_prefetch = false;
  std::unique_ptr<VamPiecesTransport> m_mainTransport;
  std::unique_ptr<VamPiecesTransport> m_piecesTransport;
  uint64_t m_sizeSkipped = 0;
};

}  // namespace ODS
