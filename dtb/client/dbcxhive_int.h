// Internal side of the client's hive requests: the calls on a connection already held in the
// view frame, which the job logs and the log page share.
#pragma once

#include <cstdint>

#include "sup/base.h"

// One stretch read or written in pieces on the connection; the command is built once and
// reused, so no other request of the connection comes between the pieces. *count becomes the
// bytes read or written, also after a failed piece.
[[nodiscard]] uint32_t PrvDtbReadHive(SVC_HANDLE connection, uint64_t serverView,
                                      uint64_t hiveHandle, uint32_t offset, uint32_t* count,
                                      uint8_t* buffer);
[[nodiscard]] uint32_t PrvDtbWriteHive(SVC_HANDLE connection, uint64_t serverView,
                                       uint64_t hiveHandle, uint32_t offset, uint32_t* count,
                                       const uint8_t* data);
// CONTROL_OBJECT with the code and no variants; the 16-byte value of reply variant 0.
[[nodiscard]] uint32_t PrvDtbControlObjectId(SVC_HANDLE connection, uint64_t serverView,
                                             const SVC_GUID& objectId, uint32_t code,
                                             SVC_GUID* answer);
