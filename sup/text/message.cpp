// Message catalogs: loading and reference counting per message group, resident texts held
// in one block per group, loadable texts and texts of other languages read from the file.
//
// Catalog file (unsigned 32-bit little-endian numbers, offsets from the start of the file):
//   512   N, resident messages        516  M, loadable messages
//   524   32 language entries of 32 bytes:
//           +0 used   +4 name (3 letters, NUL)   +8 resident area   +12 its size
//           +16 loadable area   +24 resident offset table (N)   +28 loadable offset table (M)
// Every offset, size and count read from a file is checked against the file's size before
// use, and every resident text must end inside its area; a catalog that fails is refused.
#include "sup/message.h"

#include <atomic>
#include <cstring>

#include "bytes_int.h"
#include "global_int.h"
#include "message_int.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/language.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

using bytes::GetU32;

constexpr char kSupportCatalog[] = "xxxsup";
constexpr uint32_t kHeaderSize = 1548;
constexpr uint32_t kCountsOffset = 512;
constexpr uint32_t kEntriesOffset = 524;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kLanguageEntries = 32;
constexpr uint32_t kWorkRoom = 0x7FFF;  // room beyond the resident area for expanded texts
constexpr uint32_t kNameChars = 6;
constexpr uint32_t kFileNameSize = 256;
constexpr uint32_t kGroups = MSG_GROUP_MAX + 1;

static_assert(kEntriesOffset + kLanguageEntries * kEntrySize == kHeaderSize);

constexpr uint32_t kLanguageBytes = 32;

constexpr const char* kControlTag = "Sup: Text Control";
constexpr const char* kTableTag = "Sup: Text Offset Table";
constexpr const char* kWorkTag = "Sup: Text Work Area";
constexpr const char* kStorageTag = "Sup: Text Storage";

// One loaded catalog. The resident table holds offsets into the storage, 0 for no message;
// the storage begins with an empty byte so that no text starts at 0.
struct PRV_MSGCTL {
  uint64_t file;  // 0 once the file is closed
  uint32_t language;
  uint32_t loadableCount;
  uint32_t residentCount;
  uint32_t loadableTable;
  uint32_t loadableArea;
  uint32_t references;
  uint32_t* offsets;
  char* storage;
};

// Slot 0 is never used. Catalogs are loaded, reloaded and unloaded at start-up, shut-down and
// language changes; lookups on any thread read the slots without a lock.
std::atomic<PRV_MSGCTL*> g_messages[kGroups];

struct LanguageEntry {
  uint32_t used;
  char name[5];
  uint32_t residentArea;
  uint32_t residentSize;
  uint32_t loadableArea;
  uint32_t residentTable;
  uint32_t loadableTable;
};

struct CatalogHeader {
  uint32_t residentCount;
  uint32_t loadableCount;
  LanguageEntry entries[kLanguageEntries];
};

LanguageEntry DecodeEntry(const unsigned char* bytes) {
  LanguageEntry entry{};
  entry.used = GetU32(bytes);
  std::memcpy(entry.name, bytes + 4, 4);
  entry.residentArea = GetU32(bytes + 8);
  entry.residentSize = GetU32(bytes + 12);
  entry.loadableArea = GetU32(bytes + 16);
  entry.residentTable = GetU32(bytes + 24);
  entry.loadableTable = GetU32(bytes + 28);
  return entry;
}

uint32_t ReadExactly(uint64_t file, uint64_t offset, uint32_t count, void* buffer) {
  uint32_t done = 0;
  uint32_t status = OsdReadCatalogFile(file, offset, count, buffer, &done);
  if (status != SVC_OK) return status;
  return done == count ? SVC_OK : SVC_SHORT_READ;
}

uint32_t ReadHeader(uint64_t file, CatalogHeader* header) {
  unsigned char bytes[kHeaderSize];
  uint32_t status = ReadExactly(file, 0, kHeaderSize, bytes);
  if (status != SVC_OK) return status;
  header->residentCount = GetU32(bytes + kCountsOffset);
  header->loadableCount = GetU32(bytes + kCountsOffset + 4);
  for (uint32_t i = 0; i < kLanguageEntries; ++i) {
    header->entries[i] = DecodeEntry(bytes + kEntriesOffset + i * kEntrySize);
  }
  return SVC_OK;
}

// The first used entry that `matches`, else entry 0.
template <typename Match>
uint32_t ChooseEntry(const CatalogHeader& header, Match matches) {
  for (uint32_t i = 0; i < kLanguageEntries; ++i) {
    if (header.entries[i].used != 0 && matches(header.entries[i].name)) return i;
  }
  return 0;
}

bool Fits(uint64_t offset, uint64_t length, uint64_t fileSize) {
  return offset <= fileSize && length <= fileSize - offset;
}

// The chosen entry's tables and resident area lie inside the file and fit the allocator.
uint32_t CheckEntry(const CatalogHeader& header, const LanguageEntry& entry, uint64_t fileSize) {
  uint64_t residentBytes = uint64_t{header.residentCount} * 4;
  uint64_t loadableBytes = uint64_t{header.loadableCount} * 4;
  if (entry.used == 0) return SVC_DAMAGED;
  if (residentBytes > UINT32_MAX || entry.residentSize > UINT32_MAX - kWorkRoom - 1) {
    return SVC_DAMAGED;
  }
  if (!Fits(entry.residentTable, residentBytes, fileSize)) return SVC_DAMAGED;
  if (!Fits(entry.residentArea, entry.residentSize, fileSize)) return SVC_DAMAGED;
  if (!Fits(entry.loadableTable, loadableBytes, fileSize)) return SVC_DAMAGED;
  if (!Fits(entry.loadableArea, 0, fileSize)) return SVC_DAMAGED;
  return SVC_OK;
}

// A tagged block that is freed unless it is taken.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (address_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(address_));
  }

  uint32_t Allocate(uint32_t size, const char* tag) {
    return SvcAllocateMemory(size != 0 ? size : 1, 0, tag, &address_);
  }
  template <typename T>
  T* As() const {
    return static_cast<T*>(address_);
  }
  void* Take() {
    void* address = address_;
    address_ = nullptr;
    return address;
  }

 private:
  void* address_ = nullptr;
};

uint32_t ReadOffsetTable(uint64_t file, const CatalogHeader& header, const LanguageEntry& entry,
                         Block* table) {
  uint32_t count = header.residentCount;
  uint32_t status = table->Allocate(count * 4, kTableTag);
  if (status != SVC_OK) return status;
  auto* offsets = table->As<uint32_t>();
  status = ReadExactly(file, entry.residentTable, count * 4, offsets);
  if (status != SVC_OK) return status;
  auto* bytes = table->As<unsigned char>();
  for (uint32_t i = 0; i < count; ++i) offsets[i] = GetU32(bytes + 4 * i);
  return SVC_OK;
}

// Packs the texts of the resident area one after another behind an empty byte, and points
// the table at their new places.
uint32_t PackTexts(const char* area, uint32_t areaSize, uint32_t* offsets, uint32_t count,
                   Block* storage) {
  Block work;
  uint32_t workSize = areaSize + kWorkRoom;
  uint32_t status = work.Allocate(workSize, kWorkTag);
  if (status != SVC_OK) return status;
  char* packed = work.As<char>();
  packed[0] = '\0';
  uint32_t position = 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset = offsets[i];
    if (offset == 0) continue;
    if (offset >= areaSize) return SVC_DAMAGED;
    const char* text = area + offset;
    const void* end = std::memchr(text, '\0', areaSize - offset);
    if (end == nullptr) return SVC_DAMAGED;
    uint32_t length = static_cast<uint32_t>(static_cast<const char*>(end) - text);
    if (length >= workSize - position) return SVC_DAMAGED;
    std::memcpy(packed + position, text, length + 1);
    SUP_IGNORE_STATUS(SvcExpandString(workSize - position, packed + position));
    offsets[i] = position;
    position += static_cast<uint32_t>(std::strlen(packed + position)) + 1;
  }
  status = storage->Allocate(position, kStorageTag);
  if (status != SVC_OK) return status;
  std::memcpy(storage->As<char>(), packed, position);
  return SVC_OK;
}

// Loads the texts of the current language (entry 0 when the catalog lacks it) into the
// control. On failure the control keeps what it had.
uint32_t LoadLanguage(PRV_MSGCTL* control) {
  if (control->file == 0) return SVC_OK;
  uint64_t fileSize = 0;
  uint32_t status = OsdGetCatalogFileSize(control->file, &fileSize);
  if (status != SVC_OK) return status;
  CatalogHeader header;
  status = ReadHeader(control->file, &header);
  if (status != SVC_OK) return status;
  char language[kLanguageBytes];
  SUP_IGNORE_STATUS(SvcGetLanguage(sizeof language, language));
  uint32_t chosen =
      ChooseEntry(header, [&language](const char* name) { return Utf8icmp(name, language) == 0; });
  const LanguageEntry& entry = header.entries[chosen];
  status = CheckEntry(header, entry, fileSize);
  if (status != SVC_OK) return status;

  Block table;
  status = ReadOffsetTable(control->file, header, entry, &table);
  if (status != SVC_OK) return status;
  Block area;
  status = area.Allocate(entry.residentSize, kStorageTag);
  if (status != SVC_OK) return status;
  status = ReadExactly(control->file, entry.residentArea, entry.residentSize, area.As<char>());
  if (status != SVC_OK) return status;
  Block storage;
  status = PackTexts(area.As<char>(), entry.residentSize, table.As<uint32_t>(),
                     header.residentCount, &storage);
  if (status != SVC_OK) return status;

  if (control->offsets != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(control->offsets));
  if (control->storage != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(control->storage));
  control->language = chosen;
  control->loadableCount = header.loadableCount;
  control->residentCount = header.residentCount;
  control->offsets = static_cast<uint32_t*>(table.Take());
  control->storage = static_cast<char*>(storage.Take());
  control->loadableTable = entry.loadableTable;
  control->loadableArea = entry.loadableArea;
  return SVC_OK;
}

void PrvUnloadMessage(PRV_MSGCTL* control) {
  if (control->offsets != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(control->offsets));
  if (control->storage != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(control->storage));
  if (control->file != 0) OsdCloseCatalogFile(control->file);
  SUP_IGNORE_STATUS(SvcReleaseMemory(control));
}

bool IsGroup(uint32_t group) {
  return group != 0 && group < kGroups;
}

PRV_MSGCTL* ControlOf(uint32_t group) {
  return IsGroup(group) ? g_messages[group].load(std::memory_order_acquire) : nullptr;
}

// A text read from a file into `text`: terminated at its end, or, when it did not end within
// what was read, cut after the last whole character that leaves room for the terminator.
void Terminate(char* text, uint32_t read, uint32_t size) {
  if (std::memchr(text, '\0', read) != nullptr) return;
  uint32_t end = read < size ? read : size - 1;
  if (end < read) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  text[end] = '\0';
}

// Reads a text of at most `size` bytes, and no further than `limit`, at `offset` of the file,
// and expands its macros within the caller's buffer; a failed read leaves it empty.
void ReadText(uint64_t file, uint64_t offset, uint64_t limit, uint32_t size, char* text) {
  uint32_t count = limit < size ? static_cast<uint32_t>(limit) : size;
  uint32_t read = 0;
  if (count == 0 || OsdReadCatalogFile(file, offset, count, text, &read) != SVC_OK) {
    text[0] = '\0';
    return;
  }
  Terminate(text, read, size);
  SUP_IGNORE_STATUS(SvcExpandString(size, text));
}

void ReadLoadable(const PRV_MSGCTL* control, uint32_t index, uint32_t size, char* text) {
  unsigned char bytes[4];
  if (ReadExactly(control->file, control->loadableTable + uint64_t{index} * 4, 4, bytes) !=
      SVC_OK) {
    return;
  }
  ReadText(control->file, uint64_t{control->loadableArea} + GetU32(bytes), size, size, text);
}

// A resident text of another language entry than the one in use, read from the file.
void ReadOtherLanguage(const PRV_MSGCTL* control, const CatalogHeader& header, uint32_t chosen,
                       uint32_t number, uint32_t size, char* text) {
  const LanguageEntry& entry = header.entries[chosen];
  if (number >= header.residentCount) {
    Utf8ncpy(text, MSG_MARKER_MAX_ID, size);
    return;
  }
  unsigned char bytes[4];
  if (ReadExactly(control->file, entry.residentTable + uint64_t{number} * 4, 4, bytes) != SVC_OK) {
    return;
  }
  uint32_t offset = GetU32(bytes);
  if (offset == 0) {
    Utf8ncpy(text, MSG_MARKER_BAD_ID, size);
    return;
  }
  if (offset >= entry.residentSize) return;
  ReadText(control->file, uint64_t{entry.residentArea} + offset, entry.residentSize - offset, size,
           text);
}

}  // namespace

uint32_t PrvInitMessageManager(void) {
  return SVC_OK;
}

// Catalogs still loaded at the kernel's stop go with it: their memory belongs to the kernel,
// and a kernel started again in the same process must not find them.
uint32_t PrvDeinitMessageManager(void) {
  for (uint32_t group = 1; group < kGroups; ++group) {
    if (PRV_MSGCTL* control = g_messages[group].exchange(nullptr, std::memory_order_acq_rel)) {
      PrvUnloadMessage(control);
    }
  }
  return SVC_OK;
}

uint32_t SvcLoadMessage(uint32_t group, const char* name) {
  if (!IsGroup(group) || name == nullptr) return SVC_BAD_ARGUMENT;
  if (PRV_MSGCTL* loaded = ControlOf(group)) {
    ++loaded->references;
    return SVC_OK;
  }
  // Six characters of up to six bytes each.
  char shortName[kNameChars * 6 + 1];
  Utf8scpy(shortName, name, kNameChars + 1);
  char fileName[kFileNameSize];
  Txtsnprintf(fileName, sizeof fileName, "%s%s.msg", PrvGetOEMData()->prefix, shortName);
  SUP_IGNORE_STATUS(SvcExpandString(sizeof fileName, fileName));
  uint64_t file = 0;
  if (OsdOpenCatalogFile(fileName, &file) != SVC_OK) return SVC_CATALOG_OPEN;

  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(PRV_MSGCTL), 0, kControlTag, &block);
  if (status != SVC_OK) {
    OsdCloseCatalogFile(file);
    return status;
  }
  auto* control = static_cast<PRV_MSGCTL*>(block);
  *control = PRV_MSGCTL{};
  control->file = file;
  status = LoadLanguage(control);
  if (status != SVC_OK) {
    PrvUnloadMessage(control);
    return status;
  }
  control->references = 1;
  g_messages[group].store(control, std::memory_order_release);
  return SVC_OK;
}

uint32_t SvcUnloadMessage(uint32_t group) {
  PRV_MSGCTL* control = ControlOf(group);
  if (control == nullptr) return SVC_OK;
  if (control->references > 0) --control->references;
  if (control->references != 0) return SVC_OK;
  g_messages[group].store(nullptr, std::memory_order_release);
  PrvUnloadMessage(control);
  return SVC_OK;
}

uint32_t SvcCloseMessageFile(uint32_t group) {
  PRV_MSGCTL* control = ControlOf(group);
  if (control == nullptr || control->file == 0) return SVC_OK;
  OsdCloseCatalogFile(control->file);
  control->file = 0;
  return SVC_OK;
}

uint32_t PrvSupLoadMessage(void) {
  return SvcLoadMessage(MSG_GROUP_SUPPORT, kSupportCatalog);
}

uint32_t PrvSupUnloadMessage(void) {
  return SvcUnloadMessage(MSG_GROUP_SUPPORT);
}

uint32_t PrvReloadMessageFiles(void) {
  for (uint32_t group = 1; group < kGroups; ++group) {
    if (PRV_MSGCTL* control = ControlOf(group)) SUP_IGNORE_STATUS(LoadLanguage(control));
  }
  return SVC_OK;
}

const char* SvcGetMessagePtr(uint32_t id) {
  if (id == 0) return "";
  PRV_MSGCTL* control = ControlOf(id >> 16);
  if (control == nullptr) return MSG_MARKER_BAD_GROUP;
  uint32_t number = id & 0xFFFF;
  if ((number & MSG_LOADABLE) != 0) return MSG_MARKER_NOT_STATIC;
  if (number >= control->residentCount) return MSG_MARKER_MAX_ID;
  uint32_t offset = control->offsets[number];
  if (offset == 0) return MSG_MARKER_BAD_ID;
  return control->storage + offset;
}

uint32_t SvcGetLoadableMessage(uint32_t id, uint32_t size, char* text) {
  if (size == 0) return SVC_OK;
  text[0] = '\0';
  uint32_t number = id & 0xFFFF;
  PRV_MSGCTL* control = ControlOf(id >> 16);
  if (id == 0 || control == nullptr || (number & MSG_LOADABLE) == 0) {
    Utf8ncpy(text, SvcGetMessagePtr(id), size);
    return SVC_OK;
  }
  if (control->file == 0) {
    Utf8ncpy(text, MSG_MARKER_NOT_DYNAMIC, size);
    return SVC_OK;
  }
  uint32_t index = number & ~MSG_LOADABLE;
  if (index >= control->loadableCount) {
    Utf8ncpy(text, MSG_MARKER_MAX_ID, size);
    return SVC_OK;
  }
  ReadLoadable(control, index, size, text);
  return SVC_OK;
}

uint32_t SvcGetLanguageMessage(uint32_t languageId, uint32_t id, uint32_t size, char* text) {
  if (size == 0) return SVC_OK;
  text[0] = '\0';
  if (id == 0) return SVC_OK;
  PRV_MSGCTL* control = ControlOf(id >> 16);
  if (control == nullptr || control->file == 0) {
    Utf8ncpy(text, MSG_MARKER_BAD_GROUP, size);
    return SVC_OK;
  }
  uint32_t number = id & 0xFFFF;
  if ((number & MSG_LOADABLE) != 0) {
    Utf8ncpy(text, MSG_MARKER_NOT_STATIC, size);
    return SVC_OK;
  }
  CatalogHeader header;
  if (ReadHeader(control->file, &header) != SVC_OK) return SVC_OK;
  uint32_t chosen = ChooseEntry(header, [languageId](const char* name) {
    uint32_t entryId = 0;
    return SvcGetLanguageIdFromName(name, &entryId) == SVC_OK && entryId == languageId;
  });
  if (chosen == control->language) {
    Utf8ncpy(text, SvcGetMessagePtr(id), size);
    return SVC_OK;
  }
  ReadOtherLanguage(control, header, chosen, number, size, text);
  return SVC_OK;
}
