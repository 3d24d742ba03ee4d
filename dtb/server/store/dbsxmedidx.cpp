// The media key index: key to object ids and object to its keys, kept in step with every
// store and removal of a media property. It may hold more than the truth (a lookup reads each
// candidate's property again), never less: a change it cannot take drops the whole index,
// and lookups walk until the next start builds it again.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxmedidx_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dtb/objectid.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kKinds = 3;

struct Entry {
  SVC_GUID id;
  std::string keys[kKinds];  // empty: the property carries no such key
};

// Guarded by the database lock, as is the pointer that holds it.
struct MediaIndex {
  std::unordered_map<std::string, std::vector<uint32_t>> byKey;
  std::unordered_map<uint32_t, Entry> byRecord;
};

constinit MediaIndex* g_index = nullptr;

std::string Slot(DtbMediaKey kind, const std::string& key) {
  return static_cast<char>(kind) + key;
}

std::string Text(const uint8_t* field) {
  return std::string(reinterpret_cast<const char*>(field),
                     ::strnlen(reinterpret_cast<const char*>(field), DTB_MEDIA_KEY_TEXT_BYTES));
}

// The keys a lookup can find the property by; none while its unique id is all zero.
Entry KeysOf(const SVC_GUID& id, const uint8_t* property) {
  Entry entry{id, {}};
  static_assert(DTB_MEDIA_UNIQUE_ID_AT + 16 <= DTB_MEDIA_BARCODE_AT);
  const std::string unique(reinterpret_cast<const char*>(property + DTB_MEDIA_UNIQUE_ID_AT), 16);
  if (unique == std::string(16, '\0')) return entry;
  entry.keys[static_cast<int>(DtbMediaKey::UNIQUE_ID)] = unique;
  entry.keys[static_cast<int>(DtbMediaKey::BARCODE)] = Text(property + DTB_MEDIA_BARCODE_AT);
  entry.keys[static_cast<int>(DtbMediaKey::SERIAL)] = Text(property + DTB_MEDIA_SERIAL_AT);
  return entry;
}

void Unlink(MediaIndex& index, uint32_t record) {
  const auto found = index.byRecord.find(record);
  if (found == index.byRecord.end()) return;
  for (uint32_t kind = 0; kind < kKinds; ++kind) {
    const std::string& key = found->second.keys[kind];
    if (key.empty()) continue;
    const auto slot = index.byKey.find(Slot(static_cast<DtbMediaKey>(kind), key));
    if (slot == index.byKey.end()) continue;
    std::erase(slot->second, record);
    if (slot->second.empty()) index.byKey.erase(slot);
  }
  index.byRecord.erase(found);
}

void Link(MediaIndex& index, Entry entry) {
  const uint32_t record = entry.id.data[3];
  Unlink(index, record);
  bool keyed = false;
  for (uint32_t kind = 0; kind < kKinds; ++kind) {
    const std::string& key = entry.keys[kind];
    if (key.empty()) continue;
    index.byKey[Slot(static_cast<DtbMediaKey>(kind), key)].push_back(record);
    keyed = true;
  }
  if (keyed) index.byRecord.emplace(record, std::move(entry));
}

void Drop() {
  delete g_index;
  g_index = nullptr;
}

uint32_t CollectOwner(const _tagDTBRQU*, const uint8_t* key, uint32_t, void* data) {
  static_cast<std::vector<SVC_GUID>*>(data)->push_back(DtbGetObjectId(key));
  return SVC_OK;
}

uint32_t Build(MediaIndex& index) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  std::vector<SVC_GUID> owners;
  uint32_t status = DtbClsEnumProperties(engine, nullptr, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY,
                                         CollectOwner, &owners);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
  for (const SVC_GUID& owner : owners) {
    status = DtbClsGetProperty(engine, &owner, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES,
                               DTB_OPTION_UNCHECKED, property.data());
    // An owner that cannot be read is no medium a walk could find either.
    if (status == SVC_OK) Link(index, KeysOf(owner, property.data()));
  }
  explicit_bzero(property.data(), property.size());
  return SVC_OK;
}

}  // namespace

uint32_t PrvBuildMediaIndex() {
  Drop();
  try {
    g_index = new MediaIndex;
    const uint32_t status = Build(*g_index);
    if (status != SVC_OK) Drop();
    return status;
  } catch (const std::bad_alloc&) {
    Drop();
    return SVC_NO_MEMORY;
  }
}

void PrvReleaseMediaIndex() {
  Drop();
}

void PrvMediaIndexNoteProperty(const SVC_GUID& objectId, const uint8_t* property, uint32_t length) {
  if (g_index == nullptr) return;
  try {
    // A short store leaves zeros after what it wrote.
    std::vector<uint8_t> stored(DTB_MEDIA_PROPERTY_BYTES);
    if (property != nullptr)
      std::memcpy(stored.data(), property, std::min<size_t>(length, stored.size()));
    Link(*g_index, KeysOf(objectId, stored.data()));
    explicit_bzero(stored.data(), stored.size());
  } catch (const std::bad_alloc&) {
    Drop();
  }
}

void PrvMediaIndexNoteGone(const SVC_GUID& objectId) {
  if (g_index != nullptr) Unlink(*g_index, objectId.data[3]);
}

bool PrvMediaIndexCandidates(DtbMediaKey kind, const void* key, std::vector<SVC_GUID>* ids) {
  if (g_index == nullptr || ids == nullptr) return false;
  try {
    const std::string text = kind == DtbMediaKey::UNIQUE_ID
                                 ? std::string(static_cast<const char*>(key), 16)
                                 : std::string(static_cast<const char*>(key));
    ids->clear();
    const auto slot = g_index->byKey.find(Slot(kind, text));
    if (slot == g_index->byKey.end()) return true;
    for (const uint32_t record : slot->second) ids->push_back(g_index->byRecord.at(record).id);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
