// The stand-in's GUID maker: random GUIDs of version 4 from this machine's random source.
#include <mutex>
#include <random>

#include "w32sim/wmi.h"
#include "w32sim_int.h"

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  {
    const std::lock_guard<std::mutex> lock(w32sim::WorldLock());
    if (const DWORD error = w32sim::EnterCall("CoCreateGuid")) return static_cast<HRESULT>(error);
  }
  std::random_device source;
  const auto word = [&source] { return static_cast<uint32_t>(source()); };
  guid->Data1 = word();
  const uint32_t middle = word();
  guid->Data2 = static_cast<uint16_t>(middle);
  // Version 4 in the third part's top nibble, the variant 10 in the first byte of the last.
  guid->Data3 = static_cast<uint16_t>(((middle >> 16) & 0x0FFF) | 0x4000);
  const uint32_t low = word();
  const uint32_t high = word();
  for (int i = 0; i < 4; ++i) {
    guid->Data4[i] = static_cast<uint8_t>(low >> (8 * i));
    guid->Data4[4 + i] = static_cast<uint8_t>(high >> (8 * i));
  }
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}
