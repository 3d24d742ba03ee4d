// The Virtual Disk Service client: loading the service, the providers and the lookups of the
// service's objects, the volume type, the waits for asynchronous operations, the mapping
// tables, the reserved space at the end of a disk, formatting, and the disk operations.
#include "sup++/win/kvdsapi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "kvdsapi_int.h"
#include "kwin_int.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/win/kwinmountmgrapi.h"
#include "sup/fault.h"
#include "sup/identity.h"
#include "sup/osdwindisk.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace KB {

namespace {

// Goes into each error raised through Raise, and into the one DismountAllDiskVolumes builds itself
// with MakeWinError.
constexpr char kSourceFile[] = "sup++/win/kvdsapi";
// Trace writes its lines under this mask. InitializeBasicDisk also raises a failed CreatePack with
// it, where most COM failures here go out as TRACE_CRITICAL.
constexpr TRACE_MESSAGE TRACE_VDS = static_cast<TRACE_MESSAGE>(31);
// Raised as a KB_ERROR, which sets it apart from a COM failure of the same lookup. The mask
// varies: FindProvider and SearchAll use TRACE_SUP_EXC, the pack lookups and
// FindBasicVolumeInterface use TRACE_CRITICAL.
constexpr unsigned int kNotFound = 64;
// Ten seconds. It is the value handed to PrvProbeAt before a format and for both pauses of
// InitializeRemovableDiskDevice; what PrvProbeAt returns is the delay used.
constexpr uint32_t kFormatPauseMs = 10000;
// Read and write access, shared for reading and writing, an existing device only.
constexpr uint32_t kOpenDevice = 15;
// 1 MiB in bytes, the least AdjustForReservedSpace keeps free at the end of a disk. A cylinder
// larger than this takes its place.
constexpr unsigned long long kMinimumReserved = 0x100000;
// A GPT name keeps its first 35 units and its terminator.
constexpr size_t kGptNameUnits = 35;
// The extent list of a disk VDS has no extents for: these mean "not a superfloppy".
constexpr unsigned int kVdsObjectNotFound = 0x80042444;
constexpr unsigned int kVdsDiskNotInitialised = 0x80042519;

// FindProvider compares these two identifiers with the id in a provider's properties, so a match
// depends neither on the provider's display name nor on the order of the enumeration.
constexpr GUID kDynamicProvider = {
    0xA86AE501, 0xEF73, 0x4C8D, {0x82, 0x7E, 0x98, 0xBA, 0x50, 0x46, 0xB0, 0x5F}};
constexpr GUID kBasicProvider = {
    0xCA7DE14F, 0x5BC8, 0x48FD, {0x93, 0xDE, 0xA1, 0x95, 0x27, 0xB0, 0x45, 0x9E}};

// Declared noreturn, so a function with a return value, such as GetVdsPartitionStyle, can end in a
// Raise with no return after it. The line is passed in because __LINE__ has to be taken where the
// error is found, not here.
[[noreturn]] void Raise(TRACE_MESSAGE mask, unsigned int code, KErrorBase::ERROR_TYPE type,
                        char const* function, unsigned int line) {
  RaiseWin(mask, code, type, kSourceFile, function, line);
}

// Tests the sign alone, so S_FALSE and the other success codes pass. Where S_FALSE has a meaning
// of its own, as at the end of an enumeration, the caller must compare the result itself. An
// interface pointer the call should have filled needs a separate null test too.
void Check(HRESULT result, char const* function, unsigned int line) {
  if (result < 0) {
    Raise(TRACE_CRITICAL, static_cast<unsigned int>(result), KErrorBase::COM_ERROR, function, line);
  }
}

// Pieces of a trace line: a number the logger writes in hexadecimal.
struct Hex {
  // The wrapper type is what selects the hexadecimal Put; the same number passed bare would go to
  // the plain unsigned long long overload.
  unsigned long long value;
};
struct Size {
  unsigned long long value;
};

// These overloads are what Log chooses from for the pieces of a trace line. One for a new type
// belongs above Log, so that the template's name lookup finds it.
void Put(KLogBase& log, char const* text) {
  log << text;
}
void Put(KLogBase& log, KString const& text) {
  log << text;
}
void Put(KLogBase& log, bool value) {
  log << static_cast<int>(value);
}
void Put(KLogBase& log, int value) {
  log << value;
}
void Put(KLogBase& log, unsigned int value) {
  log << value;
}
// unsigned long is a type of its own in C++, even where it is as wide as unsigned int. Without
// this overload a disk index would be an ambiguous call among the other integer overloads.
void Put(KLogBase& log, unsigned long value) {
  log << static_cast<unsigned long long>(value);
}
void Put(KLogBase& log, unsigned long long value) {
  log << value;
}
void Put(KLogBase& log, Hex value) {
  log << KLogTypes::HEX << value.value;
}
void Put(KLogBase& log, Size value) {
  log << KLogTypes::SIZE << value.value;
}
void Put(KLogBase& log, KWinUtil::KWinGuid const& guid) {
  log << guid.GetString();
}
void Put(KLogBase& log, KDisk const& disk) {
  log << disk.GetMessageLogString();
}
void Put(KLogBase& log, KError const& error) {
  log << error;
}
void Put(KLogBase& log, KVolume const& volume) {
  // A trace line never fails its member: a volume whose label cannot be read has none.
  KString label;
  try {
    label = volume.GetLabel();
  } catch (KError const&) {
    label.Empty();
  }
  // A volume with an empty label and one whose label could not be read both show as "NO LABEL", so
  // the GUID path behind it is what identifies the volume in the log.
  log << (label.IsEmpty() ? KString("NO LABEL") : label) << " " << volume.GetGuidPath();
}
void Put(KLogBase& log, KVolumePlex::_tagEXTENT_INFO const& extent) {
  log << "disk index: " << static_cast<unsigned int>(extent.diskIndex)
      << " type: " << static_cast<unsigned int>(extent.type) << " offset: " << KLogTypes::HEX
      << static_cast<unsigned long long>(extent.offset) << " size: " << KLogTypes::SIZE
      << static_cast<unsigned long long>(extent.size);
}
void Put(KLogBase& log, PARTITION_INFORMATION_EX const& entry) {
  log << "style: " << static_cast<int>(entry.PartitionStyle) << " offset: " << KLogTypes::HEX
      << static_cast<unsigned long long>(entry.StartingOffset.QuadPart)
      << " length: " << KLogTypes::HEX
      << static_cast<unsigned long long>(entry.PartitionLength.QuadPart)
      << " number: " << static_cast<unsigned int>(entry.PartitionNumber);
}
void Put(KLogBase& log, KDisk::_tagPART_INFO const& partition) {
  log << "index: " << static_cast<unsigned int>(partition.index) << " offset: " << KLogTypes::HEX
      << partition.offset.GetDword64() << " length: " << KLogTypes::HEX
      << partition.length.GetDword64();
}

// The arguments are evaluated by the caller before the mask is tested, so a costly or throwing
// expression in a trace line runs even with tracing off. Only the formatting in Put is saved. The
// pieces are written left to right with nothing between them, so spaces belong in the texts.
template <typename... Pieces>
void Log(TRACE_MESSAGE mask, Pieces const&... pieces) {
  KLog* logger = SvcGetGlobalLogger();
  if (logger == nullptr || !SvcIsMessageEnabled(mask)) return;
  *logger << mask << "[KB::KVdsApi] ";
  (Put(*logger, pieces), ...);
  *logger << KLogTypes::ENDL;
}

template <typename... Pieces>
void Trace(Pieces const&... pieces) {
  Log(TRACE_VDS, pieces...);
}

// The UTF-8 text of a VDS string.
KString Text(LPCWSTR text) {
  // A null string becomes an empty KString. A caller that must tell a missing name from an empty
  // one tests the pointer itself, as the volume lookups do. The cast relies on wchar_t being 16
  // bits wide, as it is on Windows.
  return text == nullptr ? KString() : KString(reinterpret_cast<unsigned short const*>(text));
}

// The property records' strings are the caller's to free.
struct DiskProperties : VDS_DISK_PROP {
  // The base is zeroed so that the string pointers are null until GetProperties fills them. If
  // that call fails, the destructor frees nulls, which CoTaskMemFree ignores.
  DiskProperties() : VDS_DISK_PROP{} {}
  ~DiskProperties() {
    for (LPWSTR text :
         {pwszDiskAddress, pwszName, pwszFriendlyName, pwszAdaptorName, pwszDevicePath}) {
      CoTaskMemFree(text);
    }
  }
  // A copy would hold the same string pointers, and both destructors would free them. The property
  // records below forbid copying for the same reason.
  DiskProperties(DiskProperties const&) = delete;
  DiskProperties& operator=(DiskProperties const&) = delete;
};
struct VolumeProperties : VDS_VOLUME_PROP {
  VolumeProperties() : VDS_VOLUME_PROP{} {}
  ~VolumeProperties() { CoTaskMemFree(pwszName); }
  VolumeProperties(VolumeProperties const&) = delete;
  VolumeProperties& operator=(VolumeProperties const&) = delete;
};
struct ProviderProperties : VDS_PROVIDER_PROP {
  ProviderProperties() : VDS_PROVIDER_PROP{} {}
  ~ProviderProperties() {
    CoTaskMemFree(pwszName);
    CoTaskMemFree(pwszVersion);
  }
  ProviderProperties(ProviderProperties const&) = delete;
  ProviderProperties& operator=(ProviderProperties const&) = delete;
};
struct PackProperties : VDS_PACK_PROP {
  PackProperties() : VDS_PACK_PROP{} {}
  ~PackProperties() { CoTaskMemFree(pwszName); }
  PackProperties(PackProperties const&) = delete;
  PackProperties& operator=(PackProperties const&) = delete;
};
// An extent array that QueryExtents handed out.
struct ExtentArray {
  // Freed at the end of the scope, also when converting an extent throws. The elements hold
  // identifiers and numbers but no pointers, so the one free is enough.
  VDS_DISK_EXTENT* extents = nullptr;
  LONG count = 0;
  ~ExtentArray() { CoTaskMemFree(extents); }
};

// A GUID is 16 bytes without padding, so equal bytes and equal identifiers are the same thing.
bool SameGuid(GUID const& a, GUID const& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Reads an enumeration one object at a time: `visit` returns true to stop. False at the end,
// which must be S_FALSE.
template <typename Visit>
bool Walk(IEnumVdsObject* objects, Visit const& visit, char const* function) {
  // The reference lives for one turn of the loop, so a visitor that wants to keep the object must
  // store it in a CComPtr of its own. The enumerator is not reset: a second Walk over the same one
  // goes on where the first stopped, which is why the lookups query a new enumeration each time.
  for (;;) {
    CComPtr<IUnknown> object;
    ULONG fetched = 0;
    const HRESULT result = objects->Next(1, &object, &fetched);
    if (result == S_FALSE) return false;
    // With one object asked for, any result but S_OK or S_FALSE is an error here, unknown success
    // codes included. Check would let those through.
    if (result != S_OK) {
      Raise(TRACE_CRITICAL, static_cast<unsigned int>(result), KErrorBase::COM_ERROR, function,
            __LINE__);
    }
    if (object == nullptr)
      Raise(TRACE_CRITICAL, E_POINTER, KErrorBase::COM_ERROR, function, __LINE__);
    // True means that a visitor found what it wanted, false that the list ran out. Visitors that
    // only collect return false throughout, and their callers ignore the result.
    if (visit(object)) return true;
  }
}

// The returned pointer owns the reference that QueryInterface added. Errors carry the caller's
// function name but a line number inside this helper, so it is the name that leads to the failing
// call.
template <typename Q>
CComPtr<Q> Query(IUnknown* object, GUID const& iid, char const* function) {
  CComPtr<Q> out;
  Check(object->QueryInterface(iid, reinterpret_cast<void**>(&out)), function, __LINE__);
  if (out == nullptr)
    Raise(TRACE_CRITICAL, E_NOINTERFACE, KErrorBase::COM_ERROR, function, __LINE__);
  return out;
}

// ASCII letters folded, as volume names compare.
std::u16string Folded(KString const& text) {
  std::u16string wide = WideText(text);
  for (char16_t& unit : wide) unit = FoldedUnit(unit);
  return wide;
}

}  // namespace

// The service is not contacted here. That waits for the first Initialize, so an object can be
// built where VDS is not available.
KVdsApi::KVdsApi(char const* name) : KBase(name, true) {}

// Takes the lock of the object being copied, so the copy cannot catch Load halfway through. A copy
// of a loaded object shares its service and does not load again; a copy of one not yet loaded does
// its own loading on first use.
KVdsApi::KVdsApi(KVdsApi const& other) : KBase(other) {
  KCritSecScopeLock lock(other.m_loadLock, "KCritSecScopeLock");
  m_serviceLoader = other.m_serviceLoader;
  m_service = other.m_service;
  m_serverInfo = other.m_serverInfo;
  m_query = other.m_query;
  m_initialized = other.m_initialized;
}

// The service is let go before the loader it came from. Load normally drops the loader itself once
// LoadService has returned, so the second release usually finds nothing to do.
KVdsApi::~KVdsApi() {
  m_service.Release();
  m_serviceLoader.Release();
}

void KVdsApi::Initialize() const {
  // In this mode nothing is loaded and no error is raised here. The failure comes later, from
  // Service, which finds no service pointer and raises SVC_BAD_ARGUMENT.
  if (SvcIsDrMode() != 0) return;
  KCritSecScopeLock lock(m_loadLock, "KCritSecScopeLock");
  // Tested under the lock, so of several threads that arrive first, one loads and the others wait
  // and then return here.
  if (m_initialized) return;
  Load();
}

// Runs with m_loadLock held by Initialize and reports its errors under that name. The path goes
// from CoCreateInstanceEx to the loader object and from its LoadService to the service. The
// calling thread must have initialised COM already; this function does not do it.
void KVdsApi::Load() const {
  constexpr char kFunction[] = "KB::KVdsApi::Initialize";
  // Both structures are members, so they are set afresh for a retry that follows a failed attempt.
  m_serverInfo = COSERVERINFO{};
  m_query = MULTI_QI{&IID_IVdsServiceLoader, nullptr, S_OK};
  const HRESULT created =
      CoCreateInstanceEx(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                         &m_serverInfo, 1, &m_query);
  // The loader's reference is ours whatever the results say.
  m_serviceLoader.Attach(static_cast<IVdsServiceLoader*>(m_query.pItf));
  // The reference now belongs to m_serviceLoader. A raw pointer left here would outlive the
  // release below, and the copy constructor would carry it into other objects.
  m_query.pItf = nullptr;
  // Two results to look at: the first is that of the call as a whole, the second that of the one
  // interface asked for.
  Check(created, kFunction, __LINE__);
  Check(m_query.hr, kFunction, __LINE__);
  if (m_serviceLoader == nullptr)
    Raise(TRACE_CRITICAL, E_POINTER, KErrorBase::COM_ERROR, kFunction, __LINE__);
  CComPtr<IVdsService> service;
  const HRESULT loaded = m_serviceLoader->LoadService(nullptr, &service);
  // Dropped before the result is checked, so a failed LoadService does not leave the loader held.
  m_serviceLoader.Release();
  Check(loaded, kFunction, __LINE__);
  m_service = service;
  // Set last. Any throw above leaves it false, and the next Initialize starts the loading again
  // instead of working with half of it.
  m_initialized = true;
}

// The way to the service for the lookups. It initialises first, so a lookup may be the first call
// made on the object. The pointer returned is borrowed: m_service keeps the reference, and a
// caller must not release it.
IVdsService* KVdsApi::Service(char const* function) const {
  Initialize();
  KCritSecScopeLock lock(m_loadLock, "KCritSecScopeLock");
  if (m_service == nullptr)
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, function, __LINE__);
  return m_service;
}

// Blocks until the operation has ended; there is no time limit. A caller that passes `output` owns
// any interface reference that comes back in it, as CreateAndFormatDynamicVolume does with the new
// volume. With null, a local record takes the output.
void KVdsApi::WaitForAsyncOperations(CComPtr<IVdsAsync>& async, VDS_ASYNC_OUTPUT* output) const {
  constexpr char kFunction[] = "KB::KVdsApi::WaitForAsyncOperations";
  Trace("Waiting for async operation");
  if (async == nullptr)
    Raise(TRACE_CRITICAL, E_POINTER, KErrorBase::COM_ERROR, kFunction, __LINE__);
  VDS_ASYNC_OUTPUT own{};
  HRESULT result = S_OK;
  Check(async->Wait(&result, output != nullptr ? output : &own), kFunction, __LINE__);
  // A successful Wait says only that the operation is over. Its outcome is in `result`, and
  // without this second test a failed format or clean would pass as done.
  Check(result, kFunction, __LINE__);
}

uint32_t KVdsApi::GetFilesystemTypeFromString(KString const& name) const {
  struct Mapping {
    char16_t const* name;
    uint32_t type;
  };
  // The names are in lower case because the input is folded before an exact comparison: "NTFS"
  // becomes "ntfs" and gives VDS_FST_NTFS, while "fat" alone equals none of the three and raises.
  static constexpr Mapping kTypes[] = {
      {u"ntfs", VDS_FST_NTFS}, {u"fat16", VDS_FST_FAT}, {u"fat32", VDS_FST_FAT32}};
  const std::u16string folded = Folded(name);
  for (Mapping const& one : kTypes) {
    if (folded == one.name) return one.type;
  }
  // FormatVolume relies on this path ending in a throw: it catches the error and leaves the volume
  // unformatted.
  Log(TRACE_CRITICAL, "Unknown file system type ", name);
  Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR,
        "KB::KVdsApi::GetFilesystemTypeFromString", __LINE__);
}

// The two enumerations number the styles differently: MBR is 0 for Windows and 1 for VDS, GPT is 1
// and 2. A plain cast would therefore turn GPT into MBR. A raw disk has no counterpart here and
// raises, so callers need a disk or partition whose style is known.
uint32_t KVdsApi::GetVdsPartitionStyle(_PARTITION_STYLE style) const {
  Initialize();
  switch (style) {
    case PARTITION_STYLE_MBR:
      return VDS_PST_MBR;
    case PARTITION_STYLE_GPT:
      return VDS_PST_GPT;
    default:
      Log(TRACE_CRITICAL, "Unrecognized partition type ", static_cast<int>(style));
      Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR,
            "KB::KVdsApi::GetVdsPartitionStyle", __LINE__);
  }
}

// Reads the id of one software provider after the other and hands out the first that matches.
// `out` is assigned only then; a list without the id ends in kNotFound. CreateLdmPack and the pack
// lookups build on this, so a missing provider reaches their callers as the same code as a missing
// pack.
void KVdsApi::FindProvider(KWinUtil::KWinGuid const& id, CComPtr<IVdsSwProvider>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindProvider";
  Trace("Looking for provider of id ", id);
  CComPtr<IEnumVdsObject> providers;
  Check(Service(kFunction)->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers), kFunction,
        __LINE__);
  const GUID wanted = id;
  const bool found = Walk(
      providers,
      [&](IUnknown* object) {
        CComPtr<IVdsProvider> provider = Query<IVdsProvider>(object, IID_IVdsProvider, kFunction);
        ProviderProperties properties;
        Check(provider->GetProperties(&properties), kFunction, __LINE__);
        if (!SameGuid(properties.id, wanted)) {
          Trace("No match for id ", KWinUtil::GuidToString(properties.id));
          return false;
        }
        // A provider of the id that is no software provider cannot serve a caller.
        CComPtr<IVdsSwProvider> software;
        // Queried by hand instead of through Query, so that a provider lacking the interface is
        // reported as SVC_BAD_ARGUMENT rather than with a COM code.
        const HRESULT result =
            provider->QueryInterface(IID_IVdsSwProvider, reinterpret_cast<void**>(&software));
        if (result < 0 || software == nullptr) {
          Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
        }
        out = software;
        return true;
      },
      kFunction);
  if (found) return;
  Trace("Failed to find provider of id ", id);
  Raise(TRACE_SUP_EXC, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
}

void KVdsApi::FindDynamicProvider(CComPtr<IVdsSwProvider>& out) const {
  FindProvider(KWinUtil::KWinGuid(kDynamicProvider), out);
}

void KVdsApi::FindBasicProvider(CComPtr<IVdsSwProvider>& out) const {
  FindProvider(KWinUtil::KWinGuid(kBasicProvider), out);
}

namespace {

// Walks every pack of every software provider, handing each pack's volumes or disks to
// `search`; true as soon as it finds.
template <typename Search>
bool SearchPacks(IVdsService* service, bool disks, Search const& search, char const* function) {
  CComPtr<IEnumVdsObject> providers;
  Check(service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers), function, __LINE__);
  // The inner Walk's result is the answer of the outer visitor: a hit ends both walks, and a
  // provider whose packs run out leads to the next one. An error in any provider or pack ends the
  // whole search.
  return Walk(
      providers,
      [&](IUnknown* object) {
        CComPtr<IVdsProvider> provider = Query<IVdsProvider>(object, IID_IVdsProvider, function);
        CComPtr<IVdsSwProvider> software =
            Query<IVdsSwProvider>(provider, IID_IVdsSwProvider, function);
        CComPtr<IEnumVdsObject> packs;
        Check(software->QueryPacks(&packs), function, __LINE__);
        return Walk(
            packs,
            [&](IUnknown* packObject) {
              CComPtr<IVdsPack> pack = Query<IVdsPack>(packObject, IID_IVdsPack, function);
              CComPtr<IEnumVdsObject> members;
              Check(disks ? pack->QueryDisks(&members) : pack->QueryVolumes(&members), function,
                    __LINE__);
              return search(members);
            },
            function);
      },
      function);
}

// The lookups: the disks of no pack first (disk lookups), then every pack; the out pointer is
// assigned only on a match, and nothing matched is 64.
template <typename Interface, typename Search>
void SearchAll(IVdsService* service, bool disks, CComPtr<Interface>& out, char const* function,
               Search const& search) {
  CComPtr<Interface> found;
  bool matched = false;
  if (disks) {
    // A disk outside all packs is beyond the reach of SearchPacks. InitializeBasicDisk and
    // CreateLdmPack look up such disks in order to add them to a pack.
    CComPtr<IEnumVdsObject> unallocated;
    Check(service->QueryUnallocatedDisks(&unallocated), function, __LINE__);
    matched = search(unallocated, found);
  }
  if (!matched) {
    matched = SearchPacks(
        service, disks, [&](CComPtr<IEnumVdsObject>& members) { return search(members, found); },
        function);
  }
  if (!matched) Raise(TRACE_SUP_EXC, kNotFound, KErrorBase::KB_ERROR, function, __LINE__);
  out = found;
}

}  // namespace

// Matches the id VDS gives to its volume object, not the GUID in the volume's path.
// FormatBasicVolume and CreateAndFormatDynamicVolume return an id of this kind, and SetVolumeGuid
// comes here with the one it is given.
void KVdsApi::FindVolumeInterface(KWinUtil::KWinGuid const& id, CComPtr<IVdsVolume>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindVolumeInterface";
  SearchAll(Service(kFunction), false, out, kFunction,
            [&](CComPtr<IEnumVdsObject>& volumes, CComPtr<IVdsVolume>& found) {
              return FindVolumeInterface_Internal(volumes, id, found);
            });
}

void KVdsApi::FindVolumeInterface(KVolume const& volume, CComPtr<IVdsVolume>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindVolumeInterface";
  SearchAll(Service(kFunction), false, out, kFunction,
            [&](CComPtr<IEnumVdsObject>& volumes, CComPtr<IVdsVolume>& found) {
              return FindVolumeInterface_Internal(volumes, volume, found);
            });
}

// Searches one list only. False tells SearchAll to go on with the next pack, and `out` is left
// alone in that case.
bool KVdsApi::FindVolumeInterface_Internal(CComPtr<IEnumVdsObject>& volumes,
                                           KWinUtil::KWinGuid const& id,
                                           CComPtr<IVdsVolume>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindVolumeInterface_Internal";
  const GUID wanted = id;
  return Walk(
      volumes,
      [&](IUnknown* object) {
        CComPtr<IVdsVolume> volume = Query<IVdsVolume>(object, IID_IVdsVolume, kFunction);
        VolumeProperties properties;
        Check(volume->GetProperties(&properties), kFunction, __LINE__);
        if (SameGuid(properties.id, wanted)) {
          out = volume;
          return true;
        }
        Trace("No volume id match ", id.GetString(), " ", KWinUtil::GuidToString(properties.id));
        return false;
      },
      kFunction);
}

// VDS knows a volume by its device name, a KVolume by its GUID path, so the two cannot be compared
// directly. Both are resolved to the unique volume name and given a closing separator, so that a
// missing backslash cannot make equal names differ. The comparison is exact.
bool KVdsApi::FindVolumeInterface_Internal(CComPtr<IEnumVdsObject>& volumes, KVolume const& volume,
                                           CComPtr<IVdsVolume>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindVolumeInterface_Internal";
  return Walk(
      volumes,
      [&](IUnknown* object) {
        CComPtr<IVdsVolume> candidate = Query<IVdsVolume>(object, IID_IVdsVolume, kFunction);
        VolumeProperties properties;
        Check(candidate->GetProperties(&properties), kFunction, __LINE__);
        const KString device = Text(properties.pwszName);
        if ((properties.ulFlags & VDS_VF_SHADOW_COPY) != 0) {
          if (properties.pwszName != nullptr) Trace("Skipping shadow copy volume", device);
          return false;
        }
        // Without a name there is nothing to resolve. That is no failure of the search, which goes
        // on with the next volume.
        if (properties.pwszName == nullptr) return false;
        try {
          Trace("Checking for volume interface match ", device, " ", volume.GetGuidPath());
          const KString vds = AppendWinPathSep(KVolume::GetUniqueVolumeNameForPath(device));
          const KString ours =
              AppendWinPathSep(KVolume::GetUniqueVolumeNameForPath(volume.GetGuidPath()));
          if (std::strcmp(vds, ours) == 0) {
            out = candidate;
            return true;
          }
          Trace("No volume interface match ", ours, " ", vds);
        } catch (KError const& error) {
          // A name that cannot be resolved ends the whole search instead of counting as no match,
          // since the volume that failed may be the one sought. The line is logged here because
          // the error by itself does not say which device was being compared.
          Log(TRACE_CRITICAL, "Failed to compare volume ", device, " ", error);
          throw;
        }
        return false;
      },
      kFunction);
}

void KVdsApi::FindDiskInterface(KWinUtil::KWinGuid const& id, CComPtr<IVdsDisk>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindDiskInterface";
  SearchAll(Service(kFunction), true, out, kFunction,
            [&](CComPtr<IEnumVdsObject>& disks, CComPtr<IVdsDisk>& found) {
              return FindDiskInterface_Internal(disks, id, found);
            });
}

// Looks for the Windows disk number, the one KDisk::GetIndex gives, where the overload above takes
// the id of the VDS object. GetDiskId and GetDiskIndex convert between the two.
void KVdsApi::FindDiskInterface(unsigned long number, CComPtr<IVdsDisk>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindDiskInterface";
  SearchAll(Service(kFunction), true, out, kFunction,
            [&](CComPtr<IEnumVdsObject>& disks, CComPtr<IVdsDisk>& found) {
              return FindDiskInterface_Internal(disks, number, found);
            });
}

bool KVdsApi::FindDiskInterface_Internal(CComPtr<IEnumVdsObject>& disks,
                                         KWinUtil::KWinGuid const& id,
                                         CComPtr<IVdsDisk>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindDiskInterface_Internal";
  const GUID wanted = id;
  return Walk(
      disks,
      [&](IUnknown* object) {
        CComPtr<IVdsDisk> disk = Query<IVdsDisk>(object, IID_IVdsDisk, kFunction);
        DiskProperties properties;
        Check(disk->GetProperties(&properties), kFunction, __LINE__);
        if (!SameGuid(properties.id, wanted)) return false;
        out = disk;
        return true;
      },
      kFunction);
}

// The disk number is worked out from each candidate's device path, because the lookup by VDS
// properties alone offers only the id. A candidate whose number cannot be read ends the search
// with that status, even if a later disk would have matched.
bool KVdsApi::FindDiskInterface_Internal(CComPtr<IEnumVdsObject>& disks, unsigned long number,
                                         CComPtr<IVdsDisk>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindDiskInterface_Internal";
  return Walk(
      disks,
      [&](IUnknown* object) {
        CComPtr<IVdsDisk> disk = Query<IVdsDisk>(object, IID_IVdsDisk, kFunction);
        DiskProperties properties;
        Check(disk->GetProperties(&properties), kFunction, __LINE__);
        // Devices of another type, and disks without a path, cannot be turned into a disk number
        // and are passed over.
        if (properties.dwDeviceType != FILE_DEVICE_DISK || properties.pwszDevicePath == nullptr) {
          return false;
        }
        uint32_t index = 0;
        if (const uint32_t status =
                SvcExtGetDiskIndexByPath(Text(properties.pwszDevicePath), &index)) {
          Raise(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kFunction, __LINE__);
        }
        if (index != number) return false;
        out = disk;
        return true;
      },
      kFunction);
}

// Appends to `numbers` without clearing it, in the order of the enumeration, and uses the
// enumerator up. A caller that wants the list of one pack starts with an empty vector, as
// GetLdmPackList does.
void KVdsApi::GetDiskList(IEnumVdsObject* disks, std::vector<unsigned long>& numbers) const {
  constexpr char kFunction[] = "KB::KVdsApi::GetDiskList";
  Walk(
      disks,
      [&](IUnknown* object) {
        CComPtr<IVdsDisk> disk = Query<IVdsDisk>(object, IID_IVdsDisk, kFunction);
        DiskProperties properties;
        Check(disk->GetProperties(&properties), kFunction, __LINE__);
        if (properties.dwDeviceType == FILE_DEVICE_DISK && properties.pwszDevicePath != nullptr) {
          numbers.push_back(KDisk(Text(properties.pwszDevicePath), "KDisk").GetIndex());
        }
        return false;
      },
      kFunction);
}

// Hands out the first online pack of the dynamic provider. CreateLdmPack treats the error raised
// when there is none as its cue to create a pack.
void KVdsApi::FindDynamicPackInterface(CComPtr<IVdsPack>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindDynamicPackInterface";
  CComPtr<IVdsSwProvider> provider;
  FindDynamicProvider(provider);
  CComPtr<IEnumVdsObject> packs;
  Check(provider->QueryPacks(&packs), kFunction, __LINE__);
  const bool found = Walk(
      packs,
      [&](IUnknown* object) {
        CComPtr<IVdsPack> pack = Query<IVdsPack>(object, IID_IVdsPack, kFunction);
        PackProperties properties;
        Check(pack->GetProperties(&properties), kFunction, __LINE__);
        // Disks and volumes are added to the pack found here, so one that is not online is of no
        // use even if it comes first.
        if (properties.status == VDS_PS_ONLINE) {
          out = pack;
          return true;
        }
        Trace("Pack is offline, skipping");
        return false;
      },
      kFunction);
  if (!found) Raise(TRACE_CRITICAL, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
}

// Any pack of the basic provider will do, so the first one is taken. Calling this can change the
// system: where the provider has no pack, an empty one is created.
void KVdsApi::FindBasicProviderPackInterface(CComPtr<IVdsPack>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindBasicProviderPackInterface";
  Trace("Looking for basic provider pack");
  CComPtr<IVdsSwProvider> provider;
  FindBasicProvider(provider);
  CComPtr<IEnumVdsObject> packs;
  Check(provider->QueryPacks(&packs), kFunction, __LINE__);
  CComPtr<IUnknown> first;
  ULONG fetched = 0;
  const HRESULT read = packs->Next(1, &first, &fetched);
  // Read by hand rather than with Walk, because an empty list is no failure here but the case in
  // which a pack is made.
  if (read == S_FALSE) {
    Trace("No basic pack found, must create");
    CComPtr<IVdsPack> created;
    Check(provider->CreatePack(&created), kFunction, __LINE__);
    out = created;
    return;
  }
  if (read != S_OK || first == nullptr) {
    Raise(TRACE_CRITICAL, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  Trace("Basic pack found");
  out = Query<IVdsPack>(first, IID_IVdsPack, kFunction);
}

// Looks through the dynamic provider's packs only, since a type other than simple can come only
// from there. The first volume whose unique name equals `path` decides. `path` must already be a
// unique volume name: it gets its closing separator here but is not resolved as the VDS names are.
uint32_t KVdsApi::GetVolumeType(KString const& path) const {
  constexpr char kFunction[] = "KB::KVdsApi::GetVolumeType";
  Initialize();
  Trace("Looking for volume type of volume ", path);
  CComPtr<IVdsSwProvider> provider;
  FindDynamicProvider(provider);
  CComPtr<IEnumVdsObject> packs;
  Check(provider->QueryPacks(&packs), kFunction, __LINE__);
  Trace("Enumerating dynamic packs ", path);
  // The whole unique name decides, ASCII case ignored: a name found inside a longer path would
  // take another volume's type.
  const std::u16string ours = Folded(AppendWinPathSep(path));
  // The answer when nothing matches. A basic volume is in none of these packs, so it and an
  // unknown path both come back as simple, without an error.
  uint32_t type = VDS_VT_SIMPLE;
  Walk(
      packs,
      [&](IUnknown* packObject) {
        CComPtr<IVdsPack> pack = Query<IVdsPack>(packObject, IID_IVdsPack, kFunction);
        CComPtr<IEnumVdsObject> volumes;
        Check(pack->QueryVolumes(&volumes), kFunction, __LINE__);
        return Walk(
            volumes,
            [&](IUnknown* object) {
              CComPtr<IVdsVolume> volume = Query<IVdsVolume>(object, IID_IVdsVolume, kFunction);
              VolumeProperties properties;
              Check(volume->GetProperties(&properties), kFunction, __LINE__);
              const KString device = Text(properties.pwszName);
              if ((properties.ulFlags & VDS_VF_SHADOW_COPY) != 0) {
                if (properties.pwszName != nullptr) Trace("Skipping shadow copy volume", device);
                return false;
              }
              if (properties.pwszName == nullptr) return false;
              Trace("Checking for match ", device, " ", path);
              const std::u16string vds =
                  Folded(AppendWinPathSep(KVolume::GetUniqueVolumeNameForPath(device)));
              // One unit or less is an empty path, with or without its separator. It must not
              // match a volume whose own name resolves to nothing.
              if (ours.size() <= 1 || ours != vds) return false;
              // Returning true from here ends the walk over the volumes and, through its result,
              // the walk over the packs as well.
              type = properties.type;
              return true;
            },
            kFunction);
      },
      kFunction);
  return type;
}

// A file system name that GetFilesystemTypeFromString does not know is traced and the function
// returns normally with the volume unformatted, so a return is no proof that a format took place.
// Failures of the format itself are logged with the volume and thrown on.
void KVdsApi::FormatVolume(CComPtr<IVdsVolumeMF>& volume, KVolume const& object, bool quick) const {
  constexpr char kFunction[] = "KB::KVdsApi::FormatVolume";
  uint32_t type = 0;
  try {
    type = GetFilesystemTypeFromString(object.GetFsType());
  } catch (KError const&) {
    Trace("Can't format, unknown filesystem type ", object.GetFsType());
    return;
  }
  Trace("Formatting volume ", object);
  Trace("  Label: ", object.GetLabel());
  Trace("  Cluster size: ", object.GetClusterSize());
  Trace("  File system type: ", object.GetFsType());
  Trace("  Quick format flag: ", quick);
  Trace("  Compression flag: ", object.IsCompressed());
  try {
    // The result of the delay is dropped: the format goes ahead whatever it reports.
    static_cast<void>(
        SvcDelay(static_cast<uint32_t>(PrvProbeAt(kVdsFormatPausePoint, 0, 0, kFormatPauseMs))));
    // Format takes a pointer to writable text, so the label gets a buffer of its own. It ends in a
    // null unit, and it lives until the wait below is over.
    std::u16string label = WideText(object.GetLabel());
    CComPtr<IVdsAsync> async;
    Check(volume->Format(type, label.data(), object.GetClusterSize(), TRUE, TRUE,
                         object.IsCompressed() ? TRUE : FALSE, &async),
          kFunction, __LINE__);
    WaitForAsyncOperations(async, nullptr);
  } catch (KError const& error) {
    Log(TRACE_CRITICAL, "Failed to format source volume ", object, " ", error);
    throw;
  }
}

// Shortens a partition so that at least `minimum` bytes stay free at the end of the disk. Example:
// 512 bytes by 255 tracks by 63 sectors is a cylinder of 8225280 bytes, more than 1 MiB, so that
// is the minimum. On a disk of 1000000000 bytes, a partition at 1048576 with length 998951424
// reaches the end and is cut to 1000000000 - 8225280 - 1048576 = 990726144. One that already
// leaves enough room keeps its length.
unsigned long long KVdsApi::AdjustForReservedSpace(KDisk const& disk, unsigned long long offset,
                                                   unsigned long long length) const {
  const KDisk::_tagDISK_INFO info = disk.GetDiskInfo();
  const uint32_t cylinder = info.bytesPerSector * info.tracksPerCylinder * info.sectorsPerTrack;
  const unsigned long long minimum = cylinder > kMinimumReserved ? cylinder : kMinimumReserved;
  Trace("Checking for reserved space");
  Trace("   Cylinder size ", cylinder);
  Trace("   Sectors per track ", info.sectorsPerTrack);
  Trace("   Tracks per cylinder ", info.tracksPerCylinder);
  Trace("   Bytes per sector ", info.bytesPerSector);
  const unsigned long long size = disk.GetSize().GetDword64();
  // No length keeps the minimum free behind a partition that starts there, or a partition
  // that does not fit the disk at all: refused rather than wrapped round.
  if (offset >= size || size - offset <= minimum) {
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR,
          "KB::KVdsApi::AdjustForReservedSpace", __LINE__);
  }
  // The first test keeps the second from wrapping: for a length that runs past the end of the
  // disk, the unsigned difference would become a huge number and the length would be returned as
  // it is.
  if (length <= size - offset && size - offset - length >= minimum) return length;
  // Cannot wrap and is at least 1, because the test above has made sure that more than `minimum`
  // bytes lie behind the offset.
  const unsigned long long adjusted = size - minimum - offset;
  Trace("   Adjusting for minimum free space of ", minimum);
  Trace("   New size is ", adjusted);
  return adjusted;
}

// Goes from the VDS id to the Windows disk number by way of the device path. Each call is a lookup
// over the service's disks, and reading an extent list makes such calls to fill in the disk
// indexes.
unsigned long KVdsApi::GetDiskIndex(KWinUtil::KWinGuid const& id) const {
  constexpr char kFunction[] = "KB::KVdsApi::GetDiskIndex";
  Initialize();
  CComPtr<IVdsDisk> disk;
  FindDiskInterface(id, disk);
  DiskProperties properties;
  Check(disk->GetProperties(&properties), kFunction, __LINE__);
  uint32_t index = 0;
  if (const uint32_t status = SvcExtGetDiskIndexByPath(Text(properties.pwszDevicePath), &index)) {
    Raise(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  return index;
}

// The id is that of the VDS disk object, which FindDiskInterface accepts. It is neither the GPT
// disk identifier nor the MBR signature.
KWinUtil::KWinGuid KVdsApi::GetDiskId(unsigned long number) const {
  constexpr char kFunction[] = "KB::KVdsApi::GetDiskId";
  Initialize();
  CComPtr<IVdsDisk> disk;
  FindDiskInterface(number, disk);
  DiskProperties properties;
  Check(disk->GetProperties(&properties), kFunction, __LINE__);
  return KWinUtil::KWinGuid(properties.id);
}

// Only the media type FixedMedia counts; removable and unknown media both give false.
bool KVdsApi::IsDiskFixed(unsigned long number) const {
  constexpr char kFunction[] = "KB::KVdsApi::IsDiskFixed";
  CComPtr<IVdsDisk> disk;
  FindDiskInterface(number, disk);
  DiskProperties properties;
  Check(disk->GetProperties(&properties), kFunction, __LINE__);
  return properties.dwMediaType == FixedMedia;
}

// A superfloppy has its file system start at the first sector, with no partition table in front.
// The first data extent decides: offset 0 / 512 = 0 gives true, offset 1048576 / 512 = 2048 gives
// false. A disk with no data extent is none either.
bool KVdsApi::IsDiskSuperFloppy(unsigned long number) const {
  constexpr char kFunction[] = "KB::KVdsApi::IsDiskSuperFloppy";
  CComPtr<IVdsDisk> disk;
  FindDiskInterface(number, disk);
  DiskProperties properties;
  Check(disk->GetProperties(&properties), kFunction, __LINE__);
  std::vector<KVolumePlex::_tagEXTENT_INFO> extents;
  try {
    GetVolumePlexExtentList(disk, extents);
  } catch (KError const& error) {
    const unsigned int code = error.GetOriginalCcode();
    if (code == kVdsObjectNotFound || code == kVdsDiskNotInitialised) return false;
    throw;
  }
  // The sector size is the divisor below, so a disk that reports none is refused before the loop.
  if (properties.ulBytesPerSector == 0)
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
  for (KVolumePlex::_tagEXTENT_INFO const& extent : extents) {
    if (extent.type == VDS_DET_DATA) return extent.offset / properties.ulBytesPerSector == 0;
  }
  return false;
}

bool KVdsApi::IsDiskSuperFloppy(KDisk const& disk) const {
  return IsDiskSuperFloppy(disk.GetIndex());
}

namespace {

// Fills extent records from a QueryExtents array, keeping the error of the first disk whose
// number cannot be found for after the array is freed.
template <typename Source, typename IndexOf>
void ReadExtents(Source* source, IndexOf const& indexOf,
                 std::vector<KVolumePlex::_tagEXTENT_INFO>& extents, char const* function) {
  // The helper is a template because a disk and a plex both offer QueryExtents with the same
  // arguments but share no interface that declares it.
  ExtentArray array;
  Check(source->QueryExtents(&array.extents, &array.count), function, __LINE__);
  if (!AppendVdsExtents(array.extents, array.count, indexOf, extents)) {
    Raise(TRACE_CRITICAL, E_POINTER, KErrorBase::COM_ERROR, function, __LINE__);
  }
}

}  // namespace

// Lists the whole disk, free stretches included, so callers must look at an extent's type before
// using it. The disk numbers in the records are Windows indexes, found through GetDiskIndex from
// the ids VDS delivers.
void KVdsApi::GetVolumePlexExtentList(CComPtr<IVdsDisk> disk,
                                      std::vector<KVolumePlex::_tagEXTENT_INFO>& extents) const {
  Initialize();
  ReadExtents(
      static_cast<IVdsDisk*>(disk),
      [this](KWinUtil::KWinGuid const& id) { return GetDiskIndex(id); }, extents,
      "KB::KVdsApi::GetVolumePlexExtentList");
}

// Lists what one plex occupies. Its extents may lie on several disks, so the disk index of each
// record matters here.
void KVdsApi::GetVolumePlexExtentList(CComPtr<IVdsVolumePlex> plex,
                                      std::vector<KVolumePlex::_tagEXTENT_INFO>& extents) const {
  ReadExtents(
      static_cast<IVdsVolumePlex*>(plex),
      [this](KWinUtil::KWinGuid const& id) { return GetDiskIndex(id); }, extents,
      "KB::KVdsApi::GetVolumePlexExtentList");
}

// VDS serves only to get from the disk number to the device path. The flag itself is changed on
// the device with two control codes.
void KVdsApi::SetDiskHotplugFlag(KDisk const& disk, bool hotplug) const {
  constexpr char kFunction[] = "KB::KVdsApi::SetDiskHotplugFlag";
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(disk.GetIndex(), vds);
  DiskProperties properties;
  Check(vds->GetProperties(&properties), kFunction, __LINE__);
  const KString path = Text(properties.pwszDevicePath);
  Trace("Opening removable disk at path ", path);
  SVC_FILE_HANDLE opened = nullptr;
  if (const uint32_t status = SvcExtOpenFile(path, kOpenDevice, &opened)) {
    Raise(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  KWinUtil::KWinHandle handle(static_cast<HANDLE>(opened));
  Trace("Updating hot plug state to ", hotplug);
  STORAGE_HOTPLUG_INFO info{};
  // The structure is read first and written back whole, so the size and the media fields keep the
  // values the driver gave and only DeviceHotplug changes.
  KWinUtil::IoctlIn(handle, IOCTL_STORAGE_GET_HOTPLUG_INFO, &info, sizeof info);
  info.DeviceHotplug = hotplug ? 1 : 0;
  KWinUtil::IoctlOut(handle, IOCTL_STORAGE_SET_HOTPLUG_INFO, &info, sizeof info);
}

// A caller that depends on the new style has to read it back from the disk, since a refusal is not
// reported. A style that is neither MBR nor GPT does raise, from GetVdsPartitionStyle.
void KVdsApi::SetDiskStyle(KDisk const& disk, _PARTITION_STYLE style) const {
  Initialize();
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(disk.GetIndex(), vds);
  Trace("Setting disk style ", static_cast<int>(style));
  // VDS refusing the conversion leaves the disk as it was; that is no error here.
  static_cast<void>(vds->ConvertStyle(GetVdsPartitionStyle(style)));
}

// Gives the target disk the identity of the source: its layout is read, the MBR signature or GPT
// identifier is replaced, and the layout is written back with its partitions as they were read.
// Windows may take a disk offline when another attached disk bears the same signature, so source
// and target should not stay online together afterwards.
void KVdsApi::SetDiskSignature(KDisk const& target, KDisk const& source) const {
  constexpr char kFunction[] = "KB::KVdsApi::SetDiskSignature";
  Initialize();
  if (source.IsMbr()) {
    Trace("Setting disk mbr signature ", Hex{source.GetMbrSignature()});
  } else {
    Trace("Setting disk gpt disk identifier ", source.GetGptDiskIdentifier());
  }
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(target.GetIndex(), vds);
  DiskProperties properties;
  Check(vds->GetProperties(&properties), kFunction, __LINE__);
  const KString path = Text(properties.pwszDevicePath);
  KDriveLayout layout("KDriveLayout");
  layout.GetDriveLayout(path);
  // An MBR signature has no place in a GPT layout, nor the other way round. A target of the other
  // style has to be converted first, with SetDiskStyle for instance; nothing has been written at
  // this point.
  if ((source.IsMbr() && !layout.IsMbr()) || (source.IsGpt() && !layout.IsGpt())) {
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  if (source.IsMbr()) {
    layout.SetMbrDiskSignature(source.GetMbrSignature());
  } else if (source.IsGpt()) {
    layout.SetGptDiskIdentifier(source.GetGptDiskIdentifier());
  }
  layout.SetDriveLayout(path);
}

// Wipes the partitions of whatever disk it is given, so the caller must be sure of the disk
// number. The test against the boot and system disks belongs to InitializeRemovableDiskDevice,
// which does its own cleaning.
void KVdsApi::CleanDisk(KDisk const& disk) const {
  constexpr char kFunction[] = "KB::KVdsApi::CleanDisk";
  Initialize();
  Trace("Cleaning disk ", disk);
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(disk.GetIndex(), vds);
  CComPtr<IVdsAdvancedDisk> advanced =
      Query<IVdsAdvancedDisk>(vds, IID_IVdsAdvancedDisk, kFunction);
  CComPtr<IVdsAsync> async;
  // Forced, and including OEM partitions, but not a full clean: the partitioning goes, while the
  // rest of the sectors are not overwritten. The call only starts the work, so the wait below is
  // needed before the disk is used again.
  Check(advanced->Clean(TRUE, TRUE, FALSE, &async), kFunction, __LINE__);
  WaitForAsyncOperations(async, nullptr);
}

// Brings a disk that belongs to no pack into a new pack of the basic provider. A disk already in a
// basic pack is left as it is, so calling this twice does no harm. One in a dynamic pack is
// refused.
void KVdsApi::InitializeBasicDisk(KDisk const& disk) const {
  constexpr char kFunction[] = "KB::KVdsApi::InitializeBasicDisk";
  Initialize();
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(disk.GetIndex(), vds);
  CComPtr<IVdsPack> current;
  // Any other result of GetPack is taken to mean that the disk is in no pack yet, and the function
  // goes on to create one.
  if (vds->GetPack(&current) == S_OK && current != nullptr) {
    CComPtr<IVdsProvider> provider;
    Check(current->GetProvider(&provider), kFunction, __LINE__);
    ProviderProperties properties;
    Check(provider->GetProperties(&properties), kFunction, __LINE__);
    if ((properties.ulFlags & VDS_PF_DYNAMIC) != 0) {
      Raise(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
    }
    return;
  }
  CComPtr<IVdsSwProvider> provider;
  FindBasicProvider(provider);
  Trace("Attempting to create a basic pack");
  CComPtr<IVdsPack> pack;
  // The result is kept instead of passed to Check, because a success with a null pack must fail as
  // well.
  const HRESULT created = provider->CreatePack(&pack);
  if (created < 0 || pack == nullptr) {
    Raise(TRACE_VDS, static_cast<unsigned int>(created < 0 ? created : E_POINTER),
          KErrorBase::COM_ERROR, kFunction, __LINE__);
  }
  DiskProperties properties;
  Check(vds->GetProperties(&properties), kFunction, __LINE__);
  Trace("Adding basic disk to basic pack");
  Trace("  Of id: ", KWinUtil::GuidToString(properties.id));
  Trace("  Gpt flag: ", disk.IsGpt());
  Trace("  Mbr flag: ", disk.IsMbr());
  // AddDisk is what gives the disk its partition style, taken from the KDisk passed in. That
  // object must say MBR or GPT; a raw one raises in GetVdsPartitionStyle. The FALSE says that the
  // disk is not a hot spare.
  Check(pack->AddDisk(properties.id, GetVdsPartitionStyle(disk.GetPartitionStyle()), FALSE),
        kFunction, __LINE__);
  Trace("Successfully initialized basic disk ", disk);
}

// Gives the device name under which VDS knows the volume, found by way of its unique name. The
// lookup passes over volumes without a name, so the text comes from a name VDS really gave.
KString KVdsApi::GetVolumeDeviceName(KVolume const& volume) const {
  constexpr char kFunction[] = "KB::KVdsApi::GetVolumeDeviceName";
  Initialize();
  CComPtr<IVdsVolume> found;
  FindVolumeInterface(volume, found);
  VolumeProperties properties;
  Check(found->GetProperties(&properties), kFunction, __LINE__);
  return Text(properties.pwszName);
}

// Creates a partition with the style, type and offset of `partition`; the length may come out
// shorter, by AdjustForReservedSpace. Whoever looks for the volume afterwards should use
// FindBasicVolumeInterface with the same record, because it makes the same adjustment.
void KVdsApi::CreatePartition(KDisk const& disk, KDisk::_tagPART_INFO const& partition) const {
  constexpr char kFunction[] = "KB::KVdsApi::CreatePartition";
  Initialize();
  Trace("Looking for disk interface for disk ", disk);
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(disk.GetIndex(), vds);
  Trace("Querying for advanced disk interface");
  // Only the throw matters here: a disk that does not offer the interface is refused before
  // anything is created.
  static_cast<void>(Query<IVdsAdvancedDisk>(vds, IID_IVdsAdvancedDisk, kFunction));
  CREATE_PARTITION_PARAMETERS parameters{};
  parameters.style = GetVdsPartitionStyle(partition.style);
  // GetVdsPartitionStyle returns MBR or GPT and raises for the rest, so the other branch can only
  // be GPT. The two parts share storage in the parameter record, and only the one that fits the
  // style may be filled.
  if (parameters.style == VDS_PST_MBR) {
    Trace("Creating MBR partition of type ", Hex{partition.mbr.type});
    Trace("  Boot indicator ", partition.mbr.bootIndicator);
    parameters.MbrPartInfo.partitionType = partition.mbr.type;
    // A partition table marks an active partition with 0x80, while this field is a truth value, so
    // anything but zero becomes 1.
    parameters.MbrPartInfo.bootIndicator = partition.mbr.bootIndicator != 0 ? 1 : 0;
  } else {
    Trace("Creating GPT partition of type ", KWinUtil::KWinGuid(partition.gpt.type));
    Trace("  Id ", KWinUtil::KWinGuid(partition.gpt.id));
    Trace("  Attributes ", Hex{partition.gpt.attributes});
    Trace("  Name ", TextOfUnits(partition.gpt.name, kGptNameUnits));
    parameters.GptPartInfo.partitionType = partition.gpt.type;
    parameters.GptPartInfo.partitionId = partition.gpt.id;
    parameters.GptPartInfo.attributes = partition.gpt.attributes;
    std::copy_n(partition.gpt.name, kGptNameUnits, parameters.GptPartInfo.name);
    parameters.GptPartInfo.name[kGptNameUnits] = 0;
  }
  const unsigned long long offset = partition.offset.GetDword64();
  const unsigned long long length =
      AdjustForReservedSpace(disk, offset, partition.length.GetDword64());
  Trace("Restoring partition ", partition, " to disk ", disk, " with adjusted length of ", length);
  CComPtr<IVdsCreatePartitionEx> creating =
      Query<IVdsCreatePartitionEx>(vds, IID_IVdsCreatePartitionEx, kFunction);
  CComPtr<IVdsAsync> async;
  // The third argument is the alignment in bytes. At 512, an offset that is a multiple of 512 can
  // be kept as it is.
  Check(creating->CreatePartitionEx(offset, length, 512, &parameters, &async), kFunction, __LINE__);
  WaitForAsyncOperations(async, nullptr);
  Trace("Successfully created partition ", partition, " to disk ", disk);
}

// Finds a volume by its place on the disk: it must have a plex made of a single extent that starts
// at `offset` and has the adjusted length. The disk must belong to a pack, since that pack's
// volumes are what is searched.
void KVdsApi::FindBasicVolumeInterface(KDisk const& disk, unsigned long long offset,
                                       unsigned long long length, CComPtr<IVdsVolume>& out) const {
  constexpr char kFunction[] = "KB::KVdsApi::FindBasicVolumeInterface";
  // The same adjustment as in CreatePartition. A partition asked for with 998951424 bytes but
  // created with 990726144 would not be found under the length its record still holds.
  const unsigned long long wanted = AdjustForReservedSpace(disk, offset, length);
  Initialize();
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(disk.GetIndex(), vds);
  CComPtr<IVdsPack> pack;
  Check(vds->GetPack(&pack), kFunction, __LINE__);
  if (pack == nullptr) Raise(TRACE_CRITICAL, E_POINTER, KErrorBase::COM_ERROR, kFunction, __LINE__);
  CComPtr<IEnumVdsObject> volumes;
  Check(pack->QueryVolumes(&volumes), kFunction, __LINE__);
  const bool found = Walk(
      volumes,
      [&](IUnknown* object) {
        CComPtr<IVdsVolume> volume = Query<IVdsVolume>(object, IID_IVdsVolume, kFunction);
        CComPtr<IEnumVdsObject> plexes;
        Check(volume->QueryPlexes(&plexes), kFunction, __LINE__);
        return Walk(
            plexes,
            [&](IUnknown* plexObject) {
              std::vector<KVolumePlex::_tagEXTENT_INFO> extents;
              GetVolumePlexExtentList(
                  Query<IVdsVolumePlex>(plexObject, IID_IVdsVolumePlex, kFunction), extents);
              // A basic volume is one unbroken stretch. A plex with several extents is spread out
              // in a way that a single offset and length cannot describe.
              if (extents.size() != 1) return false;
              // Both values are compared exactly, in bytes. A volume that starts at the right
              // place with another length does not count.
              if (extents[0].offset == offset && extents[0].size == wanted) {
                out = volume;
                return true;
              }
              Trace("Failed to match single plex at offset: ", Hex{extents[0].offset},
                    " with partition at offset ", offset);
              Trace("Failed to match single plex at length: ", Hex{extents[0].size},
                    " with partition length ", wanted);
              return false;
            },
            kFunction);
      },
      kFunction);
  if (!found) Raise(TRACE_CRITICAL, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
}

void KVdsApi::FindBasicVolumeInterface(KDisk const& disk, KDisk::_tagPART_INFO const& partition,
                                       CComPtr<IVdsVolume>& out) const {
  FindBasicVolumeInterface(disk, partition.offset.GetDword64(), partition.length.GetDword64(), out);
}

void KVdsApi::FormatVolume(CComPtr<IVdsVolume>& volume, KVolume const& object, bool quick) const {
  CComPtr<IVdsVolumeMF> formatting =
      Query<IVdsVolumeMF>(volume, IID_IVdsVolumeMF, "KB::KVdsApi::FormatVolume");
  FormatVolume(formatting, object, quick);
}

// The partition must exist already, created by CreatePartition from the same record. The id
// returned is that of the VDS volume, which SetVolumeGuid takes to give the volume the GUID path
// of its source.
KWinUtil::KWinGuid KVdsApi::FormatBasicVolume(KDisk const& disk,
                                              KDisk::_tagPART_INFO const& partition,
                                              KVolume const& volume, bool quick) const {
  constexpr char kFunction[] = "KB::KVdsApi::FormatBasicVolume";
  Initialize();
  CComPtr<IVdsVolume> found;
  FindBasicVolumeInterface(disk, partition, found);
  CComPtr<IVdsVolumeMF> formatting = Query<IVdsVolumeMF>(found, IID_IVdsVolumeMF, kFunction);
  FormatVolume(formatting, volume, quick);
  VolumeProperties properties;
  Check(found->GetProperties(&properties), kFunction, __LINE__);
  return KWinUtil::KWinGuid(properties.id);
}

// Treats each data extent of the disk as the place of a basic volume and dismounts what it finds
// there. The first volume that cannot be dismounted ends the loop with an error, and those before
// it stay dismounted.
void KVdsApi::DismountAllDiskVolumes(KDisk const& disk) const {
  constexpr char kFunction[] = "KB::KVdsApi::DismountAllDiskVolumes";
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(disk.GetIndex(), vds);
  std::vector<KVolumePlex::_tagEXTENT_INFO> extents;
  GetVolumePlexExtentList(vds, extents);
  for (KVolumePlex::_tagEXTENT_INFO const& extent : extents) {
    if (extent.type != VDS_DET_DATA) continue;
    CComPtr<IVdsVolume> volume;
    try {
      FindBasicVolumeInterface(disk, extent.offset, extent.size, volume);
    } catch (KError const&) {
      // An extent for which no volume is found has nothing to dismount, so the loop goes on. This
      // holds for any KError of the lookup, not just kNotFound.
      continue;
    }
    VolumeProperties properties;
    Check(volume->GetProperties(&properties), kFunction, __LINE__);
    CComPtr<IVdsVolumeMF> formatting;
    const HRESULT queried =
        volume->QueryInterface(IID_IVdsVolumeMF, reinterpret_cast<void**>(&formatting));
    if (queried != S_OK || formatting == nullptr) {
      Raise(TRACE_CRITICAL, static_cast<unsigned int>(queried != S_OK ? queried : E_POINTER),
            KErrorBase::KB_ERROR, kFunction, __LINE__);
    }
    const KString name = Text(properties.pwszName);
    Trace("Dismounting volume ", name);
    // Forced, so open handles do not prevent it, and not permanent, so the volume can be mounted
    // again later.
    const HRESULT dismounted = formatting->Dismount(TRUE, FALSE);
    if (dismounted < 0) {
      // The error is built by hand so that it can be logged together with the volume's name before
      // it is thrown. Check would raise at once, without the name.
      const KError error = MakeWinError(TRACE_CRITICAL, static_cast<unsigned int>(dismounted),
                                        KErrorBase::COM_ERROR, kSourceFile, kFunction, __LINE__);
      Log(TRACE_CRITICAL, "Failed to dismount volume ", name, " ", error);
      throw error;
    }
  }
  Trace("All volumes for disk ", disk, " successfully dismounted");
}

// `id` names the newly made volume by its VDS id, `source` the volume whose GUID path it shall
// take over. VDS supplies the new volume's device name, and the mount manager ties the GUID path
// to it.
void KVdsApi::SetVolumeGuid(KWinUtil::KWinGuid const& id, KVolume const& source) const {
  constexpr char kFunction[] = "KB::KVdsApi::SetVolumeGuid";
  Initialize();
  Trace("Attempting to set volume guid of source object ", id, " to ", source.GetGuidPath());
  CComPtr<IVdsVolume> volume;
  FindVolumeInterface(id, volume);
  VolumeProperties properties;
  Check(volume->GetProperties(&properties), kFunction, __LINE__);
  // The global object holds no mount-manager client; the client keeps no state of its own.
  KWinMountMgrApi("KWinMountMgrApi").SetVolumeGuid(Text(properties.pwszName), source.GetGuidPath());
}

// Turns the disk into one active NTFS partition; everything on it is lost. The order matters:
// dismount before cleaning, clean before the free space is read, create the partition before its
// volume is looked up and formatted. An error on the way leaves the disk in the state reached by
// then.
void KVdsApi::InitializeRemovableDiskDevice(KDisk const& disk, KString const& label) const {
  constexpr char kFunction[] = "KB::KVdsApi::InitializeRemovableDiskDevice";
  Initialize();
  // A wrong disk here would lose the running system's partitions.
  const unsigned long number = disk.GetIndex();
  // Stands before the first change. If either number cannot be determined, BootDiskNumber or
  // SystemDiskNumber must not let the function go on, since the clean below cannot be undone.
  if (number == BootDiskNumber(kFunction) || number == SystemDiskNumber(kFunction)) {
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  CComPtr<IVdsDisk> vds;
  FindDiskInterface(number, vds);
  {
    // The properties are not kept. Reading them makes a disk that does not answer fail here,
    // before the hot plug flag or any volume is touched.
    DiskProperties properties;
    Check(vds->GetProperties(&properties), kFunction, __LINE__);
  }
  SetDiskHotplugFlag(disk, false);
  // Mounted file systems must be off the disk before the clean removes the partitions under them.
  DismountAllDiskVolumes(disk);
  CComPtr<IVdsAdvancedDisk> advanced =
      Query<IVdsAdvancedDisk>(vds, IID_IVdsAdvancedDisk, kFunction);
  Trace("Cleaning disk ", disk);
  CComPtr<IVdsAsync> async;
  Check(advanced->Clean(TRUE, TRUE, FALSE, &async), kFunction, __LINE__);
  WaitForAsyncOperations(async, nullptr);
  // Used after the clean and again after the partition is created. The lookups that follow each
  // pause run once and do not retry, so a disk or volume that Windows has not shown by then is an
  // error.
  const auto pause = [] {
    static_cast<void>(
        SvcDelay(static_cast<uint32_t>(PrvProbeAt(kVdsRemovablePausePoint, 0, 0, kFormatPauseMs))));
  };
  pause();
  std::vector<KVolumePlex::_tagEXTENT_INFO> extents;
  GetVolumePlexExtentList(vds, extents);
  // Takes the first free stretch, not the largest. On a disk just cleaned the free space normally
  // lies in one piece.
  const auto free = std::find_if(extents.begin(), extents.end(),
                                 [](auto const& extent) { return extent.type == VDS_DET_FREE; });
  if (free == extents.end()) {
    Log(TRACE_CRITICAL, "Faileed to locate free chunk on removable device initialization");
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  KDisk::_tagPART_INFO partition;
  partition.index = 1;
  partition.style = PARTITION_STYLE_MBR;
  // The whole free stretch is asked for. CreatePartition cuts off the reserve at the end of the
  // disk, and since FindBasicVolumeInterface gets the same record below, it arrives at the same
  // length.
  partition.offset = free->offset;
  partition.length = free->size;
  partition.mbr.bootIndicator = 1;
  // The MBR partition type that belongs to NTFS, in step with the file system set further down.
  partition.mbr.type = 0x07;
  CreatePartition(disk, partition);
  pause();
  CComPtr<IVdsVolume> volume;
  FindBasicVolumeInterface(disk, partition, volume);
  // This KVolume stands for no existing volume. It only carries cluster size, file system and
  // label to FormatVolume.
  KVolume::_tagVOL_INFO info;
  info.clusterSize = 4096;
  info.fsType = "NTFS";
  info.label = label;
  FormatVolume(volume, KVolume(info, "KVolume"), true);
}

// Wipes the target disks, finds or creates the online dynamic pack and adds the targets to it. The
// id returned is what CreateAndFormatDynamicVolume takes. An error after the cleaning has begun
// leaves wiped disks behind, which is why the checks on the mapping come first.
KWinUtil::KWinGuid KVdsApi::CreateLdmPack(std::vector<KDisk> const& disks,
                                          std::list<std::pair<KDisk, KDisk>> const& map) const {
  constexpr char kFunction[] = "KB::KVdsApi::CreateLdmPack";
  constexpr unsigned int kOnlinePackExists = 0x80042464;
  Initialize();
  struct Target {
    unsigned long source;
    unsigned long number;
    uint32_t style;
  };
  std::vector<Target> targets;
  for (auto const& pair : map) {
    KDisk const& source = pair.first;
    KDisk const& target = pair.second;
    for (KDisk const& disk : disks) {
      // Only pairs whose source is in `disks` count. With disks 0 and 1 and a mapping 0 to 2, 1 to
      // 3, 4 to 5, the targets are 2 and 3, and disk 5 is left untouched.
      if (disk.GetIndex() != source.GetIndex()) continue;
      const auto same = std::find_if(targets.begin(), targets.end(), [&](Target const& one) {
        return one.number == target.GetIndex();
      });
      // A target is cleaned and added once; two sources cannot become one disk.
      if (same != targets.end()) {
        if (same->source != source.GetIndex()) {
          Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
        }
        continue;
      }
      // The target takes over the partition style of its source. A source that is neither MBR nor
      // GPT raises here, while no disk has been cleaned yet.
      targets.push_back(
          {source.GetIndex(), target.GetIndex(), GetVdsPartitionStyle(source.GetPartitionStyle())});
    }
  }
  if (targets.empty()) {
    Log(TRACE_CRITICAL, "Failed to build target disk id map for ldm pack creation");
    Raise(TRACE_CRITICAL, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  // A target may itself belong to a dynamic pack until it is cleaned, so the pack is looked for
  // only after this loop has finished with all of them.
  for (Target const& target : targets) {
    CComPtr<IVdsDisk> vds;
    FindDiskInterface(target.number, vds);
    CComPtr<IVdsAdvancedDisk> advanced =
        Query<IVdsAdvancedDisk>(vds, IID_IVdsAdvancedDisk, kFunction);
    Trace("Cleaning disk ", target.number);
    CComPtr<IVdsAsync> async;
    Check(advanced->Clean(TRUE, TRUE, FALSE, &async), kFunction, __LINE__);
    WaitForAsyncOperations(async, nullptr);
  }
  CComPtr<IVdsPack> pack;
  try {
    // Any KError of the lookup leads to the attempt to create a pack, not only the one for a
    // missing pack.
    FindDynamicPackInterface(pack);
  } catch (KError const& missing) {
    Trace("Failed to find pre-existing dynamic pack, creating one ", missing);
    try {
      CComPtr<IVdsSwProvider> provider;
      FindDynamicProvider(provider);
      const HRESULT created = provider->CreatePack(&pack);
      if (created < 0 || pack == nullptr) {
        Raise(TRACE_SUP_EXC, static_cast<unsigned int>(created < 0 ? created : E_POINTER),
              KErrorBase::COM_ERROR, kFunction, __LINE__);
      }
    } catch (KError const& error) {
      // Windows allows one online dynamic pack at a time. This code says that one exists after
      // all, so it is looked up once more and used; other failures go on to the caller.
      if (error.GetOriginalCcode() != kOnlinePackExists) {
        Log(TRACE_CRITICAL, "Failed to create dynamic pack ", error);
        throw;
      }
      FindDynamicPackInterface(pack);
    }
  }
  PackProperties properties;
  Check(pack->GetProperties(&properties), kFunction, __LINE__);
  for (Target const& target : targets) {
    CComPtr<IVdsDisk> vds;
    // Looked up anew, so that the id passed to AddDisk is the one the disk has after the cleaning.
    FindDiskInterface(target.number, vds);
    DiskProperties disk;
    Check(vds->GetProperties(&disk), kFunction, __LINE__);
    Trace("Adding disk ", target.number, " of size ", Size{disk.ullSize}, " to dynamic pack ",
          Text(properties.pwszName), "  of id ", KWinUtil::GuidToString(disk.id),
          " partiton style ", target.style);
    // Stricter than Check: a success code other than S_OK raises too. Disks added before the
    // failing one stay in the pack.
    const HRESULT added = pack->AddDisk(disk.id, target.style, FALSE);
    if (added != S_OK) {
      Raise(TRACE_CRITICAL, static_cast<unsigned int>(added), KErrorBase::KB_ERROR, kFunction,
            __LINE__);
    }
  }
  return KWinUtil::KWinGuid(properties.id);
}

// Appends a record for each pack of the dynamic providers that is not offline. `packs` is not
// cleared, and a system without dynamic disks adds nothing and raises no error.
void KVdsApi::GetLdmPackList(std::vector<KLdmPack>& packs) const {
  constexpr char kFunction[] = "KB::KVdsApi::GetLdmPackList";
  CComPtr<IEnumVdsObject> providers;
  Check(Service(kFunction)->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers), kFunction,
        __LINE__);
  Walk(
      providers,
      [&](IUnknown* object) {
        CComPtr<IVdsProvider> provider = Query<IVdsProvider>(object, IID_IVdsProvider, kFunction);
        ProviderProperties properties;
        Check(provider->GetProperties(&properties), kFunction, __LINE__);
        // Decided by the provider's flag and not by its id, unlike FindDynamicProvider.
        if ((properties.ulFlags & VDS_PF_DYNAMIC) == 0) return false;
        CComPtr<IVdsSwProvider> software =
            Query<IVdsSwProvider>(provider, IID_IVdsSwProvider, kFunction);
        CComPtr<IEnumVdsObject> found;
        Check(software->QueryPacks(&found), kFunction, __LINE__);
        Walk(
            found,
            [&](IUnknown* packObject) {
              CComPtr<IVdsPack> pack = Query<IVdsPack>(packObject, IID_IVdsPack, kFunction);
              PackProperties pack_properties;
              Check(pack->GetProperties(&pack_properties), kFunction, __LINE__);
              if (pack_properties.status == VDS_PS_OFFLINE) return false;
              KLdmPack ldm(pack_properties, "KLdmPack");
              CComPtr<IVdsProvider> owner;
              Check(pack->GetProvider(&owner), kFunction, __LINE__);
              CComPtr<IEnumVdsObject> disks;
              Check(pack->QueryDisks(&disks), kFunction, __LINE__);
              std::vector<unsigned long> numbers;
              GetDiskList(disks, numbers);
              for (const unsigned long number : numbers) {
                Trace("Adding disk of index ", number, " to ldm pack ", ldm.GetPackInfo().name);
              }
              ldm.AddDisks(numbers);
              packs.push_back(ldm);
              // False on purpose: the walk has to go on to the remaining packs, as does the outer
              // one to the remaining providers.
              return false;
            },
            kFunction);
        return false;
      },
      kFunction);
}

// Appends one record per plex, with size, stripe size and extents. A mirrored volume gives two, a
// simple one gives one. These records are what CreateAndFormatDynamicVolume later reads from a
// KVolume to rebuild the volume on other disks.
void KVdsApi::GetVolumePlexes(KVolume const& volume, std::vector<KVolumePlex>& plexes) const {
  constexpr char kFunction[] = "KB::KVdsApi::GetVolumePlexes";
  Initialize();
  Trace("Getting volume plexes for volume ", volume);
  CComPtr<IVdsVolume> found;
  FindVolumeInterface(volume, found);
  CComPtr<IEnumVdsObject> enumeration;
  Check(found->QueryPlexes(&enumeration), kFunction, __LINE__);
  Walk(
      enumeration,
      [&](IUnknown* object) {
        CComPtr<IVdsVolumePlex> plex = Query<IVdsVolumePlex>(object, IID_IVdsVolumePlex, kFunction);
        // Unlike the other property records this one holds no strings, so it needs no type that
        // frees them.
        VDS_VOLUME_PLEX_PROP properties{};
        Check(plex->GetProperties(&properties), kFunction, __LINE__);
        KVolumePlex record(KVolumePlex::_tagPLEX_INFO{properties.ullSize, properties.ulStripeSize},
                           "KVolumePlex");
        AddVolumePlexExtentList(plex, record);
        plexes.push_back(record);
        return false;
      },
      kFunction);
  Trace("Found ", static_cast<unsigned long>(plexes.size()), " plexes");
}

void KVdsApi::AddVolumePlexExtentList(CComPtr<IVdsVolumePlex> plex, KVolumePlex& object) const {
  std::vector<KVolumePlex::_tagEXTENT_INFO> extents;
  GetVolumePlexExtentList(plex, extents);
  for (KVolumePlex::_tagEXTENT_INFO const& extent : extents) object.AddExtent(extent);
}

// Rebuilds `volume` on the disks that `map` assigns to its source disks. Each source extent
// becomes one input disk for VDS; the volume is then created, flagged if it is a boot or system
// volume, and formatted. The target disks must already be in the pack, as CreateLdmPack leaves
// them. The id returned is that of the VDS volume.
KWinUtil::KWinGuid KVdsApi::CreateAndFormatDynamicVolume(
    KWinUtil::KWinGuid const& packId, KVolume const& volume,
    std::list<std::pair<KDisk, KDisk>> const& map) const {
  constexpr char kFunction[] = "KB::KVdsApi::CreateAndFormatDynamicVolume";
  constexpr unsigned long kDynamicStripe = 0x10000;
  Initialize();
  // The pack the caller names when it is online, else the first online one.
  CComPtr<IVdsPack> pack;
  {
    CComPtr<IVdsSwProvider> provider;
    FindDynamicProvider(provider);
    CComPtr<IEnumVdsObject> packs;
    Check(provider->QueryPacks(&packs), kFunction, __LINE__);
    const GUID wanted = packId;
    Walk(
        packs,
        [&](IUnknown* object) {
          CComPtr<IVdsPack> candidate = Query<IVdsPack>(object, IID_IVdsPack, kFunction);
          PackProperties properties;
          Check(candidate->GetProperties(&properties), kFunction, __LINE__);
          if (properties.status != VDS_PS_ONLINE || !SameGuid(properties.id, wanted)) return false;
          pack = candidate;
          return true;
        },
        kFunction);
    if (pack == nullptr) FindDynamicPackInterface(pack);
  }
  // Without plexes there are no extents to map and so nothing to create the volume from. The
  // records come from the source volume, so they must have been filled in beforehand.
  if (volume.GetPlexCount() == 0) {
    Log(TRACE_CRITICAL, "Volume contains no plexes");
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  Trace("Processing volume with ", volume.GetPlexCount(), " plexes");
  struct Marking {
    KVolumePlex::_tagEXTENT_INFO extent;
    GUID target;
  };
  // `inputs` and `marking` grow together, one entry per extent in plex order. `prior` is keyed by
  // the number of the source disk, though what it holds are the extents of the target disk.
  std::vector<VDS_INPUT_DISK> inputs;
  std::vector<Marking> marking;
  std::map<unsigned long, std::vector<KVolumePlex::_tagEXTENT_INFO>> prior;
  for (unsigned long p = 0; p < volume.GetPlexCount(); ++p) {
    const KVolumePlex plex = volume.GetPlex(p);
    if (plex.GetExtentCount() == 0) {
      Log(TRACE_CRITICAL, "Plex has no extents");
      Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction, __LINE__);
    }
    Trace("Processing plex with ", plex.GetExtentCount(), " extents");
    for (unsigned long e = 0; e < plex.GetExtentCount(); ++e) {
      const KVolumePlex::_tagEXTENT_INFO extent = plex.GetExtent(e);
      // An extent names its source disk by number; the first pair with that source gives the
      // target. One extent without a pair stops the work before anything is created.
      const auto pair = std::find_if(map.begin(), map.end(), [&](auto const& one) {
        return one.first.GetIndex() == extent.diskIndex;
      });
      if (pair == map.end()) {
        Log(TRACE_CRITICAL, "Failed to find mapped destination for volume format");
        Raise(TRACE_CRITICAL, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
      }
      CComPtr<IVdsDisk> target;
      FindDiskInterface(pair->second.GetIndex(), target);
      DiskProperties properties;
      Check(target->GetProperties(&properties), kFunction, __LINE__);
      std::vector<KVolumePlex::_tagEXTENT_INFO> before;
      GetVolumePlexExtentList(target, before);
      // This snapshot has to be taken before CreateVolume, because
      // MarkMbrDynamicDiskExtentAsActive finds the new extent by what was not there earlier. A
      // disk that occurs in several extents is read again each time, with the same result, as
      // nothing is created in between.
      prior[extent.diskIndex] = before;
      Trace("Adding input disk ", KWinUtil::KWinGuid(properties.id).GetString(), " of extent size ",
            Size{extent.size}, " original offset ", Hex{extent.offset});
      // Only the disk and the size are given, with plex id and member index left at zero. Where on
      // the disk the extent goes is up to VDS; the original offset appears in the trace only.
      inputs.push_back(VDS_INPUT_DISK{properties.id, extent.size, GUID{}, 0});
      marking.push_back({extent, properties.id});
    }
  }
  const uint32_t type = volume.GetVolumeType();
  // 64 KiB for the two types that spread data in stripes, and 0 for the others, which have none.
  const unsigned long stripe = type == VDS_VT_STRIPE || type == VDS_VT_PARITY ? kDynamicStripe : 0;
  Trace("Creating volume with ", static_cast<unsigned long>(inputs.size()), " extents");
  CComPtr<IVdsAsync> async;
  Check(pack->CreateVolume(type, inputs.data(), static_cast<LONG>(inputs.size()), stripe, &async),
        kFunction, __LINE__);
  VDS_ASYNC_OUTPUT output{};
  WaitForAsyncOperations(async, &output);
  CComPtr<IUnknown> created;
  // The output carries a reference that is already the caller's, so it is attached without adding
  // another. Otherwise the volume object would never be released.
  created.Attach(output.cv.pVolumeUnk);
  if (created == nullptr)
    Raise(TRACE_CRITICAL, E_POINTER, KErrorBase::COM_ERROR, kFunction, __LINE__);
  CComPtr<IVdsVolumeMF> formatting;
  CComPtr<IVdsVolume> made;
  // Two views of the same new volume: `formatting` goes to FormatVolume, `made` is needed for the
  // flags and the final properties.
  for (const auto& [iid, out] :
       {std::pair{&IID_IVdsVolumeMF, reinterpret_cast<void**>(&formatting)},
        std::pair{&IID_IVdsVolume, reinterpret_cast<void**>(&made)}}) {
    const HRESULT queried = created->QueryInterface(*iid, out);
    if (queried != S_OK) {
      Raise(TRACE_CRITICAL, static_cast<unsigned int>(queried), KErrorBase::KB_ERROR, kFunction,
            __LINE__);
    }
  }
  if (volume.IsBoot() || volume.IsSystem()) {
    Trace(volume.IsBoot() && volume.IsSystem()
              ? "Source volume is flagged as boot/system, setting installable state flag"
          : volume.IsBoot() ? "Source volume is flagged as boot, setting installable state flag"
                            : "Source volume is flagged as system, setting installable state flag");
    // The FALSE means that the flag stays set after the volume object is released.
    Check(made->SetFlags(VDS_VF_INSTALLABLE, FALSE), kFunction, __LINE__);
    if (volume.IsBoot()) {
      Trace("Marking disk extent as active");
      // Runs once per extent, so both halves of a mirrored volume get an active partition, each on
      // its own disk.
      for (Marking const& one : marking) {
        MarkMbrDynamicDiskExtentAsActive(KWinUtil::KWinGuid(one.target), one.extent,
                                         prior[one.extent.diskIndex]);
      }
    }
  }
  FormatVolume(formatting, volume, true);
  VolumeProperties properties;
  Check(made->GetProperties(&properties), kFunction, __LINE__);
  Trace("New dynamic volume created with id ", KWinUtil::GuidToString(properties.id));
  return KWinUtil::KWinGuid(properties.id);
}

// Finds the extent that has appeared on the disk since `prior` was read, then the partition table
// entry that starts at the same offset, and makes that entry active. It works only after the
// volume has been created, and `prior` must come from this same disk.
void KVdsApi::MarkMbrDynamicDiskExtentAsActive(
    KWinUtil::KWinGuid const& id, KVolumePlex::_tagEXTENT_INFO const& extent,
    std::vector<KVolumePlex::_tagEXTENT_INFO> const& prior) const {
  constexpr char kFunction[] = "KB::KVdsApi::MarkMbrDynamicDiskExtentAsActive";
  constexpr TRACE_MESSAGE kDr = static_cast<TRACE_MESSAGE>(401);
  Initialize();
  Log(kDr, "Marking dynamic mbr disk as active ", id);
  CComPtr<IVdsDisk> disk;
  FindDiskInterface(id, disk);
  DiskProperties properties;
  Check(disk->GetProperties(&properties), kFunction, __LINE__);
  const KString path = Text(properties.pwszDevicePath);
  KDriveLayout layout("KDriveLayout");
  layout.GetDriveLayout(path);
  // The active flag belongs to the MBR partition table. A GPT disk is logged and left alone
  // without an error, so the volume's creation goes on.
  if (layout.IsGpt()) {
    Log(TRACE_CRITICAL, "Not marking gpt disk as active");
    return;
  }
  Trace("Looking for partition matching extent ", extent);
  std::vector<KVolumePlex::_tagEXTENT_INFO> current;
  GetVolumePlexExtentList(disk, current);
  for (auto const& one : current) Trace("Current extent ", one);
  for (auto const& one : prior) Trace("Original extent ", one);
  bool found = false;
  unsigned long long offset = 0;
  // Takes the first data extent with no counterpart of equal offset and size in `prior`. Example:
  // before, there was data at 1048576 with 524288000 bytes; now there is also data at 525336576.
  // The first is known, so the second is chosen.
  for (auto const& one : current) {
    if (one.type != VDS_DET_DATA) continue;
    bool known = false;
    for (auto const& before : prior) {
      if (before.offset == one.offset && before.size == one.size) {
        Trace("Current extent matches original extent ", one, " ", before);
        known = true;
        break;
      }
      Trace("Current extent does not match original extent ", one, " ", before);
    }
    if (known) continue;
    Trace("No match for extent ", one, " must be new, marking as active");
    offset = one.offset;
    found = true;
    break;
  }
  if (!found) {
    Log(TRACE_CRITICAL, "Failed to find newly create dextent for active bit");
    Raise(TRACE_CRITICAL, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
  }
  for (unsigned long i = 0; i < layout.GetPartitionCount(); ++i) {
    const PARTITION_INFORMATION_EX entry = layout.GetPartitionEntry(i);
    // Both offsets are in bytes from the start of the disk and must be equal; an entry that merely
    // contains the extent does not count.
    if (static_cast<unsigned long long>(entry.StartingOffset.QuadPart) != offset) continue;
    Trace("Marking partition as active ", entry);
    // This changes the layout held in memory. SetDriveLayout then writes it to the disk, and
    // without that call the mark would be lost on return.
    layout.MarkPartitionAsActive(KQword(offset));
    layout.SetDriveLayout(path);
    return;
  }
  // An extent VDS reports need not have an entry of its own in the partition table. The active
  // flag then has nowhere to go, and that is raised as an error because a boot volume depends on
  // it.
  Log(TRACE_CRITICAL, "Failed to match extent to partition for active bit");
  Raise(TRACE_CRITICAL, kNotFound, KErrorBase::KB_ERROR, kFunction, __LINE__);
}

}  // namespace KB
