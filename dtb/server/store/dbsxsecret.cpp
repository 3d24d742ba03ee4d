// Secret fields of the records clients read and write (dbsxsecret_int.h).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dbsxsecret_int.h"
#include "dbsxstore_int.h"
#include "sup/status.h"

namespace {

// Set when the module loads, before any request; read without a lock from then on.
constinit std::atomic<const DTB_SECRET_FIELD*> g_fields{nullptr};
constinit std::atomic<uint32_t> g_count{0};

// Calls visit in table order for each field of the property, which may have several. Before a
// table is set there is nothing to visit.
template <typename Visit>
void ForEachSecretField(uint32_t propertyId, Visit visit) {
  const DTB_SECRET_FIELD* fields = g_fields.load(std::memory_order_acquire);
  const uint32_t count = g_count.load(std::memory_order_acquire);
  if (fields == nullptr) return;
  for (uint32_t i = 0; i < count; ++i)
    if (fields[i].propertyId == propertyId) visit(fields[i]);
}

}  // namespace

void PrvSetSecretFields(const DTB_SECRET_FIELD* fields, uint32_t count) {
  // The count goes first: a reader loads the pointer before the count, so once it sees the first
  // table it also sees that table's count.
  g_count.store(count, std::memory_order_release);
  g_fields.store(fields, std::memory_order_release);
}

void PrvHideSecretFields(uint32_t propertyId, uint8_t* record, uint32_t length) {
  if (record == nullptr) return;
  ForEachSecretField(propertyId, [&](const DTB_SECRET_FIELD& field) {
    // The test keeps length - field.at from wrapping below zero. A field cut off by the end is
    // wiped as far as it goes: with at 100, bytes 64 and length 120, 20 bytes are cleared.
    if (length > field.at) PrvWipe(record + field.at, std::min(length - field.at, field.bytes));
  });
}

bool PrvKeepSecretFields(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t propertyId,
                         const void* data, uint32_t length, std::vector<uint8_t>* kept) {
  if (data == nullptr) return false;
  const auto* record = static_cast<const uint8_t*>(data);
  uint32_t end = 0;
  bool empty = false;
  ForEachSecretField(propertyId, [&](const DTB_SECRET_FIELD& field) {
    // The stored record is read up to the end of its furthest field, even one beyond the client's
    // data, so every offset used on it below is in range.
    end = std::max(end, field.at + field.bytes);
    // A field counts as empty when its first byte is zero, and only if it lies wholly inside the
    // client's data.
    if (length >= field.at + field.bytes && record[field.at] == 0) empty = true;
  });
  if (!empty) return false;
  std::vector<uint8_t> stored(end, 0);
  const uint32_t status = DtbClsGetProperty(request, objectId, propertyId,
                                            static_cast<uint32_t>(stored.size()), 0, stored.data());
  bool found = false;
  if (status == SVC_OK) {
    ForEachSecretField(propertyId, [&](const DTB_SECRET_FIELD& field) {
      if (length < field.at + field.bytes || record[field.at] != 0 || stored[field.at] == 0) return;
      // Copied once, at the first filled field, as a second copy would erase the secrets already
      // put in.
      if (!found) kept->assign(record, record + length);
      found = true;
      std::memcpy(kept->data() + field.at, stored.data() + field.at, field.bytes);
    });
  }
  // Wiped whether or not a field was filled, before the vector gives its memory back. The copy in
  // kept remains for the caller.
  PrvWipe(stored.data(), stored.size());
  return found;
}
