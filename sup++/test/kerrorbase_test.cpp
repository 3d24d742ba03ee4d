// Tests of the error data with the class layer running: the raising convention's trace line
// and the extra value an error can carry.
#include "sup++/kerrorbase.h"

#include <gtest/gtest.h>

#include <string>

#include "kbase_fixture.h"
#include "sup++/kerror.h"
#include "sup++/kstring.h"
#include "sup++/kvariant.h"
#include "sup/status.h"

namespace {

using kbase_fixture::ClassLayerTest;
using KB::KError;
using KB::KErrorBase;

std::string Text(KB::KString const& text) { return static_cast<char const*>(text); }

using KErrorBaseTest = ClassLayerTest;

TEST_F(KErrorBaseTest, RaiseWritesTheSummaryAsDataUnderItsClass) {
  std::string summary;
  try {
    // A function name full of conversions would misbehave if it reached the format.
    KB_RAISE(KB::TRACE_SUP_EXC, SVC_NOT_FOUND, "Find%s%n%d");
  } catch (KError const& error) {
    summary = Text(error.GetSummary());
  }
  ASSERT_NE(summary.find("Location:Find%s%n%d:"), std::string::npos);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_SUP_EXC);
  EXPECT_EQ(lines[0].text, summary);
}

struct InfoCase {
  KB::KVariant info;
  char const* tail;
};

TEST_F(KErrorBaseTest, InfoValueEndsTheSummary) {
  InfoCase const cases[] = {
      {KB::KVariant(7u), "\nInfo:\n7"},
      {KB::KVariant("disk full"), "\nInfo:\ndisk full"},
      {KB::KVariant(), ""},
  };
  for (InfoCase const& c : cases) {
    KError error(KB::TRACE_CRITICAL, 36, KErrorBase::KB_ERROR, 7, "a", "f", nullptr);
    error.SetInfo(c.info);
    error.SetDescription("x");
    std::string head =
        "Exception - Original: 36 - 0x00000024 Mapped:36 Location:f:a:7 Description:'x'";
    EXPECT_EQ(Text(error.GetSummary()), head + c.tail);
    EXPECT_EQ(Text(error.GetInfo().GetString()), Text(c.info.GetString()));
  }
}

TEST_F(KErrorBaseTest, InfoTravelsWithCopiesAndGoesWithAReset) {
  KError error(KB::TRACE_CRITICAL, 36, KErrorBase::KB_ERROR, 7, "a", "f", nullptr);
  error.SetInfo(KB::KVariant("context"));
  KError copied(error);
  error = 5u;
  EXPECT_FALSE(error.GetInfo().IsSet());
  EXPECT_EQ(Text(copied.GetInfo().GetString()), "context");
}

TEST_F(KErrorBaseTest, SettingInfoMapsTheError) {
  KError error(KB::TRACE_CRITICAL, 36, KErrorBase::KB_ERROR, 7, "a", "f", nullptr);
  error.SetInfo(KB::KVariant(1u));
  // Mapped already, so a code set now is not overwritten by a later mapping.
  error.SetCcode(99);
  EXPECT_EQ(error.GetCcode(), 99u);
}

}  // namespace
