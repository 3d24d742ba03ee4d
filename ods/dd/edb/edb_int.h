// The EDB layer's own declarations shared by its sources.
#pragma once

#include <cstdint>
#include <memory>

#include "edb.h"

// A trace line of class EDB; a failure's line also goes to CRITICAL.
void EdbTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void EdbTraceFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The run's transfer buffer and offset: taken from the caller at the start, handed back (and
// the buffer released) at the end of the scope.
class EdbRun {
 public:
  EdbRun(EDB_CONTEXT* ctx, uint64_t* offset);
  ~EdbRun();
  EdbRun(const EdbRun&) = delete;
  EdbRun& operator=(const EdbRun&) = delete;
  uint32_t status() const { return status_; }

 private:
  EDB_CONTEXT* ctx_;
  uint64_t* offset_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t status_ = EDB_STATUS_OK;
};
