// The stand-in's windows and message queues, and Winsock's address-list notification: messages
// posted reach the owner's queue in order, messages sent from another thread run inside the
// owner's next GetMessageW with their result coming back, a destroyed window takes its messages
// and senders with it, and an address-list change is posted once per arming.
#include "w32sim/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "w32sim/thread.h"
#include "w32sim/winsock.h"
#include "world_fixture.h"

namespace {

// Bound in milliseconds for sends that should be answered. It is long enough that a slow machine
// does not fail the test, and it still turns a stuck owner into a failure instead of a hang.
constexpr UINT kSendBoundMs = 10000;
constexpr auto kTestBound = std::chrono::seconds(10);
// Lies below 0xC000, where the registered messages start, so it cannot collide with one of those.
// RecordingProcedure answers it without asking the default procedure.
constexpr UINT kProbe = 0x8001;

// What the procedure of the test's class saw, on which thread; it answers wParam + 1.
struct Seen {
  UINT message;
  WPARAM wParam;
  DWORD thread;
};
// Guards gSeen, because the procedure runs on whichever thread owns the window while the test's
// thread reads the record.
std::mutex gSeenLock;
std::vector<Seen> gSeen;

// Records first, then answers. The lock has its own scope because DefWindowProcW may destroy the
// window on WM_CLOSE, which calls this procedure again with WM_DESTROY on the same thread; a
// std::mutex still held there would deadlock.
LRESULT RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    const std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen.push_back({message, wParam, GetCurrentThreadId()});
  }
  if (message == kProbe) return static_cast<LRESULT>(wParam + 1);
  return DefWindowProcW(window, message, wParam, lParam);
}

// Returns a copy made under the lock, so a test can index it while a pumping thread goes on
// recording.
std::vector<Seen> SeenSoFar() {
  const std::lock_guard<std::mutex> lock(gSeenLock);
  return gSeen;
}

HWND Create(const char16_t* title = u"Test") {
  return CreateWindowExW(0, u"Test Window Class", title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr,
                         nullptr);
}

// Gives each test an empty world, a cleared record and one registered class. The record is global
// to the process, so without the clear a test would count its predecessor's messages.
class WindowTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({});
    {
      const std::lock_guard<std::mutex> lock(gSeenLock);
      gSeen.clear();
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = RecordingProcedure;
    windowClass.lpszClassName = u"Test Window Class";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
  }
  void TearDown() override {
    // A class with windows left cannot be unregistered, so this also fails for a test that leaked
    // one. A WindowThread local to the test body has already been joined by its destructor here.
    // The checks come before the world is closed.
    EXPECT_NE(UnregisterClassW(u"Test Window Class", nullptr), FALSE);
    EXPECT_EQ(W32SimWindowCount(), 0u);
    EXPECT_EQ(W32SimDeviceNotificationCount(), 0u);
    WorldFixture::TearDown();
  }
};

// A thread that owns a window and pumps its messages until GetMessageW ends, then destroys it;
// `work` runs on it once the window exists, before the loop.
class WindowThread {
 public:
  // Returns only once the thread has created its window and run `work`, so the caller can use
  // window() and whatever `work` wrote. A failed creation is passed on as a null handle, which
  // tests check before going on.
  explicit WindowThread(std::function<void(HWND)> work = {}) {
    std::future<HWND> window = made_.get_future();
    thread_ = std::thread([this, work] {
      const HWND window = Create(u"Pumped");
      if (window != nullptr && work) work(window);
      // Set after `work`, not before: the promise is what makes the writes done by `work` visible
      // to the constructing thread.
      made_.set_value(window);
      MSG message{};
      BOOL got = 0;
      while ((got = GetMessageW(&message, window, 0, 0)) > 0) DispatchMessageW(&message);
      // Keeps how the loop ended: 0 after WM_QUIT, -1 when GetMessageW failed. The loop tests for
      // > 0 because -1 would count as true.
      ended_ = got;
      // The window may already be gone through WM_CLOSE. Otherwise it has to be destroyed here,
      // since only the owning thread may do so.
      if (IsWindow(window) != FALSE) DestroyWindow(window);
    });
    EXPECT_EQ(window.wait_for(kTestBound), std::future_status::ready);
    window_ = window.get();
  }
  // Joins only if the test has not called Join itself; destroying a std::thread that is still
  // joinable would terminate the process.
  ~WindowThread() {
    if (thread_.joinable()) Join();
  }
  // Posts WM_QUIT and joins the thread: its last GetMessageW's answer.
  BOOL Join() {
    // The answer is ignored on purpose: after a WM_CLOSE the window may no longer exist, and then
    // the loop ends without the WM_QUIT.
    PostMessageW(window_, WM_QUIT, 0, 0);
    thread_.join();
    return ended_;
  }
  HWND window() const { return window_; }

 private:
  std::promise<HWND> made_;
  std::thread thread_;
  HWND window_ = nullptr;
  // Written by the thread and read only after join(), so it needs no lock. 2 is a value the loop
  // cannot end with, as it stops only at 0 or below.
  BOOL ended_ = 2;
};

TEST_F(WindowTest, RegisteredMessagesAreOnePerNameWhateverItsCase) {
  const UINT first = RegisterWindowMessageW(u"BKP_NET_CHANGE");
  EXPECT_GE(first, 0xC000u);
  // The same name in another case must give the same number, while a different name gets its own
  // and an empty one is refused with 0.
  EXPECT_EQ(RegisterWindowMessageW(u"bkp_net_change"), first);
  EXPECT_NE(RegisterWindowMessageW(u"ANOTHER_MESSAGE"), first);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, AClassIsRegisteredOnceAndLeavesOnlyWithoutWindows) {
  WNDCLASSW again{};
  again.lpfnWndProc = RecordingProcedure;
  // Differs from the fixture's class name only in case, so it must count as the same class.
  again.lpszClassName = u"TEST WINDOW CLASS";
  EXPECT_EQ(RegisterClassW(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(
      CreateWindowExW(0, u"No Such Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  const HWND window = Create();
  ASSERT_NE(window, nullptr);
  // Refused while the window lives. The class stays registered, which the fixture's TearDown
  // relies on to unregister it later.
  EXPECT_EQ(UnregisterClassW(u"Test Window Class", nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  // Both the class name and the title match without regard to case: the window was created with
  // the title "Test".
  EXPECT_EQ(FindWindowW(u"test window class", u"TEST"), window);
  EXPECT_EQ(FindWindowW(u"Test Window Class", u"Other"), nullptr);
  EXPECT_NE(DestroyWindow(window), FALSE);
  EXPECT_EQ(IsWindow(window), FALSE);
  // A handle is dead after its first destruction, so a second one fails instead of succeeding
  // silently.
  EXPECT_EQ(DestroyWindow(window), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, PostedMessagesComeInOrderAndWmQuitEndsTheLoop) {
  const HWND window = Create();
  ASSERT_NE(window, nullptr);
  for (WPARAM value : {1u, 2u, 3u}) ASSERT_NE(PostMessageW(window, kProbe, value, 0), FALSE);
  MSG message{};
  // A peek that does not remove leaves the first in place.
  ASSERT_NE(PeekMessageW(&message, window, 0, 0, PM_NOREMOVE), FALSE);
  EXPECT_EQ(message.wParam, 1u);
  // A range filter passes the messages outside it over.
  EXPECT_EQ(PeekMessageW(&message, window, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE), FALSE);
  // Starts at 1 again, because neither the peek without removal nor the filtered one took anything
  // from the queue.
  for (WPARAM value : {1u, 2u, 3u}) {
    ASSERT_EQ(GetMessageW(&message, window, 0, 0), TRUE);
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, kProbe);
    EXPECT_EQ(message.wParam, value);
    EXPECT_EQ(DispatchMessageW(&message), static_cast<LRESULT>(value + 1));
  }
  ASSERT_NE(PostMessageW(window, WM_QUIT, 0, 0), FALSE);
  // WM_QUIT gives FALSE but still fills in the message. It is taken from the queue as well, so the
  // peek after it finds nothing.
  EXPECT_EQ(GetMessageW(&message, window, 0, 0), FALSE);
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(PeekMessageW(&message, window, 0, 0, PM_REMOVE), FALSE);
  EXPECT_NE(DestroyWindow(window), FALSE);
  // The procedure saw the three dispatched messages, then its window's destruction.
  const std::vector<Seen> seen = SeenSoFar();
  // Three probes plus WM_DESTROY and WM_NCDESTROY. WM_QUIT was never dispatched, and creating the
  // window recorded nothing, so the probes take indexes 0 to 2.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].message, WM_DESTROY);
  EXPECT_EQ(seen[4].message, WM_NCDESTROY);
}

TEST_F(WindowTest, GettingFailsForAWindowThatIsNoneOrAnotherThreads) {
  MSG message{};
  // A thread without windows has no queue.
  EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), -1);
  WindowThread other;
  ASSERT_NE(other.window(), nullptr);
  // The window exists but belongs to another thread, and the error is the one for an invalid
  // handle. Destroying it from here is refused with a different error, access denied.
  EXPECT_EQ(GetMessageW(&message, other.window(), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(DestroyWindow(other.window()), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DWORD process = 0;
  EXPECT_NE(GetWindowThreadProcessId(other.window(), &process), GetCurrentThreadId());
  EXPECT_EQ(process, GetCurrentProcessId());
}

TEST_F(WindowTest, AMessageSentFromAnotherThreadRunsOnTheOwnerAndReturnsItsResult) {
  WindowThread owner;
  ASSERT_NE(owner.window(), nullptr);
  const DWORD ownerThread = GetWindowThreadProcessId(owner.window(), nullptr);
  EXPECT_NE(ownerThread, GetCurrentThreadId());
  DWORD_PTR result = 0;
  // The procedure answers wParam + 1, so 41 must come back as 42, carried from the owner's thread
  // to this one.
  ASSERT_NE(SendMessageTimeoutW(owner.window(), kProbe, 41, 0, SMTO_BLOCK, kSendBoundMs, &result),
            FALSE);
  EXPECT_EQ(result, 42u);
  // The session may end: the default procedure's answer comes back through the send.
  ASSERT_NE(SendMessageTimeoutW(owner.window(), WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, kSendBoundMs,
                                &result),
            FALSE);
  EXPECT_EQ(result, static_cast<DWORD_PTR>(TRUE));
  // Read before Join: once the loop ends, the thread destroys its window, which would add two more
  // messages to the count.
  const std::vector<Seen> seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& one : seen) EXPECT_EQ(one.thread, ownerThread);
  EXPECT_EQ(owner.Join(), FALSE);
}

TEST_F(WindowTest, ASendNobodyTakesIsWithdrawnAtItsTime) {
  // The window's thread is busy elsewhere and never asks for its messages while the send
  // waits: the send gives up and the message is never run.
  const HWND window = Create();
  ASSERT_NE(window, nullptr);
  // The send has to come from a second thread, since a send to a window of the calling thread runs
  // its procedure directly. Joining keeps the owner blocked, so the 1 ms passes without it asking
  // for messages.
  std::thread sender([window] {
    DWORD_PTR result = 0;
    EXPECT_EQ(SendMessageTimeoutW(window, kProbe, 1, 0, SMTO_BLOCK, 1, &result), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  });
  sender.join();
  MSG message{};
  // This is where a send still waiting would run. The empty record afterwards shows that the
  // timed-out one was withdrawn, not just abandoned by its sender.
  EXPECT_EQ(PeekMessageW(&message, window, 0, 0, PM_REMOVE), FALSE);
  EXPECT_TRUE(SeenSoFar().empty());
  EXPECT_NE(DestroyWindow(window), FALSE);
}

TEST_F(WindowTest, AWindowClosedByItsDefaultProcedureEndsItsThreadsLoop) {
  WindowThread owner;
  ASSERT_NE(owner.window(), nullptr);
  // WM_CLOSE's default destroys the window inside the owner's GetMessageW, which then fails:
  // the window it waits for is gone.
  const HWND window = owner.window();
  ASSERT_NE(PostMessageW(window, WM_CLOSE, 0, 0), FALSE);
  DWORD_PTR result = 0;
  // Whichever comes first, the close or this send: the send either runs or finds no window.
  if (SendMessageTimeoutW(window, kProbe, 7, 0, SMTO_BLOCK, kSendBoundMs, &result) != FALSE) {
    EXPECT_EQ(result, 8u);
  } else {
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }
  // Join posts its WM_QUIT after the WM_CLOSE, so the window is destroyed first and the loop ends
  // with -1, not 0.
  EXPECT_EQ(owner.Join(), -1);
  EXPECT_EQ(IsWindow(window), FALSE);
}

TEST_F(WindowTest, DeviceInterfacesReachOnlyTheWindowsRegisteredForTheirClass) {
  const GUID disk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
  // Differs from the disk class only in the last digit of its first field, so a match on part of
  // the GUID would show up as a wrong delivery.
  const GUID tape = {0x53F5630B, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
  HDEVNOTIFY notification = nullptr;
  // The registration runs on the owner's thread before the constructor returns, so `notification`
  // can be captured by reference and read right after.
  WindowThread owner([&](HWND window) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = disk;
    notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  });
  ASSERT_NE(notification, nullptr);
  // Has room for two classes, so a surplus registration would show in the count.
  GUID classes[2] = {};
  DWORD count = 0;
  ASSERT_EQ(W32SimDeviceNotificationClasses(owner.window(), classes, 2, &count), ERROR_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(&classes[0], &disk, sizeof disk), 0);

  DWORD reached = 0;
  ASSERT_EQ(W32SimDeviceInterfaceChange(&tape, DBT_DEVICEARRIVAL, kSendBoundMs, &reached),
            ERROR_SUCCESS);
  EXPECT_EQ(reached, 0u);
  for (WPARAM event : {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}) {
    ASSERT_EQ(W32SimDeviceInterfaceChange(&disk, event, kSendBoundMs, &reached), ERROR_SUCCESS);
    EXPECT_EQ(reached, 1u);
  }
  // Read without joining the owner: the change has run the procedure by the time it reports the
  // window as reached. The tape arrival left no entry, so only the two disk events are here.
  const std::vector<Seen> seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, WM_DEVICECHANGE);
  EXPECT_EQ(seen[0].wParam, DBT_DEVICEARRIVAL);
  EXPECT_EQ(seen[1].wParam, DBT_DEVICEREMOVECOMPLETE);

  // The handle is good for one unregistration; a repeated or null one fails. After it, the same
  // disk event reaches nobody.
  EXPECT_NE(UnregisterDeviceNotification(notification), FALSE);
  EXPECT_EQ(UnregisterDeviceNotification(notification), FALSE);
  EXPECT_EQ(UnregisterDeviceNotification(nullptr), FALSE);
  EXPECT_EQ(W32SimDeviceInterfaceChange(&disk, DBT_DEVICEARRIVAL, kSendBoundMs, &reached),
            ERROR_SUCCESS);
  EXPECT_EQ(reached, 0u);
}

TEST_F(WindowTest, ANotificationFilterMustBeAWholeDeviceInterfaceFilter) {
  const HWND window = Create();
  ASSERT_NE(window, nullptr);
  struct Case {
    DWORD size;
    DWORD type;
    DWORD error;
  };
  // Each case breaks one thing: the first has the right type but only the header's size, the
  // second the full size but another type.
  const Case cases[] = {
      {sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, ERROR_INVALID_DATA},
      {sizeof(DEV_BROADCAST_DEVICEINTERFACE_W), DBT_DEVTYP_VOLUME, ERROR_INVALID_DATA},
  };
  for (const Case& one : cases) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = one.size;
    filter.dbcc_devicetype = one.type;
    EXPECT_EQ(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), one.error);
  }
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // The filter is valid this time, so the refusal can only come from the missing window.
  EXPECT_EQ(RegisterDeviceNotificationW(nullptr, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_NE(DestroyWindow(window), FALSE);
}

// Adds to the window checks that each test closed its sockets and matched each successful
// WSAStartup with a WSACleanup.
class WinsockTest : public WindowTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(W32SimSocketCount(), 0u);
    EXPECT_EQ(W32SimWinsockStarts(), 0u);
    WindowTest::TearDown();
  }
};

TEST_F(WinsockTest, SocketsNeedTheLibraryStartedAndCloseOnce) {
  EXPECT_EQ(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED),
            INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSANOTINITIALISED));
  struct Version {
    WORD asked;
    WORD granted;
  };
  // A version on offer is granted as asked, 1.1 for 1.1, and one above the highest is lowered to
  // it, 2.2 for 3.0. Each round cleans up, so the library is stopped again after the loop.
  for (const Version& version :
       {Version{MAKEWORD(1, 1), MAKEWORD(1, 1)}, Version{MAKEWORD(3, 0), MAKEWORD(2, 2)}}) {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(version.asked, &data), 0);
    EXPECT_EQ(data.wVersion, version.granted);
    EXPECT_EQ(WSACleanup(), 0);
  }
  WSADATA data{};
  // A refused start does not count. After the one good start below, the first WSACleanup succeeds
  // and the second fails.
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), static_cast<int>(WSAVERNOTSUPPORTED));
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  const SOCKET socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
  ASSERT_NE(socket, INVALID_SOCKET);
  EXPECT_EQ(W32SimSocketCount(), 1u);
  EXPECT_EQ(closesocket(socket), 0);
  EXPECT_EQ(closesocket(socket), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENOTSOCK));
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

TEST_F(WinsockTest, AnAddressChangeIsPostedOncePerArming) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  const HWND window = Create();
  ASSERT_NE(window, nullptr);
  const UINT changed = RegisterWindowMessageW(u"TEST_ADDRESS_CHANGE");
  const SOCKET socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
  ASSERT_NE(socket, INVALID_SOCKET);
  // A blocking socket would wait for the change: the stand-in refuses it.
  EXPECT_EQ(
      WSAIoctl(socket, SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
      SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEOPNOTSUPP));
  // Also makes the socket non-blocking, which is why the same WSAIoctl refused above is accepted
  // from here on.
  ASSERT_EQ(WSAAsyncSelect(socket, window, changed, FD_ADDRESS_LIST_CHANGE), 0);

  DWORD posted = 0;
  // Arming looks like a failure: SOCKET_ERROR with WSAEWOULDBLOCK means the request is pending and
  // the next change will be posted.
  const auto arm = [socket] {
    DWORD returned = 1;
    EXPECT_EQ(WSAIoctl(socket, SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr, 0, &returned, nullptr,
                       nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEWOULDBLOCK));
  };
  // Not armed yet: nothing.
  ASSERT_EQ(W32SimChangeAddressList(&posted), ERROR_SUCCESS);
  EXPECT_EQ(posted, 0u);
  // The second round shows that a used-up arming can be renewed on the same socket without another
  // WSAAsyncSelect.
  for (int round = 0; round < 2; ++round) {
    arm();
    ASSERT_EQ(W32SimChangeAddressList(&posted), ERROR_SUCCESS);
    EXPECT_EQ(posted, 1u);
    MSG message{};
    ASSERT_NE(PeekMessageW(&message, window, 0, 0, PM_REMOVE), FALSE);
    EXPECT_EQ(message.message, changed);
    EXPECT_EQ(message.wParam, socket);
    // The low word carries the event and the high word an error code, so equality also says that
    // the error is zero.
    EXPECT_EQ(message.lParam, FD_ADDRESS_LIST_CHANGE);
    // The change disarmed it: a second change before the next arming posts nothing.
    ASSERT_EQ(W32SimChangeAddressList(&posted), ERROR_SUCCESS);
    EXPECT_EQ(posted, 0u);
    EXPECT_EQ(PeekMessageW(&message, window, 0, 0, PM_REMOVE), FALSE);
  }
  EXPECT_EQ(closesocket(socket), 0);
  EXPECT_NE(DestroyWindow(window), FALSE);
  EXPECT_EQ(WSACleanup(), 0);
}

}  // namespace
