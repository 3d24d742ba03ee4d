// The two questions of the recovery environment that a test answers, the kernel's
// disaster-recovery mode and Windows PE, as rows of a table, and the error a call threw.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "global_int.h"
#include "kglobal.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/identity.h"
#include "sup/kernel.h"

namespace vam_test {

struct Mode {
  bool drMode;
  bool winpe;
};

constexpr Mode kModes[] = {{false, false}, {false, true}, {true, false}, {true, true}};

inline std::string ModeName(::testing::TestParamInfo<Mode> const& info) {
  return std::string(info.param.drMode ? "DrMode" : "Running") +
         (info.param.winpe ? "UnderWindowsPe" : "");
}

// Windows PE lasts until the world's global data goes; the mode is left by LeaveModes.
inline void EnterModes(Mode mode) {
  if (mode.drMode) SvcGetGlobalDataEx()->startFlags.fetch_or(SVC_START_DR_MODE);
  if (mode.winpe) SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
}

inline void LeaveModes() {
  SvcGetGlobalDataEx()->startFlags.fetch_and(~uint32_t{SVC_START_DR_MODE});
}

// The error the body threw; fails the test when it returned.
template <typename Body>
KB::KError Thrown(Body&& body) {
  try {
    body();
  } catch (KB::KError const& error) {
    return error;
  }
  ADD_FAILURE() << "nothing thrown";
  return KB::KError();
}

}  // namespace vam_test
