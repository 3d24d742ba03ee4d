// The Linux file-system agent "ofs": the node's local mounted file systems under the machine
// ("File Systems", one volume per mount point), their directories, files, symbolic links and
// special files as catalog objects, backed up as an entry record (ofsrec.h) and the entry's
// bytes, and restored beneath the target's directory: a file under a temporary name renamed
// into place only at a complete close, its attributes last.
//
// The agent's system calls live in oslnofs.cpp, its OS seam; everything there answers the
// product's statuses. A directory is reached from its mount point's descriptor one entry at a
// time, never through a symbolic link, and listed and opened from its own descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "ofsrec.h"

enum : uint32_t {
  OFS_CLASS_MACHINE = 1027,
  OFS_CLASS_FILESYSTEM = 0x600,
  OFS_CLASS_VOLUME = 0x601,
  OFS_CLASS_DIRECTORY = 0x602,
  OFS_CLASS_FILE = 0x603,
  OFS_CLASS_CHARACTER = 0x700,
  OFS_CLASS_BLOCK = 0x701,
  OFS_CLASS_FIFO = 0x702,
  OFS_CLASS_SYMLINK = 0x703,
  OFS_CLASS_SOCKET = 0x705,
  OFS_CLASS_MOUNT = 0x706,
  OFS_TAG_LINK_TEXT = 21,
  OFS_STATUS_NOT_FOUND = 2,
  OFS_STATUS_DENIED = 5,
  OFS_STATUS_BAD_CLASS = 64,
  OFS_STATUS_BAD_ARGUMENT = 36,
  OFS_STATUS_BAD_NAME = 3136,
  OFS_STATUS_END_OF_OBJECT = 3085,
  // The Windows agent's status for a file whose size changed while it was read.
  OFS_STATUS_CHANGED = 3013,
  OFS_CLOSE_RST_COMPLETED = 0x400,
};

extern const char OfsRootName[];

// Fault points: the read of the mount table; each write, flush and rename of a restore, one
// reaching each; and a probe after each block of a file a backup has read (its offset after
// the block and its recorded size).
constexpr char kOfsMountTableFault[] = "file-system mount table read";
constexpr char kOfsRestoreStepFault[] = "file-system restore step";
constexpr char kOfsBackupReadProbe[] = "file-system backup read";

namespace ofs {

// The blocks, from a file's start, whose zeros a restore leaves unwritten as holes.
constexpr uint32_t kHoleBytes = 4096;

// A local mounted file system: where it is mounted and its catalog name.
struct Mount {
  std::string point;
  std::string name;
};

// One entry of a directory as its listing found it.
struct Entry {
  std::string name;
  uint32_t classId;
  uint64_t size;
};

// A volume's catalog name: its mount point, each "/" written as ":" (the catalog's display
// paths take "/" as their separator), so "/" is ":" and "/home" is ":home".
std::string VolumeName(const std::string& point);
// The local file systems of a mount table in the kernel's "mountinfo" form, the last mount of a
// point winning; pseudo and network file systems are left out.
std::vector<Mount> ParseMounts(const std::string& table);
// The mount table of the process, read through the OS layer.
[[nodiscard]] uint32_t ListMounts(std::vector<Mount>* mounts);
// Whether the mount table may have changed since the last look through `watch` (a descriptor,
// -1 before the first look, which answers true): the kernel marks the table's descriptor at
// every mount and unmount, so the table is read again only then.
[[nodiscard]] bool MountsChanged(int32_t* watch);

// A directory descriptor of `point` and then of every name beneath it, each opened from its
// parent without following a link; 3136 for an empty name, ".", "..", or one holding "/".
[[nodiscard]] uint32_t OpenDirectory(const std::string& point,
                                     const std::vector<std::string>& names, int32_t* descriptor);
void CloseDescriptor(int32_t descriptor);
// The entries of the directory, by name; a directory on another device than `directory` is a
// mount (class 0x706) and is not a container.
[[nodiscard]] uint32_t ListDirectory(int32_t directory, std::vector<Entry>* entries);
// The record of the entry `name` of the directory, without following a link.
[[nodiscard]] uint32_t StatEntry(int32_t directory, const std::string& name, EntryRecord* record);
[[nodiscard]] uint32_t ReadLink(int32_t directory, const std::string& name, std::string* text);
// Puts back the access time of `record` that reading a link's text moved; nothing where the
// process may not. Files and directories are opened so that their access times do not move.
void KeepAccessTime(int32_t directory, const std::string& name, const EntryRecord& record);
// Opens a regular file for reading; 64 when the entry is no longer the regular file of `record`.
[[nodiscard]] uint32_t OpenFileForBackup(int32_t directory, const std::string& name,
                                         const EntryRecord& record, int32_t* descriptor);
// Reads up to `size` bytes at `offset`; *count 0 at the end.
[[nodiscard]] uint32_t ReadFile(int32_t file, uint64_t offset, uint32_t size, void* data,
                                uint32_t* count);

// Restore. A directory is made when missing (an existing directory is kept); an existing entry
// of another kind fails. Files and the other entries are made under `temporary`, which the
// close renames onto `name` or removes.
[[nodiscard]] uint32_t MakeDirectory(int32_t directory, const std::string& name);
[[nodiscard]] uint32_t CreateTemporaryFile(int32_t directory, const std::string& temporary,
                                           int32_t* descriptor);
[[nodiscard]] uint32_t WriteFile(int32_t file, uint64_t offset, uint32_t size, const void* data);
// The file's size, its end a hole where nothing was written up to it.
[[nodiscard]] uint32_t SetFileSize(int32_t file, uint64_t size);
// Starts the write-back of `size` bytes at `offset` without waiting for it, so that the disk
// writes a large file while the rest of it arrives and the flush at its close waits for its
// tail alone; nothing where the file system has no such start.
[[nodiscard]] uint32_t StartWriteBack(int32_t file, uint64_t offset, uint64_t size);
// Writes `size` bytes at `offset` of a new file but for its blocks of kHoleBytes zeros, which
// the file then reads as zeros without them: a sparse file's holes come back as holes, the
// last one once SetFileSize sets the size.
[[nodiscard]] uint32_t WriteLeavingHoles(int32_t file, uint64_t offset, uint32_t size,
                                         const uint8_t* data);
// Flushes the data (and the size and blocks that reach it), then sets owner (as root only),
// the extended attributes, mode, access list, SELinux context and times, and closes in every
// case.
[[nodiscard]] uint32_t FinishFile(int32_t file, const EntryRecord& record,
                                  const Metadata& metadata);
[[nodiscard]] uint32_t MakeSpecial(int32_t directory, const std::string& temporary,
                                   const EntryRecord& record, const std::string& linkText);
// Owner (as root only), mode (not of a link) and times of an entry, without following a link,
// and with `metadata` its extended attributes, access lists and SELinux context as well.
[[nodiscard]] uint32_t SetAttributes(int32_t directory, const std::string& name,
                                     const EntryRecord& record, const Metadata* metadata);
// The entry's metadata beyond its record: its extended attributes (the user name space, and as
// root the others), a file's or directory's access lists beyond its mode, its SELinux context
// where SELinux is on, and a regular file's device and inode where it has more than one name.
// `descriptor` is the entry's own when it is open, -1 otherwise.
[[nodiscard]] uint32_t ReadMetadata(int32_t directory, const std::string& name, int32_t descriptor,
                                    Metadata* metadata);
// The names of the system's name service for a user or group id and back; false where it
// has none (or fails), and for a name that the attribute record could not hold.
[[nodiscard]] bool UserName(uint32_t id, std::string* name);
[[nodiscard]] bool GroupName(uint32_t id, std::string* name);
[[nodiscard]] bool UserId(const std::string& name, uint32_t* id);
[[nodiscard]] bool GroupId(const std::string& name, uint32_t* id);
// Makes `temporary` another name of the entry `from` of `fromDirectory`.
[[nodiscard]] uint32_t LinkEntry(int32_t fromDirectory, const std::string& from, int32_t directory,
                                 const std::string& temporary);
// A restore that is not root makes entries in a directory of its own whose mode denies it that
// (0555) by lending itself the owner's write and search bits until the entry is done: *mode is
// the directory's mode to take back, kNotLent where nothing was lent.
constexpr uint32_t kNotLent = 0xFFFFFFFF;
[[nodiscard]] uint32_t LendWrite(int32_t directory, uint32_t* mode);
[[nodiscard]] uint32_t TakeBackWrite(int32_t directory, uint32_t mode);
// libselinux is loaded at the agent's start where SELinux is on, and unloaded at its stop.
void LoadSecurityLabels();
void UnloadSecurityLabels();
[[nodiscard]] uint32_t RenameEntry(int32_t directory, const std::string& from,
                                   const std::string& to);
void RemoveEntry(int32_t directory, const std::string& name);

}  // namespace ofs

AGENT_MODULE* PrvOfsModule();
