// Element jobs: the context a job that works on library elements and drives runs with, the
// entries of its element list, and the per-element operations of the loader-arm jobs (move,
// insert, remove) and the device jobs (eject, clean). The operations run on the element job's
// device threads with neither the task lock nor the database lock held; device controller
// calls are made without the task lock.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxtsk_int.h"

enum : uint32_t {
  // Element job classes.
  DTB_JOB_EJECT = 0x354,
  DTB_JOB_MOVE = 0x355,
  DTB_JOB_INSERT = 0x356,
  DTB_JOB_REMOVE = 0x357,
  DTB_JOB_CLEAN = 0x358,
  DTB_ELEMENT_NAME_BYTES = 256,
  DTB_ELEMENT_TEXT_BYTES = 256,
  // Element flags.
  DTB_ELEMENT_OUT_OF_USE = 0x1,  // failed while not one of the job's selections
  DTB_ELEMENT_DONE = 0x2,        // complete or failed; only the first outcome counts
};

// One entry of an element job's element list: an element or device of the job's selections.
struct DTBELJ_ELEMENT {
  SVC_GUID key;
  char name[DTB_ELEMENT_NAME_BYTES];
  uint32_t streamState;  // 0 none, 2 started
  uint32_t flags;        // guarded by the task lock
  uint32_t classId;
  uint32_t inLoader;
  uint32_t target;    // a device thread is started for it
  SVC_HANDLE device;  // the allocation in the device controller
  SVC_GUID loader;
  uint32_t address;
  SVC_GUID secondId;
  uint32_t loadedElement;
  char resultText[DTB_ELEMENT_TEXT_BYTES];
  uint32_t notCounted;  // not one of the job's selections
  uint32_t cleaningArgument;
  uint32_t result;  // the status the element failed with; 0 while it has not
  DTBELJ_ELEMENT* next;
};

struct DTBELJ_CTX;
typedef uint32_t (*DTB_ELEMENT_OPERATION)(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);

// The element job's runner data while the job runs.
struct DTBELJ_CTX {
  DTBTASK* task;
  SVC_HANDLE jobObject;
  _tagDTBRQU jobRequest;
  DTBELJ_ELEMENT* elements;
  uint32_t flags;  // 0x1 import job, 0x2 identify job
  uint32_t categories;
  uint32_t implied;
  uint32_t targetKind;
  DTB_ELEMENT_OPERATION operation;
};

// The loader-arm operation by the job's class (insert, remove, move); 3 for another class.
[[nodiscard]] uint32_t PrvPerformArmOp(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);
// The device operation by the job's class (clean with the element's cleaning argument, eject)
// on the element's device; 3 for another class. The element is complete on 0 and failed with
// the status otherwise.
[[nodiscard]] uint32_t PrvPerformDevOp(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);

// Outcomes of an element: the first one counts, once, in the task's figures. The locked forms
// want the task lock held; the others take it.
uint32_t PrvSignalLockedElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);
uint32_t PrvSignalLockedElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element,
                                      uint32_t status);
uint32_t PrvSignalElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);
uint32_t PrvSignalElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, uint32_t status);

// The loader walks of the insert, remove and move jobs over the target loader's elements.
[[nodiscard]] uint32_t PrvPerformLoaderInsert(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader);
[[nodiscard]] uint32_t PrvPerformLoaderRemove(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader);
[[nodiscard]] uint32_t PrvPerformLoaderMove(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader);
