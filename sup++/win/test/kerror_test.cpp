// The Windows build's error mapping: Windows errors take their system message and the status
// SvcExtMapOsError gives, COM results wrapping one are that error, other COM results are 122
// with the catalog's text that what() does not show.
#include "sup++/kerror.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sup/errtext.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

class WindowsErrorTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(world_ / "messages")
        << "[system]\n5=Access is denied.\\r\\n\n2=The system cannot find the file.\\r\\n\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  static KB::KError Make(unsigned int code, KB::KErrorBase::ERROR_TYPE type) {
    return KB::KError(KB::TRACE_SUP_EXC, code, type, 10, "file", "function", nullptr);
  }
};

TEST_F(WindowsErrorTest, WindowsErrorsAndTheComResultsThatWrapThemMapAlike) {
  const struct {
    unsigned int code;
    KB::KErrorBase::ERROR_TYPE type;
    unsigned int original;
    unsigned int mapped;
    const char* description;
  } cases[] = {
      {0x80070005, KB::KErrorBase::COM_ERROR, 5, 99, "Access is denied.  "},
      {5, KB::KErrorBase::WIN32_ERROR, 5, 99, "Access is denied.  "},
      {2, KB::KErrorBase::WIN32_ERROR, 2, 16, "The system cannot find the file.  "},
      {87, KB::KErrorBase::WIN32_ERROR, 87, 122, ""},  // no system message, no mapping row
  };
  for (const auto& c : cases) {
    const KB::KError error = Make(c.code, c.type);
    EXPECT_EQ(error.GetCcode(), c.mapped) << c.code;
    EXPECT_EQ(error.GetType(), KB::KErrorBase::WIN32_ERROR) << c.code;
    EXPECT_EQ(error.GetOriginalCcode(), c.original) << c.code;
    EXPECT_STREQ(error.GetDescription(), c.description) << c.code;
    EXPECT_STREQ(error.what(), c.description) << c.code;
  }
}

TEST_F(WindowsErrorTest, AnotherComResultIs122WithTheCatalogTextButNoWhat) {
  const KB::KError error = Make(0x80004005, KB::KErrorBase::COM_ERROR);
  EXPECT_EQ(error.GetCcode(), SVC_OS_ERROR);
  EXPECT_EQ(error.GetType(), KB::KErrorBase::COM_ERROR);
  EXPECT_STREQ(error.GetDescription(), SvcGetErrorMessage(SVC_OS_ERROR));
  EXPECT_STREQ(error.what(), "");
}

TEST_F(WindowsErrorTest, AssigningACodeMakesAPlainUnmappedStatus) {
  KB::KError error = Make(5, KB::KErrorBase::WIN32_ERROR);
  ASSERT_EQ(error.GetCcode(), 99u);
  error = 36u;
  EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(error.GetOriginalCcode(), 36u);
  EXPECT_EQ(error.GetCcode(), 36u);
}

}  // namespace
