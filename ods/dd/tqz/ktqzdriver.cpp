// The plug-in's driver: start and stop, the begin and end of a backup and the question per
// file (tqz_int.h).
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/convert.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "tqz_int.h"

namespace tqz {

namespace {

// Connects the filter library to the backup engine as a class driver. The begin of a backup whose
// job asks for it creates a context, registers it and puts its address into the task's class data;
// each file question brings that number back and is answered through the registry, and the end
// clears the slot and drops the context. Whatever prevents a question from being asked yields 0,
// so the file stays in the backup. The driver object itself lives in one global pointer, set while
// the module loads and cleared when it unloads.
constexpr char kDriverSource[] = "ktqzdriver";

// The trace class and text of each code the library may answer, and whether it protects.
struct Meaning {
  // One row per known answer; code is the search key and isProtected alone decides the result,
  // while the other two fields serve the trace.
  int32_t code;
  uint32_t traceClass;
  const char* text;
  bool isProtected;
};
constexpr Meaning kMeanings[] = {
    {0, kTraceTqz, "Not Trovel-protected file ", false},
    {1, kTraceIncluded, "Excluding Trovel-protected CFP file ", true},
    {2, kTraceIncluded, "Excluding Trovel-protected OFP file ", true},
    {-1, kTraceExcluded, "Not Trovel-protected (CFP exclusion) ", false},
    {-2, kTraceExcluded, "Not Trovel-protected (OFP exclusion) ", false},
    {-3, kTraceExcluded, "Not Trovel-protected file (removable media) ", false},
    {-4, kTraceExcluded, "Not Trovel-protected file (network file) ", false},
};

// Turns the library's code into the decision and traces it with the path. The table is searched
// first; a code outside it is traced as critical and judged by its sign, so 7 counts as protected
// and -9 does not.
bool Translate(int32_t code, const char* path) {
  for (const Meaning& meaning : kMeanings) {
    if (meaning.code != code) continue;
    // Skips only the formatting of the line; the answer is the same with tracing off.
    if (SvcIsMessageEnabled(meaning.traceClass) != 0) {
      Msg(meaning.traceClass, "Tqz: %s%s", meaning.text, path);
    }
    return meaning.isProtected;
  }
  // The kernel's formatter writes %d unsigned; %i is its signed form.
  Msg(kTraceCritical, "Tqz: Unexpected value from Trovel library call (%i) %s", code, path);
  return code > 0;
}

// The path as UTF-16 within its own bounds: a UTF-8 text of n bytes never needs more than n
// units. False without a terminator within the limit.
bool WidePath(const char* path, std::vector<char16_t>* wide) {
  // Looking one byte past the limit tells a path of exactly kPathBytesMax bytes, which is
  // accepted, from a longer one, without reading further.
  const size_t bytes = strnlen(path, kPathBytesMax + 1);
  if (bytes > kPathBytesMax) return false;
  // The extra unit holds the terminator, and the zero fill ends the text even where it converts to
  // fewer units than bytes.
  wide->assign(bytes + 1, u'\0');
  Utf8ToUtf16(reinterpret_cast<uint16_t*>(wide->data()), path, static_cast<uint32_t>(wide->size()));
  return true;
}

[[noreturn]] void Fail(unsigned int status, unsigned line, const char* method) {
  KB::KError error(KB::TRACE_CRITICAL, status, KB::KErrorBase::KB_ERROR, line, kDriverSource,
                   method, nullptr);
  Msg(kTraceCritical, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

_tagODSTSK* TaskOf(const _tagVariant* arguments) {
  // A missing or differently typed first argument gives null, and the begin and end commands then
  // do nothing instead of failing.
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSTSK*>(arguments[0].value.pointer);
}

// Owns the driver between a successful load and the unload; atomic because I/O calls may read it
// from other threads.
std::atomic<KTqzDriver*> g_driver{nullptr};

}  // namespace

KTqzInstance::KTqzInstance() : KInstance("KTqzInstance") {}

KTqzDriver::KTqzDriver()
    : KDriver(static_cast<KB::TRACE_MESSAGE>(kTraceTqz), "Tqz", 0, kModuleKind, "Tqz",
              "Trovel Filename Filter", "$copyright1$", "$copyright2$", "KTqzDriver"),
      m_contexts(std::make_unique<KTqzContexts>()) {}

KTqzDriver::~KTqzDriver() = default;

// The class and the catalog come before the instance counts as running, and a failed step
// undoes the ones before it.
void KTqzDriver::Start(KB::KInstance* instance) const {
  // A local copy, since the class calls take the handle by address.
  const SVC_HANDLE handle = *instance;
  uint32_t status = OdsClsRegisterClass(&handle, kClassId);
  if (status != SVC_OK) Fail(status, __LINE__, "KTqzDriver::Start");
  status = SvcLoadMessage(kMessageGroup, "xxxtqz");
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, kClassId));
    Fail(status, __LINE__, "KTqzDriver::Start");
  }
  try {
    m_contexts->Listen();
    KDriver::Start(instance);
  } catch (...) {
    // Undoes the steps in reverse order; listening is stopped even if Listen itself was what
    // failed. The exception then goes on to the caller.
    m_contexts->StopListening();
    SUP_IGNORE_STATUS(SvcUnloadMessage(kMessageGroup));
    SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, kClassId));
    throw;
  }
}

void KTqzDriver::Stop(KB::KInstance* instance) const {
  const SVC_HANDLE handle = *instance;
  // Deregistering comes first, before the contexts that class commands rely on are dropped.
  SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, kClassId));
  m_contexts->StopListening();
  SUP_IGNORE_STATUS(SvcUnloadMessage(kMessageGroup));
  KDriver::Stop(instance);
}

void KTqzDriver::BeginBackup(_tagODSTSK* task) const {
  uint8_t options[kJobOptionsBytes]{};
  if (OdsClsGetJobOptions(task, sizeof options, options) != SVC_OK) return;
  // Without the option the backup ends up with no context, and the library is not even loaded.
  if ((bytes::GetU32(options + kJobOptionsWordAt) & kJobExcludeProtected) == 0) return;
  auto context = std::shared_ptr<KTqzBackupContext>(new KTqzBackupContext());
  // A context that could not be set up is destroyed right here, so the registry holds usable ones
  // only and the slot is not written.
  if (!context->Usable()) return;
  const auto address = reinterpret_cast<uint64_t>(context.get());
  // Registered before the slot is written, so an address read from the slot can already be found.
  // The address was taken above because the move empties the pointer.
  m_contexts->Add(OdsClsGetTaskHandle(task), std::move(context));
  SUP_IGNORE_STATUS(OdsClsSetClassData(task, kClassId, address));
}

// The slot is cleared first, so no question copies the address once the context is going.
void KTqzDriver::EndBackup(_tagODSTSK* task) const {
  SUP_IGNORE_STATUS(OdsClsSetClassData(task, kClassId, 0));
  // Removal goes by task, not by slot. The local reference ends with this method; if a question
  // still holds another, the policies are released when that question returns.
  std::shared_ptr<KTqzBackupContext> context = m_contexts->Remove(OdsClsGetTaskHandle(task));
}

// The slot value arrives with the question and may be older than the end of the backup, so it
// serves as a lookup key and not as a pointer.
uint32_t KTqzDriver::IsProtected(const char* path, uint64_t slot) const {
  if (slot == 0) return 0;
  // This reference keeps the library loaded and the policies valid until the answer is back, even
  // if the backup ends meanwhile.
  const std::shared_ptr<KTqzBackupContext> context = m_contexts->Find(slot);
  if (context == nullptr || !context->Usable()) return 0;
  std::vector<char16_t> wide;
  if (!WidePath(path, &wide)) {
    Msg(kTraceCritical, "Tqz: Path too long to ask the Trovel library about");
    return 0;
  }
  return Translate(context->Ask(wide.data()), path) ? 1 : 0;
}

void KTqzDriver::IoHandler(KB::KInstance* instance, unsigned int command,
                           _tagVariant* arguments) const {
  switch (command) {
    case kIoBeginBackup:
      if (_tagODSTSK* task = TaskOf(arguments)) BeginBackup(task);
      return;
    case kIoEndBackup:
      if (_tagODSTSK* task = TaskOf(arguments)) EndBackup(task);
      return;
    case kIoIsProtected: {
      if (arguments == nullptr || arguments[0].value.text == nullptr) {
        Fail(kStatusBadArgument, __LINE__, "KTqzDriver::IoHandler");
      }
      // The caller supplies at least three arguments: the path, the slot value and a place for the
      // answer, whose type is overwritten whatever it was.
      const uint32_t answer = IsProtected(arguments[0].value.text, arguments[1].value.u64);
      arguments[2].type = SVC_VT_NUMBER;
      arguments[2].value.u32 = answer;
      return;
    }
    case IOCMD_START:
    case IOCMD_STOP:
    case IOCMD_PRE_REGISTER:
    case IOCMD_POST_REGISTER:
      KDriver::IoHandler(instance, command, arguments);
      return;
    default: {
      // Class commands go to the data stream's default handler.
      const uint32_t status = OdsClsClassIoCommand(*instance, command, arguments);
      if (status != SVC_OK)
        KB::KError::Raise(KB::TRACE_SUP_EXC, status, __LINE__, __FILE__, "KTqzDriver::IoHandler");
    }
  }
}

KB::KInstance* KTqzDriver::AllocateInstance() const {
  return new KTqzInstance();
}

KTqzDriver* Driver() {
  return g_driver.load();
}

}  // namespace tqz

namespace {

uint32_t IoEntry(_tagSYSINS* record, uint32_t command, SVC_VARIANT* arguments) {
  // The driver is looked up anew on each call, so g_driver has to be set whenever I/O can arrive.
  return KB::KDriverBase::CallIoEntry(tqz::Driver(), record, command, arguments);
}

}  // namespace

namespace tqz {

uint32_t LoadDriver() {
  return KB::StatusOf("_ModuleLoad", [] {
    auto driver = std::make_unique<KTqzDriver>();
    driver->SetIoHandler(IoEntry);
    // Published before ModuleLoad, so that I/O reaching IoEntry during the load finds the driver.
    g_driver.store(driver.get());
    const unsigned int status = driver->ModuleLoad();
    if (status != SVC_OK) {
      // Cleared before the return, where the unique_ptr deletes the driver.
      g_driver.store(nullptr);
      return status;
    }
    // Ownership passes to g_driver; UnloadDriver deletes the object.
    driver.release();
    return static_cast<unsigned int>(SVC_OK);
  });
}

uint32_t UnloadDriver() {
  return KB::StatusOf("_ModuleUnload", [] {
    KTqzDriver* driver = g_driver.load();
    // Unloading without a loaded driver, or a second time, succeeds without doing anything.
    if (driver == nullptr) return static_cast<unsigned int>(SVC_OK);
    // The instances still running are stopped through the I/O entry first.
    SUP_IGNORE_STATUS(driver->ModuleUnload());
    driver->SetIoHandler(nullptr);
    // Comes after ModuleUnload, whose stop calls still look the driver up, and before the delete,
    // so Driver() does not hand out a deleted object.
    g_driver.store(nullptr);
    delete driver;
    return static_cast<unsigned int>(SVC_OK);
  });
}

}  // namespace tqz
