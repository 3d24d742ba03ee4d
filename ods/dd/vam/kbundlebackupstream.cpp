// The backup stream: its thread, and its work on one queued file in the snapshot.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "kbundlestream.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kfilter.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "sup++/win/kwinutil.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kbundlestream";
// The pieces format declined the file's header: the file is passed over.
constexpr uint32_t kStatusPiecesDeclined = 5117;
constexpr unsigned long kAttributeDirectory = 0x10;
constexpr unsigned long kAttributeReparse = 0x400;

// One line of the stream, composed only when its class is enabled.
__attribute__((format(printf, 3, 4))) void TraceStream(uint32_t traceClass, uint32_t id,
                                                       char const* format, ...) {
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(traceClass)) == 0) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  Msg(static_cast<KB::TRACE_MESSAGE>(traceClass), "KBundleBackupStream Backup stream [%u]%s", id,
      text.c_str());
}

char const* Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

bool IsStatus(KB::KError const& error, uint32_t code) {
  return error.GetType() == KB::KErrorBase::KB_ERROR && error.GetOriginalCcode() == code;
}

// The path up to and with its last separator: the folder that holds the file.
KB::KString FolderOf(KB::KString const& path) {
  const std::string text = Text(path);
  const size_t last = text.find_last_of('\\');
  return KB::KString(last == std::string::npos ? "" : text.substr(0, last + 1).c_str());
}

}  // namespace

KBundleBackupStream::KBundleBackupStream(KBundleEntryQueue* queue, uint32_t id,
                                         KBundleManager* manager, char const* name)
    : KBundleStream(queue, id, name), m_manager(manager) {}

KBundleBackupStream::~KBundleBackupStream() {
  Stop();
}

void KBundleBackupStream::Stop() {
  SetTerminate(true);
  m_queue->Notify();
  KThread::Stop(true);
  UpdateSize();
}

KBundleBackupEntry* KBundleBackupStream::GetUsedEntry() {
  return m_queue->GetUsedBackupEntry(GetId());
}

// Called once the thread has ended, so the bytes are this caller's alone.
void KBundleBackupStream::UpdateSize() {
  TraceStream(kTraceVamSize, GetId(), " Stream finished, updating size %llu",
              static_cast<unsigned long long>(m_bytes));
  if (m_bytes == 0) return;
  if (m_manager != nullptr && m_manager->GetObjectCtx() != nullptr &&
      m_manager->GetObject() != nullptr) {
    m_manager->GetObjectCtx()->AddToSizeTotal(m_manager->GetObject(), m_bytes);
  }
  m_bytes = 0;
}

// A failure outside an entry's work (the wait, the queue) is the stream's error as much as one
// inside it, so no backup whose stream died is taken for complete.
void KBundleBackupStream::Run() {
  TraceStream(kTraceVamStream, GetId(), " thread starting");
  try {
    Guarded("KBundleBackupStream::Run", [&] {
      m_file.Initialize(0xFFFFFFFF);
      Loop();
    });
  } catch (KB::KError const& error) {
    SetStreamError(error);
  }
  TraceStream(kTraceVamStream, GetId(), "%s",
              IsTerminated() ? " thread terminating due to terminate request"
                             : " thread terminating due to break in while loop");
}

void KBundleBackupStream::Loop() {
  while (!IsTerminated()) {
    const uint64_t seen = m_queue->GetGeneration();
    KBundleBackupEntry* const entry = GetUsedEntry();
    if (entry == nullptr) {
      m_queue->WaitPast(seen);
      continue;
    }
    TraceStream(kTraceVamStreamDetail, GetId(), " dispatching entry %s", entry->Describe().c_str());
    try {
      ProcessEntry(*entry);
    } catch (KB::KError const& error) {
      SetStreamError(error);
      TraceStream(kTraceVamStreamDetail, GetId(), " error processing entry %s",
                  Text(error.GetSummary()));
      m_queue->FreeEntry(entry);
      return;
    } catch (...) {
      m_queue->FreeEntry(entry);
      throw;
    }
    TraceStream(kTraceVamStreamDetail, GetId(), " entry fully processed, submitting to free");
    m_queue->FreeEntry(entry);
  }
}

void KBundleBackupStream::CheckBound(char const* method) const {
  if (m_manager == nullptr || m_manager->GetHeaderManager() == nullptr ||
      m_manager->GetObjectCtx() == nullptr ||
      m_manager->GetObjectCtx()->GetClientCtx() == nullptr) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  }
}

void KBundleBackupStream::ProcessEntry(KBundleStreamEntry& entry) {
  static constexpr char kMethod[] = "KBundleBackupStream::ProcessEntry";
  CheckBound(kMethod);
  auto* const file = dynamic_cast<KBundleBackupEntry*>(&entry);
  if (file == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
  TraceStream(kTraceVamStreamDetail, GetId(), " dispatching entry %s", file->Describe().c_str());
  KFileDescriptor const& descriptor = file->GetDescriptor();
  BackupPathComponents(descriptor, file->GetPath());
  if (!BackupFile(descriptor, file->GetPath())) return;
  // The next saves reopen the stream's file: its names are taken first.
  const std::vector<KB::KString> links = m_links;
  for (KB::KString const& link : links) {
    TraceStream(kTraceVamStreamDetail, GetId(), " Submitting hardlink path to bundle manager %s",
                Text(link));
    BackupPathComponents(descriptor, link);
    (void)BackupFile(descriptor, FolderOf(link));
  }
}

// A folder reaches the stream once per object however many files lie in it: the filter test
// in OpenFile passes over every folder saved before.
void KBundleBackupStream::BackupPathComponents(KFileDescriptor const& descriptor,
                                               KB::KString const& path) {
  std::vector<KB::KString> const& folders = FoldersAbove(path);
  TraceStream(kTraceVamStream, GetId(), " Processing path %s", Text(path));
  TraceStream(kTraceVamStream, GetId(), " Backing up volume root dir %s", Text(folders.front()));
  (void)BackupFile(descriptor, folders.front());
  for (size_t folder = 1; folder < folders.size(); ++folder) {
    TraceStream(kTraceVamStream, GetId(), " Backing up path component %s", Text(folders[folder]));
    (void)BackupFile(descriptor, folders[folder]);
  }
  TraceStream(kTraceVamStream, GetId(), " No more path entries to process");
}

// The files of one folder follow one another in the queue: the last folder's list serves them
// all, its volume parsed once.
std::vector<KB::KString> const& KBundleBackupStream::FoldersAbove(KB::KString const& path) {
  const std::string folder = Text(FolderOf(path));
  if (!m_foldersAbove.empty() && m_foldersAboveOf == folder) return m_foldersAbove;
  std::vector<KB::KString> folders;
  KB::KString root = KB::KWinUtil::GetVolumeFromPath(KB::KString(folder.c_str()), nullptr);
  if (!root.IsEmpty() && Text(root)[root.GetLength() - 1] != '\\') root += "\\";
  folders.push_back(root);
  const std::string rest = Text(KB::KWinUtil::RemoveVolumeFromPath(KB::KString(folder.c_str())));
  size_t start = rest.empty() || rest.front() != '\\' ? 0 : 1;
  for (;;) {
    const size_t end = rest.find('\\', start);
    const std::string component =
        rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty()) break;
    root += component.c_str();
    root += "\\";
    folders.push_back(root);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  m_foldersAbove = std::move(folders);
  m_foldersAboveOf = folder;
  return m_foldersAbove;
}

// A cancel is never taken for a failed file: it ends the stream whatever the skip flag says.
bool KBundleBackupStream::BackupFile(KFileDescriptor const& descriptor, KB::KString const& path) {
  m_links.clear();
  try {
    if (!OpenFile(descriptor, path)) return false;
    BackupOpenFile(descriptor);
    return true;
  } catch (KB::KError const& error) {
    if (IsStatus(error, kStatusCancelled)) throw;
    KClientCtx* const client = m_manager->GetObjectCtx()->GetClientCtx();
    m_manager->GetHeaderManager()->WriteFileError(
        GetId(), client->MapSnapPathToLive(descriptor, path), error);
    if (m_manager->SkipFailedFiles()) return true;
    throw;
  }
}

bool KBundleBackupStream::OpenFile(KFileDescriptor const& descriptor, KB::KString const& path) {
  // The folders above every file come here once per file: a folder seen before costs a look-up
  // instead of an open, as long as the object keeps the filter it was seen in.
  const std::shared_ptr<KFilter> filter = m_manager->GetObjectCtx()->GetFilter();
  if (filter != m_foldersFilter) {
    m_folders.clear();
    m_foldersFilter = filter;
  }
  if (const auto folder = m_folders.find(Text(path)); folder != m_folders.end()) {
    TraceSkipped(path, folder->second);
    return false;
  }
  KB::KError failure;
  bool opened = false;
  for (uint32_t attempt = 0; attempt < OPEN_ATTEMPTS && !opened; ++attempt) {
    try {
      m_file.Open(KB::KBackupFile::OPEN_READ, path, KB::KBackupFile::OPT_NONE,
                  INVALID_HANDLE_VALUE);
      opened = true;
    } catch (KB::KError const& error) {
      failure = error;
      SUP_IGNORE_STATUS(SvcDelay(OPEN_RETRY_MS));
    }
  }
  if (!opened) {
    TraceStream(kTraceCritical, GetId(), " Failed to open file %s %s", Text(path),
                Text(failure.GetSummary()));
    throw failure;
  }
  const bool added = filter->AddFile(descriptor.GetVolume(), m_file);
  const uint64_t id = m_file.GetInode().GetDword64();
  if ((m_file.GetAttributes() & kAttributeDirectory) != 0) {
    m_folders.emplace(Text(m_file.GetPath()), id);
  }
  if (!added) {
    TraceSkipped(path, id);
    m_file.Close();
    return false;
  }
  TraceOpened(descriptor, path);
  return true;
}

void KBundleBackupStream::TraceSkipped(KB::KString const& path, uint64_t id) const {
  TraceStream(kTraceVamStreamDetail, GetId(),
              " already processed %s entry, or hardlink of entry, skipping %llu", Text(path),
              static_cast<unsigned long long>(id));
}

void KBundleBackupStream::TraceOpened(KFileDescriptor const& descriptor,
                                      KB::KString const& path) const {
  if (SvcIsMessageEnabled(static_cast<KB::TRACE_MESSAGE>(kTraceVamStream)) == 0) return;
  const unsigned long attributes = m_file.GetAttributes();
  std::string text = " Added inode: " + std::to_string(m_file.GetInode().GetDword64());
  text += " Attributes: " + std::to_string(attributes) + " ";
  text += (attributes & kAttributeDirectory) != 0 ? "Dir" : "File";
  if ((attributes & kAttributeReparse) != 0) text += "  Reparse";
  text += " Full Path: ";
  text += Text(path);
  text += " Original Path: ";
  text += Text(m_manager->GetObjectCtx()->GetClientCtx()->MapSnapPathToLive(descriptor, path));
  const unsigned long links = m_file.GetHardLinkCount();
  if (links != 0) {
    text += " Hard link count: " + std::to_string(links);
    for (unsigned long link = 0; link < links; ++link) {
      text += "\n    ";
      text += Text(m_file.GetHardLink(link));
    }
  }
  TraceStream(kTraceVamStream, GetId(), "%s", text.c_str());
}

// The file is closed on every path before a failure goes on; what the close of a failed file
// throws would only hide the failure.
void KBundleBackupStream::BackupOpenFile(KFileDescriptor const& descriptor) {
  KHeaderManager& header = *m_manager->GetHeaderManager();
  KClientCtx& client = *m_manager->GetObjectCtx()->GetClientCtx();
  uint64_t read = 0;
  try {
    header.WriteFileHeader(GetId(), descriptor, m_file, client);
    for (unsigned long link = 0; link < m_file.GetHardLinkCount(); ++link) {
      m_links.push_back(m_file.GetHardLink(link));
    }
    do {
      m_file.Read();
      header.WriteFileData(GetId(), m_file);
      read += m_file.GetDataSize();
      client.CheckCancel();
    } while (m_file.GetDataSize() != 0);
    m_file.Close();
  } catch (KB::KError const& error) {
    try {
      m_file.Close();
    } catch (KB::KError const&) {
    }
    if (IsStatus(error, kStatusPiecesDeclined)) {
      TraceStream(kTraceVamStream, GetId(), " Skipping file %s", Text(m_file.GetPath()));
      return;
    }
    if (!IsStatus(error, kStatusCancelled)) {
      TraceStream(kTraceCritical, GetId(), " Failed to backup file %s %s", Text(m_file.GetPath()),
                  Text(error.GetSummary()));
    }
    throw;
  }
  m_bytes += read;
}

}  // namespace vam
