// The COM+ registration database's object: joining the registry's selections, and the import of
// the database after its files are restored on older systems.
#include "kcomobjimp.h"

#include "kglobal.h"
#include "ksyscntimp.h"
#include "kvsstext.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinutil.h"
#include "sup/sysmgr.h"
#include "vam_int.h"
#include "w32sim/sysstate.h"
#include "w32sim/wmi.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kcomobjimp";
constexpr char kImport[] = "KComObjImp::ImportComDatabase";
// The HRESULT for lack of memory. It is held unsigned, and the cast at its use makes it a
// negative, failing result.
constexpr uint32_t kOutOfMemory = 0x8007000E;

[[noreturn]] void RaiseCom(HRESULT result, unsigned line) {
  RaiseOfType(kTraceCritical, static_cast<uint32_t>(result), KB::KErrorBase::COM_ERROR, line,
              kSource, kImport);
}

// The string and the catalog are given back on every path.
struct ComString {
  // SysFreeString accepts null, so a failed allocation needs no special case in the destructor.
  BSTR text;
  ~ComString() { SysFreeString(text); }
};
struct HeldCatalog {
  // Starts as null, so the destructor releases nothing when the creation fails.
  ICOMAdminCatalog* catalog = nullptr;
  ~HeldCatalog() {
    if (catalog != nullptr) catalog->Release();
  }
};

}  // namespace

KComObjImp::KComObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                       KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KComObjImp::KComObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KComObjImp") {}

KComObjImp::~KComObjImp() = default;

void KComObjImp::AddRequiredObjects(_tagODSTSK* task, std::vector<KSysObjImp*>* list,
                                    uint32_t mode) {
  if (mode != kRequiredForBackup && mode != kRequiredForRestore) return;
  // One object of the registry's kind is enough. With kinds 1, 3, 3 in the list, the second entry
  // triggers the addition and the third is never looked at.
  for (KSysObjImp* selected : *list) {
    if (selected->GetObjectKind() != kRequiringKind) continue;
    KSysCntImp* parent = GetParent();
    if (parent == nullptr) return;
    try {
      // The parent's lookup turns this plain pointer into a counted handle, which is held while
      // the manager adds the object.
      KSysObjPtr self = parent->FindSysObject(this);
      GetManager()->AddSelectedObject(task, list, self.operator->(), true);
    } catch (KB::KError const&) {
      // The selection stays as it was; the manager traced why.
    }
    // Leaving here is also what keeps the loop valid: the manager was given the same list and may
    // have grown it, which would invalidate the iterators.
    return;
  }
}

void KComObjImp::RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) {
  // The base goes first because the import needs the restored files in place; if it raises, no
  // import is tried.
  KSysObjImp::RestoreFiles(context, alternate, openMode);
  // Version 5.2 is 5 * 256 + 2 = 0x502, below 0x600, and goes on to the import; 6.1 is 0x601 and
  // returns.
  if (IsWinpe() || SvcGetOSVersion() >= kWriterImportsFrom) return;
  ImportComDatabase(KB::KWinUtil::ExpandEnvironmentMacros(KB::KString(kDatabaseCopy)));
}

void KComObjImp::ImportComDatabase(KB::KString const& path) {
  const std::u16string wide = WideOf(path);
  const ComString file{SysAllocString(wide.c_str())};
  if (file.text == nullptr) RaiseCom(static_cast<HRESULT>(kOutOfMemory), __LINE__);
  HeldCatalog held;
  // COM must already be initialised on the calling thread, or the creation fails.
  HRESULT result = CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ICOMAdminCatalog, reinterpret_cast<void**>(&held.catalog));
  // A success that still yields no catalog is turned into E_FAIL, so that the raised result is
  // always a failing one.
  if (result < 0 || held.catalog == nullptr) RaiseCom(result < 0 ? result : E_FAIL, __LINE__);
  result = held.catalog->RestoreREGDB(file.text);
  if (result < 0) RaiseCom(result, __LINE__);
}

}  // namespace vam
