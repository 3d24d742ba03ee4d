// Single files and directories on Windows with the rights backup and restore need: attributes,
// opens for backup, restore and attribute queries, times, directories, renames now and at the
// next start, final paths and deletion (the Windows build alone). Paths are UTF-8; each is
// handed to Windows with the long-path prefix, or as Windows PE's restore map places it there.
// A Windows call that fails without a last error throws status 122. A transaction handle other than
// INVALID_HANDLE_VALUE (all bits set) asks for the transacted calls, reached through KV6Api,
// which throws 105 where Windows lacks them. Failures throw KB::KError with the Windows error
// (type WIN32_ERROR) unless a member says otherwise.
#pragma once

#include "sup++/kbase.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"

namespace KB {
namespace KFileUtil {

// The attributes, or 0xFFFFFFFF where they cannot be read: never throws for that.
KB_EXPORT unsigned long GetFileAttributesNoException(KString const& path, void* const transaction);
// True for a file or a directory of that path.
KB_EXPORT bool DoesFileExist(KString const& path, void* const transaction);
// The attributes; throws (trace class SUP_EXC, the path attached) where they cannot be read.
KB_EXPORT unsigned long GetFileAttributesW(KString const& path, void* const transaction);
// Sets the attributes as given; throws under SUP_EXC.
KB_EXPORT void SetAttributes(KString const& path, unsigned long attributes,
                             void* const transaction);
// A handle for attribute queries (no data access, others may read and write) of an existing
// entry, opened with `flags`; where that is refused, one with read-control access and backup
// semantics, which opens directories too. A missing entry is never created: it throws with
// Windows error 2 (SUP_EXC, the path attached). The caller closes the handle.
KB_EXPORT void* OpenForStat(KString const& path, void* const transaction, unsigned long flags);
// The final path of an open handle; throws under SUP_EXC, 105 where Windows lacks the call and
// 123 where the path is longer than 4,095 UTF-16 units.
KB_EXPORT KString GetFinalPathNameByHandleW(void* const handle, unsigned long flags);
// Opens with the access and share mode given, backup semantics, sequential reads and a link
// itself; a missing file is created. Throws under SUP_EXC, the mapped path attached.
KB_EXPORT void* OpenForBackup(KString const& path, unsigned long access, unsigned long share,
                              void* const transaction);
// Opens an existing entry to read it and its security, others reading and writing; a missing
// one throws Windows error 2 after the "Failed to open file for read " line.
KB_EXPORT void* OpenForBackupRead(KString const& path, void* const transaction);
// OpenForBackup to write the entry, its owner and DACL; others read, and write where
// `shareWriting`.
KB_EXPORT void* OpenForBackupWrite(KString const& path, void* const transaction, bool shareWriting);
// Clears or sets the read-only bit, writing the attributes back even where it had that value.
KB_EXPORT void RemoveReadOnlyBit(KString const& path, void* const transaction);
KB_EXPORT void AddReadOnlyBit(KString const& path, void* const transaction);
// Sets the three times (FILETIME values; 0 leaves a time as it is) through a handle, or of an
// existing path opened for that, never created (Windows error 2); throws under CRITICAL.
KB_EXPORT void SetFileTime(void* const handle, KQword const& creation, KQword const& lastAccess,
                           KQword const& lastWrite);
KB_EXPORT void SetFileTime(KString const& path, KQword const& creation, KQword const& lastAccess,
                           KQword const& lastWrite);
// Creates a directory (a trailing separator is taken away) and, where `attributes` is not 0,
// sets them on it; an existing directory is no error and keeps its attributes.
KB_EXPORT void CreateDirectoryW(KString const& path, unsigned long attributes,
                                void* const transaction);
// Renames, never replacing an existing target; throws under SUP_EXC after the "Failed to rename
// file " line.
KB_EXPORT void RenameFile(KString const& oldPath, KString const& newPath, void* const transaction);
// Renames at the next start, replacing the target; deletes at the next start. Throw under
// CRITICAL.
KB_EXPORT void MoveFileAtReboot(KString const& oldPath, KString const& newPath,
                                void* const transaction);
KB_EXPORT void DeleteFileAtReboot(KString const& path, void* const transaction);
// Whether the path is the root of the volume that holds it.
KB_EXPORT bool IsPathVolume(KString const& path);
// Makes the process's account the owner of a file or directory and puts a full-access grant for
// it, by its SID, before the DACL's entries; a link is changed itself. Throws under CRITICAL at
// the first failure, undoing nothing.
KB_EXPORT void TakeOwnershipAndGrantFullRights(KString const& path, void* const transaction);
// Deletes a file, an empty directory, or a link or junction itself: a missing path is no error.
// Ownership and full rights are taken and its attributes cleared first, so that a read-only,
// hidden or system file of another owner goes too; every step is tried. Where the path is gone
// afterwards nothing is thrown (the failures of earlier steps have been traced); where it stays,
// the last failure is thrown after the "Failed to delete file " line (a directory with entries:
// Windows error 145).
KB_EXPORT void DeleteFileW(KString const& path, void* const transaction);
// The reparse tag and target of an open entry: a junction's or mounted folder's print name
// (its substitute name where it has none), a symbolic link's print name up to "\??\"; each with
// its first "\??\" made "\\?\". Any other entry gives tag 0 and an empty target. A record that
// does not fit the bytes returned throws 36; a failed read its Windows error (CRITICAL).
KB_EXPORT void GetReparseInfo(void* const handle, unsigned long& tag, KString& target);
// The same for a path, opened for backup reading and closed again.
KB_EXPORT void GetReparseInfo(KString const& path, unsigned long& tag, KString& target);

// Makes every missing directory of a path ("/" or "\\" between entries), from the root
// outwards, with `attributes` where not 0; the last entry too where `isDirectory`, else it is
// a file's name and left alone. Throws what making a directory throws.
KB_EXPORT void CreatePath(KString const& path, unsigned long attributes, bool isDirectory,
                          void* const transaction);
// Makes a hidden system working directory named by a new GUID on the volume of the Windows
// directory, and gives its path with a trailing separator.
KB_EXPORT KString GetTempFilePath(void* const transaction);
// The file's size; 0 where it cannot be opened or read (traced).
KB_EXPORT KQword GetFileSize(KString const& path, void* const transaction);
// A hard link `link` to `existing`, its parent directories made first; throws under CRITICAL.
KB_EXPORT void CreateHardlink(KString const& link, KString const& existing,
                              void* const transaction);
// The directory that holds the path, or empty where it does not exist.
KB_EXPORT KString GetParentPath(KString const& path);
// The file index of the entry (a link's own), and of its parent directory (0 where that does not
// exist); throw under CRITICAL.
KB_EXPORT KQword GetFileInode(KString const& path);
KB_EXPORT KQword GetParentInode(KString const& path);
// Deletes the entries of a directory whose names match the pattern, or every entry of the
// directory (and with `recurse` of its tree, deepest first) and then the directory itself.
// Entries that cannot be deleted are skipped; links go as themselves. The walk's own errors are
// thrown.
KB_EXPORT void DeletePattern(KString const& directory, KString const& pattern);
KB_EXPORT void DeleteDirectory(KString const& directory, bool recurse);
// The short (8.3) name of the path's last entry, empty where it has none; throws under CRITICAL
// with the mapped path attached where the entry is not there.
KB_EXPORT KString GetShortFilePath(KString const& path);
// The long form of a path of short and long entries (as given, not mapped); throws under
// SUP_EXC with the path attached where it is not there, and status 123 where the long form is
// longer than 4,095 units.
KB_EXPORT KString GetLongFilePath(KString const& path);
// Gives a file the short name, moving it from another entry of the directory that holds it to
// a free "%8.8lx.RPL" name first. The path form lifts the read-only bit meanwhile and takes
// ownership where the file does not open, throwing what the opens and the attribute calls
// throw; the handle form (a handle opened as the path form opens it) never throws: a failure
// is traced and the file keeps its short name. An empty name does nothing.
KB_EXPORT void CreateShortFilePath(KString const& path, KString const& shortName,
                                   void* const transaction);
KB_EXPORT void CreateShortFilePath(void* const handle, KString const& path,
                                   KString const& shortName);

}  // namespace KFileUtil

// Lifts a file's read-only attribute for its own lifetime, setting it again at the end.
class KB_EXPORT KReadOnlyScope : public KBase {
 public:
  KReadOnlyScope(KString const& path, void* const transaction);
  ~KReadOnlyScope() override;
  KReadOnlyScope(KReadOnlyScope const&) = delete;
  KReadOnlyScope& operator=(KReadOnlyScope const&) = delete;

 private:
  KString m_path;
  void* m_transaction;
  bool m_restore = false;
};
}  // namespace KB
