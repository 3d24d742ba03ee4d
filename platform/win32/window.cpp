// The stand-in's windows and message queues (window.h). Everything sits under one lock, a leaf
// of the stand-in's locks (the world lock is only taken before it, to log a call); window
// procedures always run without it, since they call back into the stand-in. Handles carry a tag
// bit of their own, so they never meet the process table's window handles (process.cpp).
#include "w32sim/window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "w32sim/sync.h"
#include "w32sim/thread.h"
#include "w32sim_int.h"
#include "window_int.h"

namespace {

using namespace w32sim;

// Bit 62 marks a window handle and bit 61 a notification handle. Both kinds take their low bits
// from the one serial counter, so the tag and the number together keep each handle distinct.
constexpr uintptr_t kWindowTag = uintptr_t{1} << 62;
constexpr uintptr_t kNotificationTag = uintptr_t{1} << 61;
constexpr UINT kFirstRegisteredMessage = 0xC000;
// The range is inclusive: 0xFFFF - 0xC000 + 1 leaves room for 16384 registered names.
constexpr UINT kLastRegisteredMessage = 0xFFFF;

struct Window {
  std::u16string className;  // folded
  std::u16string title;      // folded
  // Copied from the class when the window is made, so a call to the window needs no class lookup.
  WNDPROC procedure = nullptr;
  // The id of the creating thread. It is the key of the window's queue, and DestroyWindow and
  // DispatchMessageW refuse callers on other threads.
  DWORD owner = 0;
  // Set before the destroy messages run, so a procedure that calls DestroyWindow again from
  // WM_DESTROY is turned away instead of recursing.
  bool destroying = false;
};

// A message sent from another thread: the sender waits until the owner has run it (`done`),
// or withdraws it while no owner has taken it.
struct Sent {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // Set under the lock in the same step that removes the message from the queue. From then on the
  // sender can no longer withdraw it and has to wait for `done`.
  bool taken = false;
  bool done = false;
  // True when no procedure ran: the window was gone when the message was taken, or was destroyed
  // with the message still queued.
  bool failed = false;
  LRESULT result = 0;
};

struct Queue {
  std::deque<MSG> posted;
  // Shared between the waiting sender and the thread that runs the message, so the record lives
  // until both have let go of it.
  std::deque<std::shared_ptr<Sent>> sent;
};

// Holds the window by handle and is not removed with it. After the window is destroyed the entry
// stays until it is unregistered, and sends to it fail with ERROR_INVALID_WINDOW_HANDLE.
struct Notification {
  HWND window;
  GUID deviceClass;
};

struct Windows {
  // Guards the other members and the state fields of each Sent, including those already taken off
  // a queue.
  std::mutex lock;
  // Every change of a queue or of a sent message's state.
  std::condition_variable changed;
  std::vector<std::u16string> messages;  // folded, by number from 0xC000
  std::map<std::u16string, WNDPROC> classes;
  // Pointers that Find returns point into this map, so they hold just while the lock is kept and
  // the entry is not erased.
  std::map<HWND, Window> windows;
  // One per thread that owns a window, by thread id.
  std::map<DWORD, Queue> queues;
  // By handle, which grows with each registration: the map's order is theirs.
  std::map<HDEVNOTIFY, Notification> notifications;
  // Counts up before each use and is shared by windows and notifications, so no handle is given
  // out twice and none has a zero number.
  uintptr_t serial = 0;
};

// Made once and kept to the process's end, as a window thread may outlive any test.
Windows& State() {
  static Windows* const state = new Windows;
  return *state;
}

DWORD Enter(const char* call) {
  // The world lock is released on return, before the caller takes the state lock. A non-zero
  // result is the error the caller has to report in place of doing its work.
  const std::lock_guard<std::mutex> lock(WorldLock());
  return EnterCall(call);
}

BOOL Fail(DWORD error) {
  // The FALSE returned also serves callers with other result types, where it becomes a zero
  // message number, atom or LRESULT.
  SetLastError(error);
  return FALSE;
}

// The window of that handle (state lock held), or null.
Window* Find(Windows& state, HWND window) {
  const auto found = state.windows.find(window);
  return found == state.windows.end() ? nullptr : &found->second;
}

bool SameGuid(const GUID& one, const GUID& other) {
  // A bytewise comparison is enough because a GUID is 16 bytes without padding.
  return std::memcmp(&one, &other, sizeof one) == 0;
}

bool Matches(const MSG& message, HWND window, UINT first, UINT last) {
  // WM_QUIT passes each filter, so a loop that reads messages of one window or one range still
  // learns that it should end.
  if (message.message == WM_QUIT) return true;
  if (window != nullptr && message.hwnd != window) return false;
  // A range of 0 to 0 means no range. Otherwise both ends count: with first 5 and last 10,
  // messages 5 and 10 match and 11 does not.
  return (first == 0 && last == 0) || (message.message >= first && message.message <= last);
}

enum class Retrieved { kFailed, kNone, kMessage, kQuit };

// Runs the messages sent to the calling thread's windows, then hands out the first posted one
// that matches; kFailed for a filter that names no window of the thread, or a thread without
// windows.
Retrieved Retrieve(MSG* out, HWND window, UINT first, UINT last, bool remove, bool wait) {
  Windows& state = State();
  const DWORD self = GetCurrentThreadId();
  std::unique_lock<std::mutex> lock(state.lock);
  // Each round checks the filter, then runs at most one sent message, then looks for a posted one,
  // and waits when there is neither. Sent messages thus go ahead of posted ones, whatever the
  // filter asks for.
  for (;;) {
    // Looked up afresh each round: a procedure run meanwhile may have destroyed the window and
    // with the thread's last window its queue.
    const Window* filter = window == nullptr ? nullptr : Find(state, window);
    const auto queue = state.queues.find(self);
    // The queue check also covers a null filter: a thread that owns no window has no queue, and
    // waiting there could not be ended by a message.
    if ((window != nullptr && (filter == nullptr || filter->owner != self)) ||
        queue == state.queues.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return Retrieved::kFailed;
    }
    if (!queue->second.sent.empty()) {
      // This copy of the pointer keeps the record alive after it leaves the queue and while the
      // lock is released.
      const std::shared_ptr<Sent> sent = queue->second.sent.front();
      queue->second.sent.pop_front();
      sent->taken = true;
      const Window* target = Find(state, sent->window);
      // The procedure is copied out under the lock, since the target pointer may be stale once the
      // lock is released.
      const WNDPROC procedure = target == nullptr ? nullptr : target->procedure;
      // The mutex is not recursive, so a procedure that posts, sends or destroys a window would
      // deadlock if it were called with the lock held.
      lock.unlock();
      const LRESULT result =
          procedure == nullptr ? 0
                               : procedure(sent->window, sent->message, sent->wParam, sent->lParam);
      lock.lock();
      sent->result = result;
      // A window that vanished before its message was taken makes the send fail rather than answer
      // 0.
      sent->failed = procedure == nullptr;
      sent->done = true;
      // One condition variable serves all queues and senders, so everyone is woken and rechecks
      // their own condition. Waking one thread could pick the wrong one.
      state.changed.notify_all();
      // The queue iterator may be stale after the procedure ran, so the round starts over rather
      // than falling through to the posted messages.
      continue;
    }
    std::deque<MSG>& posted = queue->second.posted;
    // Takes the oldest match. Posted messages that do not match stay where they are, in their
    // order, for a later call.
    const auto found = std::find_if(posted.begin(), posted.end(), [&](const MSG& message) {
      return Matches(message, window, first, last);
    });
    if (found != posted.end()) {
      *out = *found;
      // Without removal the same message is found again by the next call with the same filter.
      if (remove) posted.erase(found);
      return out->message == WM_QUIT ? Retrieved::kQuit : Retrieved::kMessage;
    }
    if (!wait) return Retrieved::kNone;
    // The wake-up may be spurious or concern another thread's queue. That does no harm, because
    // the loop checks everything again.
    state.changed.wait(lock);
  }
}

}  // namespace

namespace w32sim {

bool PostToOwnWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  const Window* target = Find(state, window);
  if (target == nullptr) return false;
  // Zeroing the record leaves its remaining fields, such as the time and the cursor position, at
  // zero.
  MSG posted{};
  posted.hwnd = window;
  posted.message = message;
  posted.wParam = wParam;
  posted.lParam = lParam;
  // The owner's queue exists as long as its window does, so the index finds it here and does not
  // create one.
  state.queues[target->owner].posted.push_back(posted);
  state.changed.notify_all();
  return true;
}

bool OwnWindowThread(HWND window, DWORD* thread) {
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  const Window* target = Find(state, window);
  // On failure the caller's thread id is left untouched.
  if (target == nullptr) return false;
  *thread = target->owner;
  return true;
}

}  // namespace w32sim

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (name == nullptr || *name == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (const DWORD error = Enter("RegisterWindowMessageW")) return Fail(error);
  // Names are compared folded, so two spellings that differ just in case get the same number.
  const std::u16string folded = FoldCase(name);
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  const auto found = std::find(state.messages.begin(), state.messages.end(), folded);
  // For a new name the search ends at the vector's end, so the index equals the size, which is the
  // slot push_back fills next. With two names registered, a third gets index 2 and the number
  // 0xC002.
  const size_t index = static_cast<size_t>(found - state.messages.begin());
  if (found == state.messages.end()) {
    // The largest index is 0x3FFF, which gives 0xFFFF. A name already registered is still found
    // when the table is full.
    if (index > kLastRegisteredMessage - kFirstRegisteredMessage) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    state.messages.push_back(folded);
  }
  return kFirstRegisteredMessage + static_cast<UINT>(index);
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
      windowClass->lpszClassName == nullptr || *windowClass->lpszClassName == 0) {
    return static_cast<ATOM>(Fail(ERROR_INVALID_PARAMETER));
  }
  if (const DWORD error = Enter("RegisterClassW")) return static_cast<ATOM>(Fail(error));
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // emplace leaves an existing class as it is, so a second registration of the name fails without
  // changing the first one's procedure.
  const auto [place, added] =
      state.classes.emplace(FoldCase(windowClass->lpszClassName), windowClass->lpfnWndProc);
  if (!added) return static_cast<ATOM>(Fail(ERROR_CLASS_ALREADY_EXISTS));
  // Atoms of classes run from 0xC000 as registered messages do; the stand-in hands out the
  // class's place among those registered now.
  return static_cast<ATOM>(0xC000 + std::distance(state.classes.begin(), place));
}

BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
  if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::u16string folded = FoldCase(name);
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  const auto found = state.classes.find(folded);
  if (found == state.classes.end()) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
  // Classes are not reference counted. Windows are matched by folded class name, and one left
  // over, even one in the midst of being destroyed, blocks the removal.
  for (const auto& [handle, window] : state.windows) {
    if (window.className == folded) return Fail(ERROR_CLASS_HAS_WINDOWS);
  }
  state.classes.erase(found);
  return TRUE;
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR title, DWORD, int, int, int, int,
                     HWND parent, HMENU, HINSTANCE, LPVOID) {
  // Parents are not supported, so a non-null parent is refused. The unnamed parameters have no
  // effect.
  if (className == nullptr || parent != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const DWORD error = Enter("CreateWindowExW")) {
    SetLastError(error);
    return nullptr;
  }
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  Window window;
  window.className = FoldCase(className);
  // The class is looked up under the same lock that inserts the window, so UnregisterClassW cannot
  // remove it in between.
  const auto found = state.classes.find(window.className);
  if (found == state.classes.end()) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  window.procedure = found->second;
  window.title = title == nullptr ? std::u16string() : FoldCase(title);
  window.owner = GetCurrentThreadId();
  const auto handle = reinterpret_cast<HWND>(kWindowTag | ++state.serial);
  // The window is entered without a call to its procedure: no creation message is sent.
  state.windows.emplace(handle, window);
  // Indexing creates the thread's queue with its first window and leaves an existing queue and its
  // messages alone. The sends and DestroyWindow rely on it being there.
  state.queues[window.owner];
  return handle;
}

BOOL DestroyWindow(HWND window) {
  Windows& state = State();
  WNDPROC procedure = nullptr;
  {
    const std::lock_guard<std::mutex> lock(state.lock);
    Window* target = Find(state, window);
    if (target == nullptr || target->destroying) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    // The procedure has to run on the thread that owns the window, so other threads are refused
    // before anything changes.
    if (target->owner != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
    target->destroying = true;
    procedure = target->procedure;
  }
  // Both messages run without the lock and before the window is erased, so the procedure can still
  // use its handle while it cleans up.
  procedure(window, WM_DESTROY, 0, 0);
  procedure(window, WM_NCDESTROY, 0, 0);
  const std::lock_guard<std::mutex> lock(state.lock);
  // The entry is sure to be there: the destroying flag makes every other DestroyWindow call on
  // this handle fail, and nothing else erases windows.
  const DWORD owner = state.windows.at(window).owner;
  state.windows.erase(window);
  Queue& queue = state.queues.at(owner);
  std::erase_if(queue.posted, [window](const MSG& message) {
    // A WM_QUIT is meant for the thread rather than the window, so this step leaves it in the
    // queue.
    return message.hwnd == window && message.message != WM_QUIT;
  });
  // Sends still queued for this window are ended as failed. Without this their senders would wait
  // out the time-out for a window that is gone.
  for (auto sent = queue.sent.begin(); sent != queue.sent.end();) {
    if ((*sent)->window != window) {
      ++sent;
      continue;
    }
    (*sent)->done = (*sent)->failed = true;
    sent = queue.sent.erase(sent);
  }
  // This has to follow the erase above, or the window would count itself and the queue would never
  // be dropped.
  const bool ownsMore =
      std::any_of(state.windows.begin(), state.windows.end(),
                  [owner](const auto& entry) { return entry.second.owner == owner; });
  if (!ownsMore) state.queues.erase(owner);
  // Wakes the senders whose messages were just marked as failed.
  state.changed.notify_all();
  return TRUE;
}

BOOL IsWindow(HWND window) {
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // A window whose destroy messages are running still counts as a window, as it is erased after
  // them.
  return Find(state, window) != nullptr ? TRUE : FALSE;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR title) {
  const std::u16string folded = className == nullptr ? std::u16string() : FoldCase(className);
  const std::u16string foldedTitle = title == nullptr ? std::u16string() : FoldCase(title);
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  for (const auto& [handle, window] : state.windows) {
    // A null class or title matches anything, so two nulls find the first window there is. An
    // empty title is not null and matches windows with an empty title.
    if ((className == nullptr || window.className == folded) &&
        (title == nullptr || window.title == foldedTitle)) {
      // The map runs by handle and handles grow, so the oldest matching window wins.
      return handle;
    }
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last) {
  // The third answer of this BOOL: callers must tell -1 from TRUE, as a plain test for non-zero
  // would take a failure for a message.
  constexpr BOOL kFailure = -1;
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFailure;
  }
  if (const DWORD error = Enter("GetMessageW")) {
    SetLastError(error);
    return kFailure;
  }
  switch (Retrieve(message, window, first, last, true, true)) {
    case Retrieved::kMessage:
      return TRUE;
    case Retrieved::kQuit:
      return FALSE;
    // This is a failed retrieval. Retrieve gives kNone just when told not to wait, which is not
    // the case here.
    default:
      return kFailure;
  }
}

BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove) {
  // PM_REMOVE is the one flag taken. Other bits are refused rather than ignored.
  if (message == nullptr || (remove & ~PM_REMOVE) != 0) return Fail(ERROR_INVALID_PARAMETER);
  // A peek answers whether a message was there, WM_QUIT included.
  const Retrieved found = Retrieve(message, window, first, last, remove == PM_REMOVE, false);
  // Even a peek that finds nothing may have run sent messages through Retrieve. A failed retrieval
  // also gives FALSE, with the last error set.
  return found == Retrieved::kMessage || found == Retrieved::kQuit ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) {
  // No character messages are made from key messages, so the answer is that nothing was
  // translated.
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* message) {
  if (message == nullptr) return 0;
  WNDPROC procedure = nullptr;
  {
    Windows& state = State();
    const std::lock_guard<std::mutex> lock(state.lock);
    const Window* target = Find(state, message->hwnd);
    // A message without a window ends here too, since a null handle is not in the map.
    if (target == nullptr || target->owner != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    procedure = target->procedure;
  }
  // Called after the lock's scope has closed, so the procedure can call back into these functions.
  return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Agrees to the end of the session. The zero of the default case would refuse it.
      return TRUE;
    case WM_CLOSE:
      // Closing destroys the window by default. A procedure that wants to stay open has to handle
      // WM_CLOSE itself.
      DestroyWindow(window);
      return 0;
    default:
      return 0;
  }
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT,
                            UINT timeout, DWORD_PTR* result) {
  Windows& state = State();
  std::unique_lock<std::mutex> lock(state.lock);
  const Window* target = Find(state, window);
  if (target == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  const DWORD owner = target->owner;
  // A thread that sends to itself calls the procedure directly. Queueing would leave it waiting
  // for a message that it alone can run. The time-out does not apply on this path.
  if (owner == GetCurrentThreadId()) {
    const WNDPROC procedure = target->procedure;
    lock.unlock();
    const LRESULT answer = procedure(window, message, wParam, lParam);
    if (result != nullptr) *result = static_cast<DWORD_PTR>(answer);
    return TRUE;
  }
  const auto sent = std::make_shared<Sent>(Sent{window, message, wParam, lParam});
  state.queues.at(owner).sent.push_back(sent);
  state.changed.notify_all();
  // The predicate is evaluated with the lock held, so it reads `done` consistently with the thread
  // that sets it.
  const auto finished = [&sent] { return sent->done; };
  if (!state.changed.wait_for(lock, std::chrono::milliseconds(timeout), finished)) {
    // The message is still queued, so it can be withdrawn and its procedure will not run. The
    // queue must still exist, because destroying the window would have set `done`.
    if (!sent->taken) {
      // Pointers are compared, so an equal message from another sender stays queued.
      std::erase(state.queues.at(owner).sent, sent);
      return Fail(ERROR_TIMEOUT);
    }
    // The owner runs it now; its result (and the parameters it reads) must outlive the run.
    state.changed.wait(lock, finished);
  }
  if (sent->failed) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // The caller's result is written on success alone.
  if (result != nullptr) *result = static_cast<DWORD_PTR>(sent->result);
  return TRUE;
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  const auto* header = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  if (flags != DEVICE_NOTIFY_WINDOW_HANDLE || header == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The size is checked before the class GUID is read, so a shorter record is refused.
  if (header->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ||
      header->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (const DWORD error = Enter("RegisterDeviceNotificationW")) {
    SetLastError(error);
    return nullptr;
  }
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  const auto window = static_cast<HWND>(recipient);
  if (Find(state, window) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const auto handle = reinterpret_cast<HDEVNOTIFY>(kNotificationTag | ++state.serial);
  // The class GUID is copied, so the caller may free the filter after this call.
  state.notifications.emplace(handle, Notification{window, header->dbcc_classguid});
  return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // Erasing by key gives the number removed, which is 0 for an unknown handle or one already
  // unregistered.
  return state.notifications.erase(notification) == 1 ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

DWORD W32SimDeviceInterfaceChange(const GUID* deviceClass, WPARAM event, UINT timeout,
                                  DWORD* reached) {
  if (deviceClass == nullptr || reached == nullptr ||
      (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)) {
    return ERROR_INVALID_PARAMETER;
  }
  *reached = 0;
  // The recipients are gathered first and messaged after the lock is released, since
  // SendMessageTimeoutW takes the same lock and procedures may change the registrations.
  std::vector<HWND> recipients;
  {
    Windows& state = State();
    const std::lock_guard<std::mutex> lock(state.lock);
    for (const auto& [handle, notification] : state.notifications) {
      // A window registered twice for the class is listed once, at the place of its earlier
      // registration, and so gets one message.
      if (SameGuid(notification.deviceClass, *deviceClass) &&
          std::find(recipients.begin(), recipients.end(), notification.window) ==
              recipients.end()) {
        recipients.push_back(notification.window);
      }
    }
  }
  // The record may live on this stack frame because SendMessageTimeoutW returns only once the
  // message has run, failed or been withdrawn.
  DEV_BROADCAST_DEVICEINTERFACE_W record{};
  record.dbcc_size = sizeof record;
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.dbcc_classguid = *deviceClass;
  // Keeps the first failure, and later recipients are still tried. If the second of three times
  // out, `reached` ends at 2 and ERROR_TIMEOUT is returned.
  DWORD error = ERROR_SUCCESS;
  for (HWND window : recipients) {
    if (SendMessageTimeoutW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record),
                            SMTO_BLOCK, timeout, nullptr) != FALSE) {
      ++*reached;
    } else if (error == ERROR_SUCCESS) {
      error = GetLastError();
    }
  }
  return error;
}

DWORD W32SimDeviceNotificationClasses(HWND window, GUID* classes, DWORD capacity, DWORD* count) {
  // A null array is allowed with capacity 0, which lets a caller ask for the count first.
  if (count == nullptr || (classes == nullptr && capacity != 0)) return ERROR_INVALID_PARAMETER;
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  *count = 0;
  for (const auto& [handle, notification] : state.notifications) {
    if (notification.window != window) continue;
    // Counting goes on past the capacity. With room for 2 and 3 registrations, two classes are
    // written, the count is 3 and the answer is ERROR_MORE_DATA.
    if (*count < capacity) classes[*count] = notification.deviceClass;
    ++*count;
  }
  return *count <= capacity ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

uint32_t W32SimWindowCount(void) {
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  return static_cast<uint32_t>(state.windows.size());
}

uint32_t W32SimWindowClassCount(void) {
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  return static_cast<uint32_t>(state.classes.size());
}

uint32_t W32SimDeviceNotificationCount(void) {
  Windows& state = State();
  const std::lock_guard<std::mutex> lock(state.lock);
  // Registrations whose window has been destroyed are counted until they are unregistered.
  return static_cast<uint32_t>(state.notifications.size());
}
