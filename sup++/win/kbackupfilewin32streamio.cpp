// The Win32-stream handler of a backup file: blocks of the file's backup stream read into the
// backup file's buffer and written from the caller's memory, nothing copied or parsed.
#include "kbackupfile_int.h"
#include "sup++/win/kbackupfileio.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kbackupfilewin32streamio";

}  // namespace

KBackupFileWin32StreamIo::KBackupFileWin32StreamIo(MODE mode, void* file, char const* name)
    : KBackupFileIo(mode, name), m_context(nullptr), m_file(file) {}

KBackupFileWin32StreamIo::~KBackupFileWin32StreamIo() {
  if (m_context == nullptr) return;
  // The stream's context is released by an aborting call of the same direction.
  switch (GetMode()) {
    case MODE_READ:
      (void)BackupRead(m_file, nullptr, 0, nullptr, TRUE, FALSE, &m_context);
      break;
    case MODE_WRITE:
      (void)BackupWrite(m_file, nullptr, 0, nullptr, TRUE, FALSE, &m_context);
      break;
  }
  m_context = nullptr;
}

void KBackupFileWin32StreamIo::Deinitialize() {}

unsigned long KBackupFileWin32StreamIo::Read(KHeapPtr<unsigned char>& buffer) {
  DWORD read = 0;
  if (!BackupRead(m_file, static_cast<BYTE*>(buffer.GetVoidPtr()), buffer.Size(), &read, FALSE,
                  TRUE, &m_context)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) {
      RaiseWin(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kSourceFile,
               "KB::KBackupFileWin32StreamIo::Read", __LINE__);
    }
  }
  return read;
}

void KBackupFileWin32StreamIo::Write(unsigned char const* data, unsigned long size) {
  constexpr char kFunction[] = "KB::KBackupFileWin32StreamIo::Write";
  DWORD written = 0;
  // BackupWrite takes the block without writing into it.
  if (!BackupWrite(m_file, const_cast<BYTE*>(data), static_cast<DWORD>(size), &written, FALSE, TRUE,
                   &m_context)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) {
      RaiseWin(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kSourceFile, kFunction, __LINE__);
    }
  }
  if (written != size) {
    RaiseWin(TRACE_CRITICAL, SVC_SHORT_WRITE, KErrorBase::KB_ERROR, kSourceFile, kFunction,
             __LINE__);
  }
}

}  // namespace KB
