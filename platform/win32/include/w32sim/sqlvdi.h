// The stand-in's virtual device set of the world's SQL engine (sqlengine.h): our own
// declarations of the COM class and interfaces the Windows build calls, each a prefix of the
// method table in its order (every method up to the last one called), with the 64-bit layouts.
//
// The client creates a set (CoCreateInstance of CLSID_SqlVirtualDeviceSet, in-process, asking
// for IID_SqlVirtualDeviceSet) and names it with Create (the default instance) or CreateEx (an
// instance by name; null or empty for the default one); a BACKUP or RESTORE statement naming
// VIRTUAL_DEVICE = '<name>' then opens it on the engine's side, which ends the client's
// GetConfiguration; the client opens the device by the set's name and serves its commands one
// at a time: 1 read (restore: fill the buffer), 2 write (backup: take the buffer), 3 clear
// error, 12 flush, each completed with CompleteCommand (0, ERROR_HANDLE_EOF 38 at the end of
// the data, ERROR_NOT_SUPPORTED 50). Once the engine is done GetCommand answers
// VD_E_CLOSE; a statement that fails aborts the set (VD_E_ABORT). Close ends the set, aborting
// a transfer that is not done. The engine chooses the transfer size: the instance's
// "transferSize", else 65,536 bytes. A backup flushes the device (12) after its data; the
// instance's "extraCommands" ("3,99") are issued without data before the first data command of
// a backup or restore, each to be completed with 0 or ERROR_NOT_SUPPORTED. Create, CreateEx,
// GetConfiguration, GetCommand and CompleteCommand are fault points of the world
// ("IClientVirtualDeviceSet::GetConfiguration", "IClientVirtualDevice::GetCommand", ...): an armed
// fault's error is the call's result.
#pragma once

#include "w32sim/wmi.h"

// {40700425-0080-11D2-851F-00C04FC21759}: class and interface.
inline constexpr GUID CLSID_SqlVirtualDeviceSet = {
    0x40700425, 0x0080, 0x11D2, {0x85, 0x1F, 0x00, 0xC0, 0x4F, 0xC2, 0x17, 0x59}};
inline constexpr GUID IID_SqlVirtualDeviceSet = CLSID_SqlVirtualDeviceSet;

// Results of the set and the device.
constexpr HRESULT VD_E_NOTOPEN = static_cast<HRESULT>(0x80770002);
constexpr HRESULT VD_E_TIMEOUT = static_cast<HRESULT>(0x80770003);
constexpr HRESULT VD_E_ABORT = static_cast<HRESULT>(0x80770004);
constexpr HRESULT VD_E_PROTOCOL = static_cast<HRESULT>(0x80770006);
constexpr HRESULT VD_E_INVALID = static_cast<HRESULT>(0x80770009);
constexpr HRESULT VD_E_CLOSE = static_cast<HRESULT>(0x8077000E);
constexpr HRESULT VD_E_INSTANCE_NAME = static_cast<HRESULT>(0x8077000F);

// Command codes.
constexpr DWORD VDC_Read = 1;
constexpr DWORD VDC_Write = 2;
constexpr DWORD VDC_ClearError = 3;
constexpr DWORD VDC_Flush = 12;

// The set's configuration: the client gives zeros and a device count of 1; GetConfiguration
// hands back the engine's, with the transfer size it uses.
struct VDConfig {
  DWORD deviceCount;
  DWORD features;
  DWORD prefixZoneSize;
  DWORD alignment;
  DWORD softFileMarkBlockSize;
  DWORD EOMWarningSize;
  DWORD serverTimeOut;
  DWORD blockSize;
  DWORD maxIODepth;
  DWORD maxTransferSize;
  DWORD bufferAreaSize;
};
static_assert(sizeof(VDConfig) == 44);

// One command: its code, the bytes a write holds or a read may fill, and their place.
struct VDC_Command {
  DWORD commandCode;
  DWORD size;
  uint64_t position;
  BYTE* buffer;
};
static_assert(sizeof(VDC_Command) == 24 && offsetof(VDC_Command, buffer) == 16);

struct IClientVirtualDevice : IUnknown {
  // `timeout` in milliseconds (0xFFFFFFFF: none): VD_E_TIMEOUT where no command came in it.
  virtual HRESULT GetCommand(DWORD timeout, VDC_Command** command) = 0;
  virtual HRESULT CompleteCommand(VDC_Command* command, DWORD completionCode,
                                  DWORD bytesTransferred, uint64_t position) = 0;
};

struct IClientVirtualDeviceSet : IUnknown {
  virtual HRESULT Create(LPCWSTR name, VDConfig* configuration) = 0;
  // VD_E_TIMEOUT while no statement opened the set within `timeout` milliseconds.
  virtual HRESULT GetConfiguration(DWORD timeout, VDConfig* configuration) = 0;
  virtual HRESULT OpenDevice(LPCWSTR name, IClientVirtualDevice** device) = 0;
  virtual HRESULT Close() = 0;
  // Ends the transfer at once: the statement fails, the device's calls answer VD_E_ABORT.
  virtual HRESULT SignalAbort() = 0;
  // The set's shared-memory calls, which the stand-in does not serve (E_NOTIMPL).
  virtual HRESULT OpenInSecondary(LPCWSTR name) = 0;
  virtual HRESULT GetBufferHandle(BYTE* buffer, DWORD* handle) = 0;
  virtual HRESULT MapBufferAddress(DWORD handle, BYTE** buffer) = 0;
  // VD_E_INSTANCE_NAME for an instance the world does not run.
  virtual HRESULT CreateEx(LPCWSTR instance, LPCWSTR name, VDConfig* configuration) = 0;
};
