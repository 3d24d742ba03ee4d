// The per-element operations of the loader-arm jobs (move, insert, remove) and the device jobs
// (eject, clean). The operations run on the element job's
// device threads with neither the task lock nor the database lock held; device controller
// calls are made without the task lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbsx_int.h"
#include "dbsxelmrun_int.h"
#include "dbsxtsk_int.h"

// Whether the value (a class id, a status) is one of the table's.
template <size_t N>
bool PrvIsOneOf(uint32_t value, const uint32_t (&values)[N]) {
  for (uint32_t each : values)
    if (each == value) return true;
  return false;
}

// The loader-arm operation by the job's class (insert, remove, move); 3 for another class.
[[nodiscard]] uint32_t PrvPerformArmOp(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);
// The device operation by the job's class (clean with the element's cleaning argument, eject)
// on the element's device; 3 for another class. The element is complete on 0 and failed with
// the status otherwise.
[[nodiscard]] uint32_t PrvPerformDevOp(DTBELJ_CTX* context, DTBELJ_ELEMENT* element);

// The loader walks of the insert, remove and move jobs over the target loader's elements.
[[nodiscard]] uint32_t PrvPerformLoaderInsert(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader);
[[nodiscard]] uint32_t PrvPerformLoaderRemove(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader);
[[nodiscard]] uint32_t PrvPerformLoaderMove(DTBELJ_CTX* context, DTBELJ_ELEMENT* loader);
