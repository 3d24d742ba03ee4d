// A catalog for the tasks of the data stream's tests: every login, view and read succeeds,
// the job options carry the compression type the test sets, and the task view is kTaskView.
#pragma once

#include <cstring>

#include "odsxtask_int.h"
#include "sup/status.h"

namespace task_catalog {

constexpr SVC_HANDLE kTaskView = 0x7777;

inline uint32_t g_compression = 0;

inline uint32_t CatAllocateContext(SVC_HANDLE* context) {
  *context = 0x4444;
  return SVC_OK;
}
inline uint32_t CatAuthenticate(SVC_HANDLE, const _tagDTBTKT*) {
  return SVC_OK;
}
inline uint32_t CatConnectView(SVC_HANDLE, SVC_HANDLE, SVC_HANDLE* view) {
  *view = kTaskView;
  return SVC_OK;
}
inline uint32_t CatGetObject(SVC_HANDLE, const SVC_GUID* id, DTBOBJECT* record) {
  *record = DTBOBJECT{};
  record->objectId = *id;
  record->classId = 830;
  return SVC_OK;
}
inline uint32_t CatGetProperty(SVC_HANDLE, const SVC_GUID*, uint32_t property, uint32_t size,
                               void* value) {
  if (property == ODS_JOB_OPTIONS_PROPERTY) {
    std::memset(value, 0, size);
    bytes::PutU32(static_cast<uint8_t*>(value) + 16, g_compression);
    return SVC_OK;
  }
  if (property == ODS_CATALOG_SETTING_PROPERTY) {
    std::memset(value, 0, size);
    return SVC_OK;
  }
  return 1020;
}
inline uint32_t CatRights(const _tagDTBTKT*, const SVC_GUID*, uint32_t* rights) {
  *rights = 0;
  return SVC_OK;
}
inline uint32_t CatStopJob(SVC_HANDLE, const SVC_GUID*, uint32_t) {
  return SVC_OK;
}
inline uint32_t CatLog(SVC_HANDLE, SVC_HANDLE, uint32_t, const SVC_GUID*, const SVC_GUID*,
                       const BVR_PREPOSTCMD_RESULT*) {
  return SVC_OK;
}
inline uint32_t CatRelease(SVC_HANDLE) {
  return SVC_OK;
}
// No job has a path here: "jobpath" stays unset.
inline uint32_t CatPath(SVC_HANDLE, const SVC_GUID*, uint32_t, DTBPATH*) {
  return SVC_NOT_FOUND;
}
// Reports are taken and forgotten.
inline uint32_t CatHostReport(SVC_HANDLE, uint32_t, const uint8_t*, uint32_t) {
  return SVC_OK;
}

constexpr ODS_CATALOG_CALLS kCalls = {
    CatAllocateContext, CatAuthenticate, CatConnectView, CatGetObject,
    CatGetProperty,     CatRights,       CatStopJob,     CatLog,
    CatRelease,         CatRelease,      CatPath,        CatHostReport,
};

}  // namespace task_catalog
