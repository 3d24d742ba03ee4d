// Object ids in catalog request and reply bodies and in the catalog files: four u32 words,
// little-endian.
#pragma once

#include <cstring>

#include "sup/base.h"
#include "sup/bytes.h"

inline void DtbPutObjectId(uint8_t* at, const SVC_GUID& id) {
  for (int word = 0; word < 4; ++word) bytes::PutU32(at + 4 * word, id.data[word]);
}

inline SVC_GUID DtbGetObjectId(const uint8_t* at) {
  SVC_GUID id{};
  for (int word = 0; word < 4; ++word) id.data[word] = bytes::GetU32(at + 4 * word);
  return id;
}

inline bool DtbSameObjectId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}
