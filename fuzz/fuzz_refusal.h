// A class-layer reader of fuzz input may refuse the bytes with one status only: anything else
// that leaves it, or a failed check, ends the run.
#pragma once

#include <cstdint>

#include "fuzz_files.h"
#include "sup++/kerror.h"
#include "sup/status.h"

namespace fuzz_refusal {

using fuzz_files::Require;

template <typename F>
void Refusable(F&& call, uint32_t status = SVC_BAD_ARGUMENT) {
  try {
    call();
  } catch (KB::KError const& error) {
    Require(error.GetCcode() == status);
  }
}

}  // namespace fuzz_refusal
