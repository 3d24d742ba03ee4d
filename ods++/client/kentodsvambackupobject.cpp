// The shadow-copy backup object: batches of pieces prefetched and requested, each record checked
// whole before use, and given back with the caller's skip flags.
#include "ods++/kentodsvambackupobject.h"

#include <cstring>

#include "ods++/kvamheader.h"
#include "ods/stream.h"
#include "sup++/kcommandbuffer.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace ODS {

using namespace VamPieces;

namespace {

constexpr uint32_t ANY_TYPE = ~0u;
constexpr uint32_t SKIPPED = 1;

// The request record as the command buffer sees it: the packet header, the body behind it.
struct PiecesPacket {
  uint8_t header[20];
};

}  // namespace

// ---- transport ----

VamConnectionTransport::VamConnectionTransport(KB::KConnection const& connection, bool second)
    : m_connection(connection) {
  if (second)
    m_connection.Allocate(static_cast<unsigned long long>(connection), "Vam pieces i/o", 0);
}

uint32_t VamConnectionTransport::Exchange(uint32_t command, std::vector<uint8_t> const& body,
                                          std::vector<uint8_t>* reply) {
  try {
    KB::KScopeCommand scope(m_connection, SERVICE_ID, command);
    KB::KCommandBuffer<PiecesPacket> buffer(m_connection);
    buffer.Resize(static_cast<unsigned int>(sizeof(PiecesPacket) + body.size()));
    std::memcpy(reinterpret_cast<uint8_t*>(buffer.GetBuffer()) + sizeof(PiecesPacket), body.data(),
                body.size());
    scope.SubmitRequest();
    if (reply != nullptr) {
      unsigned int length = buffer.Size();
      auto const* packet = reinterpret_cast<uint8_t const*>(buffer.GetBuffer());
      reply->assign(packet + sizeof(PiecesPacket), packet + length);
    }
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
}

uint32_t VamConnectionTransport::GetPieces(uint32_t phase, uint64_t object,
                                           std::span<uint8_t const> entries,
                                           std::vector<uint8_t>& reply) {
  reply.clear();
  return Exchange(CMD_GET_PIECES, EncodeGetPieces(phase, object, entries), &reply);
}

uint32_t VamConnectionTransport::SendPieces(uint64_t object, std::span<uint8_t const> entries) {
  return Exchange(CMD_SEND_PIECES, EncodeSendPieces(object, entries), nullptr);
}

uint32_t VamConnectionTransport::Authenticate(_tagDTBTKT const& ticket) {
  return EntOdsAuthenticate(static_cast<SVC_HANDLE>(m_connection), &ticket);
}

// ---- the object ----

KEntOdsVamBackupObject::KEntOdsVamBackupObject(char const* name)
    : KEntOdsVamObject(name),
      m_pieceLock("KCriticalSection"),
      m_pieceQueue(m_pieceLock, "KQueue") {}

KEntOdsVamBackupObject::KEntOdsVamBackupObject(KB::KConnection const& connection,
                                               DTB::KObjId const& host, unsigned long long task,
                                               char const* name)
    : KEntOdsVamBackupObject(name) {
  Allocate(connection, host, task);
}

KEntOdsVamBackupObject::~KEntOdsVamBackupObject() {
  m_pieceQueue.SetCancelled();
  Stop();
}

std::unique_ptr<VamPiecesTransport> KEntOdsVamBackupObject::MakeTransport(
    KB::KConnection const& connection, bool second) {
  return std::make_unique<VamConnectionTransport>(connection, second);
}

void KEntOdsVamBackupObject::Allocate(KB::KConnection const& connection, DTB::KObjId const& host,
                                      unsigned long long task) {
  KEntOdsVamObject::Allocate(connection, host, task);
  m_haveCurrent = false;
  m_piecesTransport.reset();
  m_mainTransport = MakeTransport(GetConnectionObject(), false);
  m_piecesTransport = MakeTransport(GetConnectionObject(), true);
}

void KEntOdsVamBackupObject::AuthenticatePieces(_tagDTBTKT const& ticket) {
  if (m_piecesTransport == nullptr)
    KB_RAISE(KB::TRACE_CRITICAL, SVC_NOT_READY, "AuthenticatePieces");
  const uint32_t status = m_piecesTransport->Authenticate(ticket);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "AuthenticatePieces");
}

void KEntOdsVamBackupObject::Release() {
  m_piecesTransport.reset();
  KEntOdsVamObject::Release();
}

void KEntOdsVamBackupObject::Open(uint32_t flags, DTB::KEntPath const& path, uint32_t bufferCount) {
  Close(0);
  KEntOdsVamObject::Open(ODS_MODE_READ, flags | OPEN_FLAG_PIECES, 0, 0, path, 0);
  m_haveCurrent = false;
  m_batch.clear();
  m_pieces.clear();
  m_next = 0;
  m_sizeSkipped = 0;
  Timer().Start();
  m_pieceQueue.Initialize(bufferCount, false);
  // Without entries nothing could be prefetched: the caller's requests do it all.
  m_prefetch = bufferCount != 0;
  if (m_prefetch) Start();
}

void KEntOdsVamBackupObject::Close(uint32_t flags) {
  m_pieceQueue.SetCancelled();
  Stop(false);
  KEntOdsVamObject::Close(flags);
  Stop(true);
  Timer().Stop();
  m_haveCurrent = false;
}

void KEntOdsVamBackupObject::RunEnding() {
  KEntOdsVamObject::RunEnding();
  m_pieceQueue.SetComplete();
}

void KEntOdsVamBackupObject::Run() {
  while (!IsTerminated()) {
    KB::KHeapPtr<unsigned char>* entry = m_pieceQueue.GetFreeEntry(true);
    if (entry == nullptr) return;
    std::vector<uint8_t> reply;
    uint32_t status = m_mainTransport->GetPieces(PHASE_DATA, *this, {}, reply);
    if (status != SVC_OK) {
      m_pieceQueue.SubmitFreeEntry(entry, false);
      KB_RAISE(KB::TRACE_SUP_EXC, status, "Run");
    }
    // The entry takes the reply's size: an empty reply in an entry that held a batch before
    // must not hand that batch's size of zeros on as records.
    if (reply.empty()) {
      entry->Release();
    } else {
      entry->CopyAndResize(reply.data(), static_cast<uint32_t>(reply.size()));
    }
    m_pieceQueue.SubmitUsedEntry(entry, false);
  }
}

unsigned int KEntOdsVamBackupObject::GetBufferUsedEntryCount() const {
  return m_pieceQueue.GetUsedEntryCount();
}

unsigned int KEntOdsVamBackupObject::GetBufferTotalEntryCount() const {
  return m_pieceQueue.GetTotalEntryCount();
}

// ---- batches ----

std::vector<uint8_t> KEntOdsVamBackupObject::GiveBackEntries() const {
  std::vector<uint8_t> entries;
  for (VamPiece const& piece : m_pieces) AppendGiveBackEntry(entries, piece);
  return entries;
}

void KEntOdsVamBackupObject::TakeBatch(std::vector<uint8_t> batch) {
  m_batch = std::move(batch);
  m_pieces.clear();
  m_next = 0;
  try {
    m_pieces = SplitVamPieces(m_batch);
  } catch (KB::KError const&) {
    m_batch.clear();
    throw;
  }
}

bool KEntOdsVamBackupObject::GetNextPieces() {
  while (true) {
    if (m_pieceQueue.IsUsedEntryAvailable()) {
      std::vector<uint8_t> entries = GiveBackEntries();
      m_batch.clear();
      m_pieces.clear();
      if (!entries.empty()) {
        uint32_t status = m_piecesTransport->SendPieces(*this, entries);
        if (status != SVC_OK) KB_RAISE(KB::TRACE_SUP_EXC, status, "GetNextPieces");
      }
      // A queue that is complete or cancelled counts as available while it holds nothing:
      // then the manager's side is asked below, else this loop would never end.
      KB::KHeapPtr<unsigned char>* entry = m_pieceQueue.GetUsedEntry(false);
      if (entry != nullptr) {
        auto const* data = static_cast<uint8_t const*>(entry->GetVoidPtr());
        std::vector<uint8_t> batch(data, data + entry->Size());
        m_pieceQueue.SubmitFreeEntry(entry, false);
        TakeBatch(std::move(batch));
        if (!m_pieces.empty()) return true;
        continue;
      }
    }
    std::vector<uint8_t> reply;
    uint32_t status = m_piecesTransport->GetPieces(PHASE_META, *this, GiveBackEntries(), reply);
    m_batch.clear();
    m_pieces.clear();
    if (status != SVC_OK && status != STATUS_NO_MORE_PIECES) {
      KB_RAISE(KB::TRACE_SUP_EXC, status, "GetNextPieces");
    }
    // A reply's records are always used, whatever the worker meanwhile came to.
    if (status == SVC_OK && !reply.empty()) {
      TakeBatch(std::move(reply));
      if (!m_pieces.empty()) return true;
      continue;
    }
    // An empty reply asks again while more may come.
    if (status == SVC_OK && (!m_prefetch || IsActive())) continue;
    if (!m_prefetch) return false;
    // Nothing more from the manager on this side: what the worker still brings is used, and
    // its end decides.
    KB::KHeapPtr<unsigned char>* entry = nullptr;
    try {
      entry = m_pieceQueue.GetUsedEntry(true);
    } catch (KB::KError const&) {
      entry = nullptr;  // closed meanwhile
    }
    if (entry != nullptr) {
      m_pieceQueue.SubmitUsedEntry(entry, true);
      continue;
    }
    uint32_t worker = WorkerStatus();
    if (worker != SVC_OK && worker != STATUS_NO_MORE_PIECES && worker != SVC_STOP_REQUESTED) {
      KB_RAISE(KB::TRACE_SUP_EXC, worker, "GetNextPieces");
    }
    return false;
  }
}

bool KEntOdsVamBackupObject::GetNextPiece() {
  if (m_next >= m_pieces.size()) {
    m_haveCurrent = false;
    if (!GetNextPieces()) return false;
  }
  ++m_next;
  m_haveCurrent = true;
  VamPiece const& piece = m_pieces[m_next - 1];
  if (bytes::GetU32(piece.record + OFF_TYPE) == DATA_DATA) {
    uint32_t size = bytes::GetU32(piece.record + OFF_DATA_SIZE);
    Timer().ReportData(size);
    AddSizeTotal(size);
  }
  return true;
}

// ---- the current piece ----

VamPiece const& KEntOdsVamBackupObject::Current(uint32_t type, char const* function) const {
  if (!m_haveCurrent) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, function);
  VamPiece const& piece = m_pieces[m_next - 1];
  if (type != ANY_TYPE && bytes::GetU32(piece.record + OFF_TYPE) != type) {
    KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, function);
  }
  return piece;
}

uint32_t KEntOdsVamBackupObject::Field(size_t offset, uint32_t type, char const* function) const {
  return bytes::GetU32(Current(type, function).record + offset);
}

KB::KString KEntOdsVamBackupObject::Text(size_t offset, uint32_t type, char const* function) const {
  return KB::KString(reinterpret_cast<char const*>(Current(type, function).record + offset));
}

uint32_t KEntOdsVamBackupObject::GetPieceType() const {
  return Field(OFF_TYPE, ANY_TYPE, "GetPieceType");
}
uint32_t KEntOdsVamBackupObject::GetPieceSequenceId() const {
  return Field(OFF_SEQUENCE_ID, ANY_TYPE, "GetPieceSequenceId");
}
uint32_t KEntOdsVamBackupObject::GetPieceSubGroupId() const {
  return Field(OFF_SUBGROUP_ID, ANY_TYPE, "GetPieceSubGroupId");
}
uint32_t KEntOdsVamBackupObject::GetPieceGroupId() const {
  return Field(OFF_GROUP_ID, ANY_TYPE, "GetPieceGroupId");
}
uint32_t KEntOdsVamBackupObject::GetPieceDataType() const {
  return Field(OFF_DATA_TYPE, ANY_TYPE, "GetPieceDataType");
}
uint32_t KEntOdsVamBackupObject::GetPieceStreamType() const {
  return Field(OFF_STREAM_TYPE, ANY_TYPE, "GetPieceStreamType");
}
KB::KQword KEntOdsVamBackupObject::GetPieceOffset() const {
  return KB::KQword(bytes::GetU64(Current(ANY_TYPE, "GetPieceOffset").record + OFF_OFFSET));
}
KB::KString KEntOdsVamBackupObject::GetPieceString() const {
  return KB::KString(VamPieceText(Current(ANY_TYPE, "GetPieceString")));
}
KB::KString KEntOdsVamBackupObject::GetDataBegin_StreamName() const {
  if (Field(OFF_NAME_INDICATOR, DATA_BEGIN, "GetDataBegin_StreamName") == 0) return KB::KString();
  return Text(OFF_NAME, DATA_BEGIN, "GetDataBegin_StreamName");
}
KB::KQword KEntOdsVamBackupObject::GetDataEnd_Size() const {
  return KB::KQword(bytes::GetU64(Current(DATA_END, "GetDataEnd_Size").record + OFF_OFFSET));
}
KB::KString KEntOdsVamBackupObject::GetDataEnd_Hash() const {
  return Text(OFF_END_HASH, DATA_END, "GetDataEnd_Hash");
}
uint32_t KEntOdsVamBackupObject::GetDataHash_Size() const {
  return Field(OFF_DATA_SIZE, DATA_HASH, "GetDataHash_Size");
}
KB::KString KEntOdsVamBackupObject::GetDataHash_Hash() const {
  return Text(OFF_HASH, DATA_HASH, "GetDataHash_Hash");
}
uint8_t const* KEntOdsVamBackupObject::GetDataData_Data() const {
  return Current(DATA_DATA, "GetDataData_Data").record + OFF_DATA;
}
uint32_t KEntOdsVamBackupObject::GetDataData_Size() const {
  return Field(OFF_DATA_SIZE, DATA_DATA, "GetDataData_Size");
}
KB::KString KEntOdsVamBackupObject::GetDataData_Hash() const {
  return Text(OFF_HASH, DATA_DATA, "GetDataData_Hash");
}
KB::KString KEntOdsVamBackupObject::GetInfoFileError_Path() const {
  return Text(OFF_ERROR_PATH, INFO_FILE_ERROR, "GetInfoFileError_Path");
}
uint32_t KEntOdsVamBackupObject::GetInfoFileError_Error() const {
  return Field(OFF_ERROR_CODE, INFO_FILE_ERROR, "GetInfoFileError_Error");
}
KB::KString KEntOdsVamBackupObject::GetInfoFileError_Summary() const {
  return Text(OFF_SUMMARY, INFO_FILE_ERROR, "GetInfoFileError_Summary");
}

void KEntOdsVamBackupObject::SkipFile(KB::KHeapPtr<unsigned char> const& fileHeader) {
  VamPiece const& piece = Current(DATA_END, "SkipFile");
  if (bytes::GetU32(piece.record + OFF_DATA_TYPE) != DATA_FILE ||
      bytes::GetU32(piece.record + OFF_STREAM_TYPE) != 0) {
    KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "SkipFile");
  }
  uint64_t size = VamFileHeader::FileSize(
      {static_cast<uint8_t const*>(fileHeader.GetVoidPtr()), fileHeader.Size()});
  bytes::PutU32(m_batch.data() + (piece.record - m_batch.data()) + OFF_SKIP, SKIPPED);
  Timer().ReportData(size);
  m_sizeSkipped += size;
  AddSizeTotal(size);
}

void KEntOdsVamBackupObject::SkipData() {
  VamPiece const& piece = Current(DATA_HASH, "SkipData");
  uint32_t size = bytes::GetU32(piece.record + OFF_DATA_SIZE);
  bytes::PutU32(m_batch.data() + (piece.record - m_batch.data()) + OFF_SKIP, SKIPPED);
  Timer().ReportData(size);
  m_sizeSkipped += size;
  AddSizeTotal(size);
}

KB::KQword KEntOdsVamBackupObject::GetSizeSkipped() const {
  return KB::KQword(m_sizeSkipped);
}

}  // namespace ODS
