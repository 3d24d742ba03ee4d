// The property record stand-in: the test program links the console's calls of the catalog
// client through these (the linker's wrap of the three calls).
#include "record_standin.h"

#include <cstring>
#include <map>

#include "dtb/object.h"

namespace record_standin {
namespace {

struct State {
  std::map<uint32_t, std::vector<uint8_t>> served;
  std::function<void(_tagDTBOBJECT*)> change;
  std::vector<Write> writes;
  std::map<uint32_t, uint32_t> refused;
};

State& Current() {
  static State* state = new State;
  return *state;
}

}  // namespace

void Serve(uint32_t propertyId, std::vector<uint8_t> bytes) {
  Current().served[propertyId] = std::move(bytes);
}
void Refuse(uint32_t propertyId, uint32_t status) {
  Current().refused[propertyId] = status;
}
void ChangeObjects(std::function<void(_tagDTBOBJECT*)> change) {
  Current().change = std::move(change);
}
const std::vector<Write>& Writes() {
  return Current().writes;
}
void Reset() {
  Current().served.clear();
  Current().change = nullptr;
  Current().writes.clear();
  Current().refused.clear();
}

}  // namespace record_standin

using record_standin::Current;

extern "C" {
uint32_t __real_EntGetProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                               uint32_t size, uint32_t options, void* buffer);
uint32_t __real_EntPutProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                               uint32_t length, uint32_t options, const void* bytes);
uint32_t __real_EntGetObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                             _tagDTBOBJECT* record);

uint32_t __wrap_EntGetProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                               uint32_t size, uint32_t options, void* buffer) {
  const auto served = Current().served.find(propertyId);
  if (served == Current().served.end())
    return __real_EntGetProperty(view, objectId, propertyId, size, options, buffer);
  const std::vector<uint8_t>& bytes = served->second;
  std::memcpy(buffer, bytes.data(), bytes.size() < size ? bytes.size() : size);
  return 0;
}

uint32_t __wrap_EntPutProperty(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t propertyId,
                               uint32_t length, uint32_t options, const void* bytes) {
  if (Current().served.count(propertyId) == 0)
    return __real_EntPutProperty(view, objectId, propertyId, length, options, bytes);
  const auto refused = Current().refused.find(propertyId);
  if (refused != Current().refused.end() && refused->second != 0) return refused->second;
  const auto* from = static_cast<const uint8_t*>(bytes);
  Current().writes.push_back(
      {*objectId, propertyId, std::vector<uint8_t>(from, from + length), options});
  return 0;
}

uint32_t __wrap_EntGetObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                             _tagDTBOBJECT* record) {
  const uint32_t status = __real_EntGetObject(view, objectId, options, record);
  if (status == 0 && Current().change) Current().change(record);
  return status;
}
}
