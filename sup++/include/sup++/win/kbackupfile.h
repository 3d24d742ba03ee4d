// The file object through which backups read a Windows file and restores write it back (the
// Windows build alone). A file opens with backup semantics; its attributes, times, size and
// index are read at the open, and its content moves in blocks through the object's buffer: the
// Win32 backup stream, or the raw form of an encrypted file. A restore creates the missing
// folders, frees an occupied target (deleted, or renamed and deleted at the next restart) and,
// where the options allow, writes a temporary file moved into place at the next restart; its
// Close makes the recorded hard links, files the short names and applies times, then
// attributes. Restart-time renames and short names are only gathered: the caller commits them.
// One object serves a whole stream of files and is used by one thread at a time. Failures
// throw KB::KError.
#pragma once

#include <cstdint>
#include <memory>

#include "sup++/kbase.h"
#include "sup++/kerror.h"
#include "sup++/kheapptr.h"
#include "sup++/kpendingrename.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/win/kbackupfileio.h"
#include "winapi.h"

namespace KB {

class KShortPathManager;

class KB_EXPORT KBackupFile : public KBase {
 public:
  static constexpr unsigned long DEFAULT_BUFFER_SIZE = 1048576;

  enum OPEN_MODE : uint32_t { OPEN_NONE = 0, OPEN_READ = 1, OPEN_WRITE = 2, OPEN_STAT = 3 };
  // One value, compared whole; bit 3 alone is read as the encrypted handler's folder flag.
  enum OPTIONS : uint32_t {
    OPT_NONE = 1,
    OPT_MOVE_ON_REBOOT_IF_IN_USE = 2,
    OPT_MOVE_ON_REBOOT_ALWAYS = 4,
    OPT_FOLDER = 8,
  };

  explicit KBackupFile(char const* name = "KBackupFile");
  // Opens at once; used to stat. Its buffer is sized at its first Read and its folder name
  // drawn at its first temporary path, so that a stat costs neither.
  KBackupFile(OPEN_MODE mode, KString const& path, OPTIONS options, void* transaction,
              char const* name = "KBackupFile");
  ~KBackupFile() override;
  KBackupFile(KBackupFile const&) = delete;
  KBackupFile& operator=(KBackupFile const&) = delete;

  // Resets what belongs to one file and keeps the key under which short names are filed.
  void Initialize(unsigned long long key);
  // Closes what is open (dropping what that throws) and opens the path. A failure leaves the
  // mode stored, so IsOpen answers true and the next Open or the destructor closes it.
  void Open(OPEN_MODE mode, KString const& path, OPTIONS options, void* transaction);
  // A restore's Close finishes the handler, closes the handle, makes the links, files the
  // short name, applies the times, then the attributes, then queues the temporary file's
  // move, and only then removes the file it replaced. A failing step leaves the object open,
  // so a later Close runs the whole sequence.
  void Close();
  // A restore that did not complete: what was written goes (no link made, no move queued) and
  // the file it replaced is put back. Other opens are closed. The object is closed afterwards
  // whatever fails; the first failure is thrown.
  void Abandon();
  bool IsOpen() const { return m_openMode != OPEN_NONE; }
  OPEN_MODE GetOpenMode() const { return m_openMode; }

  // The next block into the data buffer; a data size of 0 ends the stream.
  void Read();
  unsigned char const* GetDataPtr() const;
  unsigned long GetDataSize() const { return m_dataSize; }
  // The stream offset of the block last read, or the bytes written so far.
  KQword GetOffset() const { return m_offset; }
  // One block of the stream; 36 before SetAttributes has chosen the handler.
  void Write(unsigned char const* data, unsigned long size);
  // Records the attributes to apply at Close and chooses the handler.
  void SetAttributes(unsigned long attributes);
  // Records the times to apply at Close (Windows file times; 0 leaves a time unchanged).
  void SetTime(_tagQword const& creation, _tagQword const& lastAccess, _tagQword const& lastWrite);

  unsigned long GetAttributes() const { return m_info.dwFileAttributes; }
  KQword GetCreateTime() const;
  KQword GetLastAccessTime() const;
  KQword GetLastWriteTime() const;
  KQword GetSize() const { return KQword(m_size); }
  KQword GetInode() const { return KQword(m_inode); }
  KString GetPath() const { return m_path; }
  // The temporary path a restore writes, else the path.
  KString GetOpenPath() const;
  KPendingRename& GetPendingRenameOperations() { return m_pendingRenames; }
  KShortPathManager& GetShortPathOperations();

  // Restore in place.
  KString GetTempFilePath(KString const& target);
  unsigned long GetTempPathCount() const;
  // 36 at or past the count.
  KString const& GetTempPathW(unsigned long index) const;
  void RenameFile(KString const& source, KString const& destination);
  // Renames to the path's folder followed by a unique number; the new path.
  KString RenameFile(KString const& path);
  void MoveFileAtReboot(KString const& source, KString const& destination);
  void DeleteFileAtReboot(KString const& path);
  void TakeOwnershipAndGrantFullRights(KString const& path);

  // Hard links, short names and the reparse target, gathered at the first question of a read
  // open. Index getters throw 36 at or past the count.
  unsigned long GetHardLinkCount() const;
  KString const& GetHardLink(unsigned long index) const;
  unsigned long GetShortPathCount() const;
  KString const& GetShortPath(unsigned long index) const;
  unsigned long GetReparseType() const;
  void BuildHardLinkList() const;
  void BuildShortPathList() const;
  // The restore's short name of the file itself, given before its links.
  void CreateShortFilePath(KString const& shortName) const;
  // Recorded for Close while the file is open; made at once when it is not.
  void CreateHardlink(KString const& linkPath, KString const& shortName);

 protected:
  void InitializeMembers();
  // INVALID_HANDLE_VALUE where the open fails; what it raised goes to `failure`.
  HANDLE OpenInternal(KString const& path, KError* failure);
  void OpenForRead();
  void OpenForWrite();
  void CloseInternal();
  void FlushRestoredFile();
  void InitializeIoHandler();
  void DeinitializeIoHandler();
  void SetAttributesInternal();
  void SetTimeInternal();
  KString GetNextUniqueIdString();
  void AddSavedTempPath(KString const& folder);
  void GetRidOfTargetFile(KString const& path);
  // A restore's target that exists is renamed aside in its folder until the restore completes.
  void MoveTargetAside(KString const& path);
  void PutTargetBack();
  void OpenForRead_Stage2() const;
  void CreateHardlinkInternal(KString const& linkPath, KString const& shortName);
  void CreateHardlinkInternalInternal(KString const& linkPath, KString const& target,
                                      KString const& shortName);

 private:
  struct PrivateData;

  // Members reset, nothing allocated.
  KBackupFile(char const* name, bool);
  KBackupFileIo& Handler();
  // The link phase of a restore's Close.
  void CreateRecordedLinks();

  HANDLE m_file;
  BY_HANDLE_FILE_INFORMATION m_info;
  uint64_t m_inode;
  uint64_t m_size;
  KQword m_offset;
  mutable bool m_stageTwoDone;
  mutable KString m_reparseTarget;
  mutable unsigned long m_reparseTag;
  KPendingRename m_pendingRenames;
  KHeapPtr<unsigned char> m_data;
  unsigned long m_dataSize;
  KString m_path;
  KString m_openPath;
  bool m_volumeRoot;
  KString m_uniqueFolder;
  uint64_t m_lastUniqueNumber;
  unsigned long m_applyAttributes;
  KQword m_creationTime;
  KQword m_lastAccessTime;
  KQword m_lastWriteTime;
  void* m_transaction;
  OPEN_MODE m_openMode;
  OPTIONS m_options;
  // A restore's open got its handle: only then does Close complete the file.
  bool m_restoreOpened;
  // Where the file a restore replaces waits until the restore completes; empty for none.
  KString m_asidePath;
  std::unique_ptr<KBackupFileIo> m_handler;
  unsigned long long m_shortNameKey;
  // The hard-link, short-name and saved temporary-folder lists, and the short-name operations.
  std::unique_ptr<PrivateData> m_lists;
};

}  // namespace KB
