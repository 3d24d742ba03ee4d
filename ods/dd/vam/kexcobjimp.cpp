// The Exchange database object (kexcobjimp.h): the readiness checks and the snapshot's
// consistency check of a backup, the choice and preparation of a restore's target, and where
// the restored files go.
#include "kexcobjimp.h"

#include <tinyxml.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "dtb++/kentcontext.h"
#include "dtb++/kentpath.h"
#include "dtb++/kentutil.h"
#include "kbundlestreamentry.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kexcobjctx.h"
#include "kfiledescriptor.h"
#include "klibrary.h"
#include "krestoretarget.h"
#include "kvamheader.h"
#include "kvamline.h"
#include "kvsstext.h"
#include "kwriter.h"
#include "kxmltext.h"
#include "mgd/kpowershell.h"
#include "ods/classdrv.h"
#include "sup++/kfileutil.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/variant.h"
#include "vam_int.h"
#include "w32sim/chksgfiles.h"
#include "w32sim/file.h"
#include "w32sim/volume.h"

namespace vam {

namespace {

// Readies Exchange databases for backup and restore around the steps of KVssObjImp. In a backup,
// BackupBegin queries the management shell and stores the database's paths in the context;
// AddExcludesToFilter later uses them to check the snapshot's copy. In a restore, RestoreBegin
// binds the matching component, and ReadyForRestore chooses the target, announces it to the
// writer, dismounts the database and clears old files. OnFileHeader then sends files to the stored
// target folders. The shell keeps the result of its last command, so a status query has to come
// directly before the properties read from it.
constexpr char kSource[] = "ods/dd/vam/kexcobjimp";
constexpr char kLibraryName[] = "CHKSGFILES.dll";
constexpr char16_t kLibraryPath[] = u"CHKSGFILES.dll";
// A writer's metadata is a flat list of values below its root.
constexpr unsigned kMetadataDepth = 16;
constexpr uint32_t kDataStreamInstances = 0x500;
constexpr int32_t kCheckEndedAlready = -106;

// Element names looked up below the metadata root. ParseExcBackupMetadata needs all six, and
// RestoreBegin uses the database name alone to find the component of this object.
constexpr char kEdbLocation[] = "EDB_LOCATION_ORIGINAL";
constexpr char kEdbFileName[] = "EDB_FILENAME_ORIGINAL";
constexpr char kLogPath[] = "LOG_PATH_ORIGINAL";
constexpr char kLogBaseName[] = "LOG_BASE_NAME";
constexpr char kDatabaseName[] = "DATABASE_NAME";
constexpr char kDatabaseGuid[] = "DATABASE_GUID";

// Not the opposite of IsWholeBackup: a snap mode outside the four that these two functions name
// satisfies neither. BackupComponent then takes every file, but VerifyDataIntegrity checks logs
// only.
bool IsPartialBackup(KClientCtx const* client) {
  const uint32_t mode = client->GetSnapMode();
  return mode == kSnapIncremental || mode == kSnapDifferential;
}

bool IsWholeBackup(KClientCtx const* client) {
  const uint32_t mode = client->GetSnapMode();
  return mode == kSnapFull || mode == kSnapCopy;
}

bool EndsWith(std::string_view text, std::string_view ending) {
  // The size test has to come first. For "a" and ".log" the subtraction 1 - 4 would wrap to a huge
  // offset and substr would throw.
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// Folds only A to Z, and only in the text, so `ending` must be given in lower case: "E00.LOG"
// matches ".log".
bool EndsWithFolded(KB::KString const& text, std::string_view ending) {
  std::string folded = static_cast<char const*>(text);
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return EndsWith(folded, ending);
}

// Lets two spellings of one folder compare equal: "D:\Logs\" becomes "D:\Logs". Three characters
// are kept so that the root "D:\" does not shrink to "D:", which means the current folder of that
// drive. Letter case stays, so paths that differ only in case still count as different.
KB::KString WithoutSep(KB::KString const& path) {
  std::string text = static_cast<char const*>(path);
  while (text.size() > 3 && text.back() == '\\') text.pop_back();
  return KB::KString(text);
}

KB::KString Upper(KB::KString const& text) {
  std::string upper = static_cast<char const*>(text);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return KB::KString(upper);
}

KB::KString Trimmed(KB::KString text) {
  text.TrimWhiteSpaces();
  return text;
}

// The cast prints a negative result as its 32-bit pattern, so -106 reads 0xffffff96. That is ten
// characters at most, which fits the buffer with its terminator.
KB::KString Hex(int32_t value) {
  char text[16] = {};
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return KB::KString(text);
}

// A backup metadata document: its root, the first element of the document whatever its name.
class Metadata {
 public:
  // The depth check comes before TinyXML sees the text. Refused text and a TinyXML error both
  // leave m_root null, so callers need only ask HasRoot().
  explicit Metadata(KB::KString const& text) {
    char const* bytes = text;
    if (!IsParsableXml(bytes, kMetadataDepth)) return;
    m_document.Parse(bytes);
    if (!m_document.Error()) m_root = m_document.FirstChildElement();
  }
  bool HasRoot() const { return m_root != nullptr; }
  // The text of the root's first element of that name; a missing or empty one is 175.
  KB::KString Value(char const* name, KB::KString const& document) const {
    // HasRoot() must be true before this call, since m_root is used without a test. `document`
    // serves the trace only; the value comes from the parsed metadata.
    TiXmlElement const* element = m_root->FirstChildElement(name);
    char const* text = element != nullptr ? element->GetText() : nullptr;
    if (text == nullptr || *text == '\0') {
      TraceLine(kTraceCritical, "KExcObjImp Failed to parse BACKUP_METADATA for ", name,
                " in document:\n", document);
      Raise(kTraceCritical, kStatusExcMetadata, __LINE__, kSource, "KExcObjImp::GetElement");
    }
    return KB::KString(text);
  }

 private:
  TiXmlDocument m_document;
  // Points into m_document, which owns the element, so it is valid only while this object lives
  // and must not be carried into a copy.
  TiXmlElement const* m_root = nullptr;
};

// The checker library, loaded for one check and its two exports bound.
class CheckerLibrary : public KB::KLibrary {
 public:
  CheckerLibrary() : KLibrary(kLibraryPath, kLibraryName) {
    static constexpr char kMethod[] = "KExcObjImp::VerifyDataIntegrity";
    m_new = As<CCheckSGFilesNewProc>(Lookup(W32SIM_CHECKER_NEW), __LINE__, kSource, kMethod);
    m_delete =
        As<CCheckSGFilesDeleteProc>(Lookup(W32SIM_CHECKER_DELETE), __LINE__, kSource, kMethod);
  }
  CCheckSGFilesNewProc m_new = nullptr;
  CCheckSGFilesDeleteProc m_delete = nullptr;
};

// A checker of the library, deleted through it on every way out.
class Checker {
 public:
  // When the library returns null, Raise leaves the constructor, so the destructor does not run
  // and m_delete is not called for a checker that was never made.
  explicit Checker(CheckerLibrary const& library) : m_library(library), m_checker(library.m_new()) {
    if (m_checker == nullptr) {
      Raise(kTraceCritical, SVC_NO_MEMORY, __LINE__, kSource, "KExcObjImp::VerifyDataIntegrity");
    }
  }
  ~Checker() { m_library.m_delete(m_checker); }
  Checker(Checker const&) = delete;
  Checker& operator=(Checker const&) = delete;
  CCheckSGFiles* operator->() const { return m_checker; }

 private:
  // Only a reference: the library must outlive the checker, because the destructor calls a
  // function inside the loaded DLL.
  CheckerLibrary const& m_library;
  CCheckSGFiles* m_checker;
};

// The default way to fetch a restore record: the object's entity path is resolved to an id in the
// given catalog view, and `size` bytes of kExcRestoreProperty are requested into the caller's
// buffer.
void ReadFromCatalog(SVC_HANDLE view, KSysImpBase const& object, uint8_t* bytes, uint32_t size) {
  const DTB::KEntView entView(view, "KEntView");
  const DTB::KObjId id = object.GetEntPath(entView).GetObjectId(entView, false);
  DTB::KEntUtil::GetPropertyBytes(entView, id, kExcRestoreProperty, 0, size, bytes);
}

// The reader that ReadyForRestore calls for the restore record. It is atomic so that one thread
// can swap it while another loads it.
std::atomic<ExcRestoreRecordRead> g_recordRead{&ReadFromCatalog};

// Runs `body` with the context's task record pinned; a context without one (the size pass's)
// fails with the pin's status.
template <typename Body>
void WithTask(KSysObjCtx* context, char const* method, Body&& body) {
  const uint64_t handle = context->GetTaskHandle();
  void* record = nullptr;
  const uint32_t status = SvcGetPointerEx(nullptr, 0, kHandleTask, handle, &record);
  if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, method);
  // Undoes the pin in a destructor, so it is released even when `body` raises, as the callers'
  // lambdas do on a bad status. The record pointer must not be kept after `body` returns.
  struct Unpin {
    uint64_t handle;
    void* record;
    ~Unpin() { SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, kHandleTask, handle, &record)); }
  } unpin{handle, record};
  body(static_cast<_tagODSTSK*>(record));
}

std::u16string Wide(KB::KString const& text) {
  return WideOf(text);
}

}  // namespace

// A null `read` puts ReadFromCatalog back, so the stored pointer can be called without a test.
void SetExcRestoreRecordRead(ExcRestoreRecordRead read) {
  g_recordRead.store(read != nullptr ? read : &ReadFromCatalog);
}

// Built for a restore whose backup and target GUIDs differ. The GUIDs are inserted as given, and
// the layout puts white space on both sides of each, which becomes part of the element's text.
KB::KString ExcRestoreOptions(KB::KString const& backupGuid, KB::KString const& targetGuid) {
  return KB::KString("<DATABASE_RESTORE_OPTIONS>\n    <DATABASE_GUID_ORIGINAL>\n        ") +
         backupGuid + "\n    </DATABASE_GUID_ORIGINAL>\n    <DATABASE_GUID_TARGET>\n        " +
         targetGuid + "\n    </DATABASE_GUID_TARGET>\n</DATABASE_RESTORE_OPTIONS>\n";
}

// All or nothing: a missing root or the first missing or empty value raises kStatusExcMetadata, so
// a returned record has all six texts filled. `document` is only traced to help find the cause.
KExcBackupInfo ParseExcBackupMetadata(KB::KString const& metadata, KB::KString const& document) {
  const Metadata parsed(metadata);
  if (!parsed.HasRoot()) {
    TraceLine(kTraceCritical, "KExcObjImp Failed to parse BACKUP_METADATA\n", document);
    Raise(kTraceCritical, kStatusExcMetadata, __LINE__, kSource,
          "KExcObjImp::GetOriginalBackupInfo");
  }
  KExcBackupInfo info;
  info.databaseLocation = parsed.Value(kEdbLocation, document);
  info.databaseFileName = parsed.Value(kEdbFileName, document);
  info.logPath = parsed.Value(kLogPath, document);
  info.logBaseName = parsed.Value(kLogBaseName, document);
  info.databaseName = parsed.Value(kDatabaseName, document);
  info.databaseGuid = parsed.Value(kDatabaseGuid, document);
  return info;
}

KExcObjImp::KExcObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                       KB::KString const& name, char const* traceName)
    : KVssObjImp(manager, parent, entry, name, traceName) {}

KExcObjImp::~KExcObjImp() = default;

// A null context fails the same way as one of another class, because dynamic_cast gives null for
// both. The result is the same object, still owned by the caller.
KExcObjCtx* KExcObjImp::ExcContext(KSysObjCtx* context, char const* method) {
  auto* exchange = dynamic_cast<KExcObjCtx*>(context);
  if (exchange == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  return exchange;
}

// The useful outcome is the result left in the shell, which callers read with GetProperty
// afterwards. Exactly one result is accepted: none or several raise kStatusExcResultCount, so the
// returned count is 1 and callers can ignore it.
uint32_t KExcObjImp::QueryStatus(KMgd::KPowerShell& shell, KB::KString const& identity,
                                 char const* cmdlet, char const* source, char const* method) {
  shell.AddCommand(cmdlet);
  shell.AddParameter("-Identity", identity);
  // Exchange fills in the mount state and the last backup times only when -Status is given;
  // ReadyForBackup and ReadyForRestore rely on them.
  shell.AddParameter("-Status", KB::KString());
  shell.Execute();
  const unsigned int results = shell.GetResultsCount();
  if (results != 1) Raise(kTraceCritical, kStatusExcResultCount, __LINE__, source, method);
  return results;
}

void KExcObjImp::CreateDatabase(KMgd::KPowerShell& shell, KB::KString const& name, bool recovery,
                                KB::KString const& databaseFolder, KB::KString const& logFolder,
                                char const* newCmdlet, char const* setCmdlet, char const* source,
                                char const* method) {
  shell.AddCommand(newCmdlet);
  shell.AddParameter("-Name", name);
  if (recovery) shell.AddParameter("-Recovery", KB::KString());
  shell.AddParameter("-Server", shell.GetFQDN());
  // With folder "D:\DB" and name "Sales" the file path is "D:\DB\Sales.edb". An empty folder
  // leaves its parameter out, and Exchange then picks its own default place.
  if (!databaseFolder.IsEmpty()) {
    shell.AddParameter("-EdbFilePath", AppendSep(databaseFolder) + name + ".edb");
  }
  if (!logFolder.IsEmpty()) shell.AddParameter("-LogFolderPath", logFolder);
  shell.Execute();
  if (shell.GetResultsCount() != 1) {
    Raise(kTraceCritical, kStatusExcResultCount, __LINE__, source, method);
  }
  // Runs only once the database is known to exist. Without this permission the new database could
  // not be overwritten by the restore, and SetTargetInfo would refuse it when it reads
  // AllowFileRestore as "False".
  shell.AddCommand(setCmdlet);
  shell.AddParameter("-Identity", name);
  shell.AddParameter("-AllowFileRestore", true);
  shell.Execute();
}

// A copy backup falls into the default and gets 0, although IsWholeBackup treats it like a full
// one.
uint32_t KExcObjImp::GetObjectOptions(KClientCtx* client) const {
  switch (client->GetSnapMode()) {
    case kSnapFull:
      return 0x100;
    case kSnapIncremental:
      return 0x400;
    case kSnapDifferential:
      return 0x200;
    default:
      return 0;
  }
}

// ---- Backup ----

void KExcObjImp::BackupBegin(KSysObjCtx* context) {
  static constexpr char kMethod[] = "KExcObjImp::BackupBegin";
  KExcObjCtx* exchange = ExcContext(context, kMethod);
  // Readiness is settled before the base class begins, so a database that cannot be backed up
  // raises before any of the base step's work is done.
  for (KComponentRef const& component : WriterOf(context, kMethod)->GetComponents()) {
    if (IsComponentSelected(*component)) ReadyForBackup(exchange, component);
  }
  KVssObjImp::BackupBegin(context);
}

void KExcObjImp::ReadyForBackup(KExcObjCtx* context, KComponentRef const& component) {
  static constexpr char kMethod[] = "KExcObjImp::ReadyForBackup";
  if (!component->IsSelectableForBackup()) return;
  try {
    KMgd::KPowerShell& shell = context->GetPowerShell();
    // The count is of no interest, since a failed query raises by itself. What matters is that the
    // GetProperty calls below now read this database.
    SUP_IGNORE_STATUS(GetStatus(shell, component->GetName()));
    KClientCtx const* client = context->GetClientCtx();
    if (IsPartialBackup(client)) {
      // Circular logging lets Exchange reuse log files, so the unbroken chain of logs that an
      // incremental or differential backup depends on may no longer exist.
      if (shell.GetProperty("CircularLoggingEnabled", 0) == "True") {
        Raise(kTraceCritical, kStatusExcCircularLogging, __LINE__, kSource, kMethod);
      }
      const KB::KString full = shell.GetProperty("LastFullBackup", 0);
      const KB::KString copy = shell.GetProperty("LastCopyBackup", 0);
      const KB::KString incremental = shell.GetProperty("LastIncrementalBackup", 0);
      const KB::KString differential = shell.GetProperty("LastDifferentialBackup", 0);
      // A partial backup needs a full one to build on; a copy backup does not count as one here.
      if (full.IsEmpty()) Raise(kTraceCritical, kStatusExcNoFullBackup, __LINE__, kSource, kMethod);
      // Tick counts in decimal compare in time order as texts.
      if (client->GetSnapMode() == kSnapDifferential && full.compare(incremental) < 0 &&
          differential.compare(incremental) < 0 && copy.compare(incremental) < 0) {
        TraceLine(kTraceVamExchange, GetDerivedName(), " Backup times for [", component->GetName(),
                  "]");
        TraceLine(kTraceVamExchange, "     LastFullBackup         : ", full);
        TraceLine(kTraceVamExchange, "     LastDifferentialBackup : ", differential);
        TraceLine(kTraceVamExchange, "     LastIncrementalBackup  : ", incremental);
        TraceLine(kTraceVamExchange, "     LastCopyBackup         : ", copy);
        Raise(kTraceCritical, kStatusExcAfterIncremental, __LINE__, kSource, kMethod);
      }
    }
    // Kept in the context for VerifyDataIntegrity, which runs in a later step and skips the check
    // if the file path or the log folder is empty.
    context->m_targetDatabaseFilePath = shell.GetProperty("EdbFilePath", 0);
    context->m_targetLogFolder = shell.GetProperty("LogFolderPath", 0);
    context->m_targetLogFilePrefix = shell.GetProperty("LogFilePrefix", 0);
    context->m_targetDatabaseFolder = SplitFile(context->m_targetDatabaseFilePath).first;
    // WithoutSep keeps a folder that already ends in a separator from getting two: "D:\DB\" gives
    // the pattern "D:\DB\*".
    AddExcludeFilter(kExcExcludeFilterType, WithoutSep(context->m_targetDatabaseFolder) + "\\*");
    AddExcludeFilter(kExcExcludeFilterType, WithoutSep(context->m_targetLogFolder) + "\\*");
  } catch (KB::KError const& error) {
    TraceLine(kTraceVamExchange, GetDerivedName(), " Error readying Exchange database [",
              component->GetName(), "] for backup\n", error);
    throw;
  }
}

void KExcObjImp::BackupComponent(KSysObjCtx* context, KComponentRef const& component) {
  const bool logsOnly = IsPartialBackup(context->GetClientCtx());
  for (auto const& descriptor : component->GetFiles()) {
    // A partial backup carries logs alone: a spec such as "E00*.log" passes, while "E00.chk" and
    // "Sales.edb" are skipped.
    if (logsOnly && !EndsWithFolded(descriptor->GetFileSpec(), ".log")) continue;
    ProcessDescriptor(context, *descriptor);
  }
}

// The receivers get three arguments by position: the filter type, the path and the manager's
// handle, or 0 without a manager. The path is passed as a pointer into the caller's string, so
// that string must live until the broadcast returns.
void KExcObjImp::AddExcludeFilter(uint32_t type, KB::KString const& path) {
  TraceLine(kTraceVamExchange, GetDerivedName(), " Adding path [", path, "] to the exclude filter");
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = type;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = static_cast<char const*>(path);
  arguments[2].type = SVC_VT_HANDLE;
  // The whole 64-bit handle: a bare 0 beside the instance would narrow it to an int.
  const SVC_HANDLE instance = GetManager() != nullptr ? SVC_HANDLE{*GetManager()} : SVC_HANDLE{0};
  arguments[2].value.handle = instance;
  // A data stream that takes no filter backs the folders up twice; the database's own backup
  // is not at stake.
  SUP_IGNORE_STATUS(SvcBroadcast(kDataStreamInstances, IOCMD_ODS_ADD_FILTER, arguments));
}

void KExcObjImp::AddExcludesToFilter(KSysObjCtx* context) {
  static constexpr char kMethod[] = "KExcObjImp::AddExcludesToFilter";
  KExcObjCtx* exchange = ExcContext(context, kMethod);
  uint32_t jobClass = 0;
  // The job class is copied out through the captured reference, so the record is pinned only for
  // the query and not during the long consistency check.
  WithTask(context, kMethod, [&](_tagODSTSK* task) {
    SVC_HANDLE view = 0;
    const uint32_t status = OdsClsGetTaskJob(task, &jobClass, &view);
    if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  });
  // Only backup jobs are checked; others go straight to the base step. The check reads through
  // snapshot paths, so the snapshot must exist by now, and a failed check raises before the base
  // class adds its excludes.
  if (jobClass == kJobClassBackup) {
    for (KComponentRef const& component : WriterOf(context, kMethod)->GetComponents()) {
      if (IsComponentSelected(*component)) VerifyDataIntegrity(exchange, component);
    }
  }
  KVssObjImp::AddExcludesToFilter(context);
}

void KExcObjImp::VerifyDataIntegrity(KExcObjCtx* context, KComponentRef const& component) {
  static constexpr char kMethod[] = "KExcObjImp::VerifyDataIntegrity";
  if (!component->IsSelectableForBackup() || context->m_targetDatabaseFilePath.IsEmpty() ||
      context->m_targetLogFolder.IsEmpty()) {
    return;
  }
  KB::KString const& caption = component->GetCaption();
  // Declared before the checker and so destroyed after it, which keeps the DLL loaded while the
  // checker is deleted.
  const CheckerLibrary library;
  const Checker checker(library);
  KClientCtx const* client = context->GetClientCtx();
  // The wide texts are named locals so that the pointers given to Initialise stay valid through
  // CheckLogs and End; temporaries would be gone after the statement.
  const std::u16string database = Wide(client->GetSnapPath(context->m_targetDatabaseFilePath));
  const std::u16string logFolder = Wide(client->GetSnapPath(context->m_targetLogFolder));
  const std::u16string prefix = Wide(context->m_targetLogFilePrefix);
  int32_t result = 0;
  // A full or copy backup holds the database file, so its headers are checked along with the logs.
  // Other modes pass no database and prepare a check of the logs alone. A failure of either call
  // in the first branch reaches the common test below through `result`.
  if (IsWholeBackup(client)) {
    LPCWSTR databases[] = {database.c_str()};
    result = checker->Initialise(databases, 1, logFolder.c_str(), prefix.c_str(), 0);
    if (result == 0) {
      uint32_t first = 0, second = 0, third = 0;
      result = checker->CheckDatabaseHeaders(&first, &second, &third, 0);
    }
  } else {
    result = checker->Initialise(nullptr, 0, logFolder.c_str(), prefix.c_str(), 0);
  }
  if (result != 0) {
    TraceLine(kTraceCritical, GetDerivedName(), " Consistency check for database [", caption,
              "] failed with error: ", Hex(result));
    TraceLine(kTraceCritical, GetDerivedName(), " Check Event logs for detailed error messages");
    Raise(kTraceCritical, kStatusExcCheckFailed, __LINE__, kSource, kMethod);
  }
  // Starts as FALSE so that a failing CheckLogs that leaves the flag alone counts as fatal. Only
  // errors confined to logs that a clean shutdown does not need are traced and passed over.
  BOOL onlyUnneeded = FALSE;
  if (checker->CheckLogs(&onlyUnneeded, 0) != 0) {
    if (onlyUnneeded == FALSE) {
      TraceLine(kTraceCritical, GetDerivedName(),
                " Consistency check of transaction logs for database \t\t\t\t[", caption,
                "] failed.\n");
      Raise(kTraceCritical, kStatusExcCheckFailed, __LINE__, kSource, kMethod);
    }
    TraceLine(kTraceVamExchange, GetDerivedName(),
              " Errors were reported against log files that were not needed to \t\t\t\tbring "
              "the database [",
              caption, "] to a clean-shutdown state without data loss.\n");
  }
  result = checker->End(nullptr);
  // kCheckEndedAlready is the one nonzero result accepted here, because a check that is already
  // over has nothing left to close.
  if (result != 0 && result != kCheckEndedAlready) {
    TraceLine(kTraceCritical, GetDerivedName(), " Consistency check failed for database [", caption,
              "]\n");
    Raise(kTraceCritical, kStatusExcCheckFailed, __LINE__, kSource, kMethod);
  }
  TraceLine(kTraceVamExchange, GetDerivedName(), " Consistency check for database [", caption,
            "] succeeded\n");
}

// ---- Restore ----

void KExcObjImp::RestoreBegin(KSysObjCtx* context) {
  static constexpr char kMethod[] = "KExcObjImp::RestoreBegin";
  KExcObjCtx* exchange = ExcContext(context, kMethod);
  uint8_t options[kJobOptionsBytes]{};
  WithTask(context, kMethod, [&](_tagODSTSK* task) {
    const uint32_t status = OdsClsGetJobOptions(task, sizeof options, options);
    if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
  });
  KClientCtx* client = context->GetClientCtx();
  KWriter const* writer = VssContext(context, kMethod)->GetWriter();
  if (writer != nullptr) {
    for (KComponentRef const& component : writer->GetComponents()) {
      // Looks for the component whose recorded database name equals this object's name and binds
      // the first match; later duplicates are not looked at. Metadata without a root only skips
      // its component, but a root without a database name makes Value raise and ends the restore.
      const Metadata metadata(component->GetBackupMetadata());
      if (!metadata.HasRoot()) {
        TraceLine(kTraceCritical, GetDerivedName(), " Failed to parse BACKUP_METADATA\n",
                  client->GetBackupComponentsDocument());
        continue;
      }
      if (metadata.Value(kDatabaseName, client->GetBackupComponentsDocument()) != GetName()) {
        continue;
      }
      AddBoundComponent(component);
      break;
    }
  }
  // Runs after the binding and before the selected components are readied. Without a writer this
  // base step is still done, and nothing more follows.
  KVssObjImp::RestoreBegin(context);
  if (writer == nullptr) return;
  const bool more = (bytes::GetU32(options + kJobOptionsWordAt) & kExcMoreRestores) != 0;
  for (KComponentRef const& component : writer->GetComponents()) {
    if (!IsComponentSelected(*component)) continue;
    const KB::KString path = component->GetLogicalPath() + "\\" + component->GetName();
    // Logical path "A" and name "B" give "A\B". Logs are restored in every mode, the database file
    // only when the backup was a full or copy one.
    client->AddRestoreSubcomponent(component, path, "Logs");
    if (IsWholeBackup(client)) client->AddRestoreSubcomponent(component, path, "File");
    ReadyForRestore(exchange, component);
    // Tells the VSS writer that more restores follow, so that it does not finish recovery yet and
    // later logs can still be applied.
    if (more) {
      TraceLine(kTraceVamExchange, GetDerivedName(), " Finalize database flag is not set for ",
                component->GetName());
      client->SetAdditionalRestores(writer, component);
    } else {
      TraceLine(kTraceVamExchange, GetDerivedName(), " Finalize database flag is set for ",
                component->GetName());
    }
  }
}

void KExcObjImp::ReadyForRestore(KExcObjCtx* context, KComponentRef const& component) {
  static constexpr char kMethod[] = "KExcObjImp::ReadyForRestore";
  try {
    uint8_t bytes[kExcRestoreRecordBytes] = {};
    // The catalog view comes from the pinned task, so the record is read inside the lambda. Its
    // bytes land in a local buffer and are decoded after the pin is gone.
    WithTask(context, kMethod, [&](_tagODSTSK* task) {
      uint32_t jobClass = 0;
      SVC_HANDLE view = 0;
      const uint32_t status = OdsClsGetTaskJob(task, &jobClass, &view);
      if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
      g_recordRead.load()(view, *this, bytes, sizeof bytes);
    });
    const KExcRestoreRecord record = DecodeExcRestoreRecord(bytes);

    // The order of these three calls matters: the name lookup needs the backup's GUID, and
    // SetTargetInfo needs the chosen name as well as the backup's file name and log base name.
    GetOriginalBackupInfo(context, *component);
    context->m_targetDatabaseName = GetTargetDBName(context, component, record);
    SetTargetInfo(context, component, record);
    KClientCtx* client = context->GetClientCtx();
    const bool whole = IsWholeBackup(client);
    // What a whole restore clears is checked before the writer hears of targets and before the
    // database is dismounted, so a refused target leaves both as they were.
    if (whole) {
      CheckClearable(context->m_targetDatabaseFolder);
      CheckClearable(context->m_targetLogFolder);
      // The file's name came with the backup: the path deleted is checked itself, not only its
      // folder, so no "/" or ".." in that name can lead the delete out.
      CheckClearable(context->m_targetDatabaseFilePath);
    }
    // The writer is told of a new place only if the folder really differs, and of the database
    // file only when it is restored at all.
    if (whole && WithoutSep(context->m_targetDatabaseFolder) !=
                     WithoutSep(context->m_backupDatabaseLocation)) {
      client->AddNewTarget(component, context->m_backupDatabaseLocation,
                           context->m_backupDatabaseFileName, false,
                           context->m_targetDatabaseFolder);
    }
    // Logs and checkpoint move together: base name "E01" redirects "E01*.log" and "E01.chk" to the
    // same target folder.
    if (WithoutSep(context->m_targetLogFolder) != WithoutSep(context->m_backupLogPath)) {
      client->AddNewTarget(component, context->m_backupLogPath, context->m_logBaseName + "*.log",
                           false, context->m_targetLogFolder);
      client->AddNewTarget(component, context->m_backupLogPath, context->m_logBaseName + ".chk",
                           false, context->m_targetLogFolder);
    }
    if (context->m_backupDatabaseGuid != context->m_targetDatabaseGuid) {
      client->SetRestoreOptions(component, ExcRestoreOptions(context->m_backupDatabaseGuid,
                                                             context->m_targetDatabaseGuid));
    }
    KMgd::KPowerShell& shell = context->GetPowerShell();
    // The name is tested first because a restore into folders has no database: its name is empty
    // and no status was queried for it, so there is no "Mounted" to read. Otherwise the property
    // comes from the last query in SetTargetInfo.
    if (!context->m_targetDatabaseName.IsEmpty() && shell.GetProperty("Mounted", 0) == "True") {
      shell.AddCommand("Dismount-Database");
      shell.AddParameter("-Identity", context->m_targetDatabaseName);
      shell.AddParameter("-Confirm", false);
      shell.Execute();
    }
    // Must follow the dismount, since a mounted database holds these files open. A partial restore
    // deletes nothing here, because its logs are replayed onto the database already restored.
    if (whole) {
      KB::KFileUtil::DeleteFileW(context->m_targetDatabaseFilePath, INVALID_HANDLE_VALUE);
      ClearFolder(context->m_targetLogFolder, {"*.log", "*.chk", "*.jrs"});
    }
  } catch (KB::KError const& error) {
    TraceLine(kTraceVamExchange, GetDerivedName(), " Error readying Exchange target for restore ",
              component->GetName(), " ", error);
    throw;
  }
}

void KExcObjImp::GetOriginalBackupInfo(KExcObjCtx* context, KComponent const& component) {
  // Parsed into a local first, so metadata that lacks a value raises before any field of the
  // context has changed.
  const KExcBackupInfo info = ParseExcBackupMetadata(
      component.GetBackupMetadata(), context->GetClientCtx()->GetBackupComponentsDocument());
  context->m_backupDatabaseLocation = info.databaseLocation;
  context->m_backupDatabaseFileName = info.databaseFileName;
  context->m_backupLogPath = info.logPath;
  context->m_logBaseName = info.logBaseName;
  context->m_databaseName = info.databaseName;
  context->m_backupDatabaseGuid = info.databaseGuid;
}

KB::KString KExcObjImp::GetTargetDBName(KExcObjCtx* context, KComponentRef const& component,
                                        KExcRestoreRecord const& record) {
  const KB::KString name = Trimmed(record.databaseName);
  // The empty name tells ReadyForRestore that there is no database to dismount.
  if (record.kind == kExcRestoreIntoFolders) return KB::KString();
  // The recovery kind is refused here too; a class that supports it must answer before calling
  // this method, as the mailbox class does.
  if (record.kind != kExcRestoreIntoDatabase) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KExcObjImp::GetTargetDBName");
  }
  // With caption "DB1", a record naming "DB2" is taken at its word. An empty name or "DB1" means
  // the original database, which is looked up by its GUID so that it is found even after a rename.
  if (!name.IsEmpty() && name != component->GetCaption()) return name;
  KMgd::KPowerShell& shell = context->GetPowerShell();
  try {
    SUP_IGNORE_STATUS(GetStatus(shell, context->m_backupDatabaseGuid));
    return shell.GetProperty("Identity", 0);
  } catch (KB::KError const&) {
    // Not finding the original is no error yet: SetTargetInfo queries the name again and creates
    // the database if that fails too.
    return name;
  }
}

void KExcObjImp::SetTargetInfo(KExcObjCtx* context, KComponentRef const&,
                               KExcRestoreRecord const& record) {
  static constexpr char kMethod[] = "KExcObjImp::SetTargetInfo";
  if (record.kind == kExcRestoreIntoFolders) {
    // A restore into folders must name both; the clearing below goes nowhere else.
    if (record.databaseFolder.IsEmpty() || record.logFolder.IsEmpty()) {
      Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kMethod);
    }
    // Folder "E:\R" and backup file "Sales.edb" give "E:\R\Sales.edb". The shell is not asked, so
    // everything the later steps need is set from the record and the backup.
    context->m_targetDatabaseFilePath =
        AppendSep(record.databaseFolder) + context->m_backupDatabaseFileName;
    context->m_targetLogFolder = record.logFolder;
    context->m_targetLogFilePrefix = context->m_logBaseName;
    context->m_targetDatabaseGuid = kExcNoDatabaseGuid;
    context->m_targetDatabaseFolder = SplitFile(context->m_targetDatabaseFilePath).first;
    return;
  }
  KMgd::KPowerShell& shell = context->GetPowerShell();
  KB::KString const& name = context->m_targetDatabaseName;
  try {
    // An error of any sort from this query, including a result count other than one, is taken to
    // mean that the database must be created.
    SUP_IGNORE_STATUS(GetStatus(shell, name));
  } catch (KB::KError const&) {
    shell.AddCommand("Get-ExchangeServer");
    shell.AddParameter("-Identity", shell.GetHostName());
    shell.Execute();
    // Database and logs share one default folder, and the record can replace either alone: with
    // DataPath "C:\Mdb" and name "Sales" both use "C:\Mdb\Sales", and a log folder "L:\Logs" in
    // the record moves only the logs.
    KB::KString databaseFolder = shell.GetProperty("DataPath", 0) + "\\" + name;
    KB::KString logFolder = databaseFolder;
    if (!record.databaseFolder.IsEmpty()) databaseFolder = record.databaseFolder;
    if (!record.logFolder.IsEmpty()) logFolder = record.logFolder;
    // Both folders are checked before either is cleared, so a refused log folder leaves the
    // database folder untouched, even though ClearFolder repeats the check.
    CheckClearable(databaseFolder);
    CheckClearable(logFolder);
    ClearFolder(databaseFolder, {"*.edb"});
    ClearFolder(logFolder, {"*.log", "*.chk", "*.jrs"});
    const KB::KString restoredLogs = AppendSep(logFolder) + kExcRestoredLogs;
    if (GetFileAttributesW(Wide(restoredLogs).c_str()) != INVALID_FILE_ATTRIBUTES) {
      KB::KFileUtil::DeleteDirectory(restoredLogs, true);
    }
    NewDatabase(shell, name, record.kind, databaseFolder, logFolder);
    // Creating the database ran other commands, so the status is queried again to make the
    // properties below those of the new database.
    SUP_IGNORE_STATUS(GetStatus(shell, name));
  }
  const KB::KString host = shell.GetHostName();
  const KB::KString server = shell.GetProperty("ServerName", 0);
  // The files are written on this host, so the database has to live here. Case is folded because
  // the two names may be spelled differently.
  if (Upper(host) != Upper(server)) {
    TraceLine(kTraceVamExchange, GetDerivedName(), " Attempting to restore to server ", host,
              " but the database GUID ", context->m_backupDatabaseGuid, " is on ", server);
    Raise(kTraceVamExchange, kStatusExcOtherServer, __LINE__, kSource, kMethod);
  }
  if (shell.GetProperty("AllowFileRestore", 0) == "False") {
    Raise(kTraceVamExchange, kStatusExcNoFileRestore, __LINE__, kSource, kMethod);
  }
  context->m_targetDatabaseFilePath = shell.GetProperty("EdbFilePath", 0);
  context->m_targetLogFolder = shell.GetProperty("LogFolderPath", 0);
  context->m_targetLogFilePrefix = shell.GetProperty("LogFilePrefix", 0);
  context->m_targetDatabaseGuid = shell.GetProperty("Guid", 0);
  // The backup's logs land beside, not in, the live logs of another database.
  if (context->m_backupDatabaseGuid != context->m_targetDatabaseGuid) {
    context->m_targetLogFolder = AppendSep(context->m_targetLogFolder) + kExcRestoredLogs;
  }
  context->m_targetDatabaseFolder = SplitFile(context->m_targetDatabaseFilePath).first;
}

void KExcObjImp::CheckClearable(KB::KString const& folder) const {
  // The path's form is tested first, so Left(3) is taken only from an accepted path: "D:\DB\Sales"
  // asks about "D:\". Network, removable and unknown drives are refused along with malformed
  // paths.
  if (IsRestoreFolderPath(folder) && GetDriveTypeW(Wide(folder.Left(3)).c_str()) == DRIVE_FIXED) {
    return;
  }
  TraceLine(kTraceCritical, GetDerivedName(), " Failed to clear restore folder ", folder);
  Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, "KExcObjImp::CheckClearable");
}

void KExcObjImp::ClearFolder(KB::KString const& folder,
                             std::initializer_list<char const*> patterns) {
  CheckClearable(folder);
  // A folder that does not exist yet has nothing to clear, which is normal for a new target.
  if (GetFileAttributesW(Wide(folder).c_str()) == INVALID_FILE_ATTRIBUTES) return;
  for (char const* pattern : patterns) {
    KB::KFileUtil::DeletePattern(WithoutSep(folder), KB::KString(pattern));
  }
}

void KExcObjImp::OnFileHeader(KSysObjCtx* context, KVamHeader& header, uint32_t, uint32_t) {
  static constexpr char kMethod[] = "KExcObjImp::OnFileHeader";
  KExcObjCtx* exchange = ExcContext(context, kMethod);
  KB::KString const* folder = nullptr;
  // Files that are neither logs, checkpoints nor databases return without a submission here. For
  // the others `folder` points at the string in the context, not at a copy, so that string must
  // stay unchanged while it is in use.
  if (IsLogFolderFile(std::addressof(header))) {
    folder = &exchange->m_targetLogFolder;
  } else if (IsEdbFile(std::addressof(header))) {
    folder = &exchange->m_targetDatabaseFolder;
  } else {
    return;
  }
  context->GetBundleManager().SubmitFileBegin(kAlternateModeFileName, 1, folder,
                                              KBundleRestoreEntry::NoTransaction());
}

namespace {

// Whether a path of the descriptor names a file of one of the endings, letter case counting.
bool NamesFileEnding(KVamHeader const* header, std::initializer_list<std::string_view> endings,
                     char const* method) {
  if (header == nullptr) Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, method);
  for (ODS::VamPathEntry const& entry : ReadDescriptorPaths(header->Bytes())) {
    // Only the file name is compared, so an ending in a folder's name does not count:
    // "D:\x.log\a.txt" gives "a.txt" and fails. One matching path is enough, and a descriptor
    // without paths gives false.
    const std::string name = static_cast<char const*>(SplitFile(TextOf(entry.longPath)).second);
    for (std::string_view ending : endings) {
      if (EndsWith(name, ending)) return true;
    }
  }
  return false;
}

}  // namespace

bool KExcObjImp::IsLogFolderFile(KVamHeader const* header) {
  // Checkpoint files belong with the logs. ".jrs" is not listed, so OnFileHeader does not redirect
  // those files although the clearing step deletes them.
  return NamesFileEnding(header, {".log", ".chk"}, "KExcObjImp::IsLogFolderFile");
}

bool KExcObjImp::IsEdbFile(KVamHeader const* header) {
  return NamesFileEnding(header, {".edb"}, "KExcObjImp::IsEdbFile");
}

}  // namespace vam
