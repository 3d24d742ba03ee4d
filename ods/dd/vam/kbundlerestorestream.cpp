// The restore stream's thread, its entries and the restore of one file descriptor.
#include "kbundlerestorestream.h"

#include <span>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kglobal.h"
#include "krestoretarget.h"
#include "ksysobjctx.h"
#include "sup++/kfileutil.h"
#include "sup++/kglobalapi.h"
#include "sup/identity.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kbundlerestorestream";
constexpr uint32_t kTraceDr = 401;
constexpr uint32_t kAttributeDirectory = 0x10;

char const* Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

}  // namespace

KBundleRestoreStream::KBundleRestoreStream(KBundleEntryQueue* queue, uint32_t id,
                                           KSysObjCtx* context, char const* name)
    : KBundleStream(queue, id, name),
      m_context(context),
      m_file(std::make_unique<KB::KBackupFile>("KBackupFile")) {}

KBundleRestoreStream::~KBundleRestoreStream() {
  try {
    Stop();
  } catch (KB::KError const&) {
    // The hand-over failed; it was traced where it arose.
  }
}

void KBundleRestoreStream::Trace(uint32_t traceClass, char const* text, char const* more) const {
  Msg(static_cast<KB::TRACE_MESSAGE>(traceClass), "KBundleRestoreStream Restore stream [%u]%s%s",
      GetId(), text, more);
}

void KBundleRestoreStream::SignalUsedEntry() {
  {
    const std::lock_guard<std::mutex> hold(m_signalMutex);
    ++m_signals;
  }
  m_signalled.notify_one();
}

// A wake-up is a queued entry or a terminate request; the request is looked at under the
// wake-up's mutex, which the stop takes before it wakes the thread, so no stop is missed.
void KBundleRestoreStream::WaitForSignal() {
  std::unique_lock<std::mutex> hold(m_signalMutex);
  m_signalled.wait(hold, [&] { return m_signals != 0 || IsTerminated(); });
  if (!IsTerminated()) --m_signals;
}

void KBundleRestoreStream::Stop() {
  SetTerminate(true);
  { const std::lock_guard<std::mutex> hold(m_signalMutex); }
  m_signalled.notify_all();
  KThread::Stop(true);
  HandOver();
}

// Runs on the object's thread once the stream's thread has ended: the context's lists belong to
// that thread. The backup file is replaced afterwards, so a later stop hands over only what
// the stream gathers after this one.
void KBundleRestoreStream::HandOver() {
  if (m_context == nullptr || !m_ran) return;
  m_ran = false;
  KB::KBackupFile& file = *m_file;
  for (unsigned long index = 0; index < file.GetTempPathCount(); ++index) {
    m_context->AddTempPath(file.GetTempPathW(index));
  }
  m_context->GetPendingRenames() += file.GetPendingRenameOperations();
  KB::KGlobal* const global = SvcGetGlobal();
  if (global != nullptr) global->GetShortPathManager() += file.GetShortPathOperations();
  m_file = std::make_unique<KB::KBackupFile>("KBackupFile");
}

KBundleRestoreEntry* KBundleRestoreStream::GetUsedEntry() {
  KBundleRestoreEntry* const entry = m_queue->GetUsedRestoreEntry(GetId());
  if (entry == nullptr) {
    Raise(kTraceVamExc, SVC_BAD_ARGUMENT, __LINE__, kSource, "KBundleRestoreStream::GetUsedEntry");
  }
  return entry;
}

// An error outside an entry's work is the stream's error too, so the reader and the report see
// a stream that died; a file still open at the end is abandoned.
void KBundleRestoreStream::Run() {
  Trace(kTraceVamStream, " thread starting");
  try {
    Guarded("KBundleRestoreStream::Run", [&] { Loop(); });
  } catch (KB::KError const& error) {
    SetStreamError(error);
  }
  AbandonFile();
  Trace(kTraceVamStream, IsTerminated() ? " thread terminating due to terminate request"
                                        : " thread terminating due to break in while loop");
}

void KBundleRestoreStream::Loop() {
  const uint64_t task = m_context != nullptr && m_context->GetClientCtx() != nullptr
                            ? m_context->GetClientCtx()->TaskHandle()
                            : 0;
  m_file->Initialize(task);
  m_ran = true;
  while (!IsTerminated()) {
    WaitForSignal();
    Trace(kTraceVamStream, " thread waken up");
    if (IsTerminated()) break;
    KBundleRestoreEntry* const entry = GetUsedEntry();
    if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(kTraceVamStream)) != 0) {
      Trace(kTraceVamStream, " processing entry ", entry->Describe().c_str());
    }
    try {
      ProcessEntry(*entry);
    } catch (KB::KError const& error) {
      SetStreamError(error);
      Trace(kTraceVamStream, " error processing entry ", Text(error.GetSummary()));
      m_queue->FreeEntry(entry);
      return;
    } catch (...) {
      m_queue->FreeEntry(entry);
      throw;
    }
    m_queue->FreeEntry(entry);
  }
}

void KBundleRestoreStream::AbandonFile() {
  if (!m_file->IsOpen()) return;
  try {
    m_file->Abandon();
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, " failed to abandon incomplete file ",
          (std::string(Text(m_file->GetPath())) + " " + Text(error.GetSummary())).c_str());
  }
}

void KBundleRestoreStream::RestoreFileData(KVamHeader const& header) {
  if (!m_file->IsOpen()) return;
  const std::span<uint8_t const> data = ODS::VamRecord::GetFileData(header.Bytes());
  if (data.empty()) {
    m_file->Close();
    return;
  }
  m_file->Write(data.data(), static_cast<unsigned long>(data.size()));
}

// The attributes of the file a failure belongs to: a descriptor's own, else the open file's.
unsigned long KBundleRestoreStream::FailedAttributes(KVamHeader const& header) const {
  if (header.GetType() != ODS::VamFormat::FILE_DESCRIPTOR) {
    return m_file->IsOpen() ? m_file->GetAttributes() : 0;
  }
  try {
    return ODS::VamRecord::GetFileFieldsV1(header.Bytes()).attributes;
  } catch (KB::KError const&) {
    return 0;
  }
}

// A failed file is never left half written: it is abandoned before the stream goes on (in
// disaster-recovery mode) or ends.
void KBundleRestoreStream::ProcessEntry(KBundleStreamEntry& base) {
  auto& entry = static_cast<KBundleRestoreEntry&>(base);
  KVamHeader const& header = entry.GetHeader();
  try {
    switch (header.GetType()) {
      case ODS::VamFormat::FILE_DESCRIPTOR:
        RestoreFileBegin(entry.GetAlternateMode(), entry.GetOpenOption(), header,
                         entry.GetAlternatePath(), entry.GetTransaction());
        break;
      case ODS::VamFormat::FILE_DATA:
        RestoreFileData(header);
        break;
      default:
        break;
    }
  } catch (KB::KError const& error) {
    const std::string what = std::string(Text(m_file->GetPath())) + " " + Text(error.GetSummary());
    const unsigned long attributes = FailedAttributes(header);
    if ((attributes & ODS::VamFormat::ATTR_ENCRYPTED) != 0 &&
        (attributes & kAttributeDirectory) != 0) {
      Trace(kTraceCritical, " failed to restore encrypted directory ", what.c_str());
      return;
    }
    Trace(kTraceCritical, " failed to restore file ", what.c_str());
    AbandonFile();
    if (SvcIsDrMode() != 0) return;
    throw;
  }
}

void KBundleRestoreStream::RestoreFileBegin(uint32_t alternateMode, uint32_t openOption,
                                            KVamHeader const& header,
                                            KB::KString const& alternatePath, void* transaction) {
  static constexpr char kMethod[] = "KBundleRestoreStream::RestoreFileBegin";
  // The file before this one never got its closing header.
  AbandonFile();
  const std::string stream =
      "KBundleRestoreStream Restore stream [" + std::to_string(GetId()) + "]";
  // Every name is checked and placed before anything is created.
  const KRestoreTarget target =
      ResolveRestoreTarget(header.Bytes(), alternateMode, alternatePath, stream.c_str());
  const ODS::VamFileFields fields = ODS::VamRecord::GetFileFieldsV1(header.Bytes());
  const KB::KString& path = target.file.path;
  if (!alternatePath.IsEmpty()) Trace(kTraceVamStream, " restoring to alternate path ", Text(path));

  const bool directory = (fields.attributes & kAttributeDirectory) != 0;
  if (fields.reparseType != 0 && directory) {
    Trace(kTraceVamStream, " checking to see if reparse point exists as a folder ", Text(path));
    const unsigned long existing = KB::KFileUtil::GetFileAttributesNoException(path, transaction);
    if (existing != 0xFFFFFFFF) {
      if ((existing & kAttributeDirectory) != 0) return;
      Trace(kTraceVamStream, " not a folder, deleting ", Text(path));
      KB::KFileUtil::DeleteFileW(path, transaction);
    }
  }

  if (directory) {
    try {
      m_file->Open(KB::KBackupFile::OPEN_WRITE, path, KB::KBackupFile::OPT_FOLDER, transaction);
    } catch (KB::KError const& error) {
      KB::KGlobal* const global = SvcGetGlobal();
      if (global == nullptr || !global->GetWinpeUtil().IsWinpeMode()) throw;
      Msg(static_cast<KB::TRACE_MESSAGE>(kTraceDr),
          "Failed to open folder for restore, ignoring %s %s", Text(path),
          Text(error.GetSummary()));
      m_file->Abandon();
      return;
    }
  } else {
    m_file->Open(KB::KBackupFile::OPEN_WRITE, path,
                 static_cast<KB::KBackupFile::OPTIONS>(openOption), transaction);
  }
  m_file->CreateShortFilePath(target.file.shortName);
  for (KRestoreName const& link : target.links) {
    if (!alternatePath.IsEmpty()) {
      Msg(static_cast<KB::TRACE_MESSAGE>(kTraceVam), "%s restoring to alternate path %s",
          stream.c_str(), Text(link.path));
    }
    Trace(kTraceVamStream, " creating hardlink path ", Text(link.path));
    if (link.path.IsEmpty()) {
      Trace(kTraceCritical, " failed to parse path string ", Text(link.path));
      Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, kMethod);
    }
    m_file->CreateHardlink(link.path, link.shortName);
  }
  m_file->SetAttributes(fields.attributes);
  m_file->SetTime(KB::KQword(fields.creationTime), KB::KQword(fields.lastAccessTime),
                  KB::KQword(fields.lastWriteTime));
}

}  // namespace vam
