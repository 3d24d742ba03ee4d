// Secret fields of records that clients read and write, kept as a medium's passphrase is: a
// client reads them zeroed, and a client's write with a field empty keeps the stored one. The
// store knows no secrets of its own: the areas that own such records hand over their fields
// when the module loads (the jobs: dbsxjobbkp.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "dbsx_int.h"

// `bytes` bytes at `at` of property `propertyId`'s record.
struct DTB_SECRET_FIELD {
  uint32_t propertyId;
  uint32_t at;
  uint32_t bytes;
};

// The fields the store keeps from then on; the table stays the caller's.
void PrvSetSecretFields(const DTB_SECRET_FIELD* fields, uint32_t count);
// Wipes the property's secret fields inside the `length` bytes a client reads.
void PrvHideSecretFields(uint32_t propertyId, uint8_t* record, uint32_t length);
// `kept` gets a copy of the client's record with the stored secret filled in where a field is
// empty and one is stored; false (nothing copied) when no field was filled.
[[nodiscard]] bool PrvKeepSecretFields(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                       uint32_t propertyId, const void* data, uint32_t length,
                                       std::vector<uint8_t>* kept) SUP_REQUIRES(PrvDatabaseLock());
