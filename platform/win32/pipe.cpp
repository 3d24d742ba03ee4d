// The stand-in's anonymous pipes: the two ends of a pipe of this machine behind handles of the
// file calls, its buffer as large as the creator asks.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "file_int.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// The buffer of a pipe whose creator names no size.
constexpr DWORD kDefaultPipeSize = 4096;

class PipeEnd : public ServedObject {
 public:
  PipeEnd(int descriptor, bool reading) : descriptor_(descriptor), reading_(reading) {}
  ~PipeEnd() override { close(descriptor_); }

  // Whatever the pipe holds, up to `count`, waiting for the first byte; ERROR_BROKEN_PIPE once
  // every writer is gone and the pipe is empty.
  DWORD Read(void* buffer, DWORD count, uint64_t, DWORD* done) override {
    *done = 0;
    if (!reading_) return ERROR_ACCESS_DENIED;
    if (count == 0) return ERROR_SUCCESS;
    ssize_t got = 0;
    do {
      got = read(descriptor_, buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return ErrorFromErrno(errno);
    if (got == 0) return ERROR_BROKEN_PIPE;
    *done = static_cast<DWORD>(got);
    return ERROR_SUCCESS;
  }

  // All of `count`, waiting while the pipe is full; ERROR_BROKEN_PIPE once every reader is gone
  // (the bytes written before it stay counted).
  DWORD Write(const void* buffer, DWORD count, uint64_t, DWORD* done) override {
    *done = 0;
    if (reading_) return ERROR_ACCESS_DENIED;
    // A write to a pipe without readers raises SIGPIPE: blocked on this thread for the write,
    // and taken back if the write raised it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    DWORD error = ERROR_SUCCESS;
    const auto* bytes = static_cast<const char*>(buffer);
    while (*done < count) {
      const ssize_t put = write(descriptor_, bytes + *done, count - *done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        error = errno == EPIPE ? ERROR_BROKEN_PIPE : ErrorFromErrno(errno);
        break;
      }
      *done += static_cast<DWORD>(put);
    }
    if (error == ERROR_BROKEN_PIPE && !alreadyPending) {
      const timespec none{};
      while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
  }

  uint64_t Size() override { return 0; }

  DWORD Capacity() const {
    const int size = fcntl(descriptor_, F_GETPIPE_SZ);
    return size < 0 ? 0 : static_cast<DWORD>(size);
  }

 private:
  int descriptor_;
  bool reading_;
};

}  // namespace

BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES*, DWORD size) {
  if (readEnd == nullptr || writeEnd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *readEnd = nullptr;
  *writeEnd = nullptr;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("CreatePipe")) {
      SetLastError(error);
      return FALSE;
    }
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  const DWORD wanted = size == 0 ? kDefaultPipeSize : size;
  if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(wanted)) < 0) {
    const DWORD error = ErrorFromErrno(errno);
    close(ends[0]);
    close(ends[1]);
    SetLastError(error);
    return FALSE;
  }
  *readEnd = AddServedHandle(std::make_shared<PipeEnd>(ends[0], true));
  *writeEnd = AddServedHandle(std::make_shared<PipeEnd>(ends[1], false));
  return TRUE;
}

DWORD W32SimPipeCapacity(HANDLE end) {
  const auto pipe = std::dynamic_pointer_cast<PipeEnd>(FindServed(end));
  return pipe == nullptr ? 0 : pipe->Capacity();
}
