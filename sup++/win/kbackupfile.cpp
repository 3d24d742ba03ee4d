// The backup file: members, opening for backup, restore and stat, the block transfer through
// the handler, attributes, times and the order of a restore's Close.
#include "sup++/win/kbackupfile.h"

#include <string>
#include <vector>

#include "kbackupfile_int.h"
#include "kbackupfiledata.h"
#include "kglobal.h"
#include "sup++/kfileutil.h"
#include "sup++/kglobalapi.h"
#include "sup++/kutil.h"
#include "sup++/win/kbackupfileencryptio.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kbackupfile";
// Makes an open reach a reparse point itself instead of the file or folder it leads to.
constexpr DWORD kOpenReparsePoint = 0x00200000;
constexpr DWORD kAttributeCompressed = 0x800;
constexpr DWORD kAttributeEncrypted = 0x4000;
constexpr DWORD kAttributeReparsePoint = 0x400;
constexpr DWORD kSetCompression = 0x9C040;
constexpr uint16_t kCompressionFormatDefault = 1;
// The value Windows returns when attributes cannot be read, used here also for "none given". It
// has each attribute bit set, so code that tests a bit of m_applyAttributes compares with this
// value first.
constexpr unsigned long kNoAttributes = 0xFFFFFFFF;

// Joins the two halves Windows splits 64-bit values into. The high half is widened before the
// shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 2 give 0x100000002.
uint64_t Join(DWORD high, DWORD low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// Windows counts file times in units of 100 nanoseconds since the start of 1601; the value is
// passed on in that form.
uint64_t TimeOf(FILETIME const& time) {
  return Join(time.dwHighDateTime, time.dwLowDateTime);
}

// A size as the logger writes one: its display text, with the bytes beyond 10,000.
KString SizeText(uint64_t bytes) {
  KString text = KUtil::ConvertToDisplaySize(KQword(bytes));
  // Exactly 10,000 bytes still gets the short form; 10,001 is the first size with the byte count
  // added.
  if (bytes <= 10000) return text;
  return text + KString().Format(" (%lu bytes)", static_cast<unsigned long>(bytes));
}

// The error a failed open is reported with: the open's own Windows error where it raised one,
// else the thread's last error; 0 is never reported as the cause.
KError OpenFailure(TRACE_MESSAGE mask, KError const& raised) {
  // Taken first, before another call in here can change the thread's last error.
  unsigned int code = GetLastError();
  KErrorBase::ERROR_TYPE type = KErrorBase::WIN32_ERROR;
  if (raised.IsErrorSet()) {
    code = raised.GetOriginalCcode();
    type = raised.GetType();
  }
  // Code 0 would read as success, so it becomes SVC_OS_ERROR, marked as an error of this library
  // rather than one of Windows.
  if (code == 0) {
    code = SVC_OS_ERROR;
    type = KErrorBase::KB_ERROR;
  }
  return KError(mask, code, type, 0, kSourceFile, "KB::KBackupFile::Open", nullptr);
}

// The name under which Windows addresses a path: its restore path in Windows PE, else its
// long form.
KString AddressedName(KString const& path) {
  KGlobal* global = SvcGetGlobal();
  if (global != nullptr && global->GetWinpeUtil().IsWinpeMode()) {
    return global->GetWinpeUtil().MapWinpeRestorePath(path);
  }
  return KWinUtil::PrependLongPathPrefix(path);
}

}  // namespace

// Sets up the 64-bit-independent parts through the private constructor, then allocates the
// transfer buffer at once. The opening constructor below skips the buffer, and Read allocates it
// when it finds the size 0.
KBackupFile::KBackupFile(char const* name) : KBackupFile(name, false) {
  m_data.Resize(DEFAULT_BUFFER_SIZE);
  m_uniqueFolder = KWinUtil::GetGuidString();
}

// Opens at once. If Open throws, the delegated constructor has already completed, so the
// destructor still runs and releases what the failed open left behind.
KBackupFile::KBackupFile(OPEN_MODE mode, KString const& path, OPTIONS options, void* transaction,
                         char const* name)
    : KBackupFile(name, false) {
  Open(mode, path, options, transaction);
}

// Common base of the public constructors. The unnamed bool carries no value that is used; it just
// tells this overload from the one that takes a name alone.
KBackupFile::KBackupFile(char const* name, bool)
    : KBase(name, true),
      m_file(INVALID_HANDLE_VALUE),
      m_info(),
      m_inode(0),
      m_size(0),
      m_stageTwoDone(false),
      m_reparseTag(0),
      m_pendingRenames("KPendingFileRename"),
      m_data("KHeapPtr buffer"),
      m_dataSize(0),
      m_volumeRoot(false),
      m_lastUniqueNumber(0),
      m_applyAttributes(kNoAttributes),
      m_transaction(INVALID_HANDLE_VALUE),
      m_openMode(OPEN_NONE),
      m_options(OPT_NONE),
      m_restoreOpened(false),
      m_shortNameKey(0),
      m_lists(new PrivateData) {
  InitializeMembers();
}

// Ends an open file through Close, so a restore still open at this point is completed, not taken
// back; a caller who wants it undone must call Abandon first. Errors are swallowed because an
// exception leaving a destructor would end the process.
KBackupFile::~KBackupFile() {
  try {
    Close();
  } catch (KError const&) {
  }
  // A handler left by a Close that failed goes before the handle it may still use.
  m_handler.reset();
  if (m_file != INVALID_HANDLE_VALUE) (void)CloseHandle(m_file);
}

// Resets the state that belongs to one opened file. It overwrites m_file without closing it, so
// the handle must be closed beforehand. The path, options, inode, size, buffer and short name key
// keep their values.
void KBackupFile::InitializeMembers() {
  m_lists->hardLinks.clear();
  m_lists->shortPaths.clear();
  m_transaction = INVALID_HANDLE_VALUE;
  m_openPath.Empty();
  m_volumeRoot = false;
  m_file = INVALID_HANDLE_VALUE;
  m_applyAttributes = kNoAttributes;
  m_openMode = OPEN_NONE;
  m_info = BY_HANDLE_FILE_INFORMATION{};
  m_creationTime = KQword(0ull);
  m_lastAccessTime = KQword(0ull);
  m_lastWriteTime = KQword(0ull);
  m_reparseTag = 0;
  m_reparseTarget.Empty();
  m_stageTwoDone = false;
  m_offset = KQword(0ull);
  m_restoreOpened = false;
  m_asidePath.Empty();
}

// Prepares the object for a new file under the given key. Nothing may be open at this point,
// because the reset forgets the handle without closing it.
void KBackupFile::Initialize(unsigned long long key) {
  InitializeMembers();
  m_shortNameKey = key;
}

// Ends whatever was open before, resets the members, stores the arguments and then opens by mode.
// An earlier file that cannot be closed does not stop the new open; its error is dropped. The
// arguments are stored after the reset, which would otherwise wipe the mode and the transaction.
void KBackupFile::Open(OPEN_MODE mode, KString const& path, OPTIONS options, void* transaction) {
  try {
    Close();
  } catch (KError const&) {
    // A restore that cannot complete is taken back, its old file put back in place.
    try {
      Abandon();
    } catch (KError const&) {
    }
  }
  // What a failed Close left open goes now: the member reset forgets it.
  m_handler.reset();
  if (m_file != INVALID_HANDLE_VALUE) (void)CloseHandle(m_file);
  InitializeMembers();
  // No block has been read yet: Read adds this size to the offset before it fetches, so a leftover
  // value would shift the first block.
  m_dataSize = 0;
  m_openMode = mode;
  m_options = options;
  m_path = path;
  m_transaction = transaction;
  switch (mode) {
    case OPEN_READ:
    case OPEN_STAT:
    case OPEN_WRITE:
      break;
    default:
      RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile,
               "KB::KBackupFile::Open", __LINE__);
  }
  if (KWinUtil::IsPathVolume(path)) {
    // A volume root is restored as a folder, outside any transaction.
    m_volumeRoot = true;
    m_options = OPT_FOLDER;
    m_transaction = INVALID_HANDLE_VALUE;
    m_path = AppendWinPathSep(path);
  }
  if (mode == OPEN_WRITE) {
    OpenForWrite();
  } else {
    OpenForRead();
  }
}

// Opens one path in the way the current mode and options ask for. A KError does not leave this
// method: it is copied to failure, if that is not null, and INVALID_HANDLE_VALUE is returned, so
// that OpenForWrite can go on to its second try. The caller stores the handle.
HANDLE KBackupFile::OpenInternal(KString const& path, KError* failure) {
  char const* text = path;
  try {
    switch (m_openMode) {
      case OPEN_READ: {
        BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Opening file for read %s", text);
        const unsigned long attributes =
            KFileUtil::GetFileAttributesNoException(path, INVALID_HANDLE_VALUE);
        // An encrypted file's data is read raw later, not through this handle.
        if (attributes != kNoAttributes && (attributes & kAttributeEncrypted) != 0) {
          return KFileUtil::OpenForStat(path, INVALID_HANDLE_VALUE, kOpenReparsePoint);
        }
        return KFileUtil::OpenForBackupRead(path, INVALID_HANDLE_VALUE);
      }
      case OPEN_WRITE:
        if (m_options == OPT_FOLDER) {
          BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Creating folder %s", text);
          // A volume root exists already, so there is no path to create for it.
          if (!m_volumeRoot) KFileUtil::CreatePath(path, 0, true, m_transaction);
          return KFileUtil::OpenForBackupWrite(path, m_transaction, true);
        }
        BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Creating file for write %s", text);
        BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   With option %u",
                      static_cast<unsigned int>(m_options));
        KFileUtil::CreatePath(path, 0, false, m_transaction);
        // The old file is moved out of the way rather than overwritten, so that a failed or
        // abandoned restore can bring it back.
        MoveTargetAside(path);
        try {
          return KFileUtil::OpenForBackupWrite(path, m_transaction, false);
        } catch (KError const&) {
          // The new file could not be opened, so the old one returns to its place. The rethrown
          // error is caught by the outer handler and ends up in failure.
          PutTargetBack();
          throw;
        }
      default:
        BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Opening file for stat %s", text);
        return KFileUtil::OpenForStat(path, INVALID_HANDLE_VALUE, kOpenReparsePoint);
    }
  } catch (KError const& error) {
    if (failure != nullptr) *failure = error;
    return INVALID_HANDLE_VALUE;
  }
}

// Serves both backup and stat; OpenInternal tells the two apart by m_openMode. After the open it
// caches the file's information, which the time getters read later.
void KBackupFile::OpenForRead() {
  KError raised;
  m_file = OpenInternal(m_path, &raised);
  if (m_file == INVALID_HANDLE_VALUE) {
    const KError error = OpenFailure(TRACE_SUP_EXC, raised);
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Failed to open file for read %s %s",
                  static_cast<char const*>(m_path), static_cast<char const*>(error.GetSummary()));
    throw error;
  }
  if (!GetFileInformationByHandle(m_file, &m_info)) {
    const DWORD code = GetLastError();
    if (code != ERROR_SUCCESS) {
      // The handle stays in m_file when this is thrown. The mode is still set, so the next Close,
      // Open or the destructor closes it.
      const KError error = MakeWinError(TRACE_SUP_EXC, code, KErrorBase::WIN32_ERROR, kSourceFile,
                                        "KB::KBackupFile::OpenForRead", __LINE__);
      BackupFileLog(TRACE_BKP_FILE, kBackupFileClass,
                    "Failed to get file information for file %s %s",
                    static_cast<char const*>(m_path), static_cast<char const*>(error.GetSummary()));
      throw error;
    }
  }
  // Kept so that InitializeIoHandler can see whether the source is encrypted and choose the
  // handler to match.
  m_applyAttributes = m_info.dwFileAttributes;
  if ((m_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) m_path = AppendWinPathSep(m_path);
  m_inode = Join(m_info.nFileIndexHigh, m_info.nFileIndexLow);
  // A high half of 1 and a low half of 0 give 4,294,967,296 bytes.
  m_size = Join(m_info.nFileSizeHigh, m_info.nFileSizeLow);
}

// Tries the target itself first, then, if the options allow a move at restart, a temporary path.
// OPT_MOVE_ON_REBOOT_ALWAYS skips the first try. m_restoreOpened is set only once a handle is
// held, and Close and Abandon rely on it to know that there is a restored file to complete or
// remove.
void KBackupFile::OpenForWrite() {
  KError raised;
  if (m_options != OPT_MOVE_ON_REBOOT_ALWAYS) m_file = OpenInternal(m_path, &raised);
  if (m_file != INVALID_HANDLE_VALUE) {
    m_restoreOpened = true;
    return;
  }
  if (m_options != OPT_MOVE_ON_REBOOT_IF_IN_USE && m_options != OPT_MOVE_ON_REBOOT_ALWAYS) {
    const KError error = OpenFailure(TRACE_CRITICAL, raised);
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Failed to open file for write %s %s %s",
                  static_cast<char const*>(m_path), static_cast<char const*>(AddressedName(m_path)),
                  static_cast<char const*>(error.GetSummary()));
    throw error;
  }
  // Written beside the target and moved onto it at the next restart, which cannot replace a
  // read-only file: the target loses that attribute now (the restored file brings its own).
  const unsigned long existing = KFileUtil::GetFileAttributesNoException(m_path, m_transaction);
  if (existing != kNoAttributes && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
    KFileUtil::SetAttributes(
        m_path, existing & ~static_cast<unsigned long>(FILE_ATTRIBUTE_READONLY), m_transaction);
  }
  const KString temporary = GetTempFilePath(m_path);
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass,
                "Scheduling move on reboot, and opening temp path: %s",
                static_cast<char const*>(temporary));
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Original path: %s",
                static_cast<char const*>(m_path));
  // Cleared so that the first try's error cannot be reported as the cause of the second one's
  // failure.
  raised = KError();
  m_file = OpenInternal(temporary, &raised);
  if (m_file == INVALID_HANDLE_VALUE) {
    const KError error = OpenFailure(TRACE_CRITICAL, raised);
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass,
                  "Failed to open file in temp path for move on reboot %s %s",
                  static_cast<char const*>(temporary),
                  static_cast<char const*>(error.GetSummary()));
    throw error;
  }
  // Set only after the open succeeded: Close schedules a move for any path found here, and a
  // failed open has no file to move. m_path keeps naming the final target.
  m_openPath = temporary;
  m_restoreOpened = true;
}

// Chooses how data is transferred: raw by path for an encrypted file, otherwise as a stream
// through m_file. A file opened for stat gets no handler, so a later Read raises an error.
void KBackupFile::InitializeIoHandler() {
  if (m_openMode != OPEN_READ && m_openMode != OPEN_WRITE) return;
  const KBackupFileIo::MODE mode =
      m_openMode == OPEN_READ ? KBackupFileIo::MODE_READ : KBackupFileIo::MODE_WRITE;
  // A handler held already is replaced without being finished.
  m_handler.reset();
  if (m_applyAttributes != kNoAttributes && (m_applyAttributes & kAttributeEncrypted) != 0) {
    // The encrypted handler is given the path, not this handle, so the handle is closed first.
    // From here on m_file is invalid, which also makes FlushRestoredFile and the compression
    // request skip the file.
    if (m_file != INVALID_HANDLE_VALUE) (void)CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    m_handler.reset(new KBackupFileEncryptIo(mode, (m_options & OPT_FOLDER) != 0, GetOpenPath(),
                                             "KBackupFileEncryptIo"));
    return;
  }
  m_handler.reset(new KBackupFileWin32StreamIo(mode, m_file, "KBackupFileWin32StreamIo"));
}

// Finishes the transfer, then drops the handler. If Deinitialize throws, the handler is still
// held, and the destructor, Open or Abandon drops it later without finishing it.
void KBackupFile::DeinitializeIoHandler() {
  if (!m_handler) return;
  m_handler->Deinitialize();
  m_handler.reset();
}

KBackupFileIo& KBackupFile::Handler() {
  if (!m_handler) {
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, "sup++/kautoptr", "operator*",
             __LINE__);
  }
  return *m_handler;
}

// Fetches the next block into the buffer, creating the handler on the first call.
void KBackupFile::Read() {
  if (!m_handler) InitializeIoHandler();
  KBackupFileIo& handler = Handler();
  // Advances by the previous block, so m_offset is where the block now in the buffer begins.
  // Blocks of 1000, 1000 and 500 bytes leave it at 0, 1000 and 2000 after each read.
  m_offset += KQword(static_cast<unsigned long long>(m_dataSize));
  if (m_data.Size() == 0) m_data.Resize(DEFAULT_BUFFER_SIZE);
  m_dataSize = handler.Read(m_data);
  if (SvcIsMessageEnabled(TRACE_BKP_FILE) != 0) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Read %s bytes from file %s",
                  static_cast<char const*>(SizeText(m_dataSize)), static_cast<char const*>(m_path));
  }
}

// The bytes belong to this object and are replaced by the next Read.
unsigned char const* KBackupFile::GetDataPtr() const {
  return static_cast<unsigned char const*>(m_data.GetVoidPtr());
}

// Unlike Read, this creates no handler: SetAttributes or InitializeIoHandler must have run since
// the open, or Handler raises SVC_BAD_ARGUMENT. The offset moves only after the handler took the
// data, so it is the end of what was written.
void KBackupFile::Write(unsigned char const* data, unsigned long size) {
  if (SvcIsMessageEnabled(TRACE_BKP_FILE) != 0) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Writing %s bytes to file %s",
                  static_cast<char const*>(SizeText(size)), static_cast<char const*>(m_path));
  }
  Handler().Write(data, size);
  m_offset += KQword(static_cast<unsigned long long>(size));
}

// Records the attributes, which Close applies to the file, and picks the handler they call for.
// This has to come before the first Write, because a handler already in use is dropped unfinished.
void KBackupFile::SetAttributes(unsigned long attributes) {
  m_applyAttributes = attributes;
  m_info.dwFileAttributes = static_cast<DWORD>(attributes);
  InitializeIoHandler();
  if ((attributes & kAttributeCompressed) != 0 && m_file != INVALID_HANDLE_VALUE) {
    uint16_t format = kCompressionFormatDefault;
    DWORD returned = 0;
    // Compression is a wish: a volume that cannot compress still takes the data.
    (void)DeviceIoControl(m_file, kSetCompression, &format, sizeof(format), nullptr, 0, &returned,
                          nullptr);
  }
}

// Only stores the times; Close sets them after the data is written, since later writes would
// change them again.
void KBackupFile::SetTime(_tagQword const& creation, _tagQword const& lastAccess,
                          _tagQword const& lastWrite) {
  m_creationTime = KQword(creation);
  m_lastAccessTime = KQword(lastAccess);
  m_lastWriteTime = KQword(lastWrite);
}

// Like the two getters below, reports the time found when the file was opened, not one given to
// SetTime.
KQword KBackupFile::GetCreateTime() const {
  return KQword(TimeOf(m_info.ftCreationTime));
}

KQword KBackupFile::GetLastAccessTime() const {
  return KQword(TimeOf(m_info.ftLastAccessTime));
}

KQword KBackupFile::GetLastWriteTime() const {
  return KQword(TimeOf(m_info.ftLastWriteTime));
}

// Where the data really goes: the temporary path while a move at restart is planned, else the
// target.
KString KBackupFile::GetOpenPath() const {
  return m_openPath.IsEmpty() ? m_path : m_openPath;
}

KShortPathManager& KBackupFile::GetShortPathOperations() {
  return m_lists->shortNames;
}

void KBackupFile::SetAttributesInternal() {
  // A restore that was given no attributes leaves the file's own.
  if (m_applyAttributes == kNoAttributes) return;
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Setting of file attributes: 0x%lx",
                m_applyAttributes);
  KFileUtil::SetAttributes(GetOpenPath(), m_applyAttributes, m_transaction);
}

void KBackupFile::SetTimeInternal() {
  if (SvcIsMessageEnabled(TRACE_BKP_FILE) != 0) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Setting file times");
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Access time: %lu",
                  static_cast<unsigned long>(m_lastAccessTime.GetDword64()));
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Create time: %lu",
                  static_cast<unsigned long>(m_creationTime.GetDword64()));
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Write time: %lu",
                  static_cast<unsigned long>(m_lastWriteTime.GetDword64()));
  }
  if (m_applyAttributes != kNoAttributes && (m_applyAttributes & kAttributeEncrypted) != 0) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Not setting due to encrypted");
    return;
  }
  // Close has closed the handle before it calls this, so on that way the times are set through the
  // path.
  if (m_file == INVALID_HANDLE_VALUE) {
    KFileUtil::SetFileTime(GetOpenPath(), m_creationTime, m_lastAccessTime, m_lastWriteTime);
  } else {
    KFileUtil::SetFileTime(m_file, m_creationTime, m_lastAccessTime, m_lastWriteTime);
  }
}

// The handler is finished first, because the stream handler works through m_file. When Close has
// finished it already, that step does nothing.
void KBackupFile::CloseInternal() {
  DeinitializeIoHandler();
  if (m_file != INVALID_HANDLE_VALUE) (void)CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
}

// A restored file reaches the disk before the file it replaces is removed.
void KBackupFile::FlushRestoredFile() {
  if (m_openMode != OPEN_WRITE || !m_restoreOpened || m_file == INVALID_HANDLE_VALUE) return;
  if (m_options == OPT_FOLDER || m_volumeRoot) return;
  // A reparse point holds no data of its own to flush.
  if (m_applyAttributes != kNoAttributes && (m_applyAttributes & kAttributeReparsePoint) != 0) {
    return;
  }
  if (FlushFileBuffers(m_file)) return;
  const DWORD code = GetLastError();
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Failed to flush file %s %lu",
                static_cast<char const*>(GetOpenPath()), static_cast<unsigned long>(code));
  // A failure without a Windows code is still raised, as SVC_OS_ERROR, so that Close does not go
  // on to delete the old file.
  if (code == ERROR_SUCCESS) {
    RaiseWin(TRACE_CRITICAL, SVC_OS_ERROR, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KBackupFile::Close", __LINE__);
  }
  RaiseWin(TRACE_CRITICAL, code, KErrorBase::WIN32_ERROR, kSourceFile, "KB::KBackupFile::Close",
           __LINE__);
}

// Completes a restore in a fixed order: finish the transfer, flush, close the handle, then links,
// times and attributes, and last the replaced file. An error on the way leaves m_openMode set, so
// Abandon can still take the restore back. With nothing open it returns at once, so repeated calls
// do no harm.
void KBackupFile::Close() {
  if (m_openMode == OPEN_NONE) return;
  // Finished before the flush, so that whatever the handler still writes at its end is flushed
  // too.
  DeinitializeIoHandler();
  FlushRestoredFile();
  CloseInternal();
  // A restore whose open failed has no file to complete: times and attributes through the
  // path would create one there, or change the file that was in the way.
  if (m_openMode == OPEN_WRITE && m_restoreOpened) {
    CreateRecordedLinks();
    SetTimeInternal();
    SetAttributesInternal();
  }
  if (!m_openPath.IsEmpty()) MoveFileAtReboot(m_openPath, m_path);
  // The restored file is whole and in place: the one it replaced can go.
  if (!m_asidePath.IsEmpty()) {
    const KString aside = m_asidePath;
    // Forgotten before the delete: from here on the restore stands, and a failed delete is no
    // reason to undo it. The old file is then left for removal at the next restart.
    m_asidePath.Empty();
    try {
      KFileUtil::DeleteFileW(aside, INVALID_HANDLE_VALUE);
    } catch (KError const& error) {
      BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Failed to delete replaced file %s %s",
                    static_cast<char const*>(aside), static_cast<char const*>(error.GetSummary()));
      DeleteFileAtReboot(aside);
    }
  }
  m_transaction = INVALID_HANDLE_VALUE;
  m_openMode = OPEN_NONE;
}

// Takes a restore back: drops the handler, removes the file written and returns the old one to its
// place. For a file opened to read or stat there is nothing to undo, so it is simply closed.
void KBackupFile::Abandon() {
  if (m_openMode == OPEN_NONE) return;
  if (m_openMode != OPEN_WRITE) {
    Close();
    return;
  }
  // Holds the first error until the members are reset, so that the object ends up closed even when
  // the undo fails.
  KError failure;
  // The handler is dropped unfinished: nothing more is to reach the file.
  m_handler.reset();
  if (m_file != INVALID_HANDLE_VALUE) (void)CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  const bool folder = m_options == OPT_FOLDER || m_volumeRoot;
  // A folder stays, since it may have been there before the restore and hold other files.
  if (m_restoreOpened && !folder) {
    // With a move at restart planned this is the temporary file, so the target is not the one
    // deleted.
    const KString written = GetOpenPath();
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Removing incomplete restore of %s",
                  static_cast<char const*>(written));
    try {
      KFileUtil::DeleteFileW(written, m_transaction);
    } catch (KError const& error) {
      failure = error;
    }
  }
  // The old file goes back only onto a path that is free again.
  if (!failure.IsErrorSet()) {
    try {
      PutTargetBack();
    } catch (KError const& error) {
      failure = error;
    }
  }
  m_asidePath.Empty();
  m_transaction = INVALID_HANDLE_VALUE;
  m_openMode = OPEN_NONE;
  m_restoreOpened = false;
  // Thrown last, with the mode already reset: a following Close or Abandon finds nothing open and
  // returns.
  if (failure.IsErrorSet()) throw failure;
}

}  // namespace KB
