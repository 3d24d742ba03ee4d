// Internal side of the job renderers: the Render slots of the job families, each run after
// the task renderer through its base class.
#pragma once

#include <cstdint>

#include "dtb/render.h"

uint32_t PrvRender_OBJ_PUR_BVR_JOB(void* request);
uint32_t PrvRender_CNT_JOB_COPY(void* request);
uint32_t PrvRender_OBJ_PUR_ELEMTST_JOB(void* request);
uint32_t PrvRender_OBJ_JOB_OF_JOBS(void* request);
uint32_t PrvRender_OBJ_PUR_ELEMENT_JOB(void* request);

// The families' action renderers over a task status record, and the media jobs' actions.
uint32_t LclBVRRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry);
uint32_t LclCpyRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry);
uint32_t LclELTRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry);
uint32_t LclJOJRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry);
uint32_t LclRenderActions(_tagDTBRENDERER* r, const uint8_t* task);
