// Media rotation of backup jobs: the set group bookkeeping after a run, the media folders of
// the sets, and the reset of a job that stops rotating.
#include <cstring>

#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxjob_int.h"
#include "dbsxrot_int.h"
#include "dbsxstore_int.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

enum : uint32_t {
  kAtMediaSets = 72,
  kMediaSetBytes = 32,
  kAtCount = 8,
  kAtCurrent = 12,
  kStateRunBytes = 528,
  kAtCopySetName = 1056,
  kNameBytes = 256,
};

// The fields of the media settings a reset keeps: (offset, length).
struct Kept {
  uint32_t at;
  uint32_t length;
};
// Offsets as the device options record lays them out: the second text, the devices, their kinds
// and the stream distribution words.
constexpr Kept kKeptFields[] = {{0, 4}, {276, 128}, {660, 256}, {916, 64}, {980, 12}};

}  // namespace

void PrvRotAdvanceSet(uint8_t* schedule, uint32_t group) {
  if (schedule == nullptr || group >= DTB_ROTATION_GROUPS) return;
  uint8_t* record = schedule + kAtMediaSets + group * kMediaSetBytes;
  if (GetU32(record) == 0) return;
  uint32_t count = GetU32(record + kAtCount);
  if (count == 0) count = 1;
  uint32_t next = GetU32(record + kAtCurrent) + 1;
  if (next >= count) next = 0;
  PutU32(record + kAtCurrent, next);
}

uint32_t PrvRotAddRotationComponent(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                    const char* name, SVC_GUID* folderId) {
  if (request == nullptr || parentId == nullptr || name == nullptr || folderId == nullptr)
    return SVC_BAD_ARGUMENT;
  SVC_GUID found{};
  if (DtbClsFindObject(request, parentId, name, 0, &found) == SVC_OK) {
    _tagDTBOBJECT object{};
    if (DtbClsGetObject(request, &found, 0, &object) == SVC_OK &&
        object.classId == DTB_CLASS_MEDIA_CONTAINER) {
      *folderId = found;
      return SVC_OK;
    }
  }
  const uint32_t status =
      DtbClsAddSimpleObject(request, parentId, 0, DTB_CLASS_JOB_MEDIA, 0, name, folderId);
  return status == SVC_ALREADY_PRESENT ? SVC_OK : status;
}

uint32_t PrvRotSetupNonRotation(const _tagDTBRQU* request, const SVC_GUID* jobId) {
  if (request == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t old[DTB_DEVICE_OPTIONS_BYTES] = {};
  uint32_t status =
      DtbClsGetProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof old, 0, old);
  if (status != SVC_OK) return status;
  status = DtbClsDeleteProperty(request, jobId, 0, DTB_PROPERTY_DEVICE_OPTIONS);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  uint8_t fresh[DTB_DEVICE_OPTIONS_BYTES] = {};
  status = DtbClsGetProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof fresh, 0, fresh);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(
        DtbClsPutProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof old, 0, old));
    return status;
  }
  for (const Kept& field : kKeptFields) std::memcpy(fresh + field.at, old + field.at, field.length);
  status = DtbClsPutProperty(request, jobId, DTB_PROPERTY_DEVICE_OPTIONS, sizeof fresh, 0, fresh);
  if (status != SVC_OK) return status;
  uint8_t state[DTB_ROTATION_STATE_BYTES] = {};
  status = DtbClsGetProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE, sizeof state, 0, state);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  std::memset(state, 0, kStateRunBytes);
  std::memset(state + kAtCopySetName, 0, kNameBytes);
  return DtbClsPutProperty(request, jobId, DTB_PROPERTY_ROTATION_STATE, sizeof state, 0, state);
}
