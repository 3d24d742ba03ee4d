// The stand-in's event-channel configuration calls: our own declarations of the three the
// Windows build makes, over the world's event logs (win32.h). A channel is a log whose key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<channel> the world's registry
// holds; its configuration is read when it is opened. Only the log file path is answered: the key's
// "File" value as written (REG_SZ or REG_EXPAND_SZ, its variables not expanded), an empty string
// for a key without one.
#pragma once

#include "w32sim/disk.h"
#include "w32sim/win32.h"

using EVT_HANDLE = void*;

// The configuration properties of a channel; the stand-in answers the log file path alone,
// every other property ERROR_NOT_SUPPORTED.
enum EVT_CHANNEL_CONFIG_PROPERTY_ID : DWORD {
  EvtChannelConfigEnabled = 0,
  EvtChannelConfigIsolation = 1,
  EvtChannelConfigType = 2,
  EvtChannelConfigOwningPublisher = 3,
  EvtChannelConfigClassicEventlog = 4,
  EvtChannelConfigAccess = 5,
  EvtChannelLoggingConfigRetention = 6,
  EvtChannelLoggingConfigAutoBackup = 7,
  EvtChannelLoggingConfigMaxSize = 8,
  EvtChannelLoggingConfigLogFilePath = 9,
};

enum : DWORD {
  EvtVarTypeNull = 0,
  EvtVarTypeString = 1,
};

// A property's value: the union's word, then its count and type. A string's text follows the
// variant in the caller's buffer, which the string pointer points into.
struct EVT_VARIANT {
  union {
    LPCWSTR StringVal;
    ULONGLONG UInt64Val;
  };
  DWORD Count;
  DWORD Type;
};
static_assert(sizeof(EVT_VARIANT) == 16);
using PEVT_VARIANT = EVT_VARIANT*;

constexpr DWORD ERROR_EVT_CHANNEL_NOT_FOUND = 15007;

// A channel of this machine (`session` null, `flags` 0); null with the last error:
// ERROR_EVT_CHANNEL_NOT_FOUND for a channel the world has no key of, ERROR_INVALID_HANDLE for a
// session (the world has no remote ones), ERROR_INVALID_PARAMETER for a missing name or flags.
W32SIM_API EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE session, LPCWSTR channelPath, DWORD flags);
// The property into `buffer` of `bufferSize` bytes, `*bufferUsed` the bytes it needs; a buffer
// too small (or none) gets ERROR_INSUFFICIENT_BUFFER with that size, nothing written.
W32SIM_API BOOL EvtGetChannelConfigProperty(EVT_HANDLE channelConfig,
                                            EVT_CHANNEL_CONFIG_PROPERTY_ID propertyId, DWORD flags,
                                            DWORD bufferSize, PEVT_VARIANT buffer,
                                            DWORD* bufferUsed);
// Closes a handle of these calls; ERROR_INVALID_HANDLE for any other. A failure set by name
// ("EvtClose") leaves the handle open.
W32SIM_API BOOL EvtClose(EVT_HANDLE object);
