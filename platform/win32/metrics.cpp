// The stand-in's system metrics (system.h): the clean-boot mode, from the safe-boot option
// Windows writes into the registry when it starts in a safe mode.
#include <cstring>

#include "w32sim/registry.h"
#include "w32sim/system.h"

int GetSystemMetrics(int index) {
  if (index != SM_CLEANBOOT) return 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS read =
      RegQueryValueExW(key, u"OptionValue", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
  // The minimal safe mode (1) and the directory-services repair mode (3) start without the
  // network; the network's safe mode (2) with it.
  switch (value) {
    case 1:
    case 3:
      return 1;
    case 2:
      return 2;
    default:
      return 0;
  }
}
