// The manager's driver: the class commands the data stream sends the manager's three classes,
// its service, and the mapping of shadow-copy results to the system's statuses.
#include <algorithm>
#include <atomic>
#include <iterator>

#include "kpiecesmanager.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup/convert.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/service.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr char kDriverSource[] = "ods/dd/vam/kvamdriver";

// Shadow-copy results and their statuses, by result.
struct VssRow {
  uint32_t code;
  uint32_t status;
};
constexpr VssRow kVssRows[] = {
    {0x80042301, 5090}, {0x80042306, 5093}, {0x80042308, 5086}, {0x8004230C, 5095},
    {0x8004230D, 62},   {0x8004230E, 5095}, {0x8004230F, 5094}, {0x80042310, 5096},
    {0x80042311, 5096}, {0x80042312, 5091}, {0x80042313, 5087}, {0x80042314, 5087},
    {0x80042316, 5099}, {0x80042317, 5092}, {0x80042318, 5100}, {0x80042319, 5080},
    {0x8004231D, 3013}, {0x8004231F, 3026}, {0x80042328, 5087}, {0x80042329, 5087},
    {0x800423F0, 5084}, {0x800423F1, 5089}, {0x800423F2, 5087}, {0x800423F3, 5085},
    {0x800423F4, 5080},
};
static_assert(std::is_sorted(std::begin(kVssRows), std::end(kVssRows),
                             [](VssRow a, VssRow b) { return a.code < b.code; }));

constexpr DWORD kDescriptionUnits = 512;

bool IsBlank(WCHAR unit) {
  return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n';
}

// The text as one line: each run of blanks and line breaks one space, none at either end; the
// number of units kept.
DWORD OneLine(WCHAR* text, DWORD units) {
  DWORD kept = 0;
  bool pending = false;
  for (DWORD i = 0; i < units; ++i) {
    if (IsBlank(text[i])) {
      pending = kept != 0;
      continue;
    }
    if (pending) text[kept++] = u' ';
    pending = false;
    text[kept++] = text[i];
  }
  text[kept] = 0;
  return kept;
}

// The result's text from the shadow-copy trace module as one line; false where the module or
// its text is missing or holds nothing but blanks.
bool VssDescription(uint32_t code, char* text, size_t size) {
  HMODULE module = LoadLibraryW(kVssTraceModule);
  if (module == nullptr) return false;
  WCHAR wide[kDescriptionUnits] = {};
  const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     module, code, 0, wide, kDescriptionUnits, nullptr);
  FreeLibrary(module);
  if (units == 0 || OneLine(wide, std::min(units, kDescriptionUnits - 1)) == 0) return false;
  Utf16ToUtf8(text, reinterpret_cast<const uint16_t*>(wide), static_cast<uint32_t>(size));
  return true;
}

_tagODSOBJECT* ObjectOf(const _tagVariant* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

KManager* ManagerOf(KB::KInstance* instance, char const* method) {
  auto* manager = dynamic_cast<KManager*>(instance);
  if (manager == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, method);
  return manager;
}

}  // namespace

uint32_t MappedVssStatus(uint32_t code) {
  if (code >> 16 != kVssFacility) return 0;
  const auto row = std::lower_bound(std::begin(kVssRows), std::end(kVssRows), code,
                                    [](VssRow r, uint32_t c) { return r.code < c; });
  if (row != std::end(kVssRows) && row->code == code) return row->status;
  return kStatusOtherVss;
}

void Raise(uint32_t traceClass, uint32_t code, unsigned line, char const* file,
           char const* method) {
  RaiseOfType(traceClass, code, KB::KErrorBase::KB_ERROR, line, file, method);
}

void RaiseOfType(uint32_t traceClass, uint32_t code, KB::KErrorBase::ERROR_TYPE type, unsigned line,
                 char const* file, char const* method) {
  KB::KError error(static_cast<KB::TRACE_MESSAGE>(traceClass), code, type, line, file, method,
                   Driver());
  Msg(static_cast<KB::TRACE_MESSAGE>(traceClass), "%s",
      static_cast<char const*>(error.GetSummary()));
  throw error;
}

void RaiseUnexpected(char const* method, char const* what) {
  Msg(kTraceCritical, "KVamDriver %s ended by an unexpected exception %s", method, what);
  Raise(kTraceCritical, kStatusOtherFailure, __LINE__, kDriverSource, method);
}

void DetectVersion(char const* method) {
  if (!ServesVersion(SvcGetOSVersion())) {
    Raise(kTraceVamExc, SVC_NOT_SUPPORTED, __LINE__, kDriverSource, method);
  }
}

KVamDriver::KVamDriver(char const* shortName, char const* className)
    : KServiceDriver(static_cast<KB::TRACE_MESSAGE>(kTraceVam), shortName, 0, kModuleKind,
                     shortName, KB::KString("$product$ VSS Agent Manager"), "$copyright1$",
                     "$copyright2$", kServiceId, kServiceName, className),
      m_commands(std::make_unique<KServiceCommandManager>()) {}

KVamDriver::~KVamDriver() = default;

void KVamDriver::Detect() const {
  DetectVersion("KVamDriver::Detect");
}

void KVamDriver::PreRegister(KB::KInstance* instance) const {
  if (ManagerOf(instance, "KVamDriver::PreRegister")->IsInitializing()) {
    Raise(kTraceVamExc, SVC_NOT_RUNNING, __LINE__, kDriverSource, "KVamDriver::PreRegister");
  }
  KServiceDriver::PreRegister(instance);
}

// The base's answer is only "not handled", which would end the call before the manager's
// registration work (the platform alert) ran.
void KVamDriver::PostRegister(KB::KInstance* instance, unsigned int,
                              KB::KConnection const& connection) const {
  ManagerOf(instance, "KVamDriver::PostRegister")->PostRegister(connection);
}

void KVamDriver::Start(KB::KInstance* instance) const {
  KServiceDriver::Start(instance);
  const SVC_HANDLE handle = *instance;
  for (uint32_t classId : {kClassContainer, kClassObject, kClassPathMapper}) {
    SUP_IGNORE_STATUS(OdsClsRegisterClass(&handle, classId));
  }
  ManagerOf(instance, "KVamDriver::Start")->StartInitialize();
}

// The service goes first, so no request runs while the classes go.
void KVamDriver::Stop(KB::KInstance* instance) const {
  const SVC_HANDLE handle = *instance;
  KServiceDriver::Stop(instance);
  for (uint32_t classId : {kClassContainer, kClassObject, kClassPathMapper}) {
    SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, classId));
  }
}

void KVamDriver::CreateVamPiecesManager(_tagODSOBJECT const* object) const {
  if ((object->objectFlags & kOpenInPieces) == 0) return;
  // A record opened again keeps no manager of its last run.
  ReleaseVamPiecesManager(object);
  auto handle = std::make_unique<KPiecesManagerHandle>(
      std::make_unique<KPiecesManager>(object, "KPiecesManager"));
  Msg(kTraceVamPieces, "KVamDriver Creating vam manager context for object handle 0x%lx",
      static_cast<unsigned long>(object->handle));
  const KB::KCritSecScopeLock hold(m_piecesLock, "KCritSecScopeLock");
  m_pieces[object->handle] = std::move(handle);
}

std::unique_ptr<KPiecesManagerHandle> KVamDriver::TakeVamPiecesManager(SVC_HANDLE object) const {
  const KB::KCritSecScopeLock hold(m_piecesLock, "KCritSecScopeLock");
  const auto at = m_pieces.find(object);
  if (at == m_pieces.end()) return nullptr;
  std::unique_ptr<KPiecesManagerHandle> handle = std::move(at->second);
  m_pieces.erase(at);
  return handle;
}

// Outside the registry's lock: the release waits for the pins of a request in progress.
void KVamDriver::ReleaseVamPiecesManager(_tagODSOBJECT const* object) const {
  std::unique_ptr<KPiecesManagerHandle> handle = TakeVamPiecesManager(object->handle);
  if (handle == nullptr) return;
  Msg(kTraceVamPieces, "KVamDriver Released vam pieces manager handle for object 0x%lx",
      static_cast<unsigned long>(object->handle));
  handle->Release();
}

SVC_HANDLE KVamDriver::GetVamPiecesManagerHandle(_tagODSOBJECT const* object) const {
  const KB::KCritSecScopeLock hold(m_piecesLock, "KCritSecScopeLock");
  const auto at = m_pieces.find(object->handle);
  if (at == m_pieces.end()) {
    Raise(kTraceVamExc, SVC_NOT_FOUND, __LINE__, kDriverSource,
          "KVamDriver::GetVamPiecesManagerHandle");
  }
  return *at->second;
}

void KVamDriver::IoHandler(KB::KInstance* instance, unsigned int command,
                           _tagVariant* arguments) const {
  constexpr char kMethod[] = "KVamDriver::IoHandler";
  switch (command) {
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END: {
      ODS_SCAN_HEAD* scan = nullptr;
      if (arguments != nullptr && arguments[1].type == SVC_VT_POINTER) {
        scan = static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
      }
      ManagerOf(instance, kMethod)
          ->ScanControl(command, scan != nullptr ? OdsClsGetScanPath(scan) : nullptr, scan);
      return;
    }
    case IOCMD_ODS_NEXT_STREAM: {
      const uint32_t status = OdsClsClassIoCommand(*instance, command, arguments);
      if (status != SVC_OK) Raise(kTraceVamExc, status, __LINE__, kDriverSource, kMethod);
      return;
    }
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr)
        Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, kMethod);
      if (command == IOCMD_ODS_OBJECT_OPEN) CreateVamPiecesManager(object);
      // The pieces manager goes when the close is done with it; the data stream does not close
      // an object whose open failed, so it goes with that open.
      const bool ends = command == IOCMD_ODS_OBJECT_OPEN || command == IOCMD_ODS_OBJECT_CLOSE;
      try {
        ManagerOf(instance, kMethod)->ObjectControl(object, command);
      } catch (...) {
        if (ends) ReleaseVamPiecesManager(object);
        throw;
      }
      if (command == IOCMD_ODS_OBJECT_CLOSE) ReleaseVamPiecesManager(object);
      return;
    }
    case kIoMapSnapshotPath: {
      // A scan has no task: its paths are the live ones.
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
          arguments[2].type != SVC_VT_PUTF8 || arguments[2].value.text == nullptr ||
          arguments[3].type != SVC_VT_NUMBER || arguments[4].type != SVC_VT_PUTF8 ||
          arguments[4].value.text == nullptr) {
        Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, kMethod);
      }
      ManagerOf(instance, kMethod)
          ->MapSnapshotPath(static_cast<_tagODSTSK*>(arguments[0].value.pointer),
                            arguments[2].value.text, arguments[3].value.u32,
                            const_cast<char*>(arguments[4].value.text));
      return;
    }
    case IOCMD_ODS_WALK_OBJECT: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER)
        Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, kMethod);
      ManagerOf(instance, kMethod)
          ->ObjectWalker(static_cast<ODS_BACKUP_STREAM*>(arguments[0].value.pointer));
      return;
    }
    case kIoConfig:
      // The property record and the text are passed on only where the request holds them.
      if (arguments == nullptr)
        Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, kMethod);
      ManagerOf(instance, kMethod)
          ->ObjectConfig(arguments[0].value.u32, arguments[1].value.u32, arguments[2].value.u32,
                         arguments[3].type == SVC_VT_POINTER ? arguments[3].value.pointer : nullptr,
                         arguments[4].type == SVC_VT_PUTF8 ? arguments[4].value.text : nullptr,
                         arguments[5].value.u32, arguments[6].value.u32);
      return;
    case IOCMD_ODS_BEGIN_BACKUP:
    case IOCMD_ODS_END_BACKUP:
    case IOCMD_ODS_BEGIN_RESTORE:
    case IOCMD_ODS_END_RESTORE:
    case IOCMD_ODS_BEGIN_VERIFY:
    case IOCMD_ODS_END_VERIFY:
    case IOCMD_ODS_RESTORE_SELECTION: {
      auto* task = reinterpret_cast<_tagODSTSK*>(ObjectOf(arguments));
      if (task == nullptr || arguments[1].type != SVC_VT_NUMBER)
        Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, kMethod);
      KManager* manager = ManagerOf(instance, kMethod);
      if (command == IOCMD_ODS_RESTORE_SELECTION) {
        manager->RestoreSelection(task, arguments[1].value.u32);
      } else {
        manager->TaskSignal(task, command, arguments[1].value.u32);
      }
      return;
    }
    case IOCMD_ODS_BEGIN_SNAPSHOT:
    case IOCMD_ODS_END_SNAPSHOT: {
      auto* task = reinterpret_cast<_tagODSTSK*>(ObjectOf(arguments));
      if (task == nullptr || arguments[1].type != SVC_VT_NUMBER)
        Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, kMethod);
      ManagerOf(instance, kMethod)->SnapshotSignal(task, command, arguments[1].value.u32);
      return;
    }
    case kIoIsFileHandled: {
      if (arguments == nullptr)
        Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kDriverSource, kMethod);
      // Without both paths as texts the answer is no.
      bool handled = false;
      if (arguments[1].type == SVC_VT_PUTF8 && arguments[1].value.text != nullptr &&
          arguments[2].type == SVC_VT_PUTF8 && arguments[2].value.text != nullptr) {
        auto* task = arguments[0].type == SVC_VT_POINTER
                         ? static_cast<_tagODSTSK*>(arguments[0].value.pointer)
                         : nullptr;
        handled = ManagerOf(instance, kMethod)
                      ->IsFileHandled(task, arguments[1].value.text, arguments[2].value.text);
      }
      arguments[kIsFileHandledAnswerAt].type = kVariantYesNo;
      arguments[kIsFileHandledAnswerAt].value.u32 = handled ? 1 : 0;
      return;
    }
    case IOCMD_ODS_OBJECT_READ:
    case IOCMD_ODS_OBJECT_WRITE:
      Raise(kTraceVamExc, SVC_NOT_HANDLED, __LINE__, kDriverSource, kMethod);
    default:
      KServiceDriver::IoHandler(instance, command, arguments);
  }
}

KB::KInstance* KVamDriver::AllocateInstance() const {
  auto manager = std::make_unique<KManager>(BuiltInObject, BuiltInContainer);
  const uint32_t status = SvcLoadMessage(kMessageGroup, kCatalogName);
  if (status != SVC_OK) {
    Raise(kTraceCritical, status, __LINE__, kDriverSource, "KVamDriver::AllocateInstance");
  }
  manager->HoldRegistration();
  return manager.release();
}

void KVamDriver::ReleaseInstance(KB::KInstance* instance) const {
  if (auto* manager = dynamic_cast<KManager*>(instance)) {
    manager->Shutdown();
    SUP_IGNORE_STATUS(SvcUnloadMessage(kMessageGroup));
  }
  KServiceDriver::ReleaseInstance(instance);
}

void KVamDriver::MapError(KB::KErrorBase* error) const {
  if (error->GetType() != KB::KErrorBase::COM_ERROR) return;
  const uint32_t code = error->GetOriginalCcode();
  const uint32_t status = MappedVssStatus(code);
  if (status == 0) return;
  error->SetCcode(status);
  char text[KB::KErrorBase::TEXT_SIZE];
  if (VssDescription(code, text, sizeof text)) error->SetDescription(text);
}

void KVamDriver::ServiceDispatch(KB::KInstance* instance, unsigned int commandId,
                                 KB::KConnection const& connection) const {
  Guarded("KVamDriver::ServiceCommand",
          [&] { m_commands->ManageCommand(instance, commandId, connection); });
}

}  // namespace vam
