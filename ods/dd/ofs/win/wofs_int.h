// The Windows file-system agent "ofs" (krwinofs.dll): the machine's file-system root, its
// enabled volumes by drive letter and their directories and files, each entry one catalog
// object of its own (records in wofsrec.h).
//
// Configuration page 0x80F0501 (92 bytes, little-endian; non-zero is yes):
//    0 32 letters always enabled (ASCII letters, NUL-terminated within the field)
//   32 32 letters always disabled (the same form)
//   64 u32 removable drives   68 u32 network drives   72 u32 CD/DVD drives
//   76 u32 floppy drives (A: and B:)   80 u32 kept as written   84 u32 enumerate once (1)
//   88 u32 follow soft links
//
// Module state lives from the first instance's start to the last one's stop. Lock order: the
// page's lock and the drive table's lock are never held together.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame.h"
#include "ods/classdrv.h"
#include "sup/base.h"
#include "sup/sysctl.h"
#include "sup/variant.h"
#include "w32sim/file.h"
#include "wofsrec.h"

namespace wofs {

enum : uint32_t {
  kPageId = 0x80F0501,
  // The catalog's configuration request names no page: its second variant counts the one
  // property record it carries. The agent has one page, which such a request then names.
  kPageRequestRecords = SYS_CONFIG_ONE_RECORD,
  kPageBytes = 92,
  kLetterBytes = 32,
  kPageEnabledLetters = 0,
  kPageDisabledLetters = 32,
  kPageRemovable = 64,
  kPageNetwork = 68,
  kPageCdrom = 72,
  kPageFloppy = 76,
  kPageEnumerateOnce = 84,
  kPageFollowLinks = 88,
  kPageRead = 1,
  kPageWrite = 2,
  // Class commands of this agent beyond the data stream's.
  kIoReloadFilters = 0x600001E,
  kIoMapVolumePath = 0x6000030,
  kIoIsHandled = 0x6000033,
  // The shadow-copy manager's answer to kIoIsHandled: entry 4, a yes/no of this type, 1 or 0.
  kIsHandledAnswerAt = 4,
  kVariantYesNo = 16,
  kIoIsProtected = 0x6000034,
  kClassPathMapping = 128,
  kClassShadowManager = 1814,
  kClassProtectionFilter = 1866,
  // A symbolic link a Unix agent recorded, which this agent restores.
  kClassUnixLink = 1795,
  kModeWalk = 1,
  kMessageGroup = 120,
  kMessageRootName = 0x2803AE,
  // How long the begin of a backup waits at most between two looks at its task.
  kReloadStepMs = 5000,
  // Trace classes.
  kTraceOfs = 212,
  kTraceFilter = 213,
  kTraceVolumes = 218,
  kTraceCritical = 1952,
  // Statuses.
  kStatusNotHandled = 3,
  kStatusWrongPage = 36,
  kStatusBadClass = 3000,
  kStatusNoVolume = 3011,
  kStatusBadArgument = 3022,
  kStatusSkipped = 3027,
  kStatusEndOfStream = 3003,
  kStatusInUse = 3013,
  // The job's options (the data stream's copy of its options property) and the bits of their
  // word at 24 that the backup looks at.
  kJobOptionsBytes = 31,
  kJobOptionsWordAt = 24,
  kJobNoParentTrustees = 0x2,
  kJobNoChildTrustees = 0x4,
  kJobNoVolRestricts = 0x8,
  kJobNoReparsePoints = 0x100,
  kJobNoReparseMount = 0x200,
  kJobNoNativeData = 0x1000,
};

// Test points: the step of the begin-of-backup wait (its value in milliseconds), and a probe at
// the start of each filter reload, by which a test holds a reload in progress.
constexpr char kWofsReloadStepPoint[] = "file-system agent reload step";
constexpr char kWofsReloadProbe[] = "file-system agent filter reload";

// The arguments the agent sends: an empty variant of a type, a number, a UTF-8 text, a handle
// and a data pointer.
SVC_VARIANT Variant(uint32_t type);
SVC_VARIANT Number(uint32_t value);
SVC_VARIANT Text(const char* text);
SVC_VARIANT Handle(SVC_HANDLE handle);
SVC_VARIANT Pointer(void* pointer);

// A copy of the configuration page as it stands.
[[nodiscard]] uint32_t CopyPage(uint8_t* page);
uint32_t PageWord(const uint8_t* page, uint32_t offset);

// The walk (wofswalk.cpp): the scans of the machine and of the file-system containers, and
// the resolution of a catalog path into the native path it names.
[[nodiscard]] uint32_t ScanBegin(uint32_t container, ODS_SCAN_HEAD* scan);
[[nodiscard]] uint32_t ScanNext(uint32_t container, ODS_SCAN_HEAD* scan);
[[nodiscard]] uint32_t ScanEnd(uint32_t container, ODS_SCAN_HEAD* scan);
// The native paths of a catalog path: the live path, "\\?\" and the names from the first
// volume component on, a volume's with a trailing separator; and the I/O path, the same names
// beneath the path the path-mapping driver (class 128) gives for the live volume path, the
// live one where no such driver is registered. 3011 without a volume component, 3266 beyond
// the native bound, 3136 for a component that is no catalog name, the driver's status where it
// refuses the volume (*io is then the live path).
//
// Command 0x6000030 to the path-mapping driver: [0] data pointer, the task (null for a scan),
// [1] number, the mode (1 the walk, 0 an object's open), [2] UTF-8 text, the live volume path,
// [3] number, the bytes of [4], [4] UTF-8 text, the buffer the driver writes the I/O volume
// path into, terminated.
// `task` is the task the path is resolved for: the object's, or the walk's (null for a browse).
[[nodiscard]] uint32_t ResolvePath(const _tagDTBPATH* path, uint32_t mode, _tagODSTSK* task,
                                   std::string* io, std::string* live);
// The paths of ResolvePath, and for the last link or mount point of the path its target and
// resolution flags (0 where it has none): read from the disk with `readTargets`, else a
// sample target of its kind (a volume name for a mount point, "c:\boot" for the others) that
// gives the same flags. The resolved path is the live one with that target in place of the
// link. Below a volume mounted at a mount point the I/O path goes on from where the
// path-mapping driver sends that volume.
struct NativePaths {
  std::string io;
  std::string live;
  std::string resolved;
  std::string target;
  uint32_t flags = 0;
};
[[nodiscard]] uint32_t ResolvePaths(const _tagDTBPATH* path, uint32_t mode, _tagODSTSK* task,
                                    bool readTargets, NativePaths* out);
// A drive path without its long prefix ("\\?\C:\x" as "C:\x"); any other as it is.
std::string PlainPath(const std::string& path);

// Reparse points (wofsmount.cpp). The target of the reparse point at `path`: a mount point's
// or junction's from its reparse data; a symbolic link's final path, else its reparse data's;
// 3020 for another tag. A failure is traced with its locus.
[[nodiscard]] uint32_t ReparseTargetOf(const std::string& path, uint32_t tag, std::string* target);
// The target and resolution flags of the link or mount point of `classId` at `live`.
[[nodiscard]] uint32_t ResolveLink(uint32_t classId, const std::string& live, bool readTargets,
                                   std::string* target, uint32_t* flags);
// Whether a listed directory with the mount-point tag at `io` is a junction.
bool IsJunctionAt(const std::string& io, const EntryInfo& entry);
// The mount-point walk at a mount point's scan open: 0 when its entries are listed, 2 when the
// volume behind it is filtered, has an enabled drive letter or another mount point reached it
// first (the enumerate-once flag of the page); a mount point reached again lists its entries.
[[nodiscard]] uint32_t MountPointWalk(ODS_SCAN_HEAD* scan);
// Takes the mount point at `path` away before a directory is restored there: 59 without the
// system's call, else the mapped failure.
[[nodiscard]] uint32_t RemoveMountPoint(const std::string& path);
// The target in the reparse data of the entry at `path` itself (a link's print name).
[[nodiscard]] uint32_t ReparseDataTarget(const std::string& path, std::string* target);
// Before a directory is restored at `path` over an existing mount point (not a junction) of
// `existing` attributes, it is taken away unless the job keeps mount points (noReparseMount).
[[nodiscard]] uint32_t ClearMountPoint(const std::string& path, uint32_t existing,
                                       uint32_t jobOptions);
[[nodiscard]] uint32_t InitMounts();
void DeinitMounts();

// Links in the plain format (wofslink.cpp). Tag 55 of a link at `io`, its target read from its
// reparse data: the flags' directory and root bits, the target without its long prefix; an
// empty target is traced and records nothing.
[[nodiscard]] uint32_t PutLinkRecord(SVC_ATTRIBUTE_BUFFER** attributes, const std::string& io,
                                     const std::string& live, uint32_t diskAttributes,
                                     uint32_t tag);
// The link of a restored object of `classId` made at `path` from its record (a Unix link's
// from its tag 21, a directory link where its target beside it is a directory): a file, an
// empty directory or a link in the way removed first, a directory holding entries left alone
// (82); 3027 where the system makes no links. `attributes` (the recorded ones) then carry the
// link's directory bit.
[[nodiscard]] uint32_t MakeLink(uint32_t classId, const Recorded& recorded, const std::string& path,
                                uint32_t existing, uint32_t* attributes);

// A volume reached through a mount point, as the walks registered it: names and paths in their
// long form with a trailing separator, at most kNativePathBytes each.
struct MountEntry {
  bool present = false;
  bool registered = false;
  std::string volume;
  std::string mountPath;
  uint32_t flags = 0;
  uint32_t tag = 0;
  uint32_t classId = 0;
};
// The drive table rebuilt and, under its lock, `visit` called with the volume names of the
// enabled letters and the mount-point volume list.
[[nodiscard]] uint32_t WithDriveTable(
    const std::function<uint32_t(const std::vector<std::string>& letters,
                                 std::vector<MountEntry>* mounts)>& visit);
// Whether the volume filter enables the volume at `root` (a drive root, a mount point's path or
// a volume name), and the volume's name.
bool RootEnabled(const std::string& root, std::string* volumeName);
// The backup and restore of one object (wofsbackup.cpp, wofsrestore.cpp): the open, the next
// stream, the read of one buffer, the write of one and the close, each with [0] the object
// context, the next stream's [1] the stream id, the read's and write's [1] the buffer.
//
// Backup: in the native format stream 1 is the entry's Win32 backup stream, in the plain one
// (the job option noNativeData) a file's bytes alone, nothing for any other object and 3027 for
// links. A file whose size or last write at the end of its data differs from the open's ends
// with 3013. A close after a read whole (0x100, not 0x40) clears the source's archive bit, and
// the close puts back its last-access time where it was read in place.
//
// Restore: each catalog component below the volume one plain name (not empty, ".", ".."; no
// "\", "/", ":"), the agent's tags whole, the data format 0, 1 or 17 (else 3010), a directory
// never over a file nor the reverse (82). A file restored over an existing file is written under
// a free "Rst" name in its directory and renamed onto it at a complete close (0x400); an
// incomplete close deletes only what this restore wrote. A file held open by another is
// written beside it ("InUse.Tmp.Rst") and moved onto it at the system's next start, a restart
// then finishing the restore, where the open options allow it (0x10000), else 3013.
// Reparse data (stream 8) is dropped from the backup stream where the job follows reparse
// points (noReparsePoints) or mount points (noReparseMount) rather than saving them. A complete
// close sets, on the data handle, the compression state (none, or tag 38's format for a
// compressed file, which also gets it before its data), the sparse mark and the times (tag 46's,
// else tag 8's, else tag 7's), then the attributes (tag 46's, else tag 7's: as they are in the
// format 17, of the first layout where tag 48 is 1); the short name (tag 43's, else tag 25's)
// goes to the process's list, which sets it at the end of the task's restore, and a volume root
// takes its label (tag 42's, else tag 35's). A link in the plain format is left out with 3027.
[[nodiscard]] uint32_t ServeObject(uint32_t command, SVC_VARIANT* arguments);
[[nodiscard]] uint32_t InitBackup();
void DeinitBackup();

// What an open object keeps from its open to its close, by its object context; the close
// gives the state up and deletes it.
struct OpenObject {
  virtual ~OpenObject() = default;
  [[nodiscard]] virtual uint32_t Close(_tagODSOBJECT* object) = 0;
};
[[nodiscard]] uint32_t KeepObject(const _tagODSOBJECT* object, OpenObject* state);
OpenObject* FindObject(const _tagODSOBJECT* object);
OpenObject* TakeObject(const _tagODSOBJECT* object);
// The word at 24 of the object's task's job options; 0 without a task.
uint32_t JobOptionsWord(const _tagODSOBJECT* object);
// An entry left out with `status` (3266 a name or path too long, 3027 what no format of this
// agent holds): a CRITICAL trace line, and a line of the task's job log where the task has one,
// naming the entry by the display path of `path` from the machine on, and `name` below it.
void LogSkipped(const _tagODSTSK* task, uint32_t status, const _tagDTBPATH* path,
                const std::string& name);
[[nodiscard]] uint32_t RestoreOpen(_tagODSOBJECT* object);
[[nodiscard]] uint32_t RestoreWrite(_tagODSOBJECT* object, _tagSYSIO* buffer);

// Encrypted files (wofsefs.cpp). The engine is usable where advapi32.dll has its six raw and
// encryption calls (checked at each start); without it encrypted files are read and written as
// plain data. A backup of an encrypted file in the native format has stream 5, the raw export
// run once (the last partial buffer handed on where the system ends without a chunk of length
// 0; 3003 after it), in place of stream 1; the restore's first buffer of stream 5 runs the
// import, which takes every buffer of the object after it, all of stream 5 (else 3136).
struct RawStream;
void CheckEncryptionEngine();
bool EncryptionEngine();
[[nodiscard]] uint32_t OpenRawExport(const std::string& path, RawStream** raw);
[[nodiscard]] uint32_t ReadRawStream(RawStream* raw, _tagODSOBJECT* object);
[[nodiscard]] uint32_t WriteRawStream(RawStream** raw, _tagODSOBJECT* object,
                                      const std::string& path, uint32_t classId,
                                      uint32_t attributes, _tagSYSIO* buffer);
void CloseRawStream(RawStream* raw);
// Before a restore writes data: an encrypted directory is encrypted (else decrypted where it
// was), an encrypted file in the way of a plain one is deleted (3013 where it is in use, and
// *existing then stays); a file recorded as encrypted on a volume without encryption fails.
[[nodiscard]] uint32_t SetEncryptionState(const std::string& target, bool directory, bool plain,
                                          uint32_t recorded, uint32_t* existing);

// Volume quotas (wofsquota.cpp): stream 4 of a volume root (or a mount point's volume) in the
// native format whose file system keeps quotas (flag 0x20), unless the job says noVolRestricts.
// The open answers why a volume has none (3018, 59, 40, 3053) with *applicable false, and an
// applicable volume whose device does not open with the mapped error. The first read collects
// the whole table (at most 64 MiB, else 3064) behind its header; the restore collects the whole
// stream and at its close checks it and sets its entries in one call; its errors are logged,
// never the object's.
struct QuotaStream;
[[nodiscard]] uint32_t OpenQuotaStream(uint32_t classId, bool plain, uint32_t jobOptions,
                                       const std::string& io, bool* applicable,
                                       QuotaStream** quota);
[[nodiscard]] uint32_t ReadQuotaStream(QuotaStream* quota, uint8_t* data, uint32_t room,
                                       uint32_t* got);
// The restore's buffers of stream 4: the first opens the stream (*prepared then set).
[[nodiscard]] uint32_t WriteQuotaStream(QuotaStream** quota, bool* prepared, uint32_t classId,
                                        bool plain, uint32_t jobOptions, const std::string& io,
                                        const uint8_t* data, uint32_t length);
void CloseQuotaStream(QuotaStream* quota);

// The recorded times of an entry, as the file-time call takes them.
struct EntryTimes {
  FILETIME creation{};
  FILETIME access{};
  FILETIME write{};
};
// The restored directories whose recorded times come back after each entry closed in them. A
// restore walks its tree depth first: once an entry closes outside a directory, nothing more
// comes into it, so only the directories `path` stands in stay kept. `own`, where given, are
// the times of `path`, a directory just restored, kept for the entries that follow in it.
// True with the recorded times of `parent` where this restore made it.
bool RestoredDirectory(const std::string& path, const std::string& parent, const EntryTimes* own,
                       EntryTimes* times);

// A volume root as the volume calls take it: "X:\\" without the long-path prefix; other roots
// as they are.
std::string VolumeRootOf(const std::string& path);
// An entry as a search found it, its file times as one 64-bit count.
uint64_t FileTimeOf(const FILETIME& time);
FILETIME FileTimeFrom(uint64_t value);
EntryInfo EntryOf(const WIN32_FIND_DATAW& found);
// Whether "skipIsHandledCheck" of the instance's profile switches off the question to the
// shadow-copy manager.
bool SkipHandledCheck();
// The walk's state, made at the first start and freed at the last stop.
[[nodiscard]] uint32_t InitWalk();
void DeinitWalk();

}  // namespace wofs

AGENT_MODULE* PrvWofsModule();
