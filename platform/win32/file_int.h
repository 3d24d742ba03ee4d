// The file calls' internals: Windows names and paths onto a volume's directory, resolved entry
// by entry beneath it, and the side table of the attributes a volume cannot hold.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "w32sim/file.h"
#include "w32sim_int.h"

namespace w32sim {

// A volume entry's name as Windows sees it, and back; false for a Windows name that holds a
// reserved character, a unit without its pair that no byte stands for, or units for raw bytes
// that read as a character (which the character's own name already names).
std::u16string WindowsName(std::string_view bytes);
bool LinuxName(std::u16string_view name, std::string* bytes);

// A path as the file calls take it: a drive and its entries, or a DOS device's name.
struct WindowsPath {
  char16_t drive = 0;     // upper case; 0 for a device
  std::u16string device;  // "\\.\Name", for a device
  std::vector<std::u16string> entries;
};
// 0, or ERROR_INVALID_NAME, ERROR_BAD_NETPATH, ERROR_PATH_NOT_FOUND for what names no entry of
// a volume; ".." is refused.
DWORD ParseWindowsPath(LPCWSTR path, WindowsPath* out);

// A path resolved beneath its volume: the open directory that holds the last entry and that
// entry's name on the volume (as found there when it exists, letter case folded unless asked
// not to, as FindFolded picks; a new entry keeps the name given). A volume's root is its
// directory itself, with the name ".".
class ResolvedPath {
 public:
  ResolvedPath() = default;
  ResolvedPath(const ResolvedPath&) = delete;
  ResolvedPath& operator=(const ResolvedPath&) = delete;
  ~ResolvedPath();

  int parent = -1;  // the volume's own descriptor, or one of its directories this owns
  bool ownsParent = false;
  std::shared_ptr<const VolumeDirectory> volume;
  std::string name;
  char16_t drive = 0;
  std::string relative;    // the entry's path on the volume, "" for the root
  std::u16string windows;  // "C:\dir\name" with the names as found
  bool IsRoot() const { return relative.empty(); }
  // Names the last entry as the volume holds it.
  void TakeName(const std::string& found);
};
// Resolves every entry but the last, which need not exist; 0 or ERROR_PATH_NOT_FOUND. The last
// entry's letter case is looked up unless `lastAsGiven`: the caller then tries it as given and
// looks for it (FindFolded) only where it is not there.
DWORD ResolvePath(const WindowsPath& path, bool foldCase, ResolvedPath* out,
                  bool lastAsGiven = false);
// The file of this machine that a program's or a library's path names: an absolute path of
// this machine as given (its name in any letter case), a path on a world volume through the
// directory `resolved` holds open beneath the volume (world lock not held). Empty where the path
// names no entry (loader.cpp).
std::string HostFileOf(const std::u16string& path, ResolvedPath* resolved);
// The entry of `directory` whose Windows name folds to `name`'s fold: `name` itself where it is
// there, else the first such entry in byte order; false for none.
bool FindFolded(int directory, const std::string& name, std::string* found);

// Whether the drive's directories are case-insensitive, as a Windows system volume's are: the
// world's "drives" file gives it "insensitive" in its section "case". Elsewhere a directory
// tells names apart by case (FileCaseSensitiveInfo), so a new directory takes its name as given
// beside one that differs only by case; every other lookup folds case on either kind.
bool FoldsCase(char16_t drive);

// Each drive of the world's "drives" file with its volume's directory on this machine, as
// realpath gives it (takes the world lock).
std::vector<std::pair<char16_t, std::string>> VolumeHostDirectories();

// The attributes the side table holds for an entry, or `fallback` without one.
DWORD StoredAttributes(char16_t drive, const std::string& relative, DWORD fallback);
// Stores an entry's attributes, or drops its row where `keep` is false; moves the rows of a
// path and of everything beneath it. Each saves the world's side table: 0 or the save's error.
DWORD StoreAttributes(char16_t drive, const std::string& relative, DWORD attributes, bool keep);
DWORD MoveAttributes(char16_t drive, const std::string& from, const std::string& to);

// An object another part of the stand-in serves behind a handle of the file calls (a disk, a
// volume, a SCSI port, a process): CloseHandle drops the handle, ReadFile and WriteFile reach
// it at the handle's pointer or the OVERLAPPED record's offset, DeviceIoControl its controls.
// Each answers 0 or a Win32 error; what an object does not serve is ERROR_INVALID_FUNCTION.
class ServedObject {
 public:
  virtual ~ServedObject() = default;
  virtual DWORD Read(void* buffer, DWORD count, uint64_t offset, DWORD* done);
  virtual DWORD Write(const void* buffer, DWORD count, uint64_t offset, DWORD* done);
  virtual DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned);
  // The bytes the object holds, for a seek from its end.
  virtual uint64_t Size();
  // Whether FindClose ends the handle, as it does a search's.
  virtual bool EndsWithFindClose() const { return false; }
};
// A handle of the file calls for a served object.
HANDLE AddServedHandle(std::shared_ptr<ServedObject> object);
// The served object of a handle, or null.
std::shared_ptr<ServedObject> FindServed(HANDLE handle);
// Whether a file or search of the drive is open.
bool FilesOpenOn(char16_t drive);
// Opens a DOS device ("\\.\PhysicalDrive0", a defined name, a volume or a SCSI port) that a
// part of the stand-in serves: ERROR_FILE_NOT_FOUND for a name none serves, which then opens
// from the world's "devices" file (device.cpp).
DWORD OpenServedDevice(const std::u16string& name, DWORD access, DWORD share,
                       std::shared_ptr<ServedObject>* out);
// A pipe that a LOAD statement of the SQL engine serves, by its name after "\\.\pipe\":
// ERROR_FILE_NOT_FOUND for none, ERROR_PIPE_BUSY for one its client opened already (sqlvdi.cpp).
DWORD OpenPipeDevice(std::u16string_view name, std::shared_ptr<ServedObject>* out);

// What the backup calls need of an open file: its descriptor (held while `hold` is), access,
// whether it opened a link itself, and its entry; false for a handle that is no open file.
struct OpenFileFacts {
  std::shared_ptr<const void> hold;
  int descriptor = -1;
  bool read = false;
  bool write = false;
  bool deleteAccess = false;
  bool link = false;
  std::u16string path;   // "C:\dir\name"
  std::string relative;  // on the volume
};
bool FindOpenFile(HANDLE handle, OpenFileFacts* facts);
// Turns the empty file or directory a handle opened into a symbolic link to `target` (bytes),
// the handle then holding the link; 0 or a Win32 error (backup.cpp).
DWORD ReplaceOpenEntryWithLink(HANDLE handle, const std::string& target, bool* wasDirectory);
// A file's device control (reparse.cpp): FSCTL_GET_REPARSE_POINT, else ERROR_INVALID_FUNCTION.
DWORD FileControl(const OpenFileFacts& file, DWORD code, void* out, DWORD outSize, DWORD* returned);
// A file's device control with its input (fscontrol.cpp): the compression and sparse-file
// controls, the others as FileControl answers them.
DWORD FileSystemControl(const OpenFileFacts& file, DWORD code, const void* in, DWORD inSize,
                        void* out, DWORD outSize, DWORD* returned);
// The reparse record of an entry (the parent directory holding it open), ERROR_NOT_A_REPARSE_POINT
// for an entry that is none; its tag alone, 0 for none (reparse.cpp).
DWORD ReparseRecord(char16_t drive, const std::string& relative, int parent,
                    const std::string& name, std::string* record);
DWORD ReparseTag(char16_t drive, const std::string& relative, const struct stat& status);
// A link's target as a reparse record names it: substitute and print names and the flags.
struct LinkTarget {
  std::u16string substitute;
  std::u16string print;
  ULONG flags = 0;
};
// A record's tag and names, every offset and length checked against its bytes; false for a
// record that is not whole or of another tag than a symbolic link's or a mount point's.
bool ParseReparseRecord(std::string_view record, DWORD* tag, LinkTarget* target);
// The Windows path a link's target names, a relative one taken from the link's folder;
// ERROR_PATH_NOT_FOUND where it leads off the world's volumes.
DWORD LinkTargetPath(const ResolvedPath& link, std::u16string* path);
// The bytes of the link of this machine that stands for a target; 0 or a Win32 error.
DWORD LinkBytesOf(const LinkTarget& target, std::string* bytes);
// What a link of this machine is on Windows, by the world's "junctions" table: a file symbolic
// link (no row), a directory symbolic link ("directory") or a junction ("yes").
enum class LinkKind { kFile, kDirectory, kJunction };
// Marks an entry's kind in the world's table; 0 or the save's error.
DWORD MarkLink(char16_t drive, const std::string& relative, LinkKind kind);
// Whether the table marks the link a directory symbolic link.
bool IsDirectoryLink(char16_t drive, const std::string& relative);
// Drops the short-name and junction rows of a path and of everything beneath it, or moves them
// to a new path, saving a table only where it changed (reparse.cpp).
void ForgetEntryRows(char16_t drive, const std::string& relative);
void MoveEntryRows(char16_t drive, const std::string& from, const std::string& to);
// The entry's short name in the world's table, empty for none (reparse.cpp).
std::u16string ShortNameOf(char16_t drive, const std::string& relative);

// A shadow copy's directory stands in the path layer as a drive of its own, beyond the
// letters: its number above this base. Its entries resolve as a volume's do, and every change
// there fails with ERROR_WRITE_PROTECT (vss.cpp).
inline constexpr char16_t kShadowDriveBase = 0xE000;
inline constexpr std::u16string_view kShadowDevicePrefix =
    u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
inline bool IsShadowDrive(char16_t drive) {
  return drive > kShadowDriveBase && drive < kShadowDriveBase + 0x1000;
}
// The drive of a path as the path layer writes it ("C:\dir", a shadow copy's device path).
char16_t DriveOfPath(std::u16string_view path);
// What a shadow copy keeps of a live entry it froze (world lock held): the live volume's
// letter, the entry's id there, and its side-table attributes where it had any; false for a
// copy or an entry that is none.
struct ShadowEntry {
  char16_t letter = 0;
  uint64_t liveId = 0;
  bool stored = false;
  DWORD attributes = 0;
};
bool FindShadowEntry(World& world, char16_t drive, const std::string& relative, ShadowEntry* out);
// The copy's directory beneath the world's, empty for a number that names none (world lock
// held).
std::string ShadowDirectory(const World& world, char16_t drive);

// The call's armed fault as its last error (the world lock not held): true when there was one.
bool TakeFault(std::string_view call);

}  // namespace w32sim
