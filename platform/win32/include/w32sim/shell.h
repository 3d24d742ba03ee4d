// The stand-in's shell: special folders, the shell's link object and its change notifications.
// Our own declarations of what the Windows build calls; each interface is a prefix of the
// Windows interface's method table in its order (every method up to the last one called).
//
// World file "shell": [folders] "<CSIDL number>=<path>" per special folder the shell knows; an
// empty path is a folder without a place in the file system (SHGetPathFromIDListW fails). A
// folder the file does not name is unknown to the shell (E_INVALIDARG).
//
// A link file is the world's text form (world.h) of one section [link] with the keys "target",
// "description" and "workingDirectory", written through the stand-in's file calls, so it lies
// on a world volume beneath the volume's directory.
#pragma once

#include "w32sim/com.h"
#include "w32sim/file.h"

constexpr int CSIDL_PROGRAMS = 2;
constexpr int CSIDL_STARTUP = 7;
constexpr int CSIDL_DESKTOPDIRECTORY = 16;
constexpr int CSIDL_COMMON_PROGRAMS = 23;
constexpr int CSIDL_COMMON_STARTUP = 24;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 25;

constexpr LONG SHCNE_MKDIR = 0x8;
constexpr LONG SHCNE_RMDIR = 0x10;
constexpr UINT SHCNF_PATHW = 0x5;


// An item list of the shell; the stand-in's names one folder. Freed with ILFree.
struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;

// {00021401-0000-0000-C000-000000000046}, {000214F9-...} and {0000010B-...}.
inline constexpr GUID CLSID_ShellLink = {
    0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IShellLinkW = {
    0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IPersistFile = {
    0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IShellLinkW : IUnknown {
  virtual HRESULT GetPath(LPWSTR file, int units, WIN32_FIND_DATAW* data, DWORD flags) = 0;
  virtual HRESULT GetIDList(LPITEMIDLIST* list) = 0;
  virtual HRESULT SetIDList(LPCITEMIDLIST list) = 0;
  virtual HRESULT GetDescription(LPWSTR name, int units) = 0;
  virtual HRESULT SetDescription(LPCWSTR name) = 0;
  virtual HRESULT GetWorkingDirectory(LPWSTR directory, int units) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR directory) = 0;
  virtual HRESULT GetArguments(LPWSTR arguments, int units) = 0;
  virtual HRESULT SetArguments(LPCWSTR arguments) = 0;
  virtual HRESULT GetHotkey(WORD* hotkey) = 0;
  virtual HRESULT SetHotkey(WORD hotkey) = 0;
  virtual HRESULT GetShowCmd(int* show) = 0;
  virtual HRESULT SetShowCmd(int show) = 0;
  virtual HRESULT GetIconLocation(LPWSTR path, int units, int* icon) = 0;
  virtual HRESULT SetIconLocation(LPCWSTR path, int icon) = 0;
  virtual HRESULT SetRelativePath(LPCWSTR path, DWORD reserved) = 0;
  virtual HRESULT Resolve(HWND window, DWORD flags) = 0;
  virtual HRESULT SetPath(LPCWSTR file) = 0;
};
struct IPersistFile : IUnknown {
  virtual HRESULT GetClassID(GUID* classId) = 0;
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(LPCOLESTR file, DWORD mode) = 0;
  virtual HRESULT Save(LPCOLESTR file, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR file) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* file) = 0;
};

// The special folder's item list (ILFree gives it back); E_INVALIDARG for a folder the shell
// does not know.
W32SIM_API HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, LPITEMIDLIST* list);
// The folder's path into `path` (MAX_PATH units); FALSE for a folder without one.
W32SIM_API BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path);
W32SIM_API void ILFree(LPITEMIDLIST list);
// Records the event; the stand-in knows the directory events with wide paths.
W32SIM_API void SHChangeNotify(LONG event, UINT flags, LPCVOID first, LPCVOID second);

// For tests: the notifications since the world opened, one line each ("mkdir <path>" or
// "rmdir <path>"), into `buffer` of `size` bytes; the bytes the lines need with their
// terminator, the buffer left untouched where they do not fit.
W32SIM_API DWORD W32SimShellNotifications(char* buffer, DWORD size);
// For tests: how many item lists are handed out and not yet freed.
W32SIM_API uint32_t W32SimItemListCount(void);
