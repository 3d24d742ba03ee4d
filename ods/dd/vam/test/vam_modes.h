// Rows of the two recovery marks for tables of cases (every combination, each row named), and
// the error a call threw.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sup++/kerror.h"
#include "vam_recovery.h"

namespace vam_test {

constexpr RecoveryMarks kEveryMarks[] = {
    {false, false}, {false, true}, {true, false}, {true, true}};

inline std::string MarksName(::testing::TestParamInfo<RecoveryMarks> const& info) {
  return std::string(info.param.drMode ? "DrMode" : "Running") +
         (info.param.winpe ? "UnderWindowsPe" : "");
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
