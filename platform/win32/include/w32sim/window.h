// Windows of the stand-in and their message queues: registered window classes and messages,
// windows owned by the thread that created them, and one queue per thread holding the messages
// posted to its windows and those sent to them from other threads. A thread's GetMessageW or
// PeekMessageW first runs the window procedure for each message sent to it (the sender waits
// for the result), then hands out posted messages in order; WM_QUIT is handed out whatever the
// filter asks for, as on Windows. Windows have no position, size, painting or input, and their
// creation sends no WM_CREATE: what the stand-in's callers need is a window to post to.
//
// The machine's side is played by tests: SendMessageTimeoutW sends a message as Windows
// broadcasts one (power, session end, volume arrival), and the world call below announces a
// device interface's arrival or removal to the windows registered for its class.
#pragma once

#include "w32sim/print.h"
#include "w32sim/process.h"
#include "w32sim/sync.h"
#include "w32sim/system.h"

using LRESULT = intptr_t;
using ATOM = uint16_t;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using HDEVNOTIFY = void*;
using DWORD_PTR = uintptr_t;

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

constexpr UINT CS_VREDRAW = 0x1;
constexpr UINT CS_HREDRAW = 0x2;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr UINT PM_NOREMOVE = 0x0;
constexpr UINT PM_REMOVE = 0x1;
constexpr UINT SMTO_BLOCK = 0x1;

constexpr UINT WM_NULL = 0x0;
constexpr UINT WM_DESTROY = 0x2;
constexpr UINT WM_QUERYENDSESSION = 0x11;
constexpr UINT WM_QUIT = 0x12;
constexpr UINT WM_ENDSESSION = 0x16;
constexpr UINT WM_NCDESTROY = 0x82;
constexpr UINT WM_POWERBROADCAST = 0x218;
constexpr UINT WM_DEVICECHANGE = 0x219;

// WM_POWERBROADCAST's events, and the answer that refuses a suspend query.
constexpr WPARAM PBT_APMQUERYSUSPEND = 0x0;
constexpr WPARAM PBT_APMSUSPEND = 0x4;
constexpr WPARAM PBT_APMRESUMECRITICAL = 0x6;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x7;
constexpr LRESULT BROADCAST_QUERY_DENY = 0x424D5144;

// WM_DEVICECHANGE's events, and the device types of its notification headers.
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x7;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_VOLUME = 0x2;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x5;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
};
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

// A message number of its own per name (case does not count), from 0xC000; 0 on failure.
W32SIM_API UINT RegisterWindowMessageW(LPCWSTR name);
// Classes by name (case does not count); the class needs a procedure and a name.
W32SIM_API ATOM RegisterClassW(const WNDCLASSW* windowClass);
W32SIM_API BOOL UnregisterClassW(LPCWSTR name, HINSTANCE instance);
// A top-level window (no parent) of a registered class, owned by the calling thread; the
// other arguments are kept by no one. Null and the last error on failure.
W32SIM_API HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x,
                                int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID parameter);
// The owner alone destroys its window (ERROR_ACCESS_DENIED for another thread): WM_DESTROY and
// WM_NCDESTROY reach its procedure, the messages posted to it are dropped and the senders still
// waiting on it get FALSE.
W32SIM_API BOOL DestroyWindow(HWND window);
W32SIM_API BOOL IsWindow(HWND window);
// The first window of that class (and title, unless null); null and ERROR_INVALID_WINDOW_HANDLE
// when there is none.
W32SIM_API HWND FindWindowW(LPCWSTR className, LPCWSTR title);
// 1 for a message, 0 for WM_QUIT, -1 when the filter names no window of the calling thread or
// the call fails. Waits without limit.
W32SIM_API BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last);
W32SIM_API BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove);
// No keyboard input reaches a window: nothing to translate (FALSE).
W32SIM_API BOOL TranslateMessage(const MSG* message);
// The window's procedure on the calling thread, which must own it; its result.
W32SIM_API LRESULT DispatchMessageW(const MSG* message);
// WM_QUERYENDSESSION answers TRUE, WM_CLOSE destroys the window, every other message 0.
W32SIM_API LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the window's procedure on its owner's thread, inside that thread's next GetMessageW or
// PeekMessageW (on the calling thread at once when it owns the window), and waits at most
// `timeout` ms for its result. FALSE and ERROR_TIMEOUT when the owner did not take the message
// in time (it is withdrawn then; one the owner took is waited for), ERROR_INVALID_WINDOW_HANDLE
// when the window is none or goes meanwhile.
W32SIM_API LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT flags, UINT timeout, DWORD_PTR* result);

// Device-interface notifications of one class (a DEV_BROADCAST_DEVICEINTERFACE_W filter of
// at least 32 bytes, else ERROR_INVALID_DATA) for a window of this process. Registrations end
// with their unregistration, not with the window.
W32SIM_API HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
W32SIM_API BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

// World calls: a device interface of `deviceClass` arrives or goes (`event` DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE): each window registered for that class gets WM_DEVICECHANGE with its
// notification as SendMessageTimeoutW sends it, `reached` the windows whose procedure ran. The
// classes registered now for a window, in the order of their registration, into `classes` of
// `capacity` entries (`count` how many there are). And what is open: windows, classes and
// device notifications.
W32SIM_API DWORD W32SimDeviceInterfaceChange(const GUID* deviceClass, WPARAM event, UINT timeout,
                                             DWORD* reached);
W32SIM_API DWORD W32SimDeviceNotificationClasses(HWND window, GUID* classes, DWORD capacity,
                                                 DWORD* count);
W32SIM_API uint32_t W32SimWindowCount(void);
W32SIM_API uint32_t W32SimWindowClassCount(void);
W32SIM_API uint32_t W32SimDeviceNotificationCount(void);
