// Internal side of the job renderers: the Render slots of the job families, each run after
// the task renderer through its base class.
#pragma once

#include <cstdint>

uint32_t PrvRender_OBJ_PUR_BVR_JOB(void* request);
uint32_t PrvRender_CNT_JOB_COPY(void* request);
uint32_t PrvRender_OBJ_PUR_ELEMTST_JOB(void* request);
uint32_t PrvRender_OBJ_JOB_OF_JOBS(void* request);
uint32_t PrvRender_OBJ_PUR_ELEMENT_JOB(void* request);
