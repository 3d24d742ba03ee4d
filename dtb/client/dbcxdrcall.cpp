// The recovery image service's client calls as the library ships them while no node offers
// that service: each answers 3 and writes nothing. Test programs link the stand-in's
// forwarding in their place.
#include "dtb/image.h"
#include "sup/status.h"

SUP_STATUS DrAllocateImage(SVC_HANDLE, SVC_HANDLE, uint32_t, uint32_t, uint8_t*, SVC_HANDLE*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS DrGetImageSize(SVC_HANDLE, uint32_t*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS DrReadImage(SVC_HANDLE, uint32_t, uint32_t*, void*) {
  return SVC_NOT_HANDLED;
}
SUP_STATUS DrReleaseImage(SVC_HANDLE) {
  return SVC_NOT_HANDLED;
}
