// The system object: an object's open and close, its backup walk, its restore loop and the
// restart bookkeeping of a restore.
#include "ksysobjimp.h"

#include <string>
#include <utility>

#include "dtb++/kentcontext.h"
#include "dtb/path.h"
#include "kbundlestreammanager.h"
#include "kclassfactory.h"
#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kfilteraddthread.h"
#include "kheadermanager.h"
#include "kobjectfiltermanager.h"
#include "kpiecesheadermanager.h"
#include "ksysobjctx.h"
#include "kvamheader.h"
#include "kvamline.h"
#include "kvamobjects.h"
#include "kvsstext.h"
#include "ods++/kvamheader.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup++/klog.h"
#include "sup++/kutil.h"
#include "sup++/win/kbackupfileenum.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinutil.h"
#include "sup/datetime.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "winapi.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/ksysobjimp";
// The product's settings key: the restore stamps are written and read under it.
constexpr char kRestoreStateKey[] = "SOFTWARE\\$mfgRegistry$\\$productRegistry$";
constexpr unsigned long kAllAccess = 0xF003F;

// One line of the object's class: its class name, a blank and the pieces.
template <typename... Parts>
void Trace(uint32_t traceClass, KSysObjImp const& object, Parts const&... parts) {
  TraceLine(traceClass, object.GetDerivedName(), " ", parts...);
}

// Summary traced under its class, then thrown.
[[noreturn]] void Fail(uint32_t code, unsigned line, char const* method) {
  KB::KError error(static_cast<KB::TRACE_MESSAGE>(kTraceCritical), code, KB::KErrorBase::KB_ERROR,
                   line, kSource, method, nullptr);
  Msg(static_cast<KB::TRACE_MESSAGE>(kTraceCritical), "%s",
      static_cast<char const*>(error.GetSummary()));
  throw error;
}

// Only A to Z are folded; the bytes of other letters stay as they are and must match exactly.
// Trailing separators go first, so that the lengths IsWithin compares are those of the bare paths.
std::string Folded(KB::KString const& path) {
  std::string text = static_cast<char const*>(RemoveSep(path));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Whether `path` is `directory` or lies beneath it, entry by entry and without letter case.
bool IsWithin(KB::KString const& path, KB::KString const& directory) {
  const std::string inner = Folded(path);
  const std::string outer = Folded(directory);
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  // A common prefix is not enough, since the match must end at an entry's border. For the
  // directory C:\Data, the path c:\data\x passes because a separator follows the prefix, while
  // C:\Database fails because a "b" does.
  return inner.size() == outer.size() || inner[outer.size()] == '\\';
}

// A mount point's name against a descriptor's file specification, without letter case: the
// kernel's matching in the older build, which binds no shell matcher.
bool Matches(KB::KString const& name, KB::KString const& pattern) {
#if KR_VAM_VSS == 51
  // A value that converts to a null pointer is matched as an empty text.
  auto text = [](KB::KString const& value) {
    char const* bytes = static_cast<char const*>(value);
    return bytes != nullptr ? bytes : "";
  };
  // The pattern comes first here, whereas PathMatchSpecW in the other branch takes the name first.
  return SvcCheckMatch(MATCH_MODE_NO_CASE, text(pattern), text(name)) == SVC_OK;
#else
  const std::u16string wideName = WideOf(name);
  const std::u16string widePattern = WideOf(pattern);
  return PathMatchSpecW(reinterpret_cast<LPCWSTR>(wideName.c_str()),
                        reinterpret_cast<LPCWSTR>(widePattern.c_str())) != FALSE;
#endif
}

// Called when a backup opens and again when its walk starts, so nothing counted between the two is
// carried into the walk.
void ResetSizeTotal(_tagODSOBJECT* object) {
  object->counters[0] = 0;
  object->counters[1] = 0;
}

KB::KString RelativePathText(KSysObjImp const& object) {
  return static_cast<KB::KString>(object.GetRelativePath());
}

}  // namespace

// A null name means the table entry's own name; any other name replaces it, while the type, flags,
// size and options still come from the entry. The wait interval belongs to the manager's one
// filter manager, so each object made sets the same value again.
KSysObjImp::KSysObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       char const* name, char const* traceName)
    : KSysImpBase(manager, parent, name != nullptr ? KB::KString(name) : entry.name, traceName),
      m_bundleType(entry.bundleType),
      m_flags(entry.flags),
      m_estimatedSize(entry.estimatedSize),
      m_catalogOptions(entry.typeValue) {
  if (manager != nullptr) manager->GetFilterManager().SetWaitInterval(kFilterWaitMs);
}

// For an object without a table entry: the members the other constructor copies from the entry
// keep their initial values.
KSysObjImp::KSysObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                       char const* traceName)
    : KSysImpBase(manager, parent, name, traceName) {
  if (manager != nullptr) manager->GetFilterManager().SetWaitInterval(kFilterWaitMs);
}

KSysObjImp::~KSysObjImp() = default;

uint32_t KSysObjImp::GetSequence() const {
  return kSequence;
}

uint32_t KSysObjImp::GetObjectOptions(KClientCtx*) const {
  return SvcGetOSVersion() < kOldSystemBelow ? kOptionsOldSystem : 0;
}

uint32_t KSysObjImp::GetClassId() const {
  return kClassObject;
}

uint32_t KSysObjImp::GetCatalogOptions() const {
  return m_catalogOptions;
}

uint32_t KSysObjImp::GetBundleType() const {
  return m_bundleType;
}

// The base fills the record first, then the manager's filter manager adds the object's size. An
// object without a manager gets no size here.
void KSysObjImp::PopulateObject(_tagDTBOBJECT* record) {
  KSysImpBase::PopulateObject(record);
  if (GetManager() != nullptr) GetManager()->GetFilterManager().PopulateObjectSize(this, record);
}

// The size is that of the caller's buffer. Any status of the copy other than SVC_OK is thrown, so
// a caller that gets control back has a path it can use.
void KSysObjImp::GetCatalogPath(SVC_HANDLE view, _tagDTBPATH* path, uint32_t size) const {
  const DTB::KEntView entView(view, "KEntView");
  const DTB::KEntPath full = GetEntPath(entView);
  const uint32_t status = EntCopyPath(path, static_cast<_tagDTBPATH const*>(full), size);
  if (status != SVC_OK) Fail(status, __LINE__, "KSysObjImp::GetCatalogPath");
}

// ---- Open and close ----

void KSysObjImp::Open(KSysObjCtx* context, _tagODSOBJECT* object) {
  // A second open for the same task does nothing. The flag is set before the work, so when a later
  // step throws, Close still runs in full and ends whatever the bundle manager had begun.
  if (context->IsOpen()) return;
  context->SetOpen(true);
  KB::KWinUtil::AdjustPrivileges();
  // These fields are set before the open step, which may then add to them:
  // KSysFileObjImp::OpenForBackup sets one more option bit in value45. Moving the assignments
  // after the switch would lose that bit.
  object->value20 = GetOpenFlags();
  object->value45 = GetObjectOptions(context->GetClientCtx());
  object->value44 = GetSequence();
  switch (context->GetClientCtx()->GetKind()) {
    case kContextBackup:
      OpenForBackup(context, object);
      return;
    case kContextRestore:
      OpenForRestore(context, object);
      return;
    // A context of another kind opens no stream but still counts as open, and Close passes through
    // its own default case in the same way.
    default:
      return;
  }
}

void KSysObjImp::OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object) {
  ResetSizeTotal(object);
  std::unique_ptr<KHeaderManager> header = InstantiateHeaderManager(context, object);
  // After release() this method no longer owns the header manager; the bundle manager is handed
  // the bare pointer.
  context->GetBundleManager().OpenStream(context, object, 0, header.release(), false, false);
  Trace(kTraceVam, *this, "Opening object ", GetName());
}

void KSysObjImp::OpenForRestore(KSysObjCtx* context, _tagODSOBJECT* object) {
  // No header manager is passed for a restore. RestoreFiles asks the bundle manager for one later
  // and fails with SVC_BAD_ARGUMENT if there is none.
  context->GetBundleManager().OpenStream(context, object, 0, nullptr, false, false);
  Trace(kTraceVam, *this, "Opening object ", GetName());
}

// Pieces are made for a backup alone; a restore reads a bundle whatever the record asks.
std::unique_ptr<KHeaderManager> KSysObjImp::InstantiateHeaderManager(KSysObjCtx* context,
                                                                     _tagODSOBJECT* object) {
  static constexpr char kMethod[] = "KSysObjImp::InstantiateHeaderManager";
  if ((object->objectFlags & kOpenInPieces) != 0) {
    Trace(kTraceVam, *this, "Instantiating vam header manager");
    // OpenForRestore does not come through here, so pieces asked for in a context that is not a
    // backup are treated as a bad argument.
    if (context->GetClientCtx()->GetKind() != kContextBackup) {
      Fail(SVC_BAD_ARGUMENT, __LINE__, kMethod);
    }
    return std::make_unique<KPiecesHeaderManager>(nullptr, "KPiecesHeaderManager");
  }
  Trace(kTraceVam, *this, "Instantiating bundle header manager");
  return std::make_unique<KHeaderManager>(nullptr, "KHeaderManager");
}

void KSysObjImp::Close(KSysObjCtx* context, _tagODSOBJECT* object) {
  // The flag is cleared before the work, so a close that throws is not repeated by a second call.
  if (!context->IsOpen()) return;
  context->SetOpen(false);
  KB::KWinUtil::AdjustPrivileges();
  Trace(kTraceVam, *this, "Closing object ", GetName());
  // A KError is kept instead of being thrown at once, so the object's own close step runs even
  // when ending the bundle fails. Without this, a failed Deinitialize would leave a backup
  // unreported and a failed restore's temporary directories in place.
  KB::KError failure;
  bool failed = false;
  try {
    context->GetBundleManager().Deinitialize();
  } catch (KB::KError const& error) {
    failure = error;
    failed = true;
  }
  try {
    switch (context->GetClientCtx()->GetKind()) {
      case kContextBackup:
        CloseBackup(context, object);
        break;
      case kContextRestore:
        CloseRestore(context, object);
        break;
      default:
        break;
    }
  } catch (KB::KError const& error) {
    // The later error wins. If Deinitialize fails with A and the close step with B, B is thrown;
    // if only Deinitialize fails, A is.
    failure = error;
    failed = true;
  }
  if (failed) throw failure;
}

void KSysObjImp::CloseBackup(KSysObjCtx* context, _tagODSOBJECT*) {
  // The report comes before the stream errors are asked for, so the client context's waiters are
  // signalled even if the next call throws.
  context->ReportComplete();
  context->GetBundleManager().GetStreamManager().ReportStreamErrors();
}

void KSysObjImp::CloseRestore(KSysObjCtx* context, _tagODSOBJECT* object) {
  if ((object->objectFlags & kObjectRestored) != 0) {
    // Without committed renames the restore is already complete and leaves no stamp. With at least
    // one, the object is marked as needing a restart, and the stamp lets CheckRestoreSuccessful
    // hold back another restore until that restart has happened.
    if (context->GetPendingRenames().GetLastCommittedCount() == 0) return;
    object->restoreEndFlags |= kRestoreAtRestart;
    SaveRestoreState(context);
    return;
  }
  Trace(kTraceVam, *this, "Failed to restore object ", GetName());
  // Reached only when the object was not restored. After a good restore the same directories were
  // already queued with the pending renames by QueueTemporaryPaths.
  for (KB::KString const& path : context->GetTempPaths()) {
    Trace(kTraceVam, *this, "Removing temporary path ", path);
    try {
      KB::KFileUtil::DeleteDirectory(path, false);
    } catch (KB::KError const&) {
      // The next path is tried all the same.
    }
  }
}

// ---- Backup ----

void KSysObjImp::BackupObject(KSysObjCtx* context, _tagODSOBJECT* object) {
  KBundleManager& bundle = context->GetBundleManager();
  bundle.SignalBegin();
  KB::KWinUtil::AdjustPrivileges();
  ResetSizeTotal(object);
  BackupFiles(context);
  // Asked for only after all descriptors have been walked, so the call covers the whole backup and
  // not just its first files.
  bundle.GetStreamManager().ReportStreamErrors();
}

void KSysObjImp::BackupFiles(KSysObjCtx* context) {
  // The descriptors go in list order. Those that BackupBegin made for mounted volumes stand at the
  // front and are therefore walked before the ones they came from.
  for (std::unique_ptr<KFileDescriptor> const& descriptor : context->GetBackupList()) {
    ProcessDescriptor(context, *descriptor);
  }
}

void KSysObjImp::SubmitPath(KSysObjCtx* context, KFileDescriptor const& descriptor,
                            KB::KString const& path) {
  Trace(kTraceVam, *this, "Submitting file to queue ", path);
  // The descriptor's own directory does not come from an enumeration, so its size is looked up by
  // path; SubmitFile takes the size the enumeration already holds.
  const KB::KQword size = KB::KFileUtil::GetFileSize(path, INVALID_HANDLE_VALUE);
  context->GetBundleManager().AddFile(descriptor, size.GetDword64(), path);
}

void KSysObjImp::SubmitFile(KSysObjCtx* context, KFileDescriptor const& descriptor,
                            KB::KBackupFileEnum& files) {
  const KB::KString path = files.GetFilePath();
  Trace(kTraceVam, *this, "Submitting file to queue ", path);
  context->GetBundleManager().AddFile(descriptor, files.GetFileSize().GetDword64(), path);
}

void KSysObjImp::ProcessDescriptor(KSysObjCtx* context, KFileDescriptor const& descriptor) {
  Trace(kTraceVam, *this, "Processing descriptor - ", descriptor);
  KClientCtx* client = context->GetClientCtx();
  // The files are read at the path the client context gives for the snapshot, while the descriptor
  // handed on with each file is still the original one.
  const KB::KString path = client->GetSnapPath(descriptor);
  // A missing path is no error: the descriptor adds nothing and the backup goes on with the next
  // one.
  if (!KB::KFileUtil::DoesFileExist(path, INVALID_HANDLE_VALUE)) {
    Trace(kTraceVam, *this, "path does not exist, skipping ", path);
    return;
  }
  KB::KBackupFileEnum files("KBackupFileEnum");
  files.Begin(path, descriptor.GetFileSpec(), descriptor.IsRecursive(), true);
  // The directory itself is submitted ahead of what is found in it, and is not part of the count.
  // Three entries found make four AddFile calls and a trace of 3.
  SubmitPath(context, descriptor, path);
  unsigned long long count = 0;
  while (files.Enum()) {
    SubmitFile(context, descriptor, files);
    ++count;
    // Checked after each entry, so a cancel does not have to wait for the end of a large tree.
    client->CheckCancel();
  }
  Trace(kTraceVam, *this, count, " files found in path ", path);
}

namespace {

// The descriptor goes to the end of the list; a backup descriptor's volume joins the snapshot.
void AddDescriptor(KSysObjImp const& object, KSysObjCtx* context, char const* text,
                   std::unique_ptr<KFileDescriptor> descriptor, bool backup) {
  Trace(kTraceVam, object, text, *descriptor);
  // The volume is added before the descriptor enters the list. When the volume is refused and the
  // call throws, the list stays as it was.
  if (backup) context->AddSelectedVolume(descriptor->GetVolume());
  (backup ? context->GetBackupList() : context->GetExcludeList()).push_back(std::move(descriptor));
}

std::unique_ptr<KFileDescriptor> MakeDescriptor(KB::KString const& path,
                                                KB::KString const& fileSpec, bool recursive) {
  auto descriptor = std::make_unique<KFileDescriptor>("KFileDescriptor");
  descriptor->Set(path, fileSpec, recursive);
  return descriptor;
}

std::unique_ptr<KFileDescriptor> MakeDescriptor(KB::KString const& fullPath) {
  auto descriptor = std::make_unique<KFileDescriptor>("KFileDescriptor");
  descriptor->Initialize(fullPath);
  return descriptor;
}

}  // namespace

void KSysObjImp::AddFileToBackup(KSysObjCtx* context, KB::KString const& path,
                                 KB::KString const& fileSpec, bool recursive) {
  AddDescriptor(*this, context, "Adding file to backup ", MakeDescriptor(path, fileSpec, recursive),
                true);
}

void KSysObjImp::AddFileToBackup(KSysObjCtx* context, KB::KString const& fullPath) {
  AddDescriptor(*this, context, "Adding file to backup ", MakeDescriptor(fullPath), true);
}

void KSysObjImp::AddFileToExclude(KSysObjCtx* context, KB::KString const& path,
                                  KB::KString const& fileSpec, bool recursive) {
  AddDescriptor(*this, context, "Adding file to exclude ",
                MakeDescriptor(path, fileSpec, recursive), false);
}

void KSysObjImp::AddFileToExclude(KSysObjCtx* context, KB::KString const& fullPath) {
  AddDescriptor(*this, context, "Adding file to exclude ", MakeDescriptor(fullPath), false);
}

// Extends both lists with descriptors for volumes mounted inside the selected paths, then
// registers the volumes of everything listed. It must run after the object has filled its lists,
// which is why KSysFileObjImp adds its table rows before calling its base.
void KSysObjImp::BackupBegin(KSysObjCtx* context) {
  KB::KWinUtil::AdjustPrivileges();
  KClientCtx* client = context->GetClientCtx();
  auto& backup = context->GetBackupList();
  auto& exclude = context->GetExcludeList();
  // The new descriptors are gathered apart because inserting into a list while looping over it
  // would invalidate the loop's iterators. It also means that a cancel during the search leaves
  // both lists unchanged.
  std::vector<std::unique_ptr<KFileDescriptor>> newBackup;
  std::vector<std::unique_ptr<KFileDescriptor>> newExclude;
  for (std::unique_ptr<KFileDescriptor> const& descriptor : backup) {
    client->CheckCancel();
    CheckMountPoints(context, *descriptor, &newBackup);
  }
  for (std::unique_ptr<KFileDescriptor> const& descriptor : exclude) {
    client->CheckCancel();
    CheckMountPoints(context, *descriptor, &newExclude);
  }
  // The new descriptors go in front and keep the order in which they were found. They are not
  // themselves searched for further mount points in this call.
  backup.insert(backup.begin(), std::make_move_iterator(newBackup.begin()),
                std::make_move_iterator(newBackup.end()));
  exclude.insert(exclude.begin(), std::make_move_iterator(newExclude.begin()),
                 std::make_move_iterator(newExclude.end()));
  for (auto const* list : {&backup, &exclude}) {
    for (std::unique_ptr<KFileDescriptor> const& descriptor : *list) {
      client->CheckCancel();
      // Runs over both lists, so the volumes of excluded paths are added here too, which
      // AddDescriptor does not do. Volumes added earlier come round again, but the object's own
      // list keeps each one once.
      context->AddSelectedVolume(descriptor->GetVolume());
    }
  }
}

// Adds a descriptor to the caller's list for each mounted volume that the given descriptor would
// reach. It only appends and leaves the descriptor itself as it is.
void KSysObjImp::CheckMountPoints(KSysObjCtx* context, KFileDescriptor const& descriptor,
                                  std::vector<std::unique_ptr<KFileDescriptor>>* found) {
  Trace(kTraceVam, *this, "Checking descriptor for mount points ", descriptor);
  for (auto const& [mountPath, volumePath] : context->GetClientCtx()->GetMountPointMap()) {
    const KB::KString mount(mountPath.c_str());
    const KB::KString name = SplitFile(RemoveSep(mount)).second;
    // The last entry of the mount path is tested like a file name. A mount at C:\Data\Vol passes
    // the specification V* but not *.txt, even though the volume may hold such files.
    if (!Matches(name, descriptor.GetFileSpec())) continue;
    // A recursive descriptor takes mount points at any depth below its path. Otherwise the mount
    // point must sit directly in it: for C:\Data, C:\Data\Vol is taken and C:\Data\Sub\Vol is not.
    if (descriptor.IsRecursive()) {
      if (!IsWithin(mount, descriptor.GetPath())) continue;
    } else {
      const KB::KString parent = SplitFile(RemoveSep(mount)).first;
      if (RemoveSep(descriptor.GetPath()) != RemoveSep(parent)) continue;
    }
    // The volume's own path replaces the directory and the file specification is kept, so the
    // volume path V:\Vol and the specification V* give V:\Vol\V*.
    std::unique_ptr<KFileDescriptor> made =
        MakeDescriptor(AppendSep(KB::KString(volumePath.c_str())) + descriptor.GetFileSpec());
    Trace(kTraceVam, *this, "New descriptor created for reparse path ", *made);
    found->push_back(std::move(made));
  }
}

void KSysObjImp::AfterSnapshot(KSysObjCtx*) {}

// ---- Restore ----

void KSysObjImp::RestoreObject(KSysObjCtx* context) {
  KB::KWinUtil::AdjustPrivileges();
  // FinalizeRestore runs only if all files were taken without an error. When RestoreFiles throws,
  // the renames stay uncommitted and CloseRestore removes the temporary directories.
  RestoreFiles(context, kRestoreInPlace, kRestoreOpenMode);
  FinalizeRestore(context);
}

// Reads one header at a time and hands it to the step for its type until the bundle ends. The
// headers begin, descriptor, data, data, end call OnBundleBegin, OnFileHeader, OnFileData twice
// and OnBundleEnd, and then the method returns. That end record is the only way out besides an
// error.
void KSysObjImp::RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) {
  KHeaderManager* headers = context->GetBundleManager().GetHeaderManager();
  if (headers == nullptr) Fail(SVC_BAD_ARGUMENT, __LINE__, "KSysObjImp::RestoreFiles");
  for (;;) {
    headers->ReadHeader();
    KVamHeader& header = headers->GetHeader();
    switch (header.GetType()) {
      case ODS::VamFormat::BUNDLE_BEGIN:
        OnBundleBegin(context, header);
        break;
      case ODS::VamFormat::FILE_DESCRIPTOR:
        OnFileHeader(context, header, alternate, openMode);
        break;
      case ODS::VamFormat::FILE_DATA:
        OnFileData(context, header);
        break;
      case ODS::VamFormat::BUNDLE_END:
        OnBundleEnd(context, header);
        return;
      default:
        // An unknown type ends the restore: without knowing the record, the loop cannot tell where
        // the next header begins.
        Fail(kStatusCorruptRecord, __LINE__, "KSysObjImp::RestoreFiles");
    }
  }
}

void KSysObjImp::OnBundleEnd(KSysObjCtx* context, KVamHeader&) {
  // The end record has been read, so errors of the streams are raised here, before RestoreObject
  // can go on to commit anything.
  context->GetBundleManager().GetStreamManager().ReportStreamErrors();
}

void KSysObjImp::OnBundleBegin(KSysObjCtx*, KVamHeader&) {}

void KSysObjImp::OnFileHeader(KSysObjCtx* context, KVamHeader&, uint32_t alternate,
                              uint32_t openMode) {
  // The file is submitted with no transaction.
  context->GetBundleManager().SubmitFileBegin(alternate, openMode, nullptr,
                                              KBundleRestoreEntry::NoTransaction());
}

void KSysObjImp::OnFileData(KSysObjCtx* context, KVamHeader&) {
  context->GetBundleManager().SubmitFileData();
}

void KSysObjImp::CommitPendingRenames(KSysObjCtx* context) {
  context->GetPendingRenames().Commit();
}

void KSysObjImp::QueueTemporaryPaths(KSysObjCtx* context) {
  // Must come before CommitPendingRenames, since paths added after the commit would not be part of
  // it.
  context->GetPendingRenames() += context->GetTempPaths();
}

// Queues the temporary directories, commits the renames, and commits the transaction last. If any
// of these throws a KError, the renames are rolled back and the error goes on to the caller, so
// the object does not pass as restored.
void KSysObjImp::FinalizeRestore(KSysObjCtx* context) {
  Trace(kTraceVam, *this, "Finalizing restore for object ", RelativePathText(*this));
  try {
    QueueTemporaryPaths(context);
    CommitPendingRenames(context);
    context->GetTransaction().Commit();
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to finalize restore for object ", RelativePathText(*this),
          " ", error);
    context->GetPendingRenames().Rollback();
    throw;
  }
}

void KSysObjImp::SaveRestoreState(KSysObjCtx* context) {
  // CheckRestoreSuccessful leaves at the same test, so in Windows PE stamps are neither written
  // nor looked for.
  if (IsWinpe()) return;
  KB::KString key(kRestoreStateKey);
  key.Expand();
  KB::KRegistry& registry = context->GetRegistry();
  try {
    registry.Create(HKEY_LOCAL_MACHINE, key, 0, kAllAccess);
    // The value is named by the object's relative path, which gives each object its own stamp.
    // CheckRestoreSuccessful reads it under the same key and name, so both methods must change
    // together.
    registry.SetValueQWORD(RelativePathText(*this), SvcGetTimeEx());
  } catch (KB::KError const& error) {
    // A failure is only traced, because the files are already restored. The price of a missing
    // stamp is that a later restore of the object does not wait for the restart.
    Trace(kTraceVam, *this, "Could not save restore state ", error);
  }
  // The context's one registry worker is used for every such access, so it is closed on both
  // paths, with or without an error.
  registry.Close();
}

#if KR_VAM_VSS == 51
// The older build reads no stamp back: a restore never waits for an earlier one's restart.
void KSysObjImp::CheckRestoreSuccessful(KSysObjCtx*) {}
#else
void KSysObjImp::CheckRestoreSuccessful(KSysObjCtx* context) {
  if (IsWinpe()) return;
  KB::KString key(kRestoreStateKey);
  key.Expand();
  KB::KRegistry& registry = context->GetRegistry();
  // The result is carried out of the try block and thrown at the end. A Fail inside it would be
  // swallowed by the handler that treats a missing stamp as nothing to wait for.
  bool waiting = false;
  try {
    const uint64_t now = SvcGetTimeEx();
    registry.Create(HKEY_LOCAL_MACHINE, key, 0, kAllAccess);
    // Milliseconds become seconds, and the current time less the uptime gives the last start. At
    // 10000 with an uptime of 600 the system started at 9400: a stamp of 9500 still waits for a
    // restart, one of 9000 does not. A clock smaller than the uptime would make the unsigned
    // difference wrap, so that case counts as waiting.
    const uint64_t uptime = GetTickCount64() / 1000;
    const uint64_t stamp = registry.GetValueQWORD(RelativePathText(*this));
    // The stamp must not lie after the system's last start.
    waiting = now < uptime || now - uptime < stamp;
  } catch (KB::KError const&) {
    // No key or no stamp: no restore of the object waits.
  }
  registry.Close();
  if (waiting) Fail(kStatusRestartPending, __LINE__, "KSysObjImp::CheckRestoreSuccessful");
}
#endif

void KSysObjImp::RestoreBegin(KSysObjCtx* context) {
  KB::KWinUtil::AdjustPrivileges();
  CheckRestoreSuccessful(context);
}

void KSysObjImp::BackupEnd(KSysObjCtx*) {}

void KSysObjImp::RestoreEnd(KSysObjCtx*) {}

void KSysObjImp::VerifyEnd(KSysObjCtx*) {}

void KSysObjImp::AutoVerifyBegin(KSysObjCtx* context) {
  KB::KWinUtil::AdjustPrivileges();
  // The filter is emptied only when the task verifies automatically; otherwise what it holds is
  // kept.
  if (context->GetClientCtx()->IsAutoVerify()) context->GetFilter()->Clear();
}

// ---- Task membership ----

std::unique_ptr<KSysObjCtx> KSysObjImp::CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) {
  return std::make_unique<KSysObjCtx>(client, this, task, "KSysObjCtx");
}

// The parent container is asked first, because its pointer pins the object's handle and so keeps
// the object alive. If there is no parent, or the container does not hold the object, as when it
// is not yet added, the pointer is made over the object alone.
KSysObjPtr KSysObjImp::GetObjectPtr() {
  if (KSysCntImp* parent = GetParent()) {
    try {
      return parent->FindSysObject(this);
    } catch (KB::KError const&) {
    }
  }
  return KSysObjPtr(this, "CSysObjPtr");
}

void KSysObjImp::AddRequiredObjects(_tagODSTSK*, std::vector<KSysObjImp*>*, uint32_t) {}

// Builds the object's path in the view of the task's job and asks the manager for its selection
// bits; a single bit is enough. The object must have a manager.
bool KSysObjImp::IsObjectSelected(_tagODSTSK* task) {
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  const uint32_t status = OdsClsGetTaskJob(task, &jobClass, &view);
  if (status != SVC_OK) Fail(status, __LINE__, "KSysObjImp::IsObjectSelected");
  _tagDTBPATH path{};
  GetCatalogPath(view, &path, sizeof path);
  return GetManager()->GetCatalogSelectionBits(view, &path) != 0;
}

// ---- Filters ----

void KSysObjImp::BeginFilter(KSysObjCtx* context, uint32_t entries, uint32_t threads) {
  // Zero for either number means the object's own default. KSysFileObjImp sets 1024 entries in its
  // constructor, so 0 gives 1024 there while 256 stays 256.
  BeginObjectFilter(context, GetProfileSection(), entries != 0 ? entries : m_filterEntries,
                    threads != 0 ? threads : m_filterThreads);
}

void KSysObjImp::AddToFilter(KSysObjCtx* context) {
  // Backup descriptors go in first, then the excluded ones, both by the same call.
  for (auto const* list : {&context->GetBackupList(), &context->GetExcludeList()}) {
    for (std::unique_ptr<KFileDescriptor> const& descriptor : *list) {
      AddDescriptorToFilter(context, *descriptor);
    }
  }
}

void KSysObjImp::EndFilter(KSysObjCtx* context) {
  EndObjectFilter(context);
}

void KSysObjImp::AddDescriptorToFilter(KSysObjCtx* context, KFileDescriptor const& descriptor) {
  KClientCtx* client = context->GetClientCtx();
  client->CheckCancel();
  Trace(kTraceVam, *this, "Adding descriptor to filter - ", descriptor);
  // The snapshot's path goes along with the descriptor, so the filter is filled from the same
  // place that ProcessDescriptor reads for the backup.
  context->GetFilterAddManager().Submit(descriptor, client->GetSnapPath(descriptor));
}

void KSysObjImp::AddExcludesToFilter(KSysObjCtx*) {}

uint32_t KSysObjImp::GetObjectKind() const {
  // Reads the member itself, so a class that overrides GetBundleType does not change the kind
  // returned here.
  return m_bundleType;
}

uint64_t KSysObjImp::GetEstimatedSize() const {
  return m_estimatedSize;
}

}  // namespace vam
