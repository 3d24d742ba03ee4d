// The console installer's own output: the script's console bytes and the engine's compile and
// run-time error lines. Printed under curses they would garble the screens, so while the
// screens run they go to the trace log at once and are held for standard output until the
// screens stop; without screens they print at once.
#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "inint.h"
#include "sup/event.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr TRACE_MESSAGE kTraceInstall = 4;
constexpr char kLockName[] = "Ins: Held output";

// `holding` and `lock` are read by whichever thread raised the event; `text` and `traced` are
// touched only with the lock held and while `holding` is set.
struct HeldOutput {
  std::atomic<bool> holding;
  std::atomic<SVC_HANDLE> lock;
  std::string* text;  // everything held, in the order it came
  size_t traced;      // console bytes before this offset are in the trace log
};

HeldOutput g_held{};

void Print(uint32_t eventId, const SVC_VARIANT* arguments) {
  if (eventId == SVC_EVENT_CONSOLE_BYTE) {
    std::fputc(arguments[0].value.u8, stdout);
  } else {
    std::printf("%s\n", arguments[1].value.text);
  }
}

// Console bytes reach the trace log a line at a time; an error text is one line of its own.
void Hold(uint32_t eventId, const SVC_VARIANT* arguments) {
  std::string& text = *g_held.text;
  if (eventId != SVC_EVENT_CONSOLE_BYTE) {
    // A line the console had begun is traced as it stands, ahead of the error.
    if (g_held.traced < text.size()) {
      Msg(kTraceInstall, "%s", text.substr(g_held.traced).c_str());
    }
    const char* line = arguments[1].value.text;
    Msg(kTraceInstall, "%s", line);
    text.append(line);
    text.push_back('\n');
    g_held.traced = text.size();
    return;
  }
  const char byte = static_cast<char>(arguments[0].value.u8);
  text.push_back(byte);
  if (byte != '\n') return;
  std::string line = text.substr(g_held.traced, text.size() - g_held.traced - 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Msg(kTraceInstall, "%s", line.c_str());
  g_held.traced = text.size();
}

// True when the event was held; false when it is to be printed at once.
bool TryHold(uint32_t eventId, const SVC_VARIANT* arguments) {
  if (!g_held.holding.load()) return false;
  const SVC_HANDLE lock = g_held.lock.load();
  // A lock already released belongs to screens that have stopped: the output prints.
  if (lock == 0 || SvcLockResource(lock) != SVC_OK) return false;
  bool held = false;
  if (g_held.holding.load()) {
    try {
      Hold(eventId, arguments);
      held = true;
    } catch (const std::bad_alloc&) {
      held = false;
    }
  }
  SUP_IGNORE_STATUS(SvcUnlockResource(lock));
  return held;
}

}  // namespace

uint32_t PrvInsShowOutput(uint32_t eventId, const SVC_VARIANT* arguments) {
  if (arguments == nullptr) return SVC_NOT_HANDLED;
  switch (eventId) {
    case SVC_EVENT_CONSOLE_BYTE:
    case SVC_EVENT_SCRIPT_COMPILE_ERROR:
    case SVC_EVENT_SCRIPT_RUN_ERROR:
      // A byte that cannot be held (no memory for it) is printed rather than lost.
      if (!TryHold(eventId, arguments)) Print(eventId, arguments);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PrvInsHoldOutput(void) {
  if (g_held.holding.load()) return SVC_OK;
  std::string* text = new (std::nothrow) std::string();
  if (text == nullptr) return SVC_NO_MEMORY;
  SVC_HANDLE lock = 0;
  const uint32_t status = SvcAllocateResourceLock(kLockName, &lock);
  if (status != SVC_OK) {
    delete text;
    return status;
  }
  g_held.text = text;
  g_held.traced = 0;
  g_held.lock.store(lock);
  g_held.holding.store(true);
  return SVC_OK;
}

void PrvInsReleaseOutput(void) {
  const SVC_HANDLE lock = g_held.lock.load();
  if (!g_held.holding.exchange(false) || lock == 0) return;
  // An event that saw the output held before the change sees it released under the lock.
  std::string* text = nullptr;
  if (SvcLockResource(lock) == SVC_OK) {
    text = g_held.text;
    // A last line without its end is traced as it stands.
    if (text != nullptr && g_held.traced < text->size()) {
      Msg(kTraceInstall, "%s", text->substr(g_held.traced).c_str());
    }
    g_held.text = nullptr;
    SUP_IGNORE_STATUS(SvcUnlockResource(lock));
  }
  g_held.lock.store(0);
  SUP_IGNORE_STATUS(SvcReleaseResourceLock(lock));
  if (text == nullptr) return;
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  delete text;
}
