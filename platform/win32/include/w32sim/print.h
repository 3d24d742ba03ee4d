// The stand-in's printing: movable global memory, the common print set-up and font dialogs,
// and a printer's device context whose pages it records. Our own declarations of what the
// Windows build calls, with the 64-bit layouts.
//
// World file "printer":
//   [printer]  driver, device, port (the names the set-up dialog hands out); dpiX, dpiY (pixels
//              per inch); width, height (the page in pixels); driverExtra (the device mode's
//              driver-extra length the dialog reports, default 0); namesPadding (units of
//              blanks after the port's text in the names block, default 0)
//   [font]     charWidth, leading: a font's widest character and its external leading in
//              per cent of its height (default 60 and 10)
//   [dialog]   print, font: "ok" or "cancel" (default cancel); fontFace, fontPoints (tenths),
//              fontWeight, fontItalic (0 or 1): what the font dialog's user chooses
// A device context is made only for the world's device. Every page drawn is recorded, one line
// per call: "startdoc <title>", "startpage", "text <x> <y> <face> <height> <weight> <width> <text>",
// "line <x1> <y1> <x2> <y2>", "endpage", "enddoc"; the dialogs record "printdlg <flags>" and
// "choosefont <flags> <min> <max>".
#pragma once

#include "w32sim/system.h"

using HGLOBAL = void*;
using HDC = struct W32DeviceContext*;
using HGDIOBJ = void*;
using HFONT = struct W32Font*;
using LPARAM_PRINT = intptr_t;

constexpr UINT GMEM_MOVEABLE = 0x2;
constexpr UINT GMEM_ZEROINIT = 0x40;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

W32SIM_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
W32SIM_API LPVOID GlobalLock(HGLOBAL memory);
W32SIM_API BOOL GlobalUnlock(HGLOBAL memory);
W32SIM_API SIZE_T GlobalSize(HGLOBAL memory);
// Null once freed; the block itself where it was no global memory.
W32SIM_API HGLOBAL GlobalFree(HGLOBAL memory);

W32SIM_API HWND GetActiveWindow(void);

constexpr size_t CCHDEVICENAME = 32;
constexpr size_t LF_FACESIZE = 32;

// The device mode's fixed part; the driver's own bytes (dmDriverExtra) follow it.
struct DEVMODEW {
  WCHAR dmDeviceName[CCHDEVICENAME];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  BYTE rest[144];
};
static_assert(sizeof(DEVMODEW) == 220 && offsetof(DEVMODEW, dmDriverExtra) == 70);

// Offsets in UTF-16 units from the block's start.
struct DEVNAMES {
  WORD wDriverOffset;
  WORD wDeviceOffset;
  WORD wOutputOffset;
  WORD wDefault;
};
static_assert(sizeof(DEVNAMES) == 8);

struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTW) == 92);

struct TEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
};
static_assert(sizeof(TEXTMETRICW) == 60);

struct POINT {
  LONG x;
  LONG y;
};
struct SIZE {
  LONG cx;
  LONG cy;
};

struct PRINTDLGW {
  DWORD lStructSize;
  HWND hwndOwner;
  HGLOBAL hDevMode;
  HGLOBAL hDevNames;
  HDC hDC;
  DWORD Flags;
  WORD nFromPage;
  WORD nToPage;
  WORD nMinPage;
  WORD nMaxPage;
  WORD nCopies;
  HINSTANCE hInstance;
  LPARAM_PRINT lCustData;
  void* lpfnPrintHook;
  void* lpfnSetupHook;
  LPCWSTR lpPrintTemplateName;
  LPCWSTR lpSetupTemplateName;
  HGLOBAL hPrintTemplate;
  HGLOBAL hSetupTemplate;
};
constexpr DWORD PD_NOSELECTION = 0x4;
constexpr DWORD PD_NOPAGENUMS = 0x8;
constexpr DWORD PD_PRINTSETUP = 0x40;

struct CHOOSEFONTW {
  DWORD lStructSize;
  HWND hwndOwner;
  HDC hDC;
  LOGFONTW* lpLogFont;
  int iPointSize;  // tenths of a point
  DWORD Flags;
  DWORD rgbColors;
  LPARAM_PRINT lCustData;
  void* lpfnHook;
  LPCWSTR lpTemplateName;
  HINSTANCE hInstance;
  LPWSTR lpszStyle;
  WORD nFontType;
  WORD alignment;
  int nSizeMin;
  int nSizeMax;
};
constexpr DWORD CF_SCREENFONTS = 0x1;
constexpr DWORD CF_INITTOLOGFONTSTRUCT = 0x40;
constexpr DWORD CF_LIMITSIZE = 0x2000;
constexpr DWORD CF_FIXEDPITCHONLY = 0x4000;

// FALSE when the user cancels (CommDlgExtendedError 0) or the dialog fails (its error).
W32SIM_API BOOL PrintDlgW(PRINTDLGW* dialog);
W32SIM_API BOOL ChooseFontW(CHOOSEFONTW* dialog);
W32SIM_API DWORD CommDlgExtendedError(void);

struct DOCINFOW {
  int cbSize;
  LPCWSTR lpszDocName;
  LPCWSTR lpszOutput;
  LPCWSTR lpszDatatype;
  DWORD fwType;
};

constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int MM_TEXT = 1;
constexpr int MM_ANISOTROPIC = 8;
constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_BOLD = 700;

W32SIM_API HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* mode);
W32SIM_API BOOL DeleteDC(HDC dc);
W32SIM_API int GetDeviceCaps(HDC dc, int index);
W32SIM_API int SetMapMode(HDC dc, int mode);
// Device and logical units convert by the window and viewport extents (1:1 until set).
W32SIM_API BOOL DPtoLP(HDC dc, POINT* points, int count);
W32SIM_API BOOL SetWindowExtEx(HDC dc, int x, int y, SIZE* previous);
W32SIM_API BOOL SetViewportExtEx(HDC dc, int x, int y, SIZE* previous);
W32SIM_API HFONT CreateFontIndirectW(const LOGFONTW* font);
W32SIM_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
W32SIM_API BOOL DeleteObject(HGDIOBJ object);
W32SIM_API BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
W32SIM_API int StartDocW(HDC dc, const DOCINFOW* document);
W32SIM_API int EndDoc(HDC dc);
W32SIM_API int StartPage(HDC dc);
W32SIM_API int EndPage(HDC dc);
W32SIM_API BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int units);
W32SIM_API BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
W32SIM_API BOOL LineTo(HDC dc, int x, int y);

// For tests: the recorded lines since the world opened, each ended by a line feed, into
// `buffer` of `size` bytes; the bytes they need with the terminator (nothing written where
// they do not fit).
W32SIM_API DWORD W32SimPrintLog(char* buffer, DWORD size);
// For tests: device contexts, fonts and global memory blocks alive now.
W32SIM_API uint32_t W32SimGdiObjectCount(void);
W32SIM_API uint32_t W32SimGlobalMemoryCount(void);
