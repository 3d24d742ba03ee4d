// The Windows kernel's start: the kernel's start-up runs on a start-up thread of its own that
// has joined the multithreaded COM apartment, so every manager it sets up belongs to that
// apartment. The caller waits on the thread's event for the result and joins the thread, so
// nothing of the start outlives SvcInitialize.
#include "hosted.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

// The start-up thread's committed stack.
constexpr SIZE_T kStartUpStack = 65536;
// A wait for the start-up reports every three minutes while it waits.
constexpr DWORD kStartUpReportMs = 180000;

struct StartUp {
  uint32_t flags;
  uint32_t count;
  const char* const* arguments;
  HANDLE done;
  // Written by the start-up thread before it sets `done`, read by the caller after its wait.
  uint32_t status;
};

DWORD StartUpRoutine(LPVOID parameter) {
  auto* start = static_cast<StartUp*>(parameter);
  uint32_t status = OsdInitThreadEnvironment();
  if (status == SVC_OK) {
    status = PrvInitialize(start->flags, start->count, start->arguments);
    SUP_IGNORE_STATUS(OsdDeinitThreadEnvironment());
  }
  start->status = status;
  SetEvent(start->done);
  return 0;
}

void AwaitStartUp(HANDLE object, const char* what) {
  while (WaitForSingleObject(object, kStartUpReportMs) == WAIT_TIMEOUT) {
    Msg(TRACE_CRITICAL, "Osd: Still waiting for the start-up thread %s", what);
  }
}

}  // namespace

uint32_t OsdInitialize(uint32_t flags, uint32_t count, const char* const* arguments) {
  // The kernel's threads take their blocked signals from the thread that starts them; the
  // caller's thread blocks them first, so that no signal the kernel waits for lands on it.
  uint32_t status = PrvBlockHostSignals(flags);
  if (status != SVC_OK) return status;
  StartUp start{flags, count, arguments, CreateEventW(nullptr, TRUE, FALSE, nullptr), SVC_OK};
  if (start.done == nullptr) return SVC_NO_MEMORY;
  HANDLE thread = CreateThread(nullptr, kStartUpStack, StartUpRoutine, &start, 0, nullptr);
  if (thread == nullptr) {
    CloseHandle(start.done);
    return SVC_NO_MEMORY;
  }
  AwaitStartUp(start.done, "to report");
  AwaitStartUp(thread, "to end");
  CloseHandle(thread);
  CloseHandle(start.done);
  return start.status;
}
