// Windows layer of the thread manager: kernel threads are Windows threads, each joining the
// multithreaded COM apartment before its function runs; priorities are Windows thread
// priorities. A thread keeps its handle until the kernel joins it at its end.
#include "oswin_int.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

// A thread's committed stack: at least a page's quarter, at most 64 KiB, a multiple of 16.
constexpr uint32_t kSmallestStack = 2048;
constexpr uint32_t kLargestStack = 65536;
constexpr uint32_t kStackGrain = 16;
// A join reports every three minutes while it waits.
constexpr DWORD kJoinReportMs = 180000;

DWORD StartRoutine(LPVOID record) {
  PrvRunThread(record);
  return 0;
}

}  // namespace

uint32_t oswin::ClampStack(uint32_t requested) {
  const uint32_t clamped = requested < kSmallestStack
                               ? kSmallestStack
                               : (requested > kLargestStack ? kLargestStack : requested);
  return clamped / kStackGrain * kStackGrain;
}

int oswin::ThreadPriority(int32_t nice) {
  // The kernel's levels as its nice values: lowest, above normal, high and highest.
  switch (nice) {
    case 10:
      return THREAD_PRIORITY_IDLE;
    case -5:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case -10:
      return THREAD_PRIORITY_HIGHEST;
    case -20:
      return THREAD_PRIORITY_TIME_CRITICAL;
    default:
      return THREAD_PRIORITY_NORMAL;
  }
}

uint32_t OsdInitThreadEnvironment(void) {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (result >= 0) return SVC_OK;
  Msg(TRACE_CRITICAL, "Osd: Failed to initialize com security (%lu)",
      static_cast<unsigned long>(static_cast<uint32_t>(result)));
  return SVC_NOT_HANDLED;
}

uint32_t OsdDeinitThreadEnvironment(void) {
  CoUninitialize();
  return SVC_OK;
}

uint32_t OsdStartThread(uint32_t stackSize, void* record, uint64_t* osThread) {
  HANDLE thread =
      CreateThread(nullptr, oswin::ClampStack(stackSize), StartRoutine, record, 0, nullptr);
  if (thread == nullptr) return SVC_NO_MEMORY;
  *osThread = reinterpret_cast<uintptr_t>(thread);
  return SVC_OK;
}

void OsdJoinThread(uint64_t osThread) {
  HANDLE thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(osThread));
  while (WaitForSingleObject(thread, kJoinReportMs) == WAIT_TIMEOUT) {
    Msg(TRACE_CRITICAL, "Osd: Still waiting for a thread to end");
  }
  CloseHandle(thread);
}

void OsdYieldProcessor(void) {
  SwitchToThread();
}

void OsdSleep(uint32_t milliseconds) {
  Sleep(milliseconds);
}

void OsdSetNiceValue(int32_t nice) {
  SetThreadPriority(GetCurrentThread(), oswin::ThreadPriority(nice));
}
