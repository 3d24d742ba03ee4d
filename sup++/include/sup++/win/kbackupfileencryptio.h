// The encrypted-file handler of a backup file (the Windows build alone): the file's raw
// encrypted form, moved by the raw calls that push blocks into a callback on backup and pull
// them from one on restore. The raw call runs on a worker of the work pool; blocks pass
// between it and the backup file's thread through a queue of 15 buffers, which bounds the
// data in flight. Failures throw KB::KError.
//
// Lock order: the queue's section, then the queue's wake-up signal; the section also guards
// the transfer's error, which either thread sets and reads.
#pragma once

#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/kqueue.h"
#include "sup++/kstring.h"
#include "sup++/kworkthread.h"
#include "sup++/win/kbackupfileio.h"
#include "winapi.h"

namespace KB {

class KB_EXPORT KBackupFileEncryptIo : public KBackupFileIo, public KWorkThread {
 public:
  static constexpr unsigned int QUEUE_BUFFERS = 15;
  static constexpr unsigned int OPEN_ATTEMPTS = 5;
  // The pause after each failed raw open, on the kernel's clock (SvcDelay).
  static constexpr uint32_t OPEN_RETRY_DELAY_MS = 5000;

  // Opens the file raw and starts the worker; a failure leaves the constructor. On restore a
  // file (not a folder) at the path is deleted first, since the raw import creates it.
  KBackupFileEncryptIo(MODE mode, bool folder, KString const& path,
                       char const* name = "KBackupFileEncryptIo");
  ~KBackupFileEncryptIo() override;

  // Closes, then throws an error of the transfer whose status is neither 0 nor 66 (66: the
  // transfer was stopped before its end, which is not reported).
  void Deinitialize() override;
  // The next block, the buffer sized to it; 0 at the end of the stream.
  unsigned long Read(KHeapPtr<unsigned char>& buffer) override;
  // Queues a copy of the block; waits while all buffers are filled.
  void Write(unsigned char const* data, unsigned long size) override;
  // Completes the queue, waits for the worker and closes the raw context; may run again.
  void Close();

  static DWORD ReadCallback_BootStrap(BYTE* data, void* context, ULONG length);
  static DWORD WriteCallback_BootStrap(BYTE* data, void* context, ULONG* length);

 protected:
  void Open();
  void Run() override;
  void ReadCallback(unsigned char const* data, ULONG length);
  void WriteCallback(unsigned char* data, ULONG* length);

 protected:
  using Buffer = KHeapPtr<unsigned char>;

  KCriticalSection m_section;
  // The hand-over queue between the two threads.
  KQueue<Buffer> m_queue;

 private:
  KError GetError() const;
  void SetError(KError const& error);
  // Throws a copy of the transfer's error, when there is one.
  void CheckError() const;

  KString m_path;
  void* m_context;
  bool m_folder;
  // Guarded by m_section.
  KError m_error;
};

}  // namespace KB
