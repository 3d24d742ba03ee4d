// A catalog for the device controller that refuses every call, for tests and fuzz targets that
// run the controller without one: nothing leaves the process.
#pragma once

#include "dcsxalloc_int.h"
#include "sup/status.h"

namespace refusing_catalog {

inline uint32_t NoContext(SVC_HANDLE*) {
  return 1001;
}
inline uint32_t Refuse(SVC_HANDLE, const _tagDTBTKT*) {
  return 1001;
}
inline uint32_t NoView(SVC_HANDLE, SVC_HANDLE*) {
  return 1001;
}
inline uint32_t NoObject(SVC_HANDLE, const SVC_GUID*, uint32_t, DTBOBJECT*) {
  return 1001;
}
inline uint32_t NoTask(SVC_HANDLE, SVC_HANDLE, DTBOBJECT*) {
  return 1001;
}
inline uint32_t Released(SVC_HANDLE) {
  return SVC_OK;
}
inline const DCS_CATALOG_CALLS kCalls = {NoContext, Refuse, NoView, NoObject,
                                         NoTask,    Released, Released};

}  // namespace refusing_catalog
