// The Windows build's OS event watcher: a kernel thread owns a hidden window that the system's
// notifications reach (device interfaces, volumes, power, the session's end, address-list
// changes through a socket), and its window procedure raises each as a system event. The start
// returns once the window exists or its thread gave up; the stop sets the stop flag, posts
// WM_QUIT and joins the thread, so nothing of the watcher outlives the event manager.
#include "oswinevent.h"

#include <atomic>
#include <cstring>

#include "event_int.h"
#include "hosted.h"
#include "oswin_int.h"
#include "sup/event.h"
#include "sup/macro.h"
#include "sup/sysmgr.h"
#include "sup/variant.h"
#include "thread_int.h"
#include "winsockapi.h"

namespace {

constexpr uint32_t kFirstWatchedVersion = 0x500;
constexpr char kThreadName[] = "Thr: Window Event Process";
constexpr uint32_t kThreadStack = 32768;
constexpr char kClassTemplate[] = "$product$ Hidden Window Class";
constexpr char kTitleTemplate[] = "$product$ Hidden Window Title";
// The expanded names' bytes with their terminator; the expansion itself may be longer.
constexpr uint32_t kNameBytes = 64;
constexpr uint32_t kExpansionBytes = 1024;
// A wait for the window thread's start reports every three minutes while it waits.
constexpr DWORD kReadyReportMs = 180000;

// The window message class, and the event of a suspend query, which the Linux build never raises.
constexpr TRACE_MESSAGE kWindowMessageTrace = 11;
constexpr uint32_t kSuspendQueryEvent = 0x40004;

// The device-interface classes the window registers for, in this order: disk, CD-ROM,
// partition, tape, write-once disk, medium changer, floppy, CD changer, storage port.
constexpr GUID kDeviceClasses[] = {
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
constexpr size_t kDeviceClassCount = sizeof kDeviceClasses / sizeof kDeviceClasses[0];

// The starting thread writes everything before the window thread starts and after it ended;
// the window thread owns the window's members while it runs. The window handle is read by the
// stop while the thread may clear it, the stop flag written by the stop while the thread reads it.
struct Watcher {
  UINT netChange = 0;
  WCHAR className[kNameBytes] = {};
  bool running = false;
  uint64_t ticket = 0;
  HANDLE ready = nullptr;
  std::atomic<HWND> window{nullptr};
  std::atomic<uint32_t> stop{0};
  SOCKET addressSocket = INVALID_SOCKET;
  HDEVNOTIFY notifications[kDeviceClassCount] = {};
};
Watcher g_watcher;

// A name template expanded and cut to whole characters within 64 bytes, for a Windows call.
void ExpandName(const char* name, WCHAR* out) {
  char expanded[kExpansionBytes] = {};
  std::strncpy(expanded, name, sizeof expanded - 1);
  SUP_IGNORE_STATUS(SvcExpandString(sizeof expanded, expanded));
  size_t length = std::strlen(expanded);
  if (length >= kNameBytes) {
    length = kNameBytes - 1;
    while (length > 0 && (static_cast<unsigned char>(expanded[length]) & 0xC0) == 0x80) --length;
    expanded[length] = '\0';
  }
  std::u16string wide;
  if (oswin::WideFromUtf8(expanded, &wide) != SVC_OK) wide = u"Hidden Window";
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
}

void Raise(uint32_t event) {
  SUP_IGNORE_STATUS(SvcRaiseEvent(event, nullptr));
}

void ArmAddressChange() {
  if (g_watcher.addressSocket == INVALID_SOCKET) return;
  DWORD returned = 0;
  // A non-blocking socket answers that the change is pending: nothing to act on.
  static_cast<void>(WSAIoctl(g_watcher.addressSocket, SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr,
                             0, &returned, nullptr, nullptr));
}

LRESULT PowerStep(HWND window, WPARAM wParam, LPARAM lParam) {
  Msg(TRACE_OSEVNT, "Power change type: %8.8lx", static_cast<unsigned long>(wParam));
  switch (wParam) {
    case PBT_APMQUERYSUSPEND: {
      uint32_t answer = 1;
      SVC_VARIANT argument{};
      argument.type = SVC_VT_PNUMBER;
      argument.value.pu32 = &answer;
      SUP_IGNORE_STATUS(SvcRaiseEvent(kSuspendQueryEvent, &argument));
      return answer != 0 ? TRUE : BROADCAST_QUERY_DENY;
    }
    case PBT_APMSUSPEND:
      Raise(SVC_EVENT_STOP_SIGNAL);
      break;
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND:
      Raise(SVC_EVENT_CONTINUE_SIGNAL);
      break;
    default:
      break;
  }
  return DefWindowProcW(window, WM_POWERBROADCAST, wParam, lParam);
}

void DeviceStep(WPARAM wParam, LPARAM lParam) {
  Msg(TRACE_OSEVNT, "Device change type: %8.8lx", static_cast<unsigned long>(wParam));
  switch (wParam) {
    case DBT_DEVICEARRIVAL:
    case DBT_DEVICEREMOVECOMPLETE: {
      const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
      if (header == nullptr) return;
      if (header->dbch_devicetype == DBT_DEVTYP_VOLUME) Raise(SVC_EVENT_MOUNTS_CHANGED);
      if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) Raise(SVC_EVENT_DEVICES_CHANGED);
      return;
    }
    case DBT_DEVNODES_CHANGED:
      Raise(SVC_EVENT_DEVICES_CHANGED);
      return;
    default:
      return;
  }
}

LRESULT Answer(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g_watcher.netChange != 0 && message == g_watcher.netChange) {
    ArmAddressChange();
    Raise(SVC_EVENT_NETWORK_CHANGED);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      Raise(SVC_EVENT_TERMINATION);
      break;
    case WM_ENDSESSION:
      // The session goes on when wParam says it does not end after all.
      if (wParam != FALSE) Raise(SVC_EVENT_TERMINATION);
      break;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_POWERBROADCAST:
      return PowerStep(window, wParam, lParam);
    case WM_DEVICECHANGE:
      DeviceStep(wParam, lParam);
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Without a started socket layer the watcher goes on without address notifications.
void OpenAddressSocket(HWND window) {
  SOCKET socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (socket == INVALID_SOCKET) {
    socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  if (socket == INVALID_SOCKET) {
    Msg(TRACE_OSEVNT, "Sup: Failed to register for socket events %lu",
        static_cast<unsigned long>(WSAGetLastError()));
    return;
  }
  g_watcher.addressSocket = socket;
  if (WSAAsyncSelect(socket, window, g_watcher.netChange, FD_ADDRESS_LIST_CHANGE) == 0) {
    ArmAddressChange();
  }
}

// A class whose registration fails stays silent; its empty handle still goes to the
// unregistration.
void RegisterDeviceClasses(HWND window) {
  for (size_t index = 0; index < kDeviceClassCount; ++index) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kDeviceClasses[index];
    g_watcher.notifications[index] =
        RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
}

void CloseSources() {
  for (HDEVNOTIFY& notification : g_watcher.notifications) {
    static_cast<void>(UnregisterDeviceNotification(notification));
    notification = nullptr;
  }
  if (g_watcher.addressSocket != INVALID_SOCKET) {
    static_cast<void>(closesocket(g_watcher.addressSocket));
    g_watcher.addressSocket = INVALID_SOCKET;
  }
}

uint32_t WindowThread(uint32_t, SVC_VARIANT*) {
  WCHAR title[kNameBytes];
  ExpandName(kTitleTemplate, title);
  const HWND window = CreateWindowExW(0, g_watcher.className, title, WS_OVERLAPPEDWINDOW,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                      nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    Msg(TRACE_OSEVNT, "Unable to create event window WinErr: %lu",
        static_cast<unsigned long>(GetLastError()));
    g_watcher.window.store(nullptr);
    SetEvent(g_watcher.ready);
    return SVC_OK;
  }
  g_watcher.window.store(window);
  OpenAddressSocket(window);
  RegisterDeviceClasses(window);
  SetEvent(g_watcher.ready);
  MSG message{};
  while (GetMessageW(&message, window, 0, 0) > 0 && g_watcher.stop.load() == 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  CloseSources();
  DestroyWindow(window);
  g_watcher.window.store(nullptr);
  return SVC_OK;
}

}  // namespace

namespace oswin {

void RegisterNetChangeMessage() {
  g_watcher.netChange = RegisterWindowMessageW(u"BKP_NET_CHANGE");
}

LRESULT EventWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Msg(kWindowMessageTrace, "MessageId: %8.8lx  wParam: %8.8lx  lParam: %8.8lx",
      static_cast<unsigned long>(message), static_cast<unsigned long>(wParam),
      static_cast<unsigned long>(lParam));
  const LRESULT result = Answer(window, message, wParam, lParam);
  Msg(kWindowMessageTrace, "MessageId: %8.8lx  lResult:%8.8lx", static_cast<unsigned long>(message),
      static_cast<unsigned long>(result));
  return result;
}

}  // namespace oswin

namespace {

void StartWatcher() {
  if (SvcGetOSVersion() < kFirstWatchedVersion || g_watcher.running) return;
  oswin::RegisterNetChangeMessage();
  ExpandName(kClassTemplate, g_watcher.className);
  WNDCLASSW windowClass{};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = oswin::EventWindowProcedure;
  windowClass.lpszClassName = g_watcher.className;
  if (RegisterClassW(&windowClass) == 0) {
    Msg(TRACE_OSEVNT, "Unable to register event window class WinErr: %lu",
        static_cast<unsigned long>(GetLastError()));
    return;
  }
  g_watcher.stop.store(0);
  g_watcher.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  uint32_t status = g_watcher.ready == nullptr ? SVC_NO_MEMORY : SVC_OK;
  if (status == SVC_OK) {
    status =
        PrvAllocateThread(WindowThread, kThreadName, kThreadStack, 0, nullptr, &g_watcher.ticket);
  }
  if (status != SVC_OK) {
    Msg(TRACE_OSEVNT, "Osd: Failed to start the event window thread (%lu)",
        static_cast<unsigned long>(status));
  } else {
    while (WaitForSingleObject(g_watcher.ready, kReadyReportMs) == WAIT_TIMEOUT) {
      Msg(TRACE_CRITICAL, "Osd: Still waiting for the event window");
    }
    g_watcher.running = true;
  }
  if (g_watcher.ready != nullptr) CloseHandle(g_watcher.ready);
  g_watcher.ready = nullptr;
  // A class without its thread is not kept, so that the next start registers it again.
  if (!g_watcher.running) static_cast<void>(UnregisterClassW(g_watcher.className, nullptr));
}

void StopWatcher() {
  if (!g_watcher.running) return;
  g_watcher.stop.store(1);
  const HWND window = g_watcher.window.load();
  // A window that is gone has ended its loop already: the join below returns.
  if (window != nullptr) static_cast<void>(PostMessageW(window, WM_QUIT, 0, 0));
  SUP_IGNORE_STATUS(PrvWaitForThreadEnd(g_watcher.ticket));
  static_cast<void>(UnregisterClassW(g_watcher.className, nullptr));
  g_watcher.running = false;
}

}  // namespace

// The Linux layer's signal thread runs beneath the window: the hosted process takes its
// signals there. No failure of the window's sources fails the start.
uint32_t OsdInitOsEvent(void) {
  const uint32_t status = PrvInitHostOsEvent();
  StartWatcher();
  return status;
}

uint32_t OsdDeinitOsEvent(void) {
  StopWatcher();
  return PrvDeinitHostOsEvent();
}
