// A stand-in for the catalog's property records in the console's tests: for the properties a
// test names, reads answer its bytes and writes are kept for the test instead of being sent;
// object records can be changed as they come back. Every other call reaches the catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dtb/records.h"
#include "sup/guid.h"

namespace record_standin {

struct Write {
  SVC_GUID object;
  uint32_t propertyId;
  std::vector<uint8_t> bytes;
  uint32_t options;
};

// Reads of the property answer the bytes (a shorter answer than asked for fills no more) and
// its writes are kept.
void Serve(uint32_t propertyId, std::vector<uint8_t> bytes);
// Writes of the served property answer the status and are not kept (0: kept again).
void Refuse(uint32_t propertyId, uint32_t status);
// Applied to every object record read, after the catalog's answer.
void ChangeObjects(std::function<void(_tagDTBOBJECT*)> change);
// The writes of the served properties, in order.
const std::vector<Write>& Writes();
// Nothing served, no change, no writes.
void Reset();

}  // namespace record_standin
