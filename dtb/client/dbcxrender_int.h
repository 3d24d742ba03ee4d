// Internal side of the render frame: attaching a renderer record to a report stream and
// taking it off again, which the report streams' allocation and release call.
#pragma once

#include <cstdint>

#include "sup/base.h"

// Makes the stream's renderer record with the view and the render options and attaches it;
// when attaching fails the record is freed and that status returned.
[[nodiscard]] uint32_t PrvAllocateRender(SVC_HANDLE view, SVC_HANDLE stream, uint32_t options);
// Releases the current object (render step 2 when initialised), detaches the record and frees
// it; the release's status. 36 for a stream without one.
[[nodiscard]] uint32_t PrvReleaseRender(SVC_HANDLE stream);
// The root class's renderer: every page's title, the messages page and the job log pages; 36
// for a render step it does not know.
[[nodiscard]] uint32_t PrvRender_OBJ_PUR_ROOT(void* request);
