// The runners of backup, restore and verify jobs, copy jobs and media jobs. They move data
// through the data stream and the device controller, which come with the data path; until
// then a run of such a job ends at once with 3, so no task reports work it did not do as done.
#include "dbsxtsk_int.h"
#include "sup/status.h"

uint32_t PrvRunTask_BVR(DTBTASK*) {
  return SVC_NOT_HANDLED;
}

uint32_t PrvRunTask_Copy(DTBTASK*) {
  return SVC_NOT_HANDLED;
}

uint32_t PrvRunTask_Element(DTBTASK*) {
  return SVC_NOT_HANDLED;
}
