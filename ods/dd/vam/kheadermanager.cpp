// The bundle header manager: the writing side of an object's bundle stream and its reader.
#include "kheadermanager.h"

#include <cstring>

#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "krestoretarget.h"
#include "ods/classdrv.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/win/kbackupfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

using namespace ODS::VamFormat;

namespace {

constexpr char kSource[] = "ods/dd/vam/kheadermanager";

// One line of the header class: the text, the position and the record's rendering, composed
// only when the class is enabled. The position named is the I/O's last-transfer position.
void TraceRecord(char const* text, uint64_t position, std::span<uint8_t const> record) {
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(kTraceVamHdr)) == 0) return;
  KB::KLog* logger = SvcGetGlobalLogger();
  if (logger == nullptr) {
    Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVamHdr), "KHeaderManager %s%lu", text,
        static_cast<unsigned long>(position));
    return;
  }
  *logger << static_cast<KB::TRACE_MESSAGE>(kTraceVamHdr) << "KHeaderManager " << text
          << static_cast<unsigned long long>(position) << " - ";
  ODS::DumpVamRecord(*logger, record);
  *logger << KB::KLogTypes::ENDL;
}

void Trace(char const* text) {
  Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVamHdr), "KHeaderManager %s", text);
}

void TraceStream(uint32_t streamId, char const* text) {
  Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVamHdr), "KHeaderManager Backup stream [%u] %s",
      streamId, text);
}

bool IsKnownType(uint32_t type) {
  switch (type) {
    case FILE_DATA:
    case FILE_DESCRIPTOR:
    case CLASS_DATA_BEGIN:
    case BUNDLE_END:
    case CLASS_DATA_END:
    case BUNDLE_BEGIN:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void RaiseCorrupt(unsigned line) {
  Raise(kTraceCritical, kStatusCorruptStream, line, kSource, "KHeaderManager::ReadHeader");
}

}  // namespace

// ---- the per-thread headers ----

KVamHeaderStore::KVamHeaderStore(char const* name)
    : KB::KThreadData<KB::KHeapPtr<unsigned char>>(name) {}

KB::KHeapPtr<unsigned char>* KVamHeaderStore::Instantiate() {
  return new KVamHeader();
}

// Every buffer of the store is made by Instantiate above.
KVamHeader& KVamHeaderStore::Get() {
  return *static_cast<KVamHeader*>(GetThreadSpecificData());
}

// ---- the manager ----

KHeaderManager::KHeaderManager(KVamIo* io, char const* name)
    : KB::KBase(name, true), m_io(io != nullptr ? io : new KVamIo("KVamIo")) {}

KHeaderManager::~KHeaderManager() {
  Flush();
}

void KHeaderManager::Flush() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_io->Flush();
}

void KHeaderManager::Initialize(_tagODSOBJECT* object, uint32_t logicalStreamId) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_counter = 0;
  m_io->Init(object, logicalStreamId);
  m_object = object;
}

void KHeaderManager::WriteBundleHeader(uint32_t type, char const* begin, char const* end) {
  uint8_t record[BUNDLE_HDR_SIZE];
  ODS::VamRecord::PutBundleHeader(
      record, {type, BUNDLE_MARKER, 0, NextSequence(), static_cast<uint32_t>(BUNDLE_HDR_SIZE)});
  Trace(begin);
  TraceRecord("Writing header at position ", m_io->GetLastPosition(), record);
  m_io->Write(sizeof record, record);
  Trace(end);
}

void KHeaderManager::SignalBegin() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  uint32_t status = m_io->PutAttributes();
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, kSource, "KHeaderManager::SignalBegin");
  }
  WriteBundleHeader(BUNDLE_BEGIN, "--BUNDLE BEGIN BEGIN--", "--BUNDLE BEGIN END--");
}

void KHeaderManager::SignalEnd() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  WriteBundleHeader(BUNDLE_END, "--BUNDLE END BEGIN--", "--BUNDLE END END--");
}

void KHeaderManager::WriteFileData(uint32_t streamId, KB::KBackupFile const& file) {
  WriteFileData(streamId, {file.GetDataPtr(), static_cast<size_t>(file.GetDataSize())});
}

void KHeaderManager::WriteFileData(uint32_t streamId, std::span<uint8_t const> data) {
  if (data.size() > UINT32_MAX - FILE_DATA_HDR_SIZE) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KHeaderManager::WriteFileData");
  }
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // The chunk is written straight from the caller's buffer: only the 24 header bytes are built.
  KVamHeader& header = GetHeader();
  header.Resize(FILE_DATA_HDR_SIZE);
  header.Clear();
  ODS::VamRecord::PutFileDataHeader(header.MutableBytes(), streamId, NextSequence(),
                                    static_cast<uint32_t>(data.size()));
  TraceStream(streamId, "--FILE DATA BEGIN--");
  TraceRecord("Writing header at position ", m_io->GetLastPosition(), header.Bytes());
  m_io->Write(FILE_DATA_HDR_SIZE, header.GetVoidPtr());
  m_io->Write(static_cast<uint32_t>(data.size()), data.data());
  TraceStream(streamId, "--FILE DATA END--");
}

void KHeaderManager::DescribeFile(KFileDescriptor const& descriptor, KB::KBackupFile const& file,
                                  KClientCtx& context, ODS::VamFileFields& fields,
                                  std::vector<ODS::VamPathEntry>& entries) {
  fields.fileSize = file.GetSize().GetDword64();
  fields.attributes = static_cast<uint32_t>(file.GetAttributes());
  fields.creationTime = file.GetCreateTime().GetDword64();
  fields.lastAccessTime = file.GetLastAccessTime().GetDword64();
  fields.lastWriteTime = file.GetLastWriteTime().GetDword64();
  fields.reparseType = static_cast<uint32_t>(file.GetReparseType());
  // The backup file reports one short path per name, its own name first; the count of short
  // paths is the count of entries.
  unsigned long shortPaths = file.GetShortPathCount();
  unsigned long links = file.GetHardLinkCount();
  entries.clear();
  auto shortPath = [&](unsigned long index) {
    return index < shortPaths ? ODS::VamToUtf16(file.GetShortPath(index)) : std::u16string();
  };
  entries.push_back(
      {ODS::VamToUtf16(context.MapSnapPathToLive(descriptor, file.GetPath())), shortPath(0)});
  for (unsigned long link = 0; link < links; ++link) {
    entries.push_back(
        {ODS::VamToUtf16(context.MapSnapPathToLive(descriptor, file.GetHardLink(link))),
         shortPath(link + 1)});
  }
}

void KHeaderManager::WriteFileHeader(uint32_t streamId, KFileDescriptor const& descriptor,
                                     KB::KBackupFile const& file, KClientCtx& context) {
  ODS::VamFileFields fields;
  std::vector<ODS::VamPathEntry> entries;
  DescribeFile(descriptor, file, context, fields, entries);
  WriteFileHeader(streamId, fields, entries);
}

void KHeaderManager::WriteFileHeader(uint32_t streamId, ODS::VamFileFields const& fields,
                                     std::vector<ODS::VamPathEntry> const& entries) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  TraceStream(streamId, "--FILE HEADER BEGIN--");
  BuildFileHeader(streamId, fields, entries);
  KVamHeader& header = GetHeader();
  TraceRecord("Writing header at position ", m_io->GetLastPosition(), header.Bytes());
  m_io->Write(header.Size(), header.GetVoidPtr());
  TraceStream(streamId, "--FILE HEADER END--");
}

void KHeaderManager::BuildFileHeader(uint32_t streamId, ODS::VamFileFields const& fields,
                                     std::vector<ODS::VamPathEntry> const& entries) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  uint32_t size = ODS::VamRecord::FileHeaderV1Size(entries);
  KVamHeader& header = GetHeader();
  header.Resize(size);
  ODS::VamRecord::PutFileHeaderV1(header.MutableBytes(), streamId, NextSequence(), fields, entries);
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(kTraceVamHdr)) == 0) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    KB::KString entry =
        ODS::VamFromUtf16(entries[i].longPath + SHORT_PATH_MARK + entries[i].shortPath);
    Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVamHdr), "KHeaderManager %s%s",
        i == 0 ? "Appending path " : "Appending hardlink path ", static_cast<char const*>(entry));
  }
}

void KHeaderManager::BuildV2FileHeader(uint32_t streamId, ODS::VamFileFields const& fields,
                                       std::vector<ODS::VamPathEntry> const& entries) {
  BuildFileHeader(streamId, fields, entries);
  KVamHeader& header = GetHeader();
  header.ConvertToV2FileHeder();
  ODS::VamRecord::SetMetadataFieldsV2(header.MutableBytes());
}

void KHeaderManager::WriteFileError(uint32_t, KB::KString const&, KB::KError const&) {}

// ---- the reader ----

// What a header's size field may say for its kind, checked before any buffer is sized.
void KHeaderManager::CheckHeaderSize(ODS::VamBundleFields const& prefix) const {
  uint32_t size = prefix.size;
  // The restore makes a stream for each id it is handed; no header may ask for a fourth.
  const bool toStream = prefix.type == FILE_DATA || prefix.type == FILE_DESCRIPTOR;
  if (toStream && prefix.streamId >= MAX_BUNDLE_STREAMS) RaiseCorrupt(__LINE__);
  switch (prefix.type) {
    case BUNDLE_BEGIN:
    case BUNDLE_END:
      if (size != BUNDLE_HDR_SIZE) RaiseCorrupt(__LINE__);
      return;
    case FILE_DATA:
      if (size < FILE_DATA_HDR_SIZE || size - FILE_DATA_HDR_SIZE > MAX_HEADER_DATA) {
        RaiseCorrupt(__LINE__);
      }
      return;
    case FILE_DESCRIPTOR:
      if (size < V1_MIN_SIZE || size > MAX_HEADER_DATA) RaiseCorrupt(__LINE__);
      return;
    case CLASS_DATA_BEGIN:
    case CLASS_DATA_END:
      if (size < CLASS_DATA_HDR_SIZE || size > MAX_HEADER_DATA) RaiseCorrupt(__LINE__);
      return;
    default:
      RaiseCorrupt(__LINE__);
  }
}

// A file-data header's length and a descriptor's path list must agree with its size.
void KHeaderManager::CheckHeaderBody(KVamHeader const& header) const {
  try {
    switch (header.GetType()) {
      case FILE_DATA:
        ODS::VamRecord::GetFileData(header.Bytes());
        return;
      case FILE_DESCRIPTOR:
        (void)ReadDescriptorPaths(header.Bytes());
        ODS::VamRecord::GetFileFieldsV1(header.Bytes());
        return;
      default:
        return;
    }
  } catch (KB::KError const&) {
    RaiseCorrupt(__LINE__);
  }
}

void KHeaderManager::ReadOneHeader() {
  uint8_t prefix[BUNDLE_HDR_SIZE];
  m_io->Read(sizeof prefix, prefix);
  TraceRecord("Read bundle header at position ", m_io->GetLastPosition(), prefix);
  ODS::VamBundleFields fields = ODS::VamRecord::GetBundleHeader(prefix);
  if (!IsKnownType(fields.type)) RaiseCorrupt(__LINE__);
  CheckHeaderSize(fields);
  KVamHeader& header = GetHeader();
  header.CopyAndResize(prefix, sizeof prefix);
  header.Resize(fields.size);
  m_io->Read(fields.size - static_cast<uint32_t>(BUNDLE_HDR_SIZE),
             header.RawOffset<uint8_t>(BUNDLE_HDR_SIZE, fields.size - BUNDLE_HDR_SIZE));
  m_currentType.store(fields.type);
  CheckHeaderBody(header);
  TraceRecord("Read complete header at position ", m_io->GetLastPosition(), header.Bytes());
}

// Class data is passed over in a loop, so a long run of it cannot exhaust the stack.
bool KHeaderManager::ReadHeader() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  do {
    ReadOneHeader();
  } while (m_currentType.load() == CLASS_DATA_BEGIN || m_currentType.load() == CLASS_DATA_END);
  return true;
}

}  // namespace vam
