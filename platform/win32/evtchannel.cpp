// The stand-in's event-channel configurations: a channel is a log of the world's registry, and
// the one property answered is the log file path its key names.
#include <cstring>

#include "w32sim/winevt.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Records the error and yields FALSE, so a BOOL call can refuse in one return statement;
// EvtOpenChannelConfig returns a handle and sets the error itself.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// The log path is read once, at open, and kept with the handle, so a later registry change does
// not show through a handle already open.
EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE session, LPCWSTR channelPath, DWORD flags) {
  if (channelPath == nullptr || *channelPath == u'\0' || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (session != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("EvtOpenChannelConfig")) {
    SetLastError(error);
    return nullptr;
  }
  const Section* key = FindRegistryKey(world, kEventLogKeys + Wtf8FromUtf16(channelPath));
  if (key == nullptr) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  std::u16string file;
  RegistryValue value;
  // A channel without the file value still opens, with an empty path; a value that is no text is
  // treated the same way.
  if (FindRegistryValue(*key, kEventLogFileValue, &value) && !RegistryText(value, &file))
    file.clear();
  // One allocated byte lends its address as the handle. The map entry owns it, so no two open
  // configurations share an address.
  auto handle = std::make_unique<char>();
  const void* made = handle.get();
  world.eventChannels[made] = {std::move(handle), std::move(file)};
  return const_cast<void*>(made);
}

BOOL EvtGetChannelConfigProperty(EVT_HANDLE channelConfig,
                                 EVT_CHANNEL_CONFIG_PROPERTY_ID propertyId, DWORD flags,
                                 DWORD bufferSize, PEVT_VARIANT buffer, DWORD* bufferUsed) {
  if (bufferUsed == nullptr || flags != 0 || (buffer == nullptr && bufferSize != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto found = world.eventChannels.find(channelConfig);
  if (found == world.eventChannels.end()) return Fail(ERROR_INVALID_HANDLE);
  if (const DWORD error = EnterCall("EvtGetChannelConfigProperty")) return Fail(error);
  if (propertyId != EvtChannelLoggingConfigLogFilePath) return Fail(ERROR_NOT_SUPPORTED);
  const std::u16string& path = found->second.second;
  // The variant and its text share the caller's buffer: a 10-character path needs the variant plus
  // 22 bytes. The size is reported before the length check, so a null buffer of size 0 can ask for
  // it.
  const size_t needed = sizeof(EVT_VARIANT) + (path.size() + 1) * sizeof(char16_t);
  *bufferUsed = static_cast<DWORD>(needed);
  if (bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* text = reinterpret_cast<char16_t*>(buffer + 1);
  std::memcpy(text, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  // Points into the caller's own buffer, so the string lives only as long as that buffer.
  buffer->StringVal = text;
  buffer->Count = 0;
  buffer->Type = EvtVarTypeString;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL EvtClose(EVT_HANDLE object) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (world.eventChannels.find(object) == world.eventChannels.end()) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  // Counted, so a test sees every opened configuration closed; a failed close keeps it open.
  if (const DWORD error = EnterCall("EvtClose")) return Fail(error);
  world.eventChannels.erase(object);
  return TRUE;
}
