// The encrypted-file handler: the raw export pushes blocks into the queue from the worker and
// Read takes them out on the backup file's thread; on restore Write fills the queue and the
// raw import's callback drains it. Both sides wait on the queue's signal. The worker's end
// completes the queue, so that a side waiting for the other never waits for a worker gone.
#include "sup++/win/kbackupfileencryptio.h"

#include <algorithm>
#include <cstring>

#include "kbackupfile_int.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kfileutil.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kbackupfileencryptio";
constexpr char kClass[] = "KB::KBackupFileEncryptIo";
// Raw open flags: CREATE_FOR_IMPORT and OVERWRITE_HIDDEN, with CREATE_FOR_DIR for a folder.
constexpr ULONG kRawReadFlags = 0;
constexpr ULONG kRawWriteFileFlags = 5;
constexpr ULONG kRawWriteFolderFlags = 7;

}  // namespace

KBackupFileEncryptIo::KBackupFileEncryptIo(MODE mode, bool folder, KString const& path,
                                           char const* name)
    : KBackupFileIo(mode, name),
      KWorkThread(name),
      m_section("KCriticalSection"),
      m_queue(m_section, "KQueue"),
      m_path(path),
      m_context(nullptr),
      m_folder(folder) {
  Open();
}

KBackupFileEncryptIo::~KBackupFileEncryptIo() {
  try {
    Close();
  } catch (KError const&) {
  }
}

KError KBackupFileEncryptIo::GetError() const {
  const KCritSecScopeLock lock(m_section, "KCritSecScopeLock");
  return m_error;
}

void KBackupFileEncryptIo::SetError(KError const& error) {
  const KCritSecScopeLock lock(m_section, "KCritSecScopeLock");
  m_error = error;
}

void KBackupFileEncryptIo::CheckError() const {
  KError error = GetError();
  if (error.IsErrorSet()) throw error;
}

void KBackupFileEncryptIo::Open() {
  constexpr char kFunction[] = "KB::KBackupFileEncryptIo::Open";
  ULONG flags = kRawReadFlags;
  if (GetMode() == MODE_WRITE) {
    if (m_folder) {
      flags = kRawWriteFolderFlags;
    } else {
      // The restore open made the file; the raw import creates it itself.
      flags = kRawWriteFileFlags;
      KFileUtil::DeleteFileW(m_path, INVALID_HANDLE_VALUE);
    }
  }
  const std::u16string path = WideText(m_path);
  KError held;
  for (unsigned int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
    const DWORD status = OpenEncryptedFileRawW(path.c_str(), flags, &m_context);
    if (status == ERROR_SUCCESS) {
      held = KError();
      break;
    }
    held = MakeWinError(TRACE_SUP_EXC, status, KErrorBase::WIN32_ERROR, kSourceFile, kFunction,
                        __LINE__);
    (void)SvcDelay(OPEN_RETRY_DELAY_MS);
  }
  if (held.IsErrorSet()) {
    BackupFileLog(TRACE_CRITICAL, kClass, "Failed to open encrypted file %s %s",
                  static_cast<char const*>(m_path), static_cast<char const*>(held.GetSummary()));
    throw held;
  }
  try {
    m_queue.Initialize(QUEUE_BUFFERS, false);
    Start();
  } catch (KError const&) {
    CloseEncryptedFileRaw(m_context);
    m_context = nullptr;
    throw;
  }
  BackupFileLog(TRACE_BKP_FILE, kClass, "Open encrypted file successfully");
}

void KBackupFileEncryptIo::Run() {
  BackupFileLog(TRACE_BKP_FILE, kClass, "Encrypted io thread started");
  try {
    const DWORD status = GetMode() == MODE_WRITE
                             ? WriteEncryptedFileRaw(WriteCallback_BootStrap, this, m_context)
                             : ReadEncryptedFileRaw(ReadCallback_BootStrap, this, m_context);
    if (status != ERROR_SUCCESS) {
      RaiseWin(TRACE_SUP_EXC, status, KErrorBase::WIN32_ERROR, kSourceFile,
               "KB::KBackupFileEncryptIo::Run", __LINE__);
    }
  } catch (KError const& error) {
    BackupFileLog(TRACE_BKP_FILE, kClass, "Encrypted io thread terminated with error %s",
                  static_cast<char const*>(error.GetSummary()));
    KError kept;
    {
      // What a callback set first is what the transfer reports.
      const KCritSecScopeLock lock(m_section, "KCritSecScopeLock");
      if (!m_error.IsErrorSet()) m_error = error;
      kept = m_error;
    }
    m_queue.SetComplete();
    throw kept;
  }
  m_queue.SetComplete();
  BackupFileLog(TRACE_BKP_FILE, kClass, "Encrypted io thread terminated gracefully");
}

DWORD KBackupFileEncryptIo::ReadCallback_BootStrap(BYTE* data, void* context, ULONG length) {
  try {
    static_cast<KBackupFileEncryptIo*>(context)->ReadCallback(data, length);
  } catch (...) {
    // ReadCallback keeps its own errors; nothing may reach the system's export.
    Msg(TRACE_CRITICAL, "[%s] Encrypted read callback failure", kClass);
  }
  return ERROR_SUCCESS;
}

void KBackupFileEncryptIo::ReadCallback(unsigned char const* data, ULONG length) {
  if (length == 0) {
    m_queue.SetComplete();
    return;
  }
  if (IsTerminated()) {
    BackupFileLog(TRACE_BKP_FILE, kClass, "Skipping due to termination %u Bytes ",
                  static_cast<unsigned int>(length));
    return;
  }
  Buffer* buffer = nullptr;
  try {
    buffer = m_queue.GetFreeEntry(true);
    if (buffer == nullptr) {
      RaiseWin(TRACE_SUP_EXC, SVC_STOP_REQUESTED, KErrorBase::KB_ERROR, kSourceFile,
               "KB::KBackupFileEncryptIo::ReadCallback", __LINE__);
    }
    buffer->CopyAndResize(data, length);
    m_queue.SubmitUsedEntry(buffer, false);
  } catch (KError const& error) {
    // The buffer goes back to the queue that owns it; every later block is dropped.
    if (buffer != nullptr) m_queue.SubmitFreeEntry(buffer, false);
    SetError(error);
    SetTerminate(true);
  }
}

unsigned long KBackupFileEncryptIo::Read(KHeapPtr<unsigned char>& buffer) {
  BackupFileLog(TRACE_BKP_FILE, kClass, "Reading encrypted i/o of size %u", buffer.Size());
  CheckError();
  Buffer* block = m_queue.GetUsedEntry(true);
  if (block == nullptr) {
    // The export ended, or the worker did with an error.
    CheckError();
    return 0;
  }
  const uint32_t size = block->Size();
  BackupFileLog(TRACE_BKP_FILE, kClass, "Read encrypted i/o of size %u", size);
  try {
    buffer.CopyAndResize(block->GetVoidPtr(), size);
  } catch (KError const&) {
    m_queue.SubmitFreeEntry(block, false);
    throw;
  }
  m_queue.SubmitFreeEntry(block, false);
  return size;
}

void KBackupFileEncryptIo::Write(unsigned char const* data, unsigned long size) {
  CheckError();
  // A block of no bytes would read as the end of the data to the import.
  if (size == 0) return;
  Buffer* buffer = m_queue.GetFreeEntry(true);
  if (buffer == nullptr) {
    // The worker ended before it took this block: the import is over, the block lost.
    CheckError();
    const KError lost = MakeWinError(TRACE_CRITICAL, SVC_SHORT_WRITE, KErrorBase::KB_ERROR,
                                     kSourceFile, "KB::KBackupFileEncryptIo::Write", __LINE__);
    SetError(lost);
    throw lost;
  }
  try {
    buffer->CopyAndResize(data, static_cast<uint32_t>(size));
  } catch (KError const&) {
    m_queue.SubmitFreeEntry(buffer, false);
    throw;
  }
  m_queue.SubmitUsedEntry(buffer, false);
}

DWORD KBackupFileEncryptIo::WriteCallback_BootStrap(BYTE* data, void* context, ULONG* length) {
  try {
    static_cast<KBackupFileEncryptIo*>(context)->WriteCallback(data, length);
  } catch (KError const& error) {
    const unsigned int status = error.GetCcode();
    Msg(status == SVC_STOP_REQUESTED ? TRACE_BKP_FILE : TRACE_CRITICAL,
        "Encrypted write callback failure %s", static_cast<char const*>(error.GetSummary()));
    return status;
  } catch (...) {
    *length = 0;
    Msg(TRACE_CRITICAL, "Encrypted write callback failure");
    return SVC_NO_MEMORY;
  }
  return ERROR_SUCCESS;
}

void KBackupFileEncryptIo::WriteCallback(unsigned char* data, ULONG* length) {
  Buffer* block = nullptr;
  try {
    block = m_queue.GetUsedEntry(true);
    if (block == nullptr) {
      *length = 0;
      return;
    }
    const uint32_t count = std::min<uint32_t>(block->Size(), *length);
    if (count != 0) std::memcpy(data, block->GetVoidPtr(), count);
    block->RemoveLeadingData(count);
    // The rest of a block larger than the system's buffer goes first next time.
    Buffer* const given = block;
    block = nullptr;
    if (given->Size() != 0) {
      m_queue.SubmitUsedEntry(given, true);
    } else {
      m_queue.SubmitFreeEntry(given, false);
    }
    *length = count;
  } catch (KError const& error) {
    *length = 0;
    if (block != nullptr) m_queue.SubmitFreeEntry(block, false);
    SetError(error);
    throw;
  }
}

void KBackupFileEncryptIo::Close() {
  m_queue.SetComplete();
  Stop();
  BackupFileLog(TRACE_BKP_FILE, kClass, "Closing encrypted file");
  if (m_context != nullptr) {
    CloseEncryptedFileRaw(m_context);
    m_context = nullptr;
  }
  // Blocks the import never took are data lost, not a stopped transfer.
  if (GetMode() == MODE_WRITE && m_queue.GetUsedEntryCount() != 0 && !GetError().IsErrorSet()) {
    SetError(MakeWinError(TRACE_CRITICAL, SVC_SHORT_WRITE, KErrorBase::KB_ERROR, kSourceFile,
                          "KB::KBackupFileEncryptIo::Close", __LINE__));
  }
  m_queue.Deinitialize();
}

void KBackupFileEncryptIo::Deinitialize() {
  Close();
  const KError error = GetError();
  if (error.IsErrorSet() && error.GetCcode() != SVC_OK && error.GetCcode() != SVC_STOP_REQUESTED) {
    throw error;
  }
}

}  // namespace KB
