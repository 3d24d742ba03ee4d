// The stand-in's backup streams and encrypted files' raw form over the world's volumes: the
// streams of an open file built at the first read and handed out in pieces, a written stream
// parsed header by header as its bytes arrive, and the raw form pushed to and pulled from the
// caller's callbacks.
#include "w32sim/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_int.h"
#include "w32sim/world.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Names the world file that maps ids to SIDs. Its "users" and "groups" sections hold a decimal id
// as the key and a SID as the value; AccountSid reads them one way and AccountId the other.
constexpr char kAccounts[] = "accounts";
// These prefixes serve ids the accounts file does not list: uid 1000 becomes "S-1-22-1-1000". The
// third prefix stands for no account; the decimal number after it carries a mode's setuid, setgid
// and sticky bits through a DACL.
constexpr char kUserPrefix[] = "S-1-22-1-";
constexpr char kGroupPrefix[] = "S-1-22-2-";
constexpr char kSpecialPrefix[] = "S-1-22-3-";
constexpr char kEveryoneSid[] = "S-1-1-0";
// The rights of whoever owns the entry.
constexpr char kOwnerRightsSid[] = "S-1-3-4";
// MaskOf writes these three masks and BitsOf reads them back. Each sets exactly one of the bits
// BitsOf tests (0x1, 0x2 and 0x20), so a mode survives the round trip; a changed mask must keep
// that property.
constexpr DWORD kReadMask = 0x120089;
constexpr DWORD kWriteMask = 0x120116;
constexpr DWORD kExecuteMask = 0x1200A0;
constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;
// The largest security descriptor a stream carries: an ACL's size is 16 bits.
constexpr uint64_t kLargestDescriptor = 0x30000;
constexpr char kRawMagic[] = "W32SIMRAW\x01";
// Counts the nine letters and the \x01 byte but not the literal's terminating zero. The padding
// that follows in the raw header is added separately.
constexpr size_t kRawMagicSize = 10;
constexpr BYTE kRawKey = 0xA5;

// A fault armed to fail without an error leaves the last error 0, as for the file calls.
BOOL FailWith(DWORD error) {
  SetLastError(error == W32SIM_FAIL_WITHOUT_ERROR ? ERROR_SUCCESS : error);
  return FALSE;
}

// Contexts handed out and not yet freed: a context the caller passes is taken only if it is one.
struct Contexts {
  std::mutex lock;
  std::set<const void*> live;  // guarded by lock
};

Contexts& TheContexts() {
  // Allocated once and never destroyed, so calls made while the program's static objects are being
  // torn down still find the set and its mutex.
  static Contexts* contexts = new Contexts;
  return *contexts;
}

void Register(const void* context) {
  Contexts& contexts = TheContexts();
  const std::lock_guard<std::mutex> lock(contexts.lock);
  contexts.live.insert(context);
}

// Answers true to one caller per registration, even when two race. The delete must depend on this
// answer, which is what keeps a context from being freed twice.
bool Unregister(const void* context) {
  Contexts& contexts = TheContexts();
  const std::lock_guard<std::mutex> lock(contexts.lock);
  return contexts.live.erase(context) != 0;
}

bool IsLive(const void* context) {
  Contexts& contexts = TheContexts();
  const std::lock_guard<std::mutex> lock(contexts.lock);
  return contexts.live.count(context) != 0;
}

// Appends the low `width` bytes of the value, lowest first: 0x0102 with width 4 gives 02 01 00 00.
// Higher bytes are dropped silently, so the caller picks a width that holds the value.
void PutLittle(std::string* bytes, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The inverse of PutLittle. It does no bounds check, so `at + width` must already be known to lie
// within the bytes. The cast through unsigned char keeps bytes of 0x80 and above from
// sign-extending into the upper bits.
uint64_t GetLittle(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// Builds the fixed 20 bytes that precede each stream: id, attributes, 64-bit data size and a name
// length of 0, because the streams built here are unnamed. WriteStream picks the same fields out
// at offsets 0, 8 and 16.
std::string StreamHeader(DWORD id, DWORD attributes, uint64_t size) {
  std::string header;
  PutLittle(&header, id, 4);
  PutLittle(&header, attributes, 4);
  PutLittle(&header, size, 8);
  PutLittle(&header, 0, 4);
  return header;
}

// The SID the world gives a uid or gid, and the id a SID names (world lock held).
std::string AccountSid(bool user, uint32_t id) {
  const World& world = CurrentWorld();
  const auto file = world.files.find(kAccounts);
  const std::string key = std::to_string(id);
  if (file != world.files.end()) {
    const std::string sid = file->second.Value(user ? "users" : "groups", key);
    // An empty value counts as no mapping and falls through to the prefix form.
    if (!sid.empty()) return sid;
  }
  return (user ? kUserPrefix : kGroupPrefix) + key;
}

// Looks the SID up in the accounts file first, then tries the prefix form. It returns false for a
// SID that names no id of the requested sort; a group's SID in prefix form, for example, is not
// accepted as a user.
bool AccountId(bool user, const std::string& sid, uint32_t* id) {
  const World& world = CurrentWorld();
  const auto file = world.files.find(kAccounts);
  if (file != world.files.end()) {
    if (const Section* section = file->second.Find(user ? "users" : "groups")) {
      for (const Entry& entry : section->entries) {
        // The first entry with this SID decides, even if its key does not parse. A hexadecimal key
        // is refused because AccountSid looks ids up by their decimal text and would never find
        // that entry on the way back.
        if (entry.value == sid) return ParseNumber(entry.key, id) && !entry.key.starts_with("0x");
      }
    }
  }
  const std::string_view prefix = user ? kUserPrefix : kGroupPrefix;
  // Decimal, without leading zeros, so that each id has one SID.
  const std::string_view digits = std::string_view(sid).substr(std::min(sid.size(), prefix.size()));
  return sid.starts_with(prefix) && !digits.empty() &&
         digits.find_first_not_of("0123456789") == std::string_view::npos &&
         (digits == "0" || digits.front() != '0') && ParseNumber(digits, id);
}

// Turns one rwx triple, already shifted down to 0..7, into an access mask. For 6 it gives 0x120089
// | 0x120116 = 0x12019F, which BitsOf turns back into 6 because bit 0x20 is clear.
DWORD MaskOf(mode_t bits) {
  return ((bits & 4) != 0 ? kReadMask : 0) | ((bits & 2) != 0 ? kWriteMask : 0) |
         ((bits & 1) != 0 ? kExecuteMask : 0);
}

// One right is enough to set each mode bit, and the generic rights count as well, so masks that
// MaskOf did not write still give a usable mode.
mode_t BitsOf(DWORD mask) {
  if ((mask & GENERIC_ALL) != 0) return 7;
  return ((mask & (FILE_READ_DATA | GENERIC_READ)) != 0 ? 4 : 0) |
         ((mask & (FILE_WRITE_DATA | GENERIC_WRITE)) != 0 ? 2 : 0) |
         ((mask & (0x20 | GENERIC_EXECUTE)) != 0 ? 1 : 0);
}

// The mode a DACL's allow entries give: the first for the owner, the group and Everyone, and
// the special bits of the world's entry.
mode_t ModeOfEntries(const std::vector<AceText>& entries, const std::string& owner,
                     const std::string& group) {
  mode_t mode = 0;
  bool ownerSeen = false;
  bool groupSeen = false;
  bool everyoneSeen = false;
  for (const AceText& entry : entries) {
    // Deny entries are passed over and take nothing away from what the allow entries grant.
    if (!entry.allow) continue;
    // The order of the branches matters when the owner and the group have the same SID: the first
    // such entry goes to the owner and the second to the group. Once a class has its entry,
    // further entries for it are ignored rather than merged.
    if (!ownerSeen && entry.sid == owner) {
      mode |= BitsOf(entry.mask) << 6;
      ownerSeen = true;
    } else if (!groupSeen && entry.sid == group) {
      mode |= BitsOf(entry.mask) << 3;
      groupSeen = true;
    } else if (!everyoneSeen && entry.sid == kEveryoneSid) {
      mode |= BitsOf(entry.mask);
      everyoneSeen = true;
    } else if (entry.sid.starts_with(kSpecialPrefix)) {
      uint32_t bits = 0;
      if (ParseNumber(std::string_view(entry.sid).substr(sizeof kSpecialPrefix - 1), &bits)) {
        mode |= static_cast<mode_t>(bits) & kSpecialBits;
      }
    }
  }
  return mode;
}

// Each name the process goes by as an owner: OWNER RIGHTS for any entry, and for an entry the
// process owns its token's user and the world's SID of its uid (world lock held).
bool NamesOwner(const std::string& sid, bool processOwns) {
  if (sid == kOwnerRightsSid) return true;
  if (!processOwns) return false;
  const std::string user = TokenUserSid(CurrentWorld());
  return sid == AccountSid(true, geteuid()) || (!user.empty() && sid == user);
}

// A DACL's entries with every name of the owner as `owner` (world lock held).
void NameOwner(std::vector<AceText>* entries, const std::string& owner, bool processOwns) {
  for (AceText& entry : *entries) {
    if (NamesOwner(entry.sid, processOwns)) entry.sid = owner;
  }
}

// Writes a self-relative descriptor from the entry's owner, group and mode, in the form
// ApplyDescriptor reads back. It takes the world lock itself, so the caller must not hold it.
std::string Descriptor(const struct stat& status) {
  std::string owner;
  std::string group;
  std::string special;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    (void)SidBytes(AccountSid(true, status.st_uid), &owner);
    (void)SidBytes(AccountSid(false, status.st_gid), &group);
  }
  std::vector<std::pair<std::string, DWORD>> entries;
  std::string everyone;
  (void)SidBytes(kEveryoneSid, &everyone);
  // The order owner, group, Everyone is what ModeOfEntries relies on when two of these SIDs are
  // equal.
  entries.emplace_back(owner, MaskOf((status.st_mode >> 6) & 7));
  entries.emplace_back(group, MaskOf((status.st_mode >> 3) & 7));
  entries.emplace_back(everyone, MaskOf(status.st_mode & 7));
  if ((status.st_mode & kSpecialBits) != 0) {
    (void)SidBytes(kSpecialPrefix + std::to_string(status.st_mode & kSpecialBits), &special);
    // The mask is 0 because this entry grants nothing; its SID alone carries the bits.
    entries.emplace_back(special, 0);
  }
  std::string acl;
  for (const auto& [sid, mask] : entries) {
    // Each entry is an 8-byte head (type, flags, size, mask) followed by the SID. The size counts
    // both, so a 16-byte SID makes an entry of 24 bytes.
    PutLittle(&acl, ACCESS_ALLOWED_ACE_TYPE, 1);
    PutLittle(&acl, 0, 1);
    PutLittle(&acl, 8 + sid.size(), 2);
    PutLittle(&acl, mask, 4);
    acl += sid;
  }
  std::string header;
  PutLittle(&header, ACL_REVISION, 1);
  PutLittle(&header, 0, 1);
  // The ACL's size includes its own 8-byte header. With a 16-byte owner and group SID, the 12-byte
  // Everyone SID and no special entry it is 8 + 24 + 24 + 20 = 76.
  PutLittle(&header, sizeof(ACL) + acl.size(), 2);
  PutLittle(&header, entries.size(), 2);
  PutLittle(&header, 0, 2);
  std::string descriptor;
  // The offsets must follow the order in which the parts are joined in the return statement. With
  // 16-byte owner and group SIDs the owner lies at 20, the group at 36 and the DACL at 52.
  const size_t ownerAt = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  const size_t groupAt = ownerAt + owner.size();
  const size_t daclAt = groupAt + group.size();
  PutLittle(&descriptor, SECURITY_DESCRIPTOR_REVISION, 1);
  PutLittle(&descriptor, 0, 1);
  PutLittle(&descriptor, SE_SELF_RELATIVE | SE_DACL_PRESENT, 2);
  PutLittle(&descriptor, ownerAt, 4);
  PutLittle(&descriptor, groupAt, 4);
  // No SACL is written; ApplyDescriptor does not look at this field.
  PutLittle(&descriptor, 0, 4);
  PutLittle(&descriptor, daclAt, 4);
  return descriptor + owner + group + header + acl;
}

// The SID at `at` of a descriptor, within its bytes; false for one that is not whole.
bool SidAt(const std::string& descriptor, uint64_t at, std::string* text) {
  // Offset 0 is how a descriptor says the SID is absent. That is valid and gives an empty text,
  // which callers must tell apart from a false return.
  if (at == 0) {
    text->clear();
    return true;
  }
  if (at < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || at >= descriptor.size()) return false;
  *text = SidText(reinterpret_cast<const BYTE*>(descriptor.data() + at), descriptor.size() - at);
  return !text->empty();
}

// Applies a stream's descriptor to the entry: the owner and group where this machine lets the
// process, the mode from the DACL's allow entries.
DWORD ApplyDescriptor(const OpenFileFacts& file, const std::string& descriptor) {
  // The size test comes first because the field reads below do no bounds checks of their own.
  if (descriptor.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) ||
      GetLittle(descriptor, 0, 1) != SECURITY_DESCRIPTOR_REVISION ||
      (GetLittle(descriptor, 2, 2) & SE_SELF_RELATIVE) == 0) {
    return ERROR_INVALID_DATA;
  }
  const auto control = static_cast<WORD>(GetLittle(descriptor, 2, 2));
  std::string owner;
  std::string group;
  if (!SidAt(descriptor, GetLittle(descriptor, 4, 4), &owner) ||
      !SidAt(descriptor, GetLittle(descriptor, 8, 4), &group)) {
    return ERROR_INVALID_DATA;
  }
  const uint64_t daclAt = GetLittle(descriptor, 16, 4);
  std::vector<AceText> entries;
  // A descriptor without a DACL, or with its offset 0, leaves the mode as it is; the owner and
  // group are still applied.
  const bool dacl = (control & SE_DACL_PRESENT) != 0 && daclAt != 0;
  if (dacl) {
    // The offset is held in 64 bits, so adding to a 32-bit value from the stream cannot wrap round
    // past the comparison.
    if (daclAt < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || daclAt + sizeof(ACL) > descriptor.size()) {
      return ERROR_INVALID_DATA;
    }
    const uint64_t size = GetLittle(descriptor, daclAt + 2, 2);
    if (size < sizeof(ACL) || daclAt + size > descriptor.size()) return ERROR_INVALID_DATA;
    // Copied out so that the list is read aligned.
    std::vector<uint64_t> aligned((size + 7) / 8);
    std::memcpy(aligned.data(), descriptor.data() + daclAt, size);
    if (!ReadAcl(reinterpret_cast<const ACL*>(aligned.data()), &entries)) return ERROR_INVALID_DATA;
  }
  // Converted to uid_t or gid_t this value is -1, which tells fchownat to leave that id alone. An
  // absent SID or one that names no account therefore changes nothing and is not an error.
  uint32_t uid = UINT32_MAX;
  uint32_t gid = UINT32_MAX;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (!owner.empty() && !AccountId(true, owner, &uid)) uid = UINT32_MAX;
    if (!group.empty() && !AccountId(false, group, &gid)) gid = UINT32_MAX;
  }
  if (uid != UINT32_MAX || gid != UINT32_MAX) {
    // Refused where the process may not give the entry away; the mode still lands.
    (void)fchownat(file.descriptor, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                   AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
  // A link has no mode of its own to set, and chmod through it would reach its target.
  if (!dacl || file.link) return ERROR_SUCCESS;
  // The mode is set after the ownership because a change of owner can clear the setuid and setgid
  // bits. The DACL replaces the whole mode, so a list without a special entry ends with those bits
  // clear.
  const mode_t mode = ModeOfEntries(entries, owner, group);
  // Through the descriptor's own entry in /proc: the handle may hold the file without data access.
  const std::string self = "/proc/self/fd/" + std::to_string(file.descriptor);
  return chmod(self.c_str(), mode) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

// A piece of a read stream: bytes of its own, or a range of the file.
struct Piece {
  std::string bytes;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool fromFile = false;
  uint64_t Size() const { return fromFile ? length : bytes.size(); }
};

// The whole plan of a backup, laid out once by BuildStream, and the place reading has reached: the
// index of the current piece and the bytes of it already handed out.
struct ReadContext {
  std::vector<Piece> pieces;
  size_t piece = 0;
  uint64_t within = 0;
};

void AddBytes(ReadContext* context, std::string bytes) {
  Piece piece;
  piece.bytes = std::move(bytes);
  context->pieces.push_back(std::move(piece));
}

void AddRange(ReadContext* context, uint64_t offset, uint64_t length) {
  Piece piece;
  piece.fromFile = true;
  piece.offset = offset;
  piece.length = length;
  context->pieces.push_back(std::move(piece));
}

// The data extents of a file with holes, by SEEK_DATA and SEEK_HOLE.
DWORD DataExtents(int descriptor, uint64_t size, std::vector<std::pair<uint64_t, uint64_t>>* out) {
  uint64_t at = 0;
  while (at < size) {
    const off_t data = lseek(descriptor, static_cast<off_t>(at), SEEK_DATA);
    // ENXIO means no data lies at or after this offset: the rest of the file is a hole, not a
    // failure.
    if (data < 0 && errno == ENXIO) break;
    if (data < 0) return ErrorFromErrno(errno);
    const off_t hole = lseek(descriptor, data, SEEK_HOLE);
    if (hole < 0) return ErrorFromErrno(errno);
    // The file may have grown since its size was taken; the clamp keeps the extents within the
    // size that the stream headers announce.
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    if (static_cast<uint64_t>(data) >= end) break;
    out->emplace_back(static_cast<uint64_t>(data), end - static_cast<uint64_t>(data));
    at = end;
  }
  return ERROR_SUCCESS;
}

// Fixes the order of the streams: security first if asked for, then either a reparse record or the
// file's data. Sizes are taken here once, so the headers stay as they are even if the file changes
// while it is read.
DWORD BuildStream(HANDLE handle, bool security, ReadContext* context) {
  OpenFileFacts file;
  if (!FindOpenFile(handle, &file)) return ERROR_INVALID_HANDLE;
  struct stat status {};
  if (fstat(file.descriptor, &status) != 0) return ErrorFromErrno(errno);
  if (security) {
    std::string descriptor = Descriptor(status);
    AddBytes(context, StreamHeader(BACKUP_SECURITY_DATA, 0, descriptor.size()));
    AddBytes(context, std::move(descriptor));
  }
  // Directories are asked for a reparse record too, since a folder can be a mount point. An
  // ordinary directory answers ERROR_NOT_A_REPARSE_POINT and simply ends with no further stream.
  if (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode)) {
    WindowsPath parsed;
    ResolvedPath entry;
    DWORD error = ParseWindowsPath(file.path.c_str(), &parsed);
    if (error == ERROR_SUCCESS) error = ResolvePath(parsed, false, &entry);
    if (error != ERROR_SUCCESS) return error;
    std::string record;
    error = entry.IsRoot()
                ? ERROR_NOT_A_REPARSE_POINT
                : ReparseRecord(entry.drive, entry.relative, entry.parent, entry.name, &record);
    if (error == ERROR_SUCCESS) {
      AddBytes(context, StreamHeader(BACKUP_REPARSE_DATA, 0, record.size()));
      AddBytes(context, std::move(record));
    } else if (error != ERROR_NOT_A_REPARSE_POINT) {
      return error;
    }
    return ERROR_SUCCESS;
  }
  // An empty file gets no data stream, and so needs no read access either.
  if (!S_ISREG(status.st_mode) || status.st_size == 0) return ERROR_SUCCESS;
  if (!file.read) return ERROR_ACCESS_DENIED;
  const auto size = static_cast<uint64_t>(status.st_size);
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  if (const DWORD error = DataExtents(file.descriptor, size, &extents)) return error;
  // The file counts as dense when a single extent covers it from 0 to its size. The size test
  // comes first, so front() is not called on the empty list of an all-hole file.
  const bool holes =
      extents.size() != 1 || extents.front().first != 0 || extents.front().second != size;
  if (!holes) {
    AddBytes(context, StreamHeader(BACKUP_DATA, 0, size));
    AddRange(context, 0, size);
    return ERROR_SUCCESS;
  }
  for (const auto& [offset, length] : extents) {
    // The block's size counts the 8-byte offset that leads its data: an extent of 4096 bytes is
    // announced as 4104.
    std::string header = StreamHeader(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, 8 + length);
    PutLittle(&header, offset, 8);
    AddBytes(context, std::move(header));
    AddRange(context, offset, length);
  }
  // A closing block with an offset and no data carries the file's size, which a trailing hole
  // would otherwise lose. A file of 1048576 bytes with data in its first 4096 gives one block at 0
  // and this one with offset 1048576.
  std::string last = StreamHeader(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, 8);
  PutLittle(&last, size, 8);
  AddBytes(context, std::move(last));
  return ERROR_SUCCESS;
}

// Fills the buffer across as many pieces as fit and remembers where it stopped, so a header may be
// split between calls. Success with 0 bytes for a nonzero count marks the end of the backup.
DWORD ReadStream(HANDLE handle, ReadContext* context, BYTE* buffer, DWORD count, DWORD* done) {
  OpenFileFacts file;
  if (!FindOpenFile(handle, &file)) return ERROR_INVALID_HANDLE;
  *done = 0;
  while (*done < count && context->piece < context->pieces.size()) {
    const Piece& piece = context->pieces[context->piece];
    const uint64_t left = piece.Size() - context->within;
    // The count left is a DWORD, so the smaller of the two fits one even when the piece is larger
    // than 4 GiB.
    const auto take = static_cast<DWORD>(std::min<uint64_t>(left, count - *done));
    if (!piece.fromFile) {
      std::memcpy(buffer + *done, piece.bytes.data() + context->within, take);
    } else {
      DWORD moved = 0;
      while (moved < take) {
        // Reads at explicit offsets, so the result does not depend on the descriptor's own
        // position, which DataExtents moves. On an error neither `*done` nor the context has
        // counted this piece's bytes, and a repeated call starts at the same place.
        const ssize_t got = pread(file.descriptor, buffer + *done + moved, take - moved,
                                  static_cast<off_t>(piece.offset + context->within + moved));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ErrorFromErrno(errno);
        // The file shrank beneath the stream its header announced.
        if (got == 0) return ERROR_HANDLE_EOF;
        moved += static_cast<DWORD>(got);
      }
    }
    *done += take;
    context->within += take;
    if (context->within == piece.Size()) {
      ++context->piece;
      context->within = 0;
    }
  }
  return ERROR_SUCCESS;
}

// A written stream's parse: the header being gathered, then the stream's name and data.
struct WriteContext {
  std::string header;
  bool inStream = false;
  DWORD id = 0;
  uint64_t nameLeft = 0;
  uint64_t size = 0;
  uint64_t taken = 0;    // of the stream's data
  std::string kept;      // a security or reparse stream, or a sparse block's offset
  uint64_t blockAt = 0;  // a sparse block's offset, once its 8 bytes are in
  uint64_t dataAt = 0;   // where stream 1's next bytes go
};

// Repeats short writes until all the bytes are down. A full disk is reported as ERROR_DISK_FULL
// rather than through the general errno mapping.
DWORD WriteAt(int descriptor, const BYTE* data, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t moved =
        pwrite(descriptor, data + done, count - done, static_cast<off_t>(offset + done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return errno == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(errno);
    done += static_cast<size_t>(moved);
  }
  return ERROR_SUCCESS;
}

// The kernel form of a volume's name, "\??\Volume{...}\".
bool IsVolumeTarget(const LinkTarget& target) {
  constexpr std::u16string_view prefix = u"\\??\\Volume{";
  // back() is safe because the prefix match has already shown the string is not empty.
  return target.substitute.starts_with(prefix) && target.substitute.back() == u'\\';
}

// Whether the directory the descriptor opened holds no entry.
bool EmptyDirectory(int descriptor) {
  // Opens the directory anew because closedir also closes the descriptor handed to fdopendir; the
  // caller's must stay open. Any failure here counts as not empty, so the volume is not mounted.
  const int own = openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* listing = fdopendir(own);
  if (listing == nullptr) {
    close(own);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(listing);
  return empty;
}

DWORD MountAt(const OpenFileFacts& file, const LinkTarget& target) {
  // Only an empty folder takes a volume, as for a link.
  if (!EmptyDirectory(file.descriptor)) return ERROR_DIR_NOT_EMPTY;
  std::u16string point = file.path;
  if (point.empty() || point.back() != u'\\') point += u'\\';
  // "\??\" becomes "\\?\", the name the volume calls take.
  const std::u16string volume = u"\\\\?\\" + target.substitute.substr(4);
  return SetVolumeMountPointW(point.c_str(), volume.c_str()) ? ERROR_SUCCESS : GetLastError();
}

// Runs once all of a stream's bytes are in and does what needs the whole of it: security and
// reparse records are applied, and a closing sparse block sets the size. Other streams have
// nothing left to do but reset the parse.
DWORD EndStream(HANDLE handle, const OpenFileFacts& file, bool security, WriteContext* context) {
  DWORD error = ERROR_SUCCESS;
  // When the caller did not ask for security to be processed, the gathered descriptor is dropped
  // without an error.
  if (context->id == BACKUP_SECURITY_DATA && security) {
    error = ApplyDescriptor(file, context->kept);
  } else if (context->id == BACKUP_REPARSE_DATA) {
    DWORD tag = 0;
    LinkTarget target;
    if (!ParseReparseRecord(context->kept, &tag, &target)) return ERROR_INVALID_DATA;
    std::string bytes;
    bool directory = false;
    // A folder mount point: the empty folder becomes one of that volume, as on Windows.
    const bool mount = tag == IO_REPARSE_TAG_MOUNT_POINT && IsVolumeTarget(target);
    error = mount ? MountAt(file, target) : LinkBytesOf(target, &bytes);
    if (!mount && error == ERROR_SUCCESS) {
      error = ReplaceOpenEntryWithLink(handle, bytes, &directory);
    }
    if (!mount && error == ERROR_SUCCESS) {
      // A symbolic link that took a directory's place is a directory link.
      const LinkKind kind = tag == IO_REPARSE_TAG_MOUNT_POINT ? LinkKind::kJunction
                            : directory                       ? LinkKind::kDirectory
                                                              : LinkKind::kFile;
      error = MarkLink(file.path.front(), file.relative, kind);
    }
  } else if (context->id == BACKUP_SPARSE_BLOCK && context->size == 8) {
    // The last block: the file's size.
    if (ftruncate(file.descriptor, static_cast<off_t>(context->blockAt)) != 0) {
      error = errno == ENOSPC || errno == EFBIG ? ERROR_DISK_FULL : ErrorFromErrno(errno);
    }
  }
  // Makes the next byte the start of a new header.
  context->inStream = false;
  context->header.clear();
  context->kept.clear();
  return error;
}

// A state machine over the caller's bytes: gather a header, skip the name, then consume the data.
// Each turn takes what both the buffer and the current part allow, so the cuts between calls do
// not affect the result.
DWORD WriteStream(HANDLE handle, bool security, WriteContext* context, const BYTE* data,
                  DWORD count) {
  OpenFileFacts file;
  if (!FindOpenFile(handle, &file)) return ERROR_INVALID_HANDLE;
  size_t at = 0;
  while (at < count) {
    if (!context->inStream) {
      const size_t take =
          std::min<size_t>(W32SIM_STREAM_HEADER_SIZE - context->header.size(), count - at);
      context->header.append(reinterpret_cast<const char*>(data + at), take);
      at += take;
      // The buffer ran out within the header; what has arrived stays in the context for the next
      // call.
      if (context->header.size() < W32SIM_STREAM_HEADER_SIZE) break;
      context->id = static_cast<DWORD>(GetLittle(context->header, 0, 4));
      context->size = GetLittle(context->header, 8, 8);
      context->nameLeft = GetLittle(context->header, 16, 4);
      context->taken = 0;
      context->kept.clear();
      const uint64_t size = context->size;
      // Checks the announced sizes before any data is taken. Security and reparse streams are
      // gathered in memory, so theirs are capped; a name is UTF-16 and has an even byte count; a
      // sparse block must at least hold its offset.
      const bool whole =
          size <= static_cast<uint64_t>(INT64_MAX) && context->nameLeft % 2 == 0 &&
          (context->id != BACKUP_SECURITY_DATA || size <= kLargestDescriptor) &&
          (context->id != BACKUP_REPARSE_DATA || size <= MAXIMUM_REPARSE_DATA_BUFFER_SIZE) &&
          (context->id != BACKUP_SPARSE_BLOCK || size >= 8);
      // The refused header stays in the context, so a further call with more bytes meets the same
      // refusal instead of reading data as a header.
      if (!whole) return ERROR_INVALID_DATA;
      // A sparse block always needs write access, because even the one without data changes the
      // file's size. An empty data stream writes nothing and passes on a read-only handle.
      const bool writesData =
          context->id == BACKUP_DATA ? size > 0 : context->id == BACKUP_SPARSE_BLOCK;
      if (writesData && !file.write) return ERROR_ACCESS_DENIED;
      context->inStream = true;
      // No data byte will follow to trigger the end further down, so an empty stream is ended
      // here, or after its name if it has one.
      if (context->size == 0 && context->nameLeft == 0) {
        if (const DWORD error = EndStream(handle, file, security, context)) return error;
      }
      continue;
    }
    if (context->nameLeft > 0) {
      // Stream names are counted off but not kept; the data is handled by the stream's id alone.
      const auto skip = std::min<uint64_t>(context->nameLeft, count - at);
      context->nameLeft -= skip;
      at += skip;
      if (context->nameLeft == 0 && context->size == 0) {
        if (const DWORD error = EndStream(handle, file, security, context)) return error;
      }
      continue;
    }
    const auto take =
        static_cast<size_t>(std::min<uint64_t>(context->size - context->taken, count - at));
    const BYTE* piece = data + at;
    // Streams with an id not handled in this chain are consumed without effect, which keeps the
    // parse in step with the next header.
    if (context->id == BACKUP_SECURITY_DATA || context->id == BACKUP_REPARSE_DATA) {
      context->kept.append(reinterpret_cast<const char*>(piece), take);
    } else if (context->id == BACKUP_DATA) {
      if (const DWORD error = WriteAt(file.descriptor, piece, take, context->dataAt)) return error;
      context->dataAt += take;
    } else if (context->id == BACKUP_SPARSE_BLOCK) {
      // The block's offset first, then its bytes.
      size_t used = 0;
      if (context->taken < 8) {
        used = std::min<size_t>(8 - context->taken, take);
        context->kept.append(reinterpret_cast<const char*>(piece), used);
        if (context->kept.size() == 8) {
          context->blockAt = GetLittle(context->kept, 0, 8);
          // Ensures that offset plus data length stays within a signed 64-bit file offset. The
          // size is at least 8 by the header check, so the subtraction cannot wrap.
          if (context->blockAt > static_cast<uint64_t>(INT64_MAX) - (context->size - 8)) {
            return ERROR_INVALID_DATA;
          }
        }
      }
      // The position within the block's data. If 5 offset bytes came earlier and 10 bytes arrive
      // now, 3 complete the offset, 5 + 3 - 8 = 0, and 7 bytes go to the block's start. While the
      // offset is incomplete the value wraps, but then `take` equals `used` and it is not used.
      const uint64_t into = context->taken + used - 8;
      if (take > used) {
        if (const DWORD error =
                WriteAt(file.descriptor, piece + used, take - used, context->blockAt + into)) {
          return error;
        }
      }
    }
    context->taken += take;
    at += take;
    if (context->taken == context->size) {
      if (const DWORD error = EndStream(handle, file, security, context)) return error;
    }
  }
  return ERROR_SUCCESS;
}

// An encrypted file opened for its raw form.
struct RawContext {
  bool import = false;
  bool directory = false;
  char16_t drive = 0;
  std::string relative;
  int descriptor = -1;
  ~RawContext() {
    if (descriptor >= 0) close(descriptor);
  }
};

// Fills `raw` for either direction. For export the entry must exist and be marked encrypted; for
// import it is created when missing. A descriptor opened here belongs to `raw`.
DWORD OpenRaw(LPCWSTR path, ULONG flags, RawContext* raw) {
  WindowsPath parsed;
  DWORD error = ParseWindowsPath(path, &parsed);
  if (error == ERROR_SUCCESS && parsed.drive == 0) error = ERROR_FILE_NOT_FOUND;
  ResolvedPath entry;
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, true, &entry);
  if (error != ERROR_SUCCESS) return error;
  if (entry.IsRoot()) return ERROR_ACCESS_DENIED;
  raw->drive = entry.drive;
  raw->relative = entry.relative;
  raw->import = (flags & CREATE_FOR_IMPORT) != 0;
  struct stat status {};
  const bool exists = fstatat(entry.parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  // errno still belongs to fstatat here. Only a missing entry may go on; other failures end the
  // call.
  if (!exists && errno != ENOENT) return ErrorFromErrno(errno);
  if (exists && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  const DWORD attributes = StoredAttributes(entry.drive, entry.relative, 0);
  if (!raw->import) {
    if (!exists) return ERROR_FILE_NOT_FOUND;
    if ((attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) return ERROR_FILE_NOT_ENCRYPTED;
    raw->directory = S_ISDIR(status.st_mode);
    raw->descriptor =
        openat(entry.parent, entry.name.c_str(),
               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (raw->directory ? O_DIRECTORY : 0));
    return raw->descriptor < 0 ? ErrorFromErrno(errno) : ERROR_SUCCESS;
  }
  // For an import the caller's flag decides between file and directory, and an existing entry must
  // be of the same sort. A read-only entry is refused outright, a hidden one unless the flags
  // allow it.
  raw->directory = (flags & CREATE_FOR_DIR) != 0;
  if (exists) {
    if (S_ISDIR(status.st_mode) != raw->directory) return ERROR_ACCESS_DENIED;
    const bool hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ||
        (hidden && (flags & OVERWRITE_HIDDEN) == 0)) {
      return ERROR_ACCESS_DENIED;
    }
  } else if (raw->directory && mkdirat(entry.parent, entry.name.c_str(), 0755) != 0) {
    return ErrorFromErrno(errno);
  }
  // Opened without O_TRUNC: an existing file keeps its bytes until WriteEncryptedFileRaw has
  // accepted a header.
  raw->descriptor = raw->directory ? openat(entry.parent, entry.name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                   : openat(entry.parent, entry.name.c_str(),
                                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  return raw->descriptor < 0 ? ErrorFromErrno(errno) : ERROR_SUCCESS;
}

// XOR with a fixed byte is its own inverse, so export and import both use this: 0x41 becomes 0xE4
// and then 0x41 again. The position plays no part, so data may be cut into blocks anywhere.
void Scramble(BYTE* data, size_t count) {
  for (size_t i = 0; i < count; ++i) data[i] ^= kRawKey;
}

// The entry a path names, resolved beneath its volume.
DWORD EntryOf(LPCWSTR path, ResolvedPath* entry, struct stat* status) {
  WindowsPath parsed;
  DWORD error = ParseWindowsPath(path, &parsed);
  if (error == ERROR_SUCCESS && parsed.drive == 0) error = ERROR_FILE_NOT_FOUND;
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, true, entry);
  if (error != ERROR_SUCCESS) return error;
  // The status is that of the entry itself: a link is not followed.
  return fstatat(entry->parent, entry->name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0
             ? ERROR_SUCCESS
             : ErrorFromErrno(errno);
}

DWORD RefusedAs(int error) {
  return error == EPERM || error == EACCES ? ERROR_ACCESS_DENIED : ErrorFromErrno(error);
}

}  // namespace

namespace w32sim {

// Works in two steps, the owner and then the DACL, each done only if `information` asks for it. It
// takes the world lock itself, for short spans around the account lookups.
DWORD SetFileSecurity(LPCWSTR path, SECURITY_INFORMATION information, PSID owner, ACL* dacl) {
  ResolvedPath entry;
  struct stat status {};
  if (const DWORD error = EntryOf(path, &entry, &status)) return error;
  if ((information & OWNER_SECURITY_INFORMATION) != 0) {
    const std::string sid = owner == nullptr
                                ? std::string()
                                : SidText(static_cast<const BYTE*>(owner), SECURITY_MAX_SID_SIZE);
    uint32_t uid = 0;
    bool known = false;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      known = !sid.empty() && AccountId(true, sid, &uid);
    }
    if (!known) return ERROR_INVALID_OWNER;
    // Naming the present owner again succeeds without a chown, which the system might refuse.
    if (uid != status.st_uid) {
      if (fchownat(entry.parent, entry.name.c_str(), static_cast<uid_t>(uid),
                   static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
        return RefusedAs(errno);
      }
      // The DACL step below must see the new owner, or the entries that name the owner would be
      // matched against the old one.
      status.st_uid = static_cast<uid_t>(uid);
    }
  }
  // fchmodat with no flags follows links, so for a link this step is left out.
  if ((information & DACL_SECURITY_INFORMATION) == 0 || S_ISLNK(status.st_mode)) {
    return ERROR_SUCCESS;
  }
  mode_t mode = 0777 | (status.st_mode & kSpecialBits);  // no DACL: everyone may do anything
  if (dacl != nullptr) {
    std::vector<AceText> entries;
    if (!ReadAcl(dacl, &entries)) return ERROR_INVALID_ACL;
    std::string ownerSid;
    std::string groupSid;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      ownerSid = AccountSid(true, status.st_uid);
      groupSid = AccountSid(false, status.st_gid);
      NameOwner(&entries, ownerSid, status.st_uid == geteuid());
    }
    mode = ModeOfEntries(entries, ownerSid, groupSid);
  }
  return fchmodat(entry.parent, entry.name.c_str(), mode, 0) == 0 ? ERROR_SUCCESS
                                                                  : RefusedAs(errno);
}

// Turns the caller's security attributes into a mode for a new entry. `given` stays false when
// there is no descriptor or no DACL in it; `mode` is then not written and must not be read.
DWORD CreationMode(const SECURITY_ATTRIBUTES* security, bool* given, uint32_t* mode) {
  *given = false;
  if (security == nullptr || security->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  PSECURITY_DESCRIPTOR descriptor = security->lpSecurityDescriptor;
  if (static_cast<const BYTE*>(descriptor)[0] != SECURITY_DESCRIPTOR_REVISION) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  PSID owner = nullptr;
  BOOL present = FALSE;
  ACL* dacl = nullptr;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, nullptr) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, nullptr)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  std::vector<AceText> entries;
  if (present && dacl != nullptr && !ReadAcl(dacl, &entries)) return ERROR_INVALID_ACL;
  std::string ownerSid;
  std::string groupSid;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    // A new entry belongs to the process, so an owner is accepted only if it is one of the names
    // the process goes by.
    if (owner != nullptr &&
        !NamesOwner(SidText(static_cast<const BYTE*>(owner), SECURITY_MAX_SID_SIZE), true)) {
      return ERROR_INVALID_OWNER;
    }
    ownerSid = AccountSid(true, geteuid());
    groupSid = AccountSid(false, getegid());
    NameOwner(&entries, ownerSid, true);
  }
  if (!present) return ERROR_SUCCESS;
  *given = true;
  *mode = dacl == nullptr ? 0777 : ModeOfEntries(entries, ownerSid, groupSid);
  return ERROR_SUCCESS;
}

}  // namespace w32sim

// Returns owner, group and DACL together, whichever parts the information argument asks for. The
// out pointers point into the one block returned through `descriptor`, so they are valid only
// until that block is freed.
DWORD GetNamedSecurityInfoW(LPCWSTR name, int32_t type, SECURITY_INFORMATION, PSID* owner,
                            PSID* group, ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
  {
    // The lock is held for EnterCall alone. Descriptor takes the same mutex later, and a
    // std::mutex must not be locked twice by one thread.
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetNamedSecurityInfoW")) return error;
  }
  if (name == nullptr || type != SE_FILE_OBJECT || descriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  ResolvedPath entry;
  struct stat status {};
  if (const DWORD error = EntryOf(name, &entry, &status)) return error;
  const std::string bytes = Descriptor(status);
  auto* block = static_cast<BYTE*>(LocalAlloc(0, bytes.size()));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, bytes.data(), bytes.size());
  *descriptor = block;
  // These are the offsets Descriptor stored at bytes 4, 8 and 16, now counted from the start of
  // the allocated block.
  if (owner != nullptr) *owner = block + GetLittle(bytes, 4, 4);
  if (group != nullptr) *group = block + GetLittle(bytes, 8, 4);
  if (dacl != nullptr) *dacl = reinterpret_cast<ACL*>(block + GetLittle(bytes, 16, 4));
  if (sacl != nullptr) *sacl = nullptr;
  return ERROR_SUCCESS;
}

// The first call, with a null `*context`, lays out the whole stream; later calls continue it. The
// context lives until a call with `abort` set, also after the end of the stream or an error.
BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD count, DWORD* read, BOOL abort,
                BOOL processSecurity, LPVOID* context) {
  if (read != nullptr) *read = 0;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("BackupRead")) return FailWith(error);
  }
  if (context == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  // Checked before the pointer is used, so a context already freed is refused rather than read.
  if (*context != nullptr && !IsLive(*context)) return FailWith(ERROR_INVALID_PARAMETER);
  if (abort) {
    if (*context != nullptr && Unregister(*context)) delete static_cast<ReadContext*>(*context);
    *context = nullptr;
    return TRUE;
  }
  if (read == nullptr || (buffer == nullptr && count > 0)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (*context == nullptr) {
    auto made = std::make_unique<ReadContext>();
    // If the layout fails, `made` frees the context and `*context` stays null, so there is nothing
    // for the caller to release.
    if (const DWORD error = BuildStream(file, processSecurity != FALSE, made.get())) {
      return FailWith(error);
    }
    *context = made.release();
    Register(*context);
  }
  DWORD done = 0;
  const DWORD error = ReadStream(file, static_cast<ReadContext*>(*context), buffer, count, &done);
  *read = done;
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

// Parses the written stream over as many calls as the caller likes. On failure `written` stays 0,
// although earlier parts of the same buffer may already have reached the file.
BOOL BackupWrite(HANDLE file, BYTE* buffer, DWORD count, DWORD* written, BOOL abort,
                 BOOL processSecurity, LPVOID* context) {
  if (written != nullptr) *written = 0;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("BackupWrite")) return FailWith(error);
  }
  if (context == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (*context != nullptr && !IsLive(*context)) return FailWith(ERROR_INVALID_PARAMETER);
  if (abort) {
    if (*context != nullptr && Unregister(*context)) delete static_cast<WriteContext*>(*context);
    *context = nullptr;
    return TRUE;
  }
  if (written == nullptr || (buffer == nullptr && count > 0)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (*context == nullptr) {
    OpenFileFacts facts;
    // The handle is checked before the context is made, so a first call with a bad handle leaves
    // `*context` null.
    if (!FindOpenFile(file, &facts)) return FailWith(ERROR_INVALID_HANDLE);
    *context = new WriteContext;
    Register(*context);
  }
  const DWORD error = WriteStream(file, processSecurity != FALSE,
                                  static_cast<WriteContext*>(*context), buffer, count);
  if (error != ERROR_SUCCESS) return FailWith(error);
  *written = count;
  return TRUE;
}

// Hands out a context for one direction, fixed here by CREATE_FOR_IMPORT. Unknown flags are
// refused, and `*context` is null after a failure to open.
DWORD OpenEncryptedFileRawW(LPCWSTR path, ULONG flags, void** context) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("OpenEncryptedFileRawW")) return error;
  }
  if (path == nullptr || context == nullptr ||
      (flags & ~(CREATE_FOR_IMPORT | CREATE_FOR_DIR | OVERWRITE_HIDDEN)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  *context = nullptr;
  auto raw = std::make_unique<RawContext>();
  if (const DWORD error = OpenRaw(path, flags, raw.get())) return error;
  *context = raw.release();
  Register(*context);
  return ERROR_SUCCESS;
}

// Pushes a 24-byte header and then the scrambled contents through the callback in blocks. An empty
// file or a directory gives a single call with the header alone.
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC callback, void* callbackContext, void* context) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("ReadEncryptedFileRaw")) return error;
  }
  if (callback == nullptr || context == nullptr || !IsLive(context)) return ERROR_INVALID_PARAMETER;
  auto* raw = static_cast<RawContext*>(context);
  if (raw->import) return ERROR_ACCESS_DENIED;
  struct stat status {};
  if (fstat(raw->descriptor, &status) != 0) return ErrorFromErrno(errno);
  // Taken once: bytes added later are not sent, and a file that shrinks ends the export with
  // ERROR_HANDLE_EOF instead of falling short of its header.
  const uint64_t size = raw->directory ? 0 : static_cast<uint64_t>(status.st_size);
  std::string header(kRawMagic, kRawMagicSize);
  // Ten bytes of magic and six zeros put the size at offset 16, where WriteEncryptedFileRaw reads
  // it.
  header.append(6, '\0');
  PutLittle(&header, size, 8);
  std::vector<BYTE> block(W32SIM_RAW_BLOCK);
  std::memcpy(block.data(), header.data(), header.size());
  // The header shares the first block with the data: a 100-byte file gives one call of 124 bytes
  // if the block holds that many. Only the bytes just read are scrambled, so the header stays
  // plain.
  size_t filled = header.size();
  uint64_t offset = 0;
  while (true) {
    while (filled < block.size() && offset < size) {
      const ssize_t got = pread(raw->descriptor, block.data() + filled, block.size() - filled,
                                static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ErrorFromErrno(errno);
      if (got == 0) return ERROR_HANDLE_EOF;
      Scramble(block.data() + filled, static_cast<size_t>(got));
      filled += static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    // A nonzero result from the callback stops the export and is returned unchanged.
    if (const DWORD error = callback(block.data(), callbackContext, static_cast<ULONG>(filled))) {
      return error;
    }
    if (offset >= size) return ERROR_SUCCESS;
    filled = 0;
  }
}

// Pulls blocks from the callback until it reports a length of 0, then marks the entry encrypted.
// The attribute is stored last, so a failed import does not set it.
DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC callback, void* callbackContext, void* context) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("WriteEncryptedFileRaw")) return error;
  }
  if (callback == nullptr || context == nullptr || !IsLive(context)) return ERROR_INVALID_PARAMETER;
  auto* raw = static_cast<RawContext*>(context);
  if (!raw->import) return ERROR_ACCESS_DENIED;
  std::vector<BYTE> block(W32SIM_RAW_BLOCK);
  std::string header;
  uint64_t size = 0;
  uint64_t written = 0;
  while (true) {
    // Goes in as the room in the block and comes back as the bytes supplied, so it must be set
    // again before each call.
    ULONG length = static_cast<ULONG>(block.size());
    if (const DWORD error = callback(block.data(), callbackContext, &length)) return error;
    if (length == 0) break;
    if (length > block.size()) return ERROR_INVALID_DATA;
    size_t at = 0;
    if (header.size() < W32SIM_RAW_HEADER_SIZE) {
      // The header may arrive over several callbacks. What is left of this block after it is data,
      // starting at `at`.
      at = std::min<size_t>(W32SIM_RAW_HEADER_SIZE - header.size(), length);
      header.append(reinterpret_cast<const char*>(block.data()), at);
      if (header.size() == W32SIM_RAW_HEADER_SIZE) {
        size = GetLittle(header, 16, 8);
        if (header.compare(0, kRawMagicSize, kRawMagic, kRawMagicSize) != 0 ||
            header.find_first_not_of('\0', kRawMagicSize) < 16 ||
            size > static_cast<uint64_t>(INT64_MAX) || (raw->directory && size != 0)) {
          return ERROR_INVALID_DATA;
        }
        // The old contents are cut off only now, once the header has proved valid.
        if (!raw->directory && ftruncate(raw->descriptor, 0) != 0) return ErrorFromErrno(errno);
      }
    }
    const size_t data = length - at;
    if (data == 0) continue;
    // Tested before writing, so nothing lands past the announced size. The sum cannot overflow, as
    // `size` is at most INT64_MAX and a block is small. For a directory this refuses any data at
    // all.
    if (written + data > size) return ERROR_INVALID_DATA;
    Scramble(block.data() + at, data);
    if (const DWORD error = WriteAt(raw->descriptor, block.data() + at, data, written))
      return error;
    written += data;
  }
  // Catches an input that ended early, within the header or before all the announced bytes came.
  if (header.size() < W32SIM_RAW_HEADER_SIZE || written != size) return ERROR_INVALID_DATA;
  const DWORD attributes =
      StoredAttributes(raw->drive, raw->relative, raw->directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  return StoreAttributes(raw->drive, raw->relative, attributes | FILE_ATTRIBUTE_ENCRYPTED, true);
}

void CloseEncryptedFileRaw(void* context) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    (void)EnterCall("CloseEncryptedFileRaw");
  }
  // A null context, or one already closed, is ignored. Deleting the context closes its descriptor.
  if (context != nullptr && Unregister(context)) delete static_cast<RawContext*>(context);
}
