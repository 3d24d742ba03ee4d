// The block handlers of a backup file (the Windows build alone): the interface through which a
// KBackupFile moves a file's content, and the handler of every file that is not encrypted,
// which passes the file's Win32 backup stream (data and alternate streams, security, reparse
// data) through BackupRead and BackupWrite unchanged. Failures throw KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kheapptr.h"

namespace KB {

class KB_EXPORT KBackupFileIo : public KBase {
 public:
  enum MODE : uint32_t { MODE_READ = 0, MODE_WRITE = 1 };

  KBackupFileIo(MODE mode, char const* name);
  ~KBackupFileIo() override;
  KBackupFileIo(KBackupFileIo const&) = delete;
  KBackupFileIo& operator=(KBackupFileIo const&) = delete;

  // Finishes the transfer; throws what went wrong in it.
  virtual void Deinitialize() = 0;
  // The bytes placed in the buffer; 0 at the end of the stream.
  virtual unsigned long Read(KHeapPtr<unsigned char>& buffer) = 0;
  // Writes the whole block or throws.
  virtual void Write(unsigned char const* data, unsigned long size) = 0;

  MODE GetMode() const { return m_mode; }

 private:
  MODE m_mode;
};

class KB_EXPORT KBackupFileWin32StreamIo : public KBackupFileIo {
 public:
  // The handle stays the caller's, who closes it only after this handler is gone: the
  // destructor releases the stream's context through it.
  KBackupFileWin32StreamIo(MODE mode, void* file, char const* name = "KBackupFileWin32StreamIo");
  ~KBackupFileWin32StreamIo() override;

  void Deinitialize() override;
  // Fills the buffer as far as BackupRead does, at its present size.
  unsigned long Read(KHeapPtr<unsigned char>& buffer) override;
  // A count written that differs from the size throws status 19.
  void Write(unsigned char const* data, unsigned long size) override;

 private:
  // What BackupRead or BackupWrite keeps between calls; null until the first one.
  void* m_context;
  void* m_file;
};

}  // namespace KB
