// The Windows kernel's OS event watcher on a started kernel: the messages Windows sends its
// hidden window (device changes, power, the session's end, address-list changes) are injected
// through the stand-in and come back as the kernel's system events, raised on the window's
// thread; each source that cannot be set up is traced and leaves the others working; the stop
// leaves no window, class, notification, socket or thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "free_port.h"
#include "kernel_start.h"
#include "sup/event.h"
#include "sup/macro.h"
#include "sup/variant.h"
#include "trace_int.h"
#include "w32sim/thread.h"
#include "w32sim/window.h"
#include "w32sim/winsockworld.h"
#include "world_fixture.h"

namespace {

using kernel_start::Kernel;

constexpr UINT kSendBoundMs = 10000;
constexpr auto kWaitBound = std::chrono::seconds(10);
constexpr uint32_t kSuspendQuery = 0x40004;
constexpr DWORD kNetworkDown = 10050;

// The events raised on each thread, the suspend query's argument, and whether the handler
// refuses the suspend.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  struct Raised {
    uint32_t event;
    DWORD thread;
  };
  std::vector<Raised> raised;
  uint32_t queryType = 0;
  uint32_t queryAnswer = 0;
  bool refuse = false;
  std::vector<std::string> lines;
};
Recorder* gRecorder = nullptr;

uint32_t Record(uint32_t event, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if ((event & SVC_EVENT_GROUP_BITS) != SVC_EVENT_GROUP_OS) return SVC_NOT_HANDLED;
  const std::lock_guard<std::mutex> lock(gRecorder->lock);
  gRecorder->raised.push_back({event, GetCurrentThreadId()});
  if (event == kSuspendQuery && arguments != nullptr) {
    gRecorder->queryType = arguments[0].type;
    gRecorder->queryAnswer = *arguments[0].value.pu32;
    if (gRecorder->refuse) *arguments[0].value.pu32 = 0;
  }
  gRecorder->changed.notify_all();
  return SVC_NOT_HANDLED;
}

void Sink(uint32_t traceClass, const char* line, void*) {
  if ((traceClass & ~TRACE_CONTINUATION) != TRACE_OSEVNT) return;
  const std::lock_guard<std::mutex> lock(gRecorder->lock);
  gRecorder->lines.emplace_back(line);
}

// A product text expanded as the watcher expands it, for a Windows call (ASCII).
std::u16string Expanded(const char* text) {
  char buffer[256] = {};
  std::strncpy(buffer, text, sizeof buffer - 1);
  EXPECT_EQ(SvcExpandString(sizeof buffer, buffer), SVC_OK);
  std::string bytes(buffer);
  if (bytes.size() > 63) bytes.resize(63);
  return std::u16string(bytes.begin(), bytes.end());
}

const GUID kClasses[] = {
    {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x53F5630A, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x53F5630B, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x53F5630C, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x53F56310, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x53F56311, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x53F56312, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    {0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
};
constexpr char kServer2003[] = "major=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
constexpr char kWindows98[] = "platform=1\nmajor=4\nminor=10\n";

// The volume interface class: no class the watcher registers for.
const GUID kVolumeInterface = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

class OsEventTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    gRecorder = &recorder_;
    PrvSetTraceSink(&Sink, nullptr);
    threads_ = W32SimThreadCount();
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
  }
  void TearDown() override {
    Stop();
    PrvSetTraceSink(nullptr, nullptr);
    // The stop took the window, its class, its notifications, its socket and its thread.
    EXPECT_EQ(W32SimWindowCount(), 0u);
    EXPECT_EQ(W32SimWindowClassCount(), 0u);
    EXPECT_EQ(W32SimDeviceNotificationCount(), 0u);
    EXPECT_EQ(W32SimSocketCount(), 0u);
    EXPECT_EQ(W32SimWinsockStarts(), 0u);
    EXPECT_EQ(W32SimThreadCount(), threads_);
    gRecorder = nullptr;
    WorldFixture::TearDown();
  }

  // Starts the kernel on a world of that Windows version, `before` run on the open world first
  // (a world's faults and counts are its own); the handler sees every OS event.
  void Start(const char* version = kServer2003, const std::function<void()>& before = {}) {
    Open({{"version", std::string("[version]\n") + version},
          {"modules", "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"}});
    if (before) before();
    kernel_ = std::make_unique<Kernel>(std::filesystem::path(directory_) / "tree", port_);
    ASSERT_EQ(kernel_->Start(), SVC_OK);
    ASSERT_EQ(SvcAllocateEventHandler(Record, "Test: OS events", 0, nullptr, &handler_), SVC_OK);
    window_ = FindWindowW(Expanded("$product$ Hidden Window Class").c_str(),
                          Expanded("$product$ Hidden Window Title").c_str());
    if (window_ != nullptr) windowThread_ = GetWindowThreadProcessId(window_, nullptr);
  }
  void Stop() {
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    handler_ = 0;
    kernel_.reset();
  }

  // The events raised on the window's thread so far (the Linux layer's watch beneath it
  // raises the machine's own changes on a thread of its own), and their wait.
  std::vector<uint32_t> WindowEvents() {
    const std::lock_guard<std::mutex> lock(recorder_.lock);
    std::vector<uint32_t> events;
    for (const auto& one : recorder_.raised) {
      if (one.thread == windowThread_) events.push_back(one.event);
    }
    return events;
  }
  void Forget() {
    const std::lock_guard<std::mutex> lock(recorder_.lock);
    recorder_.raised.clear();
  }
  bool AwaitWindowEvent(uint32_t event, size_t count) {
    std::unique_lock<std::mutex> lock(recorder_.lock);
    return recorder_.changed.wait_for(lock, kWaitBound, [&] {
      size_t seen = 0;
      for (const auto& one : recorder_.raised) {
        seen += one.thread == windowThread_ && one.event == event ? 1 : 0;
      }
      return seen >= count;
    });
  }
  bool Traced(const std::string& text) {
    const std::lock_guard<std::mutex> lock(recorder_.lock);
    for (const std::string& line : recorder_.lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR result = 0;
    EXPECT_NE(
        SendMessageTimeoutW(window_, message, wParam, lParam, SMTO_BLOCK, kSendBoundMs, &result),
        FALSE);
    return static_cast<LRESULT>(result);
  }

  Recorder recorder_;
  std::unique_ptr<Kernel> kernel_;
  SVC_HANDLE handler_ = 0;
  HWND window_ = nullptr;
  DWORD windowThread_ = 0;
  uint32_t threads_ = 0;
  uint32_t port_ = 0;
};

TEST_F(OsEventTest, EachInjectedMessageRaisesItsEventOnTheWindowsThread) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(window_, nullptr);
  EXPECT_NE(windowThread_, GetCurrentThreadId());
  constexpr DWORD kNone = 0;
  constexpr DWORD kPort = 3;
  constexpr WPARAM kCustomEvent = 0x8006;
  constexpr WPARAM kPowerSettingChange = 0x8013;
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    DWORD header;  // the device type of the notification header sent, or none
    std::vector<uint32_t> events;
    LRESULT result;
  };
  const Case cases[] = {
      {"volume arrival", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, {0x40002}, 0},
      {"volume removal",
       WM_DEVICECHANGE,
       DBT_DEVICEREMOVECOMPLETE,
       DBT_DEVTYP_VOLUME,
       {0x40002},
       0},
      {"interface arrival",
       WM_DEVICECHANGE,
       DBT_DEVICEARRIVAL,
       DBT_DEVTYP_DEVICEINTERFACE,
       {0x40001},
       0},
      {"port arrival", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, kPort, {}, 0},
      {"tree change", WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, kNone, {0x40001}, 0},
      {"other device event", WM_DEVICECHANGE, kCustomEvent, DBT_DEVTYP_VOLUME, {}, 0},
      {"suspend", WM_POWERBROADCAST, PBT_APMSUSPEND, kNone, {0x40003}, 0},
      {"critical resume", WM_POWERBROADCAST, PBT_APMRESUMECRITICAL, kNone, {0x40005}, 0},
      {"resume", WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, kNone, {0x40005}, 0},
      {"other power event", WM_POWERBROADCAST, kPowerSettingChange, kNone, {}, 0},
      {"session ends", WM_ENDSESSION, TRUE, kNone, {0x40006}, 0},
      {"session goes on", WM_ENDSESSION, FALSE, kNone, {}, 0},
      {"may the session end", WM_QUERYENDSESSION, 0, kNone, {}, TRUE},
      {"any other message", WM_NULL, 0, kNone, {}, 0},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    Forget();
    DEV_BROADCAST_VOLUME header{};
    header.dbcv_size = sizeof header;
    header.dbcv_devicetype = one.header;
    const LPARAM lParam = one.header == kNone ? 0 : reinterpret_cast<LPARAM>(&header);
    // The send returns once the window's thread has run the procedure: its events are in.
    EXPECT_EQ(Send(one.message, one.wParam, lParam), one.result);
    EXPECT_EQ(WindowEvents(), one.events);
  }
}

TEST_F(OsEventTest, ASuspendQueryIsGrantedUnlessAHandlerClearsTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(window_, nullptr);
  struct Case {
    bool refuse;
    LRESULT answer;
  };
  for (const Case& one : {Case{false, TRUE}, Case{true, BROADCAST_QUERY_DENY}}) {
    {
      const std::lock_guard<std::mutex> lock(recorder_.lock);
      recorder_.refuse = one.refuse;
      recorder_.queryType = recorder_.queryAnswer = 0;
    }
    Forget();
    EXPECT_EQ(Send(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0), one.answer);
    EXPECT_EQ(WindowEvents(), std::vector<uint32_t>{kSuspendQuery});
    const std::lock_guard<std::mutex> lock(recorder_.lock);
    EXPECT_EQ(recorder_.queryType, static_cast<uint32_t>(SVC_VT_PNUMBER));
    EXPECT_EQ(recorder_.queryAnswer, 1u);
  }
}

TEST_F(OsEventTest, TheNineDeviceClassesAreRegisteredInOrderAndEachArrivalIsADeviceChange) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(window_, nullptr);
  GUID registered[16] = {};
  DWORD count = 0;
  ASSERT_EQ(W32SimDeviceNotificationClasses(window_, registered, 16, &count), ERROR_SUCCESS);
  ASSERT_EQ(count, std::size(kClasses));
  for (size_t index = 0; index < std::size(kClasses); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(std::memcmp(&registered[index], &kClasses[index], sizeof(GUID)), 0);
    for (WPARAM event : {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}) {
      Forget();
      DWORD reached = 0;
      ASSERT_EQ(W32SimDeviceInterfaceChange(&kClasses[index], event, kSendBoundMs, &reached),
                ERROR_SUCCESS);
      EXPECT_EQ(reached, 1u);
      EXPECT_EQ(WindowEvents(), std::vector<uint32_t>{SVC_EVENT_DEVICES_CHANGED});
    }
  }
  DWORD reached = 0;
  ASSERT_EQ(
      W32SimDeviceInterfaceChange(&kVolumeInterface, DBT_DEVICEARRIVAL, kSendBoundMs, &reached),
      ERROR_SUCCESS);
  EXPECT_EQ(reached, 0u);
}

TEST_F(OsEventTest, AnAddressChangeRaisesItsEventAndTheNotificationIsArmedAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(window_, nullptr);
  for (size_t change = 1; change <= 3; ++change) {
    SCOPED_TRACE(change);
    DWORD posted = 0;
    // The previous change's event was raised after its notification was armed again.
    ASSERT_EQ(W32SimChangeAddressList(&posted), ERROR_SUCCESS);
    EXPECT_EQ(posted, 1u);
    ASSERT_TRUE(AwaitWindowEvent(SVC_EVENT_NETWORK_CHANGED, change));
  }
}

TEST_F(OsEventTest, WithoutASocketTheWatcherGoesOnWithoutAddressChanges) {
  ASSERT_NO_FATAL_FAILURE(
      Start(kServer2003, [] { W32SimFailCalls("WSASocketW", 2, kNetworkDown); }));
  W32SimFailCalls("WSASocketW", 0, 0);
  ASSERT_NE(window_, nullptr);
  EXPECT_TRUE(Traced("Sup: Failed to register for socket events 10050"));
  DWORD posted = 1;
  ASSERT_EQ(W32SimChangeAddressList(&posted), ERROR_SUCCESS);
  EXPECT_EQ(posted, 0u);
  Forget();
  EXPECT_EQ(Send(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0);
  EXPECT_EQ(WindowEvents(), std::vector<uint32_t>{SVC_EVENT_DEVICES_CHANGED});
}

TEST_F(OsEventTest, ADeviceClassThatCannotBeRegisteredStaysSilentAlone) {
  // The third registration fails: the partition class.
  ASSERT_NO_FATAL_FAILURE(Start(kServer2003, [] {
    W32SimFailCallAfter("RegisterDeviceNotificationW", 2, ERROR_NOT_ENOUGH_MEMORY);
  }));
  ASSERT_NE(window_, nullptr);
  DWORD reached = 0;
  ASSERT_EQ(W32SimDeviceInterfaceChange(&kClasses[2], DBT_DEVICEARRIVAL, kSendBoundMs, &reached),
            ERROR_SUCCESS);
  EXPECT_EQ(reached, 0u);
  ASSERT_EQ(W32SimDeviceInterfaceChange(&kClasses[3], DBT_DEVICEARRIVAL, kSendBoundMs, &reached),
            ERROR_SUCCESS);
  EXPECT_EQ(reached, 1u);
  EXPECT_EQ(W32SimDeviceNotificationCount(), std::size(kClasses) - 1);
}

TEST_F(OsEventTest, AWatcherWithoutItsWindowOrClassIsTracedAndStopsAtOnce) {
  struct Case {
    const char* call;
    const char* line;
  };
  const Case cases[] = {
      {"CreateWindowExW", "Unable to create event window WinErr: 8"},
      {"RegisterClassW", "Unable to register event window class WinErr: 8"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.call);
    ASSERT_NO_FATAL_FAILURE(
        Start(kServer2003, [&one] { W32SimFailCalls(one.call, 1, ERROR_NOT_ENOUGH_MEMORY); }));
    W32SimFailCalls(one.call, 0, 0);
    EXPECT_EQ(window_, nullptr);
    EXPECT_TRUE(Traced(one.line));
    EXPECT_EQ(W32SimWindowCount(), 0u);
    Stop();
    EXPECT_EQ(W32SimWindowClassCount(), 0u);
    EXPECT_EQ(W32SimThreadCount(), threads_);
    W32SimCloseWorld();
  }
}

TEST_F(OsEventTest, WindowsBeforeVersionFiveHaveNoWatcher) {
  uint64_t classes = 0;
  ASSERT_NO_FATAL_FAILURE(
      Start(kWindows98, [&classes] { classes = W32SimCallCount("RegisterClassW"); }));
  EXPECT_EQ(window_, nullptr);
  EXPECT_EQ(W32SimCallCount("RegisterClassW"), classes);
  EXPECT_EQ(W32SimCallCount("CreateWindowExW"), 0u);
}

TEST_F(OsEventTest, AFailingGetEndsTheLoopAndTheDestroyedWindowEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(window_, nullptr);
  // The kernel's own sockets (its listener) are the stand-in's too: the watcher's is one more.
  const uint32_t sockets = W32SimSocketCount();
  ASSERT_GE(sockets, 1u);
  // The thread waits inside its get: the message below lets it out, and its next get fails.
  W32SimFailCalls("GetMessageW", 1, ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_NE(PostMessageW(window_, WM_NULL, 0, 0), FALSE);
  ASSERT_TRUE(AwaitWindowEvent(SVC_EVENT_TERMINATION, 1));
  W32SimFailCalls("GetMessageW", 0, 0);
  // Its sources went before the window did.
  EXPECT_EQ(W32SimDeviceNotificationCount(), 0u);
  EXPECT_EQ(W32SimSocketCount(), sockets - 1);
}

}  // namespace
