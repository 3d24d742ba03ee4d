// Help archives: packing a tree of pages, finding and decompressing single pages, unpacking.
// Everything read from the two files is checked against the bytes present before use.
#include "sup/help.h"

#include <cstring>

#include "bytes_int.h"
#include "handle_int.h"
#include "sup/compress.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

// Two files make up an archive: a directory file of fixed-size entry records and a data file of
// compressed blocks that the entries point into. SvcOpenHelp keeps both files open behind one
// handle, together with a compression context and at most one decompressed page. Packing walks a
// source tree depth first and writes both files from position 0. Reading and unpacking go through
// the entries in file order, and both load pages through LoadPage, so either one replaces the page
// a caller got earlier. Closing takes the handle out of use before its parts are released.
constexpr const char* kHelpTag = "Sup: HelpArchive";
constexpr const char* kPageTag = "Sup: Help Page";
constexpr const char* kScratchTag = "Sup: Help Scratch";
constexpr const char* kFindTag = "Sup: Help Find";
constexpr const char* kPackTag = "Sup: Help Pack";

// A block of the compressor yields at most 16 copies of 18 bytes from 34 bytes (8.5 times
// its size); a recorded length beyond this bound cannot be right and is not allocated.
constexpr uint64_t kMaxExpansion = 9;

// The object behind a help handle. It owns the three handles and the page; a zero handle or null
// page means that part is not held, which ReleaseParts relies on after an open that failed
// halfway. The map is kept because packing and unpacking open further files with it.
struct HelpContext {
  SVC_HANDLE compression;
  SVC_HANDLE directoryFile;
  SVC_HANDLE dataFile;
  void* page;
  PATH_MAP map;
};

// An entry in memory. The offsets and lengths are 32 bits wide, which limits how far either file
// can grow. A directory's lengths and data offset stay zero, since FormName clears the whole
// entry.
struct HelpEntry {
  char name[SVC_HELP_NAME_BYTES];
  uint32_t kind;
  uint32_t length;
  uint32_t compressedLength;
  uint32_t entryOffset;
  uint32_t dataOffset;
};

// Byte positions of the numbers in a stored record, behind the name field. Moving one changes the
// file format, so existing archives would no longer decode.
enum : uint32_t {
  kKindAt = 64,
  kLengthAt = 68,
  kCompressedAt = 72,
  kEntryOffsetAt = 76,
  kDataOffsetAt = 80,
};
// The last field starts at 80 and takes 4 bytes, so a record is 84 bytes and entries sit at 0, 84,
// 168 and so on.
static_assert(kDataOffsetAt + 4 == SVC_HELP_ENTRY_BYTES);

void EncodeEntry(const HelpEntry& entry, uint8_t* record) {
  std::memset(record, 0, SVC_HELP_ENTRY_BYTES);
  std::memcpy(record, entry.name, SVC_HELP_NAME_BYTES);
  PutU32(record + kKindAt, entry.kind);
  PutU32(record + kLengthAt, entry.length);
  PutU32(record + kCompressedAt, entry.compressedLength);
  PutU32(record + kEntryOffsetAt, entry.entryOffset);
  PutU32(record + kDataOffsetAt, entry.dataOffset);
}

// An entry must name itself by the offset it was read at, so that a walk that follows the
// entries' own offsets can neither loop nor skip.
uint32_t DecodeEntry(const uint8_t* record, uint32_t position, HelpEntry* entry) {
  // Without a terminator inside the field, the later string compares and path building would run
  // past the name.
  if (std::memchr(record, 0, SVC_HELP_NAME_BYTES) == nullptr) return SVC_DAMAGED;
  std::memcpy(entry->name, record, SVC_HELP_NAME_BYTES);
  entry->kind = GetU32(record + kKindAt);
  entry->length = GetU32(record + kLengthAt);
  entry->compressedLength = GetU32(record + kCompressedAt);
  entry->entryOffset = GetU32(record + kEntryOffsetAt);
  entry->dataOffset = GetU32(record + kDataOffsetAt);
  if (entry->kind != SVC_HELP_KIND_FILE && entry->kind != SVC_HELP_KIND_DIRECTORY) {
    return SVC_DAMAGED;
  }
  if (entry->entryOffset != position) return SVC_DAMAGED;
  return SVC_OK;
}

// The entry at the position: 64 at the end of the file, 18 for an entry cut short.
uint32_t ReadEntry(const HelpContext& help, uint32_t position, HelpEntry* entry) {
  uint8_t record[SVC_HELP_ENTRY_BYTES];
  uint32_t count = SVC_HELP_ENTRY_BYTES;
  uint32_t status = SvcReadFileEx(help.directoryFile, position, &count, record);
  if (status != SVC_OK) return status;
  // The read reports how many bytes it got through count. None means the position is exactly at
  // the end; 40 of the 84, for instance, means the last record was cut short.
  if (count == 0) return SVC_NOT_FOUND;
  if (count != SVC_HELP_ENTRY_BYTES) return SVC_SHORT_READ;
  return DecodeEntry(record, position, entry);
}

uint32_t NextPosition(uint32_t position, uint32_t* next) {
  // Checked before adding, so that the position cannot wrap to a low offset and send a walk round
  // again. On failure *next is left unchanged.
  if (position > UINT32_MAX - SVC_HELP_ENTRY_BYTES) return SVC_DAMAGED;
  *next = position + SVC_HELP_ENTRY_BYTES;
  return SVC_OK;
}

// A linear walk from the first record that compares names exactly, so with duplicate names the
// first one wins. Directories match too and are turned away later by LoadPage. The end of the file
// comes back as SVC_NOT_FOUND from ReadEntry.
uint32_t FindEntry(const HelpContext& help, const char* name, HelpEntry* entry) {
  uint32_t position = 0;
  for (;;) {
    uint32_t status = ReadEntry(help, position, entry);
    if (status != SVC_OK) return status;
    if (std::strcmp(entry->name, name) == 0) return SVC_OK;
    status = NextPosition(position, &position);
    if (status != SVC_OK) return status;
  }
}

// May be called with no page held. Clearing the pointer keeps a second call from releasing the
// same block twice.
void ReleasePage(HelpContext* help) {
  if (help->page == nullptr) return;
  SUP_IGNORE_STATUS(SvcReleaseMemory(help->page));
  help->page = nullptr;
}

// The compressed bytes must lie inside the data file and the recorded length must be one
// they can yield, before anything is allocated for them.
uint32_t CheckPageBounds(const HelpContext& help, const HelpEntry& entry) {
  SVC_QWORD size{};
  uint32_t status = SvcGetFileLength64(help.dataFile, &size);
  if (status != SVC_OK) return status;
  uint64_t present = static_cast<uint64_t>(size.high) << 32 | size.low;
  // The sum is formed in 64 bits: offset 0xFFFFFFF0 plus 0x20 bytes gives 0x100000010, where 32
  // bits would wrap to 0x10 and pass.
  if (static_cast<uint64_t>(entry.dataOffset) + entry.compressedLength > present) {
    return SVC_SHORT_READ;
  }
  // A block of 100 compressed bytes may claim up to 900 bytes; 901 is refused. With no compressed
  // bytes only a length of 0 passes.
  if (entry.length > kMaxExpansion * entry.compressedLength) return SVC_DAMAGED;
  return SVC_OK;
}

// A request for nothing becomes one byte, so an empty file or page still goes through the same
// allocate and release path.
uint32_t Allocate(uint32_t size, const char* tag, void** block) {
  return SvcAllocateMemory(size != 0 ? size : 1, 0, tag, block);
}

// The page must have room for entry.length bytes. That length goes in as the capacity and comes
// back as the count produced, and the two must agree exactly.
uint32_t DecompressPage(const HelpContext& help, const HelpEntry& entry, void* page) {
  void* scratch = nullptr;
  uint32_t status = Allocate(entry.compressedLength, kScratchTag, &scratch);
  if (status != SVC_OK) return status;
  status = SvcReadFile(help.dataFile, entry.dataOffset, entry.compressedLength, scratch);
  uint32_t length = entry.length;
  if (status == SVC_OK) {
    status = SvcDecompress(help.compression, scratch, entry.compressedLength, page, &length);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(scratch));
  // The buffer was sized from the entry, so running out of room means the block holds more than
  // the entry records: the archive is wrong, not the caller's buffer.
  if (status == SVC_BUFFER_TOO_SMALL) return SVC_DAMAGED;
  if (status != SVC_OK) return status;
  return length == entry.length ? SVC_OK : SVC_DAMAGED;
}

// Replaces the handle's page by the entry's; on failure the handle holds no page.
uint32_t LoadPage(HelpContext* help, const HelpEntry& entry) {
  // The old page goes first, so a pointer handed out earlier is invalid even when this load then
  // fails.
  ReleasePage(help);
  if (entry.kind != SVC_HELP_KIND_FILE) return SVC_NOT_FOUND;
  uint32_t status = CheckPageBounds(*help, entry);
  if (status != SVC_OK) return status;
  void* page = nullptr;
  status = Allocate(entry.length, kPageTag, &page);
  if (status != SVC_OK) return status;
  status = DecompressPage(*help, entry, page);
  if (status != SVC_OK) {
    // The page belongs to the handle only from the assignment below, so until then a failure must
    // release it here.
    SUP_IGNORE_STATUS(SvcReleaseMemory(page));
    return status;
  }
  help->page = page;
  return SVC_OK;
}

// Runs `work` on the pinned context of a help handle.
template <typename Work>
uint32_t WithHelp(SVC_HANDLE handle, Work work) {
  PrvPinned<HelpContext, HANDLE_TYPE_HELP> help(handle);
  if (help.status() != SVC_OK) return help.status();
  return work(help.get());
}

// Packing.

struct PackState {
  HelpContext* help;
  // Where the next record goes. An entry takes this value as its entryOffset before WriteEntry
  // moves it on.
  uint32_t directoryPosition;
  // Where the next compressed block goes. It moves only once both the block and its entry are
  // written.
  uint32_t dataPosition;
  char source[SVC_PATH_BYTES];
};

// Writes at the entry's own offset but advances the state's position, so the caller must have set
// entryOffset to directoryPosition. A mismatch would make DecodeEntry reject the record.
uint32_t WriteEntry(PackState* state, const HelpEntry& entry) {
  uint8_t record[SVC_HELP_ENTRY_BYTES];
  EncodeEntry(entry, record);
  uint32_t status =
      SvcWriteFile(state->help->directoryFile, entry.entryOffset, SVC_HELP_ENTRY_BYTES, record);
  if (status != SVC_OK) return status;
  return NextPosition(state->directoryPosition, &state->directoryPosition);
}

// The relative name of an entry found in the directory `relative`; 96 when it does not fit
// an entry's name field.
uint32_t FormName(const char* relative, const char* leaf, HelpEntry* entry) {
  // Clearing the entry terminates the name and zero-fills the rest of the field, which EncodeEntry
  // copies out whole.
  std::memset(entry, 0, sizeof(*entry));
  size_t head = std::strlen(relative);
  size_t tail = std::strlen(leaf);
  // Directory "a/b" with leaf "c.txt" needs 3 + 1 + 5 = 9 characters; at the top level there is no
  // separator. The test below uses >= to keep a byte for the terminator.
  size_t total = head == 0 ? tail : head + 1 + tail;
  if (total >= SVC_HELP_NAME_BYTES) return SVC_BUFFER_TOO_SMALL;
  if (head != 0) {
    std::memcpy(entry->name, relative, head);
    entry->name[head] = '/';
    ++head;
  }
  std::memcpy(entry->name + head, leaf, tail);
  return SVC_OK;
}

uint32_t SourcePath(const PackState& state, const char* relative, char* path) {
  return SvcCopyAndAppendPathEntry(state.source, relative, SVC_PATH_BYTES, path);
}

// On success the caller owns *data and must release it; on failure there is nothing to release, as
// a block already allocated is freed here.
uint32_t ReadWholeFile(PATH_MAP map, const char* path, void** data, uint32_t* length) {
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(map, path, SVC_OPEN_READ, &file);
  if (status != SVC_OK) return status;
  SVC_QWORD size{};
  status = SvcGetFileLength64(file, &size);
  // Leaves room for WriteBlock to add SVC_COMPRESS_EXPAND_BYTES to the length without wrapping to
  // a tiny allocation.
  if (status == SVC_OK && (size.high != 0 || size.low > UINT32_MAX - SVC_COMPRESS_EXPAND_BYTES)) {
    status = SVC_BUFFER_TOO_SMALL;
  }
  if (status == SVC_OK) status = Allocate(size.low, kScratchTag, data);
  if (status == SVC_OK) {
    status = SvcReadFile(file, 0, size.low, *data);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(SvcReleaseMemory(*data));
      *data = nullptr;
    }
  }
  // The file is closed on every path after the open. A failed close also discards the data, so
  // success means that both the read and the close worked.
  uint32_t closed = SvcCloseFile(file);
  if (status == SVC_OK && closed != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(*data));
    *data = nullptr;
    status = closed;
  }
  if (status == SVC_OK) *length = size.low;
  return status;
}

// Compresses into a scratch block and writes it at dataPosition, but leaves moving that position
// to PackFile.
uint32_t WriteBlock(PackState* state, const void* data, uint32_t length, uint32_t* blockLength) {
  void* block = nullptr;
  uint32_t status = Allocate(length + SVC_COMPRESS_EXPAND_BYTES, kScratchTag, &block);
  if (status != SVC_OK) return status;
  status = SvcCompress(state->help->compression, data, length, block, blockLength);
  // Keeps the end of the block within 32 bits. At position 4294967000 there are 295 bytes left, so
  // a block of 300 is refused before anything is written.
  if (status == SVC_OK && *blockLength > UINT32_MAX - state->dataPosition) {
    status = SVC_BUFFER_TOO_SMALL;
  }
  if (status == SVC_OK) {
    status = SvcWriteFile(state->help->dataFile, state->dataPosition, *blockLength, block);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

// The block is written before the entry that points to it, so a failure in between leaves no entry
// naming data that was never written.
uint32_t PackFile(PackState* state, HelpEntry* entry) {
  char path[SVC_PATH_BYTES];
  uint32_t status = SourcePath(*state, entry->name, path);
  if (status != SVC_OK) return status;
  void* data = nullptr;
  uint32_t length = 0;
  status = ReadWholeFile(state->help->map, path, &data, &length);
  if (status != SVC_OK) return status;
  uint32_t blockLength = 0;
  status = WriteBlock(state, data, length, &blockLength);
  SUP_IGNORE_STATUS(SvcReleaseMemory(data));
  if (status != SVC_OK) return status;
  entry->kind = SVC_HELP_KIND_FILE;
  entry->length = length;
  entry->compressedLength = blockLength;
  entry->entryOffset = state->directoryPosition;
  entry->dataOffset = state->dataPosition;
  status = WriteEntry(state, *entry);
  if (status != SVC_OK) return status;
  // Cannot wrap, because WriteBlock has already checked this sum.
  state->dataPosition += blockLength;
  return SVC_OK;
}

// Declared ahead because PackFound and PackDirectory call each other.
uint32_t PackDirectory(PackState* state, const char* relative);

uint32_t PackFound(PackState* state, const char* relative, const SVC_FIND& find) {
  HelpEntry entry;
  uint32_t status = FormName(relative, find.name, &entry);
  if (status != SVC_OK) return status;
  if ((find.attributes & SVC_ATTRIBUTE_DIRECTORY) == 0) return PackFile(state, &entry);
  // The directory's own entry is written before its contents. Unpacking follows file order, so the
  // directory exists by the time files inside it are created.
  entry.kind = SVC_HELP_KIND_DIRECTORY;
  entry.entryOffset = state->directoryPosition;
  status = WriteEntry(state, entry);
  if (status != SVC_OK) return status;
  // Each level down lengthens the relative name, so the limit in FormName also bounds the depth of
  // the recursion.
  return PackDirectory(state, entry.name);
}

// A search of a missing directory finds nothing, just like one of an empty directory; only
// the empty one may pack to nothing.
uint32_t CheckDirectory(PATH_MAP map, const char* path) {
  uint32_t attributes = 0;
  uint32_t status = SvcGetEntryAttributes(map, path, &attributes);
  if (status != SVC_OK) return status;
  return (attributes & SVC_ATTRIBUTE_DIRECTORY) != 0 ? SVC_OK : SVC_OS_NOT_DIRECTORY;
}

// The search record is large and the walk recursive, so each level takes its own from the
// heap rather than the stack.
uint32_t PackDirectory(PackState* state, const char* relative) {
  char path[SVC_PATH_BYTES];
  uint32_t status = SourcePath(*state, relative, path);
  if (status != SVC_OK) return status;
  status = CheckDirectory(state->help->map, path);
  if (status != SVC_OK) return status;
  void* block = nullptr;
  status = SvcAllocateMemory(sizeof(SVC_FIND), 0, kFindTag, &block);
  if (status != SVC_OK) return status;
  auto* find = static_cast<SVC_FIND*>(block);
  std::memset(find, 0, sizeof(*find));
  // 64 from the search itself is the end of the listing; from packing an entry it is not.
  uint32_t found = SvcFindFirst(state->help->map, path, "", find);
  status = SVC_OK;
  while (found == SVC_OK && status == SVC_OK) {
    // A packing failure lands in status and a search result in found; the search advances only
    // while status is good, so neither overwrites the other.
    status = PackFound(state, relative, *find);
    if (status == SVC_OK) found = SvcFindNext(find);
  }
  // Search and record are given up however the loop ended, before either result is looked at.
  SUP_IGNORE_STATUS(SvcFindClose(find));
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  if (status != SVC_OK) return status;
  return found == SVC_NOT_FOUND ? SVC_OK : found;
}

// Unpacking.

// A stored name becomes a path only when it stays beneath the target.
bool IsSafeName(const char* name) {
  // An empty name or a leading slash of either kind is refused at once. The loop then takes the
  // name part by part: "a/../b" fails at its second part, while "a..b" passes because only a part
  // of exactly two dots counts.
  if (name[0] == '\0' || name[0] == '/' || name[0] == '\\') return false;
  const char* part = name;
  for (;;) {
    size_t length = std::strcspn(part, "/\\");
    if (length == 2 && part[0] == '.' && part[1] == '.') return false;
    if (part[length] == '\0') return true;
    part += length + 1;
  }
}

uint32_t UnpackFile(HelpContext* help, const HelpEntry& entry, const char* path) {
  // The page is decompressed in full before the target is opened, since opening truncates it. A
  // damaged entry therefore leaves an existing file as it was.
  uint32_t status = LoadPage(help, entry);
  if (status != SVC_OK) return status;
  SVC_HANDLE file = 0;
  status = SvcOpenFile(help->map, path, SVC_OPEN_WRITE | SVC_OPEN_CREATE_TRUNCATE, &file);
  if (status != SVC_OK) return status;
  // An empty page needs no write; creating or truncating the file has already given the right
  // result.
  if (entry.length != 0) status = SvcWriteFile(file, 0, entry.length, help->page);
  uint32_t closed = SvcCloseFile(file);
  // A failed write takes precedence over the result of the close, and a failed close alone still
  // fails the entry.
  return status != SVC_OK ? status : closed;
}

uint32_t UnpackEntry(HelpContext* help, const char* target, const HelpEntry& entry) {
  if (!IsSafeName(entry.name)) return SVC_BAD_ARGUMENT;
  char path[SVC_PATH_BYTES];
  uint32_t status = SvcCopyAndAppendPathEntry(target, entry.name, SVC_PATH_BYTES, path);
  if (status != SVC_OK) return status;
  if (entry.kind == SVC_HELP_KIND_DIRECTORY) return SvcCreateDirectory(help->map, path, 1);
  return UnpackFile(help, entry, path);
}

// Stops at the first failure and leaves what was already written in place. An empty directory file
// succeeds after creating just the target.
uint32_t Unpack(HelpContext* help, const char* target) {
  uint32_t status = SvcCreateDirectory(help->map, target, 1);
  if (status != SVC_OK) return status;
  uint32_t position = 0;
  for (;;) {
    HelpEntry entry;
    status = ReadEntry(*help, position, &entry);
    // Tested before the entry is unpacked, so that only the end of the directory file ends the
    // walk with success. The same status coming from UnpackEntry is returned as a failure.
    if (status == SVC_NOT_FOUND) return SVC_OK;
    if (status == SVC_OK) status = UnpackEntry(help, target, entry);
    if (status == SVC_OK) status = NextPosition(position, &position);
    if (status != SVC_OK) return status;
  }
}

// Releases what an open took, in reverse; the first failure is the result.
uint32_t ReleaseParts(HelpContext* help) {
  uint32_t result = SVC_OK;
  // Remembers the first failure while the remaining parts are still released.
  auto keep = [&result](uint32_t status) {
    if (result == SVC_OK) result = status;
  };
  ReleasePage(help);
  if (help->directoryFile != 0) keep(SvcCloseFile(help->directoryFile));
  if (help->dataFile != 0) keep(SvcCloseFile(help->dataFile));
  if (help->compression != 0) keep(SvcReleaseCompressionContext(help->compression));
  help->directoryFile = 0;
  help->dataFile = 0;
  help->compression = 0;
  return result;
}

// Does not undo a partial open. Whatever was taken stays in the context, and the caller passes it
// to ReleaseParts.
uint32_t OpenParts(HelpContext* help, const char* dataPath, const char* directoryPath,
                   uint32_t flags) {
  uint32_t status = SvcAllocateCompressionContext(&help->compression);
  if (status == SVC_OK) status = SvcOpenFile(help->map, dataPath, flags, &help->dataFile);
  if (status == SVC_OK) {
    status = SvcOpenFile(help->map, directoryPath, flags, &help->directoryFile);
  }
  return status;
}

}  // namespace

uint32_t SvcOpenHelp(PATH_MAP map, const char* dataPath, const char* directoryPath, uint32_t flags,
                     SVC_HANDLE* help) {
  if (help == nullptr) return SVC_BAD_ARGUMENT;
  *help = 0;
  if (dataPath == nullptr || directoryPath == nullptr) return SVC_BAD_ARGUMENT;
  void* object = nullptr;
  SVC_HANDLE handle = 0;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_HELP, sizeof(HelpContext), kHelpTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* context = static_cast<HelpContext*>(object);
  // Must come before OpenParts: if that fails early, ReleaseParts tells the parts never opened by
  // their zero handles.
  std::memset(context, 0, sizeof(*context));
  context->map = map;
  status = OpenParts(context, dataPath, directoryPath, flags);
  // The handle becomes ready only with all its parts in place; a failure here takes the same
  // cleanup as a failed open.
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_HELP, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(ReleaseParts(context));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_HELP, handle));
    return status;
  }
  *help = handle;
  return SVC_OK;
}

uint32_t SvcCloseHelp(SVC_HANDLE help) {
  if (help == 0) return SVC_OK;
  void* object = nullptr;
  // Takes the handle out of use and yields the object whose parts are released next. If this
  // fails, nothing has been released.
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_HELP, help, &object);
  if (status != SVC_OK) return status;
  uint32_t released = ReleaseParts(static_cast<HelpContext*>(object));
  status = SvcReleaseHandle(HANDLE_TYPE_HELP, help);
  return released != SVC_OK ? released : status;
}

// The buffer stays owned by the handle: it lasts until the next page is loaded by a read or an
// unpack, or until it is released or the handle closed. It holds exactly *length bytes with no
// terminator added. A name that is not found leaves the earlier page in place, although *buffer
// comes back null.
uint32_t SvcReadHelp(SVC_HANDLE help, const char* name, uint32_t* length, void** buffer) {
  if (length != nullptr) *length = 0;
  if (buffer != nullptr) *buffer = nullptr;
  if (name == nullptr || length == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  return WithHelp(help, [&](HelpContext* context) -> uint32_t {
    HelpEntry entry;
    uint32_t status = FindEntry(*context, name, &entry);
    if (status != SVC_OK) return status;
    status = LoadPage(context, entry);
    if (status != SVC_OK) return status;
    *length = entry.length;
    *buffer = context->page;
    return SVC_OK;
  });
}

// Succeeds as well when no page is held.
uint32_t SvcReleaseHelpBuffer(SVC_HANDLE help) {
  return WithHelp(help, [](HelpContext* context) -> uint32_t {
    ReleasePage(context);
    return SVC_OK;
  });
}

uint32_t SvcPackHelp(SVC_HANDLE help, const char* sourceDirectory) {
  if (sourceDirectory == nullptr) return SVC_BAD_ARGUMENT;
  return WithHelp(help, [sourceDirectory](HelpContext* context) -> uint32_t {
    void* block = nullptr;
    uint32_t status = SvcAllocateMemory(sizeof(PackState), 0, kPackTag, &block);
    if (status != SVC_OK) return status;
    auto* state = static_cast<PackState*>(block);
    // Zeroing starts both write positions at 0, so packing writes from the beginning of each file
    // rather than appending.
    std::memset(state, 0, sizeof(*state));
    state->help = context;
    std::size_t length = std::strlen(sourceDirectory);
    // A length equal to the buffer size is refused too, because the copy below includes the
    // terminator.
    if (length >= sizeof(state->source)) {
      status = SVC_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(state->source, sourceDirectory, length + 1);
      // The empty relative name stands for the source directory itself, which gets no entry of its
      // own.
      status = PackDirectory(state, "");
    }
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  });
}

// Each file goes through the handle's single page slot, so a buffer from SvcReadHelp does not
// survive once a file entry is reached, and the last page loaded stays held afterwards.
uint32_t SvcUnpackHelp(SVC_HANDLE help, const char* targetDirectory) {
  if (targetDirectory == nullptr) return SVC_BAD_ARGUMENT;
  return WithHelp(help, [targetDirectory](HelpContext* context) -> uint32_t {
    return Unpack(context, targetDirectory);
  });
}
