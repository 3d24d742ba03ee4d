// The edition's file-system object (kzelofsobjimp.h).
#include "kzelofsobjimp.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dtb++/kentcontext.h"
#include "dtb++/kentenum.h"
#include "dtb++/kentpath.h"
#include "dtb/clipboard.h"
#include "dtb/path.h"
#include "kbundlestreammanager.h"
#include "kclassfactory.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kfilteraddthread.h"
#include "ksysobjctx.h"
#include "kvamline.h"
#include "kvsstext.h"
#include "ods/classdrv.h"
#include "odsxflt_int.h"
#include "sup++/kerror.h"
#include "sup++/kutil.h"
#include "sup++/win/kbackupfileenum.h"
#include "sup++/win/kvolume.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "sup/status.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

// Feeds a task's catalog selections into the backup and exclude lists inherited from the base
// object, and filters files on their way to the queue. IsObjectSelected marks the object in the
// catalog according to whether the manager finds selected volumes. BackupBegin then adds fixed
// drives that are selected whole, adds the host's selection points, deselects the machine's
// file-system object and lets the base begin. During the run, SubmitPath and SubmitFile both ask
// IsFiltered and drop what it takes. The catalog view of the task's job is what ties selection and
// begin together.
constexpr char kSource[] = "ods/dd/vam/kzelofsobjimp";
constexpr char kLegacyRoot[] = "Storage Domain\\Network\\Machine\\File Systems\\";
// Counted from zero along kLegacyRoot: Storage Domain is 0, Network 1, Machine 2 and File Systems
// 3. A change to the root text must keep this index in step.
constexpr unsigned int kFileSystemsComponent = 3;
constexpr uint32_t kSelectAll = 0xFFFFFFFF;
// The value GetDriveTypeW returns for a fixed disk, DRIVE_FIXED.
constexpr UINT kDriveFixed = 3;

template <typename... Parts>
void Trace(uint32_t traceClass, KZelOfsObjImp const& object, Parts const&... parts) {
  TraceLine(traceClass, object.GetDerivedName(), " ", parts...);
}

bool InEdition() {
  return SvcGetOEMDataEx()->editionCode == SVC_EDITION_ZEL;
}

// A failing catalog call: its status, raised as the object's critical failure.
void CheckCatalog(uint32_t status, unsigned line, char const* method) {
  if (status != SVC_OK) Raise(kTraceCritical, status, line, kSource, method);
}

SVC_HANDLE TaskView(_tagODSTSK const* task, char const* method) {
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  CheckCatalog(OdsClsGetTaskJob(task, &jobClass, &view), __LINE__, method);
  return view;
}

// Both ranges include their ends: 1537 to 1543 and 1792 to 1798. The file-system component itself,
// 1536, is outside them.
bool IsFileSystemClass(unsigned int classId) {
  return (classId >= kClassFileSystemFirst && classId <= kClassFileSystemLast) ||
         (classId >= kClassFileSystemSecondFirst && classId <= kClassFileSystemSecondLast);
}

// Takes off every trailing backslash, so "C:\Data\" becomes "C:\Data" and "C:\" becomes "C:". A
// text of backslashes alone becomes empty.
KB::KString WithoutTrailingSep(KB::KString const& path) {
  std::string text = static_cast<char const*>(path);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return KB::KString(text.c_str());
}

// The catalog shows a path with "/" between its components; the file layer takes "\\".
KB::KString WindowsPath(KB::KString const& display) {
  std::string text = static_cast<char const*>(display);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return KB::KString(text.c_str());
}

}  // namespace

KZelOfsObjImp::KZelOfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                             KB::KString const& name)
    : KOfsObjImp(manager, parent, entry, name, "KZelOfsObjImp") {}

KZelOfsObjImp::~KZelOfsObjImp() = default;

void KZelOfsObjImp::OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object) {
  OpenSeveralStreams(context, object, true);
}

// ---- Filters ----

bool KZelOfsObjImp::IsFiltered(KSysObjCtx* context, KFileDescriptor const& descriptor,
                               KB::KString const& path) {
  KClientCtx* client = context->GetClientCtx();
  // Only this lookup is guarded. An error from the mapping or the legacy check below leaves the
  // method and reaches the submitter.
  try {
    if (client->GetFilter()->ContainsPath(descriptor.GetVolume(), path)) return true;
  } catch (KB::KError const& error) {
    // A file that cannot be looked up is backed up rather than lost; the path filters still
    // decide.
    Trace(kTraceVamFilter, *this, "Failed to check if file is filtered, assuming it is not ", path,
          " ", error);
  }
  // The context's filter was asked with the path as submitted, but the task's path filters are
  // asked with the live path, so a snapshot path has to be mapped back first.
  const KB::KString live = client->MapSnapPathToLive(descriptor, path);
  const auto [directory, name] = SplitFile(live);
  // The directory is hung beneath the legacy root: "C:\Data\" gives "Storage
  // Domain\Network\Machine\File Systems\C:\Data". The file name is not part of this path and goes
  // to the check separately.
  DTB::KEntPath legacy(KB::KString(kLegacyRoot) + WithoutTrailingSep(directory), "KEntPath");
  _tagDTBCOMP component = legacy.GetComponent(kFileSystemsComponent);
  // The path was built from text, so the class of its File Systems component is set explicitly,
  // and the changed copy must be written back before the check.
  component.classId = kClassFileSystems;
  legacy.SetComponent(kFileSystemsComponent, component);
  const KOfsTaskRecord task(*context);
  const bool filtered =
      OdsClsCheckPathFilter(task.Get(), static_cast<_tagDTBPATH const*>(legacy), name, 0) != 0;
  if (filtered) Trace(kTraceVamFilter, *this, "File filtered (legacy) ", live);
  return filtered;
}

void KZelOfsObjImp::SubmitPath(KSysObjCtx* context, KFileDescriptor const& descriptor,
                               KB::KString const& path) {
  if (IsFiltered(context, descriptor, path)) return;
  KOfsObjImp::SubmitPath(context, descriptor, path);
}

void KZelOfsObjImp::SubmitFile(KSysObjCtx* context, KFileDescriptor const& descriptor,
                               KB::KBackupFileEnum& files) {
  if (IsFiltered(context, descriptor, files.GetFilePath())) return;
  KOfsObjImp::SubmitFile(context, descriptor, files);
}

void KZelOfsObjImp::AddToFilter(KSysObjCtx* context) {
  for (std::unique_ptr<KFileDescriptor> const& descriptor : context->GetExcludeList()) {
    // Checked before each descriptor, so a cancel does not wait for a long exclude list to be
    // worked through.
    context->GetClientCtx()->CheckCancel();
    AddDescriptorToFilter(context, *descriptor);
  }
}

// ---- Selection ----

bool KZelOfsObjImp::IsObjectSelected(_tagODSTSK* task) {
  static constexpr char kMethod[] = "KZelOfsObjImp::IsObjectSelected";
  if (!InEdition()) return false;
  const SVC_HANDLE view = TaskView(task, kMethod);
  _tagDTBOBJECT record{};
  // Only opening the view and looking up the object may fail quietly. A failure to select or
  // deselect the object afterwards is raised.
  try {
    const DTB::KEntView entView(view, "KEntView");
    record = GetEntPath(entView).GetObject(entView, true, 0);
  } catch (KB::KError const&) {
    return false;
  }
  if (GetManager()->AddSelectedVolumesToSnapshotSet(view, nullptr) > 0) {
    CheckCatalog(EntSelectObject(view, &record.objectId, kSelectAll), __LINE__, kMethod);
    return true;
  }
  CheckCatalog(EntDeselectObject(view, &record.objectId), __LINE__, kMethod);
  return false;
}

void KZelOfsObjImp::BackupBegin(KSysObjCtx* context) {
  static constexpr char kMethod[] = "KZelOfsObjImp::BackupBegin";
  // Returns before the base's begin as well, so without a task neither the lists nor the catalog
  // are changed.
  if (context->GetTaskHandle() == 0) return;
  const KOfsTaskRecord task(*context);
  const SVC_HANDLE view = TaskView(task.Get(), kMethod);

  std::vector<KB::KVolume> volumes;
  KB::KVolume::BuildVolumeList(volumes);
  for (KB::KVolume const& volume : volumes) {
    volume.LoadMountPaths();
    // Each mount path is judged on its own, so a volume mounted at two places can add one, both or
    // neither.
    for (unsigned long index = 0; index < volume.GetMountPathCount(); ++index) {
      const KB::KString mountPath = volume.GetMountPath(index).first;
      const std::u16string wide = WideOf(mountPath);
      if (GetDriveTypeW(reinterpret_cast<LPCWSTR>(wide.c_str())) != kDriveFixed) continue;
      if ((GetManager()->GetFilePathSelectionBits(view, mountPath) & kSelectionWhole) == 0) {
        continue;
      }
      AddFileToBackup(context, mountPath, KB::KString("*"), true);
      Trace(kTraceVamOfs, *this, "Adding implied ofs selection ", mountPath);
    }
  }

  // The error is copied out of the handler so that the deselection still runs before it is thrown.
  // If the deselection raises an error itself, that one leaves instead, and in both cases the
  // base's begin is not reached.
  KB::KError kept;
  bool failed = false;
  try {
    AddSelectionPoints(context, view);
  } catch (KB::KError const& error) {
    kept = error;
    failed = true;
  }
  DeselectFileSystems(view);
  if (failed) throw kept;
  KOfsObjImp::BackupBegin(context);
}

void KZelOfsObjImp::AddSelectionPoints(KSysObjCtx* context, SVC_HANDLE view) {
  const DTB::KEntView entView(view, "KEntView");
  const DTB::KObjId host(KB::KUtil::GetCurrentHostObjectId(false));
  DTB::KEntSelectionPointEnum points(entView, host, "KEntSelectionPointEnum");
  while (points.Enum()) {
    // Selection points of other classes belong to other objects of the catalog and are passed
    // over.
    if (!IsFileSystemClass(points.GetClassId())) continue;
    const KB::KString path =
        WindowsPath(points.GetPath().ConvertToDisplayPath(kClassFileSystems, true));
    const bool recursive = (points.GetFlags() & kPointRecursive) != 0;
    // Two independent choices give four cases: selected or not picks the backup or the exclude
    // list, and the recursive flag picks "*" beneath the path or the path alone. An unselected
    // point with flag 0x20 on "C:\Data", for example, excludes everything under it.
    if (points.IsSelected()) {
      if (recursive) {
        AddFileToBackup(context, path, KB::KString("*"), true);
      } else {
        AddFileToBackup(context, path);
      }
    } else if (recursive) {
      AddFileToExclude(context, path, KB::KString("*"), true);
    } else {
      AddFileToExclude(context, path);
    }
  }
}

void KZelOfsObjImp::DeselectFileSystems(SVC_HANDLE view) {
  static constexpr char kMethod[] = "KZelOfsObjImp::BackupBegin";
  const DTB::KEntView entView(view, "KEntView");
  const KB::KGuid host = KB::KUtil::GetCurrentHostObjectId(false);
  DTB::KEntPath path(entView, static_cast<_tagGuid>(host), 0, "KEntPath");
  // Zeroed first, and the copy below stops one byte short of the name's size, so the name stays
  // terminated even when the catalog text is too long. Without a text the name is left empty.
  _tagDTBCOMP component{};
  component.classId = kClassFileSystems;
  component.kind = kFileSystemsKind;
  const char* text = SvcGetMessagePtr(kFileSystemsText);
  if (text != nullptr) std::strncpy(component.name, text, sizeof component.name - 1);
  path += component;
  const _tagDTBOBJECT record = path.GetObject(entView, false, 0);
  CheckCatalog(EntDeselectObject(view, &record.objectId), __LINE__, kMethod);
}

}  // namespace vam
