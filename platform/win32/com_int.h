// The stand-in's COM objects: one reference count per object, the last release deleting it,
// and one count of the objects alive for every class the stand-in serves.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "w32sim/wmi.h"

namespace w32sim {

// The objects alive now, of every class.
std::atomic<uint32_t>& ComObjects();

inline bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Reference counting for an object of one interface; objects of several interfaces count
// their references in the same way through RefCounted.
class RefCounted {
 public:
  RefCounted() { ++ComObjects(); }
  virtual ~RefCounted() { --ComObjects(); }
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  ULONG AddReference() { return ++references_; }
  ULONG ReleaseReference() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

template <typename Interface>
class Object : public Interface, public RefCounted {
 public:
  HRESULT QueryInterface(const GUID&, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddReference(); }
  ULONG Release() override { return ReleaseReference(); }
};

// A GUID as "{8-4-4-4-12}" text, upper case; a text copied into task memory (CoTaskMemFree
// frees it), null when none is left (vds.cpp).
std::string GuidText(const GUID& guid);
LPWSTR TaskText(std::u16string_view text);

// The class factories beside the WMI locator's, called with the world lock held: each answers
// REGDB_E_CLASSNOTREG for a class that is not its own (shell.cpp, firewall.cpp, sysstate.cpp,
// sqlvdi.cpp).
HRESULT CreateShellObject(const GUID& classId, const GUID& interfaceId, void** object);
HRESULT CreateFirewallObject(const GUID& classId, const GUID& interfaceId, void** object);
HRESULT CreateSystemStateObject(const GUID& classId, const GUID& interfaceId, void** object);
// The WMI service's backup and restore class, registered while the world has its repository,
// and the impersonation level CoSetProxyBlanket set last (wbem.cpp).
HRESULT CreateWbemBackupObject(const GUID& classId, const GUID& interfaceId, void** object);
void NoteProxyImpersonation(DWORD impersonation);
// The SQL engine's virtual device set, registered while the world has the engine (sqlvdi.cpp).
HRESULT CreateSqlVdiObject(const GUID& classId, const GUID& interfaceId, void** object);

}  // namespace w32sim
