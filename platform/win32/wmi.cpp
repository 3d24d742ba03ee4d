// The stand-in's COM basics and its WMI: a locator that connects to the world's objects, which
// a query hands out one at a time with their text properties.
#include "w32sim/wmi.h"

#include <atomic>
#include <cstring>
#include <map>

#include "com_int.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Serves WMI queries from the sections of the world's "wmi" file. CoCreateInstance gives a
// Locator, its ConnectServer gives a Services, ExecQuery copies the matching sections into an
// Enumerator, and Next wraps each copy in a ClassObject. From that copy on, results no longer
// depend on the world, so later changes to it don't reach an open enumeration. The world lock is
// held wherever the world is read or EnterCall runs, and an error armed for the call becomes its
// result. Property text leaves as a BSTR that the caller frees, usually through VariantClear.
constexpr char kWmiFile[] = "wmi";
constexpr HRESULT kInvalidNamespace = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80041024);

using Properties = std::map<std::u16string, std::u16string>;

class ClassObject final : public Object<IWbemClassObject> {
 public:
  explicit ClassObject(Properties properties) : properties_(std::move(properties)) {}
  HRESULT GetQualifierSet(void**) override { return kNotSupported; }
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    if (name == nullptr || value == nullptr) return E_POINTER;
    // ExecQuery stores the property names folded, so folding the asked name here makes the lookup
    // ignore case.
    const auto found = properties_.find(FoldCase(name));
    if (found == properties_.end()) return WBEM_E_NOT_FOUND;
    // Overwrites the caller's variant without freeing what it held; a variant used in a loop must
    // go through VariantClear between calls.
    VariantInit(value);
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(found->second.c_str());
    return S_OK;
  }

 private:
  Properties properties_;
};

class Enumerator final : public Object<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<Properties> objects) : objects_(std::move(objects)) {}
  HRESULT Reset() override { return kNotSupported; }  // forward only
  // With three objects left, a count of 5 hands out 3 and returns WBEM_S_FALSE, while a count of 3
  // returns S_OK and the call after it gives 0 with WBEM_S_FALSE. The time-out is ignored, since
  // the objects are already in memory.
  HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return E_POINTER;
    *returned = 0;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      if (const DWORD error = EnterCall("IEnumWbemClassObject::Next")) {
        // The armed value is returned unconverted, so a test arms the HRESULT itself: a plain
        // Win32 code such as 5 is positive and would pass SUCCEEDED.
        return static_cast<HRESULT>(error);
      }
    }
    while (*returned < count && next_ < objects_.size()) {
      objects[(*returned)++] = new ClassObject(objects_[next_++]);
    }
    return *returned == count ? S_OK : WBEM_S_FALSE;
  }

 private:
  std::vector<Properties> objects_;
  size_t next_ = 0;
};

class Services final : public Object<IWbemServices> {
 public:
  HRESULT OpenNamespace(BSTR, LONG, void*, void**, void**) override { return kNotSupported; }
  HRESULT CancelAsyncCall(void*) override { return kNotSupported; }
  HRESULT QueryObjectSink(LONG, void**) override { return kNotSupported; }
  HRESULT GetObject(BSTR, LONG, void*, void**, void**) override { return kNotSupported; }
  HRESULT GetObjectAsync(BSTR, LONG, void*, void*) override { return kNotSupported; }
  HRESULT PutClass(void*, LONG, void*, void**) override { return kNotSupported; }
  HRESULT PutClassAsync(void*, LONG, void*, void*) override { return kNotSupported; }
  HRESULT DeleteClass(BSTR, LONG, void*, void**) override { return kNotSupported; }
  HRESULT DeleteClassAsync(BSTR, LONG, void*, void*) override { return kNotSupported; }
  HRESULT CreateClassEnum(BSTR, LONG, void*, void**) override { return kNotSupported; }
  HRESULT CreateClassEnumAsync(BSTR, LONG, void*, void*) override { return kNotSupported; }
  HRESULT PutInstance(void*, LONG, void*, void**) override { return kNotSupported; }
  HRESULT PutInstanceAsync(void*, LONG, void*, void*) override { return kNotSupported; }
  HRESULT DeleteInstance(BSTR, LONG, void*, void**) override { return kNotSupported; }
  HRESULT DeleteInstanceAsync(BSTR, LONG, void*, void*) override { return kNotSupported; }
  HRESULT CreateInstanceEnum(BSTR, LONG, void*, void**) override { return kNotSupported; }
  HRESULT CreateInstanceEnumAsync(BSTR, LONG, void*, void*) override { return kNotSupported; }
  // A class without a section is no error: the caller gets an enumerator whose first Next returns
  // nothing.
  HRESULT ExecQuery(BSTR language, BSTR query, LONG, void*,
                    IEnumWbemClassObject** objects) override {
    if (objects == nullptr || language == nullptr || query == nullptr) return E_POINTER;
    *objects = nullptr;
    const std::u16string prefix = u"SELECT * FROM ";
    const std::u16string folded = FoldCase(query);
    if (FoldCase(language) != u"WQL" || !folded.starts_with(prefix)) return WBEM_E_INVALID_QUERY;
    // All text after the prefix is the class name: "select * from Win32_Service" gives
    // "WIN32_SERVICE". A WHERE clause would become part of that name.
    const std::string className = Wtf8FromUtf16(folded.substr(prefix.size()));
    std::vector<Properties> found;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      World& world = CurrentWorld();
      if (const DWORD error = EnterCall("IWbemServices::ExecQuery")) {
        return static_cast<HRESULT>(error);
      }
      // Each section of that name is one instance, handed out in the file's order.
      for (const Section& section : world.files[kWmiFile].sections) {
        if (FoldBytes(section.name) != className) continue;
        Properties properties;
        for (const Entry& entry : section.entries) {
          std::u16string name;
          std::u16string value;
          // An entry whose key or value does not convert is left out, and the object keeps its
          // other properties. Of two keys that differ in case alone, the later one wins.
          if (Utf16FromWtf8(entry.key, &name) && Utf16FromWtf8(entry.value, &value)) {
            properties[FoldCase(name)] = value;
          }
        }
        found.push_back(std::move(properties));
      }
    }
    *objects = new Enumerator(std::move(found));
    return S_OK;
  }
};

class Locator final : public Object<IWbemLocator> {
 public:
  HRESULT ConnectServer(BSTR nameSpace, BSTR, BSTR, BSTR, LONG, BSTR, void*,
                        IWbemServices** services) override {
    if (services == nullptr || nameSpace == nullptr) return E_POINTER;
    *services = nullptr;
    // The name is compared whole after folding, so "root\cimv2" connects but a form with a server
    // in front does not. This check comes before EnterCall, so a refused namespace is not counted
    // as a call.
    if (FoldCase(nameSpace) != u"ROOT\\CIMV2") return kInvalidNamespace;
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall("IWbemLocator::ConnectServer")) {
      return static_cast<HRESULT>(error);
    }
    // Lets a world play a machine whose WMI service is stopped: the locator can still be created,
    // and connecting is what fails.
    if (world.files[kWmiFile].Value("service", "state") == "stopped") {
      return HRESULT_RPC_SERVER_UNAVAILABLE;
    }
    *services = new Services;
    return S_OK;
  }
};

}  // namespace

HRESULT CoCreateInstance(const GUID& classId, IUnknown* outer, DWORD, const GUID& interfaceId,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall("CoCreateInstance")) return static_cast<HRESULT>(error);
    // Aggregation is refused for all classes alike.
    if (outer != nullptr) return REGDB_E_CLASSNOTREG;
    if (!SameGuid(classId, CLSID_WbemLocator)) {
      // Each helper answers REGDB_E_CLASSNOTREG for a class that is not its own, which passes the
      // request on; any other result, failure included, is final. They run with the world lock
      // held and so must not take it.
      const HRESULT shell = CreateShellObject(classId, interfaceId, object);
      if (shell != REGDB_E_CLASSNOTREG) return shell;
      const HRESULT firewall = CreateFirewallObject(classId, interfaceId, object);
      if (firewall != REGDB_E_CLASSNOTREG) return firewall;
      const HRESULT state = CreateSystemStateObject(classId, interfaceId, object);
      if (state != REGDB_E_CLASSNOTREG) return state;
      const HRESULT wbem = CreateWbemBackupObject(classId, interfaceId, object);
      return wbem != REGDB_E_CLASSNOTREG ? wbem : CreateSqlVdiObject(classId, interfaceId, object);
    }
    // Uses count, as indexing would add an empty "wmi" file and make the class look registered
    // from then on.
    if (world.files.count(kWmiFile) == 0) return REGDB_E_CLASSNOTREG;
  }
  if (!SameGuid(interfaceId, IID_IWbemLocator)) return E_NOINTERFACE;
  *object = static_cast<IWbemLocator*>(new Locator);
  return S_OK;
}

// Of the security settings, the impersonation level alone is noted; the others are accepted and
// ignored.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, WCHAR*, DWORD, DWORD impersonation, void*,
                          DWORD) {
  if (proxy == nullptr) return E_POINTER;
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD error = EnterCall("CoSetProxyBlanket")) return static_cast<HRESULT>(error);
  NoteProxyImpersonation(impersonation);
  return S_OK;
}

// For "abc" the block has 2 + 3 + 1 = 6 units: the byte length 6 in the first two, then the text
// and its terminator. The result points at the text, so it must be freed with SysFreeString and
// not with delete.
BSTR SysAllocString(LPCWSTR text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::char_traits<char16_t>::length(text);
  // The length in bytes before the text, as Windows keeps it.
  auto* block = new WCHAR[2 + length + 1];
  const uint32_t bytes = static_cast<uint32_t>(length * sizeof(WCHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  std::memcpy(block + 2, text, (length + 1) * sizeof(WCHAR));
  return block + 2;
}

void SysFreeString(BSTR text) {
  // Steps back over the two units of the length to the address that new returned.
  if (text != nullptr) delete[](text - 2);
}

// For a variant with no content yet: a string it already owns would be lost, which is what
// VariantClear is for.
void VariantInit(VARIANT* value) {
  if (value != nullptr) *value = VARIANT{};
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  // Strings are the one content freed here. The reset that follows makes a second clear harmless,
  // as the type is then no longer VT_BSTR.
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  *value = VARIANT{};
  return S_OK;
}

namespace w32sim {

// The process's one object counter, kept outside the world, so opening or closing a world does not
// reset it. It is atomic because it is read without the world lock.
std::atomic<uint32_t>& ComObjects() {
  static std::atomic<uint32_t> objects{0};
  return objects;
}

}  // namespace w32sim

uint32_t W32SimComObjectCount(void) {
  return ComObjects().load();
}
