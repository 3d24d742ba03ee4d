// The header manager of an object backed up in pieces: the bundle streams drive it through the
// bundle header manager's interface, and it cuts what they hand it (the object's attribute
// record, each file's version-2 descriptor, each Win32 stream of a file, an encrypted file's
// raw data) into hashed chunks of at most 1 MiB, each a data-hash and a data-data piece, framed
// by data-begin and data-end, a file closed by a group end. Every piece goes to the object's
// pieces manager, which copies it.
//
// Lock order: the base's lock, then the pieces manager's. Each thread assembles its pieces in
// a buffer of its own; a chunk is hashed before the lock is taken, its two pieces are made under
// it so their sequence ids follow each other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "kheadermanager.h"
#include "kpiecescontext.h"
#include "ods++/kvampieces.h"
#include "sup++/khandleptr.h"
#include "sup++/kheapptr.h"
#include "sup++/kthreaddata.h"

namespace vam {

class KPiecesManager;

// The buffer one piece is assembled in before it is handed over.
class KPiecesHeader : public KB::KHeapPtr<unsigned char> {
 public:
  KPiecesHeader();
  ~KPiecesHeader() override;
};

class KPiecesHeaderManager : public KHeaderManager {
 public:
  // A file attribute: its data is the raw encrypted form, not a Win32 backup stream.
  static constexpr unsigned long ATTRIBUTE_ENCRYPTED = 0x4000;

  KPiecesHeaderManager(KVamIo* io, char const* name);
  ~KPiecesHeaderManager() override;
  KPiecesHeaderManager(KPiecesHeaderManager const&) = delete;
  KPiecesHeaderManager& operator=(KPiecesHeaderManager const&) = delete;

  // Lets go of the pieces manager.
  void Flush() override;
  // The group counter starts at 0 and the object's pieces manager is bound (64 when the
  // object has none).
  void Initialize(_tagODSOBJECT* object, uint32_t logicalStreamId) override;
  // The object's attribute record as a group of its own.
  void SignalBegin() override;
  // Returns once the client has fetched every piece or the run has ended.
  void SignalEnd() override;
  // Called for every buffer of the file's backup data and once more with an empty one at its
  // end.
  void WriteFileData(uint32_t streamId, KB::KBackupFile const& file) override;
  // Opens the file's group and sends its version-2 descriptor as its metadata stream.
  void WriteFileHeader(uint32_t streamId, KFileDescriptor const& descriptor,
                       KB::KBackupFile const& file, KClientCtx& context) override;
  // One info-file-error piece, a group of its own.
  void WriteFileError(uint32_t streamId, KB::KString const& path, KB::KError const& error) override;

  // The same over the file's fields and bytes.
  void WriteFileHeader(uint32_t streamId, KB::KString const& path, ODS::VamFileFields const& fields,
                       std::vector<ODS::VamPathEntry> const& entries);
  void WriteFileData(uint32_t streamId, KB::KString const& path, unsigned long attributes,
                     std::span<uint8_t const> data);
  // The text and its terminating zero as one object-level group.
  void WriteXml(KB::KString const& text);

  // The next group id; 0xFFFFFFFF is never handed out.
  uint32_t NextGroupId();
  // Made and reset on first use.
  KPiecesGroupContext& GetGroupContext();
  KPiecesFileContext& GetFileContext(uint32_t streamId);

 protected:
  // The group and sequence counters go on from these, as after that many groups and pieces of
  // a run: a run long enough to pass their wrap is too long to make.
  void StartCountersAt(uint32_t group, uint32_t sequence);
  // Finds the object's pieces manager.
  virtual void BindPiecesManager(_tagODSOBJECT* object);
  // Hands one piece to the pieces manager, which copies it: 5117 when the client declined the
  // piece's group, 66 when the run has ended.
  virtual void HandOver(std::span<uint8_t const> piece);

 private:
  // The calling thread's piece buffer.
  class HeaderStore : public KB::KThreadData<KPiecesHeader> {
   public:
    HeaderStore() : KB::KThreadData<KPiecesHeader>("KThreadData") {}
  };

  // Sizes the thread's buffer and numbers the piece: its common part, for the builder.
  ODS::VamPieceHeader InitPieceHeader(KPiecesGroupContext& context, uint32_t size, uint32_t type,
                                      uint32_t dataType, uint32_t streamType);
  std::span<uint8_t> PieceBytes();
  uint32_t NextPieceSequence();
  // The thread's piece to the pieces manager.
  void Send();
  // Pinned on first use.
  KPiecesManager& PiecesManager();
  void PopulateDataHashHdr(KPiecesGroupContext& context, uint32_t length, KB::KString const& hash,
                           uint32_t dataType, uint32_t streamType);
  void PopulateDataDataHdr(KPiecesGroupContext& context, uint8_t const* data, uint32_t length,
                           KB::KString const& hash, uint32_t dataType, uint32_t streamType);

  void WriteDataBegin(KPiecesGroupContext& context, uint32_t dataType, uint32_t streamType,
                      KB::KString const* name);
  void WriteDataHash(KPiecesGroupContext& context, uint32_t length, KB::KString const& hash,
                     uint32_t dataType, uint32_t streamType);
  void WriteDataData(KPiecesGroupContext& context, uint8_t const* data, uint32_t length,
                     KB::KString const& hash, uint32_t dataType, uint32_t streamType);
  void WriteDataChunk(KPiecesGroupContext& context, uint8_t const* data, uint32_t length,
                      uint32_t dataType, uint32_t streamType);
  void WriteDataEnd(KPiecesGroupContext& context, KB::KString const& hash, uint32_t dataType,
                    uint32_t streamType);
  void WriteGroupEnd(KPiecesGroupContext& context);
  void WriteBuffer(KPiecesGroupContext& context, uint8_t const* data, uint32_t length,
                   uint32_t dataType, uint32_t streamType);
  void WriteObjectData(uint8_t const* data, uint32_t length, uint32_t dataType,
                       uint32_t streamType);
  void WriteWin32StreamData(uint32_t streamId, KB::KString const& path,
                            std::span<uint8_t const> data);
  void WriteEncryptedData(uint32_t streamId, std::span<uint8_t const> data);

  HeaderStore m_pieces;
  // Guarded by the base's lock.
  uint32_t m_groupCounter = 0;
  std::unique_ptr<KPiecesGroupContext> m_objectContext;
  std::map<uint32_t, std::unique_ptr<KPiecesFileContext>> m_fileContexts;
  // The pieces manager's handle, bound by Initialize; pinned on first use, let go by Flush.
  uint64_t m_piecesHandle = 0;
  std::unique_ptr<KB::KHandlePtr<KPiecesManager>> m_piecesManager;
};

}  // namespace vam
