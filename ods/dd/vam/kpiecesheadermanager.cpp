// The pieces header manager: the object's content cut into pieces for its pieces manager.
#include "kpiecesheadermanager.h"

#include <algorithm>

#include "kpiecesmanager.h"
#include "kvamline.h"
#include "ods++/kvampieces.h"
#include "ods/classdrv.h"
#include "sup++/win/kbackupfile.h"
#include "sup/bytes.h"
#include "vam_int.h"

namespace vam {

using namespace ODS::VamPieces;

namespace {

// Cuts an object's content into numbered pieces and hands them to the pieces manager behind the
// object's handle. A data stream is a begin, a hash and data pair per chunk, and an end with the
// hash of the whole; a group end closes a group of them. Initialize comes first, as it binds the
// handle. For a file, WriteFileHeader opens the group, WriteFileData takes its buffers, and an
// empty buffer closes it. The manager's lock guards the counters, the context tables and the piece
// being built; nested calls take it again, so it has to be re-entrant.
constexpr char kSource[] = "ods/dd/vam/kpiecesheadermanager";
constexpr char kClass[] = "KPiecesHeaderManager ";
// Both counters step over this value: for a group it equals the context's NO_ID, and
// NextPieceSequence draws again when it comes up.
constexpr uint32_t kNoSequence = 0xFFFFFFFF;
// A stream type has meaning only together with its data type, so three of these can be 0.
// kStreamXml has to differ from kStreamAttributes because both go out as DATA_OBJECT.
constexpr uint32_t kStreamAttributes = 0;
constexpr uint32_t kStreamXml = 1;
constexpr uint32_t kStreamMetadata = 0;
constexpr uint32_t kStreamEncrypted = 0;

char const* Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// The object record's attribute payload: the bytes behind the buffer's head.
std::span<uint8_t const> AttributePayload(_tagODSOBJECT const* object) {
  if (object == nullptr || object->attributes == nullptr) return {};
  SVC_ATTRIBUTE_BUFFER const* buffer = object->attributes;
  // A used length beyond the capacity is cut to it: 300 used of 256 gives 256 bytes. The empty
  // span for an absent record or buffer still makes SignalBegin write a begin and an end, with no
  // chunk between them.
  const uint32_t used = std::min(buffer->usedLength, buffer->capacity);
  return {reinterpret_cast<uint8_t const*>(buffer + 1), used};
}

}  // namespace

KPiecesHeader::KPiecesHeader() : KB::KHeapPtr<unsigned char>("Vam: Pieces header memory pointer") {}

KPiecesHeader::~KPiecesHeader() = default;

KPiecesHeaderManager::KPiecesHeaderManager(KVamIo* io, char const* name)
    : KHeaderManager(io, name) {}

KPiecesHeaderManager::~KPiecesHeaderManager() {
  KPiecesHeaderManager::Flush();
}

void KPiecesHeaderManager::Flush() {
  {
    const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
    // Only the pointer is dropped. m_piecesHandle stays, so a piece sent after a Flush would make
    // PiecesManager() acquire the manager again. The lock is released before the base class
    // flushes.
    m_piecesManager.reset();
  }
  KHeaderManager::Flush();
}

void KPiecesHeaderManager::Initialize(_tagODSOBJECT* object, uint32_t logicalStreamId) {
  {
    const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
    m_groupCounter = 0;
    // The old pointer has to go with the old handle: PiecesManager() makes a new one only when
    // none is held, and would otherwise keep feeding the previous object's manager. If the bind
    // raises, the base class's Initialize is not reached.
    m_piecesManager.reset();
    BindPiecesManager(object);
  }
  KHeaderManager::Initialize(object, logicalStreamId);
}

uint32_t KPiecesHeaderManager::NextGroupId() {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  const uint32_t id = m_groupCounter;
  ++m_groupCounter;
  // After group 0xFFFFFFFE the next one is 0, so counting up never hands out the value that marks
  // a context without a group.
  if (m_groupCounter == kNoSequence) m_groupCounter = 0;
  return id;
}

void KPiecesHeaderManager::StartCountersAt(uint32_t group, uint32_t sequence) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  // Contexts that already exist keep their current group and draw from the new start only at their
  // next Reset.
  m_groupCounter = group;
  StartSequenceAt(sequence);
}

KPiecesGroupContext& KPiecesHeaderManager::GetGroupContext() {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  if (!m_objectContext) {
    auto context = std::make_unique<KPiecesGroupContext>(*this, std::nullopt, "KFileContext");
    // This Reset already draws a group id, and SignalBegin and WriteXml reset again before they
    // write. With the counter at 0 and the context first made by SignalBegin, the attributes
    // therefore go out as group 1. Ids rise but need not be consecutive.
    context->Reset();
    m_objectContext = std::move(context);
  }
  return *m_objectContext;
}

KPiecesFileContext& KPiecesHeaderManager::GetFileContext(uint32_t streamId) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  auto found = m_fileContexts.find(streamId);
  if (found != m_fileContexts.end()) return *found->second;
  auto context = std::make_unique<KPiecesFileContext>(*this, streamId, "KVamPiecesFileContext");
  context->Reset();
  // The table holds pointers, so the returned reference stays good while other streams add their
  // contexts. It is used after this lock is released, which works because one thread feeds a
  // context.
  return *m_fileContexts.emplace(streamId, std::move(context)).first->second;
}

// ---- the pieces manager ----

void KPiecesHeaderManager::BindPiecesManager(_tagODSOBJECT* object) {
  KModuleDriver const* driver = Driver();
  if (driver == nullptr || object == nullptr) {
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kSource,
          "KVamDriver::GetVamPiecesManagerHandle");
  }
  // Only the handle is stored here; the pointer is made at the first piece or at SignalEnd.
  m_piecesHandle = driver->GetVamPiecesManagerHandle(object);
}

KPiecesManager& KPiecesHeaderManager::PiecesManager() {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  if (!m_piecesManager) {
    // Made once and kept until Flush or Initialize, so the handle is not resolved anew for every
    // piece.
    m_piecesManager = std::make_unique<KB::KHandlePtr<KPiecesManager>>(
        static_cast<KB::HANDLE_TYPE>(kHandlePiecesManager), m_piecesHandle, "KHandlePtr");
  }
  return *m_piecesManager->operator->();
}

void KPiecesHeaderManager::HandOver(std::span<uint8_t const> piece) {
  PiecesManager().AddHeader(piece);
}

// ---- making pieces ----

uint32_t KPiecesHeaderManager::NextPieceSequence() {
  uint32_t sequence = NextSequence();
  // The counter passes from 0xFFFFFFFE to 0: that value names no piece.
  if (sequence == kNoSequence) sequence = NextSequence();
  return sequence;
}

ODS::VamPieceHeader KPiecesHeaderManager::InitPieceHeader(KPiecesGroupContext& context,
                                                          uint32_t size, uint32_t type,
                                                          uint32_t dataType, uint32_t streamType) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  KPiecesHeader& piece = *m_pieces;
  // The one buffer is resized and cleared for each piece, so the span from PieceBytes is good only
  // until the next call here. A piece has to be filled and sent before another is begun, all under
  // one hold of the lock by the caller.
  piece.Resize(size);
  piece.Clear();
  ODS::VamPieceHeader header;
  header.type = type;
  header.length = size;
  header.fileId = context.GetStreamId();
  header.groupId = context.GetGroupId();
  header.subGroupId = context.GetSubGroupId();
  // The sequence id is drawn under the lock from a counter shared by all contexts, so one stream's
  // pieces can have gaps where other streams sent theirs. Stream, group and subgroup ids tell
  // which pieces belong together.
  header.sequenceId = NextPieceSequence();
  header.dataType = dataType;
  header.streamType = streamType;
  header.offset = context.GetOffset().GetDword64();
  return header;
}

std::span<uint8_t> KPiecesHeaderManager::PieceBytes() {
  KPiecesHeader& piece = *m_pieces;
  return {piece.RawOffset<uint8_t>(0, piece.Size()), piece.Size()};
}

void KPiecesHeaderManager::Send() {
  HandOver(PieceBytes());
}

void KPiecesHeaderManager::PopulateDataHashHdr(KPiecesGroupContext& context, uint32_t length,
                                               KB::KString const& hash, uint32_t dataType,
                                               uint32_t streamType) {
  // Checked before InitPieceHeader, so a refused length uses up no sequence id. In WriteDataChunk
  // the hash piece goes first, so this check also stops the data piece.
  if (length > MAX_CHUNK) {
    TraceLine(kTraceCritical, kClass, "Size to large for vam pieces file data hash header data ",
              static_cast<unsigned long long>(length));
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource,
          "KPiecesHeaderManager::PopulateDataHashHdr");
  }
  const ODS::VamPieceHeader header = InitPieceHeader(context, static_cast<uint32_t>(DATA_HASH_SIZE),
                                                     DATA_HASH, dataType, streamType);
  ODS::PutVamDataHash(PieceBytes(), header, length, Text(hash));
}

void KPiecesHeaderManager::PopulateDataDataHdr(KPiecesGroupContext& context, uint8_t const* data,
                                               uint32_t length, KB::KString const& hash,
                                               uint32_t dataType, uint32_t streamType) {
  const ODS::VamPieceHeader header =
      InitPieceHeader(context, ODS::VamDataDataSize(length), DATA_DATA, dataType, streamType);
  ODS::PutVamDataData(PieceBytes(), header, {data, length}, Text(hash));
}

// ---- the piece writers ----

void KPiecesHeaderManager::WriteDataBegin(KPiecesGroupContext& context, uint32_t dataType,
                                          uint32_t streamType, KB::KString const* name) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  // The subgroup moves on before the header is made, so the first data stream after a Reset is
  // subgroup 1; 0 is left for pieces that belong to no data stream.
  context.NextSubGroup();
  char const* text = name != nullptr ? Text(*name) : nullptr;
  const ODS::VamPieceHeader header =
      InitPieceHeader(context, ODS::VamDataBeginSize(text), DATA_BEGIN, dataType, streamType);
  ODS::PutVamDataBegin(PieceBytes(), header, text);
  Send();
}

void KPiecesHeaderManager::WriteDataHash(KPiecesGroupContext& context, uint32_t length,
                                         KB::KString const& hash, uint32_t dataType,
                                         uint32_t streamType) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  PopulateDataHashHdr(context, length, hash, dataType, streamType);
  Send();
}

void KPiecesHeaderManager::WriteDataData(KPiecesGroupContext& context, uint8_t const* data,
                                         uint32_t length, KB::KString const& hash,
                                         uint32_t dataType, uint32_t streamType) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  PopulateDataDataHdr(context, data, length, hash, dataType, streamType);
  Send();
}

// The hash is made before the lock is taken; the two pieces under one hold, so the data's
// sequence id is the hash's plus one.
void KPiecesHeaderManager::WriteDataChunk(KPiecesGroupContext& context, uint8_t const* data,
                                          uint32_t length, uint32_t dataType, uint32_t streamType) {
  // HashChunk moves the offset before either piece is made: a chunk of 100 bytes that starts at
  // 200 sends both its pieces with offset 300. It must run once per chunk, or the offset and the
  // stream's hash would count the bytes twice.
  const KB::KString hash = context.HashChunk(data, length);
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  WriteDataHash(context, length, hash, dataType, streamType);
  WriteDataData(context, data, length, hash, dataType, streamType);
}

void KPiecesHeaderManager::WriteDataEnd(KPiecesGroupContext& context, KB::KString const& hash,
                                        uint32_t dataType, uint32_t streamType) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  const ODS::VamPieceHeader header = InitPieceHeader(context, static_cast<uint32_t>(DATA_END_SIZE),
                                                     DATA_END, dataType, streamType);
  ODS::PutVamDataEnd(PieceBytes(), header, Text(hash));
  Send();
  // Cleared only after the end piece is made, so that piece carries the data stream's full length
  // as its offset and the next begin carries 0.
  context.ResetOffset();
}

void KPiecesHeaderManager::WriteGroupEnd(KPiecesGroupContext& context) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  ODS::VamPieceHeader header = InitPieceHeader(context, static_cast<uint32_t>(GROUP_END_SIZE),
                                               INFO_GROUP_END, NO_DATA_TYPE, 0);
  // The header is still a local copy and not yet in the buffer, so it can be changed here. Without
  // this, the group end would carry the last data stream's subgroup, such as 3 after three of
  // them.
  header.subGroupId = 0;
  ODS::PutVamGroupEnd(PieceBytes(), header);
  Send();
}

void KPiecesHeaderManager::WriteBuffer(KPiecesGroupContext& context, uint8_t const* data,
                                       uint32_t length, uint32_t dataType, uint32_t streamType) {
  WriteDataBegin(context, dataType, streamType, nullptr);
  // With a length of two full chunks and 10 bytes, the slices are MAX_CHUNK, MAX_CHUNK and 10,
  // which makes eight pieces: a begin, three hash and data pairs, and an end. A length of 0 skips
  // the loop and leaves only the begin and the end.
  for (uint32_t at = 0; at < length;) {
    const uint32_t slice = std::min(length - at, MAX_CHUNK);
    WriteDataChunk(context, data + at, slice, dataType, streamType);
    at += slice;
  }
  WriteDataEnd(context, context.FinalizeGroupHash(), dataType, streamType);
}

void KPiecesHeaderManager::WriteObjectData(uint8_t const* data, uint32_t length, uint32_t dataType,
                                           uint32_t streamType) {
  WriteBuffer(GetGroupContext(), data, length, dataType, streamType);
}

// ---- the object's own groups ----

void KPiecesHeaderManager::SignalBegin() {
  KPiecesGroupContext& context = GetGroupContext();
  // The object's context lives on between groups, so the reset is what gives the attributes a
  // group of their own and restarts the subgroup.
  context.Reset();
  const std::span<uint8_t const> payload = AttributePayload(GetObject());
  WriteObjectData(payload.data(), static_cast<uint32_t>(payload.size()), DATA_OBJECT,
                  kStreamAttributes);
  WriteGroupEnd(context);
}

void KPiecesHeaderManager::WriteXml(KB::KString const& text) {
  KPiecesGroupContext& context = GetGroupContext();
  // Each XML text gets its own group, closed below, so several calls do not run into one another.
  context.Reset();
  WriteObjectData(static_cast<uint8_t const*>(static_cast<void const*>(Text(text))),
                  text.GetByteSize(), DATA_OBJECT, kStreamXml);
  WriteGroupEnd(context);
}

void KPiecesHeaderManager::SignalEnd() {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  PiecesManager().SignalComplete();
}

// ---- files ----

void KPiecesHeaderManager::WriteFileHeader(uint32_t streamId, KFileDescriptor const& descriptor,
                                           KB::KBackupFile const& file, KClientCtx& context) {
  ODS::VamFileFields fields;
  std::vector<ODS::VamPathEntry> entries;
  DescribeFile(descriptor, file, context, fields, entries);
  WriteFileHeader(streamId, file.GetPath(), fields, entries);
}

void KPiecesHeaderManager::WriteFileHeader(uint32_t streamId, KB::KString const& path,
                                           ODS::VamFileFields const& fields,
                                           std::vector<ODS::VamPathEntry> const& entries) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  KPiecesFileContext& context = GetFileContext(streamId);
  // Draws the file's group id and drops what the stream's previous file left in the parser and raw
  // buffer. The later WriteFileData calls rely on this group and do not reset, so the header must
  // be written first for every file.
  context.Reset();
  TraceLine(kTraceVamPieces, kClass, "Processing meta data for file ", path, " GroupId-",
            static_cast<unsigned long long>(context.GetGroupId()));
  // Fills the buffer that GetHeader returns, so it has to run before the descriptor is read. The
  // length sent is the size noted in the bundle header, not that of the buffer.
  BuildV2FileHeader(streamId, fields, entries);
  KVamHeader& descriptor = GetHeader();
  // The descriptor is written from the thread's header buffer, which the pieces do not use.
  WriteBuffer(context, descriptor.Bytes().data(), descriptor.GetBundleHeader().size, DATA_FILE,
              kStreamMetadata);
  // Raw encrypted data has no stream records to open a data stream, so it is opened here as
  // subgroup 2, after the descriptor's 1. WriteEncryptedData only continues and ends it, so the
  // attributes given to WriteFileData must agree with these fields on the encrypted bit.
  if ((fields.attributes & ATTRIBUTE_ENCRYPTED) != 0) {
    WriteDataBegin(context, DATA_WIN32_ENCRYPTED, kStreamEncrypted, nullptr);
  }
}

void KPiecesHeaderManager::WriteFileData(uint32_t streamId, KB::KBackupFile const& file) {
  WriteFileData(streamId, file.GetPath(), file.GetAttributes(),
                {file.GetDataPtr(), static_cast<size_t>(file.GetDataSize())});
}

void KPiecesHeaderManager::WriteFileData(uint32_t streamId, KB::KString const& path,
                                         unsigned long attributes, std::span<uint8_t const> data) {
  // Up to MAX_CHUNK - 1 bytes can still wait in the raw buffer, so this limit keeps the waiting
  // tail plus the new data within 32-bit sizes.
  if (data.size() > UINT32_MAX - MAX_CHUNK) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource,
          "KPiecesHeaderManager::WriteFileData");
  }
  if ((attributes & ATTRIBUTE_ENCRYPTED) != 0) {
    WriteEncryptedData(streamId, data);
  } else {
    WriteWin32StreamData(streamId, path, data);
  }
}

// Full chunks go as the raw data comes; the tail waits for the next buffer, and goes with the
// stream's end after the empty one.
void KPiecesHeaderManager::WriteEncryptedData(uint32_t streamId, std::span<uint8_t const> data) {
  KPiecesFileContext& context = GetFileContext(streamId);
  KB::KHeapPtr<unsigned char>& raw = context.GetRawBuffer();
  // An empty buffer means the end of the file, so it must come exactly once and last. Say a buffer
  // of MAX_CHUNK + 10 bytes comes, then one of 5, then the empty one: the first sends a full chunk
  // and keeps 10, the second keeps 15, and the last sends those 15, the data end and the group
  // end.
  const bool more = !data.empty();
  raw.CopyAndGrow(data.data(), static_cast<uint32_t>(data.size()));
  for (;;) {
    const uint32_t n = std::min(raw.Size(), MAX_CHUNK);
    if (n == 0 || (more && n < MAX_CHUNK)) break;
    WriteDataChunk(context, raw.RawOffset<uint8_t>(0, n), n, DATA_WIN32_ENCRYPTED,
                   kStreamEncrypted);
    // Removed only after the chunk is sent, as the pieces are made straight from these bytes.
    raw.RemoveLeadingData(n);
  }
  if (more) return;
  WriteDataEnd(context, context.FinalizeGroupHash(), DATA_WIN32_ENCRYPTED, kStreamEncrypted);
  WriteGroupEnd(context);
}

void KPiecesHeaderManager::WriteFileError(uint32_t streamId, KB::KString const& path,
                                          KB::KError const& error) {
  const KB::KCritSecScopeLock hold(GetLock(), "KCritSecScopeLock");
  KPiecesFileContext& context = GetFileContext(streamId);
  // The error gets a new group and is its only piece, with subgroup 0 and no group end. Data still
  // held for a file that failed halfway is dropped here, and that file's own group gets no end
  // either.
  context.Reset();
  const ODS::VamPieceHeader header =
      InitPieceHeader(context, ODS::VamFileErrorSize(Text(path)), INFO_FILE_ERROR, NO_DATA_TYPE, 0);
  ODS::PutVamFileError(PieceBytes(), header, error.GetCcode(), Text(error.GetSummary()),
                       Text(path));
  Send();
}

// Each stream record becomes a data stream of its own. Full chunks go as the data comes; the
// last record's tail waits for the next buffer, and the file's last data stream and group end
// for the empty buffer at its end.
void KPiecesHeaderManager::WriteWin32StreamData(uint32_t streamId, KB::KString const& path,
                                                std::span<uint8_t const> data) {
  KPiecesFileContext& context = GetFileContext(streamId);
  KB::KWin32StreamParser& parser = context.GetParser();
  try {
    parser.Parse(static_cast<uint32_t>(data.size()), data.data());
  } catch (KB::KError const& error) {
    TraceLine(kTraceCritical, kClass, "Failed to parse stream data for file ", path, " GroupId-",
              static_cast<unsigned long long>(context.GetGroupId()), " ", error);
    // The error is passed on unchanged after the trace, and nothing from this buffer has been sent
    // yet.
    throw;
  }
  TraceLine(kTraceVamPieces, kClass, "Processing data for file ", path, " GroupId-",
            static_cast<unsigned long long>(context.GetGroupId()));
  const bool more = !data.empty();
  KB::KWin32StreamParser::Streams& streams = parser.GetStreams();
  KB::KWin32StreamParser::KStreamInfo* previous = nullptr;
  for (size_t i = 0; i < streams.size(); ++i) {
    KB::KWin32StreamParser::KStreamInfo& record = *streams[i];
    // Only the last record can still grow with the next buffer, so only its tail is held back. Say
    // a buffer brings record A with MAX_CHUNK + 10 bytes and the first 20 of B: A goes out whole
    // in two chunks and is ended, B is begun, and its 20 bytes wait. At the empty buffer no record
    // counts as last, so they go then.
    const bool last = more && i + 1 == streams.size();
    // A header that still has bytes marks a record not yet begun. Emptying it below keeps a record
    // that runs on into the next buffer from being begun twice.
    if (record.GetHeader().Size() != 0) {
      // A record's end is written only when the next one begins, since until then more of its data
      // may come. The hash is finalized here, before the new record's first chunk could join it.
      if (previous != nullptr) {
        WriteDataEnd(context, context.FinalizeGroupHash(), DATA_WIN32_STREAM,
                     previous->GetStreamId());
      }
      const KB::KString name = record.GetName();
      WriteDataBegin(context, DATA_WIN32_STREAM, record.GetStreamId(), &name);
      record.GetHeader().Resize(0);
    }
    for (;;) {
      // Fetched anew each turn, because RemoveData changes what the record holds and the old span
      // must not be used after it.
      const std::span<unsigned char const> held = record.GetData(0);
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(held.size(), MAX_CHUNK));
      if (n == 0 || (last && n < MAX_CHUNK)) break;
      WriteDataChunk(context, held.data(), n, DATA_WIN32_STREAM, record.GetStreamId());
      record.RemoveData(n);
    }
    previous = &record;
  }
  if (more) return;
  // Ends the last record, which had no successor to do it. A file without any stream record has no
  // previous one and sends just the group end.
  if (previous != nullptr) {
    WriteDataEnd(context, context.FinalizeGroupHash(), DATA_WIN32_STREAM, previous->GetStreamId());
  }
  WriteGroupEnd(context);
}

}  // namespace vam
