// Inside the stand-in module: what its data stream and recovery image part (streams.cpp) takes
// from the module's script, log and reply (module.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "sup/base.h"

struct ZsdAnswer {
  bool scripted;  // false: nothing was queued, the status is 3
  uint32_t status;
  std::vector<uint64_t> words;
  std::vector<uint8_t> blob;
};

// Logs the call and takes its next scripted answer.
ZsdAnswer ZsdTake(uint32_t id, uint64_t handle, const std::vector<uint64_t>& words,
                  const std::vector<uint8_t>& blob);
// Sets the reply's body behind the header.
uint32_t ZsdReply(SVC_HANDLE connection, const std::vector<uint8_t>& body);
// The open images of the image service and their sizes.
void ZsdSetImage(uint64_t image, uint64_t size);
bool ZsdImageSize(uint64_t image, uint64_t* size);
void ZsdForgetImage(uint64_t image);

// The data stream's requests 1 to 10 and the image service's 1 and 2; `packet` is the whole
// request, header included.
uint32_t ZsdServeStream(SVC_HANDLE connection, uint32_t id, const uint8_t* packet, uint32_t length);
uint32_t ZsdServeImage(SVC_HANDLE connection, uint32_t id, const uint8_t* packet, uint32_t length);
