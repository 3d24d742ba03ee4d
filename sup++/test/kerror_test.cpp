// Tests of the class layer's exception as a caller outside the library sees it: only the
// installed headers, no kernel manager started. Codes and their mapping, texts and their
// limits, copies, the summary line and the error raised when the class layer is not running.
#include "sup++/kerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "sup++/kheapptr.h"
#include "sup++/kstring.h"
#include "sup/errtext.h"
#include "sup/status.h"

namespace {

using KB::KError;
using KB::KErrorBase;

// Builds an error whose line is 0 and whose texts are null, so a test varies the code alone. No
// getter has run on the returned object, so the code is still unmapped; a test that needs the
// mapped state has to ask for it, for example with GetCcode().
KError Catalog(unsigned int code) {
  return KError(KB::TRACE_SUP_EXC, code, KErrorBase::KB_ERROR, 0, nullptr, nullptr, nullptr);
}

// Copies the characters, so comparisons go by content and the result stays usable after the
// KString is gone.
std::string Text(KB::KString const& text) {
  return static_cast<char const*>(text);
}

class KErrorCatalogTest : public ::testing::TestWithParam<unsigned int> {};

TEST_P(KErrorCatalogTest, MapsToTheCatalogTextOnFirstUse) {
  unsigned int code = GetParam();
  KError error = Catalog(code);
  EXPECT_TRUE(error.IsErrorSet());
  EXPECT_EQ(error.GetOriginalCcode(), code);
  // No GetCcode() call comes before this line, so the catalog text has to be there without one.
  EXPECT_STREQ(error.GetDescription(), SvcGetErrorMessage(code));
  EXPECT_EQ(error.GetCcode(), code);
  // The multibyte description follows SetDescription only.
  EXPECT_STREQ(error.what(), "");
}

// The expected text is asked of SvcGetErrorMessage() at run time, so the list holds codes only.
// 0xFFFFFFFF, with every bit set, must come back from GetCcode() as it went in.
INSTANTIATE_TEST_SUITE_P(Codes, KErrorCatalogTest,
                         ::testing::Values(SVC_TYPE_MISMATCH, SVC_BAD_ARGUMENT, SVC_NO_MEMORY,
                                           0xFFFFFFFFu));

TEST(KErrorTest, MappedValuesAreReadBeforeAnyMapping) {
  KError error = Catalog(SVC_NOT_READY);
  EXPECT_EQ(error.GetOriginalCcode(), SVC_NOT_READY);
  EXPECT_EQ(error.GetMessageMask(), KB::TRACE_SUP_EXC);
  EXPECT_EQ(error.GetType(), KErrorBase::KB_ERROR);
}

// Pairs an errno value, passed as the error's code, with the kernel status GetCcode() must give
// for it.
struct ErrnoCase {
  int error;
  unsigned int status;
};

class KErrnoErrorTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(KErrnoErrorTest, MapsThroughTheKernelTableWithTheSystemText) {
  ErrnoCase const& c = GetParam();
  SCOPED_TRACE(c.error);
  // ERRNO_ERROR makes the code count as an errno value. The mapped code therefore differs from the
  // original one, whereas a KB_ERROR code maps to itself.
  KError error(KB::TRACE_CRITICAL, static_cast<unsigned int>(c.error), KErrorBase::ERRNO_ERROR, 1,
               "f.cpp", "Open", nullptr);
  EXPECT_EQ(error.GetCcode(), c.status);
  EXPECT_EQ(error.GetOriginalCcode(), static_cast<unsigned int>(c.error));
  EXPECT_STREQ(error.GetDescription(), std::strerror(c.error));
  // For an errno error the mapping fills what() too, with no SetDescription() call; the catalog
  // errors above leave it empty.
  EXPECT_STREQ(error.what(), std::strerror(c.error));
}

// Values the kernel does not list, and errno 0 (a raised error never reads as success), get 122.
INSTANTIATE_TEST_SUITE_P(
    Values, KErrnoErrorTest,
    ::testing::Values(ErrnoCase{ENOENT, SVC_OS_NO_ENTRY}, ErrnoCase{EACCES, SVC_OS_ACCESS},
                      ErrnoCase{EBUSY, SVC_OS_ACCESS}, ErrnoCase{ENOMEM, SVC_NO_MEMORY},
                      ErrnoCase{EROFS, SVC_READ_ONLY}, ErrnoCase{ENOSPC, SVC_OS_NO_SPACE},
                      ErrnoCase{EMFILE, SVC_OS_TOO_MANY_FILES}, ErrnoCase{ECONNRESET, SVC_OS_ERROR},
                      ErrnoCase{0, SVC_OS_ERROR}, ErrnoCase{99999, SVC_OS_ERROR}));

struct SummaryCase {
  unsigned int code;
  unsigned int line;
  char const* file;
  char const* function;
  char const* description;
  char const* summary;
};

class KErrorSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(KErrorSummaryTest, OneLineWithMappedValues) {
  SummaryCase const& c = GetParam();
  KError error(KB::TRACE_CRITICAL, c.code, KErrorBase::KB_ERROR, c.line, c.file, c.function,
               nullptr);
  // Mapping brings its own description, so it is forced before SetDescription(); the summary then
  // has to show the text of the case and not the catalog's.
  error.GetCcode();
  error.SetDescription(c.description);
  EXPECT_EQ(Text(error.GetSummary()), c.summary);
  std::ostringstream stream;
  stream << error;
  EXPECT_EQ(stream.str(), c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Summaries, KErrorSummaryTest,
    ::testing::Values(SummaryCase{36, 7, "a", "f", "x",
                                  "Exception - Original: 36 - 0x00000024 Mapped:36 Location:f:a:7 "
                                  "Description:'x'"},
                      SummaryCase{0xDEADBEEFu, 0, nullptr, nullptr, "",
                                  "Exception - Original: 3735928559 - 0xdeadbeef Mapped:3735928559 "
                                  "Location:::0 Description:''"},
                      // Texts are data, not formats.
                      SummaryCase{
                          5, 12, "%s.cpp", "%n", "100%",
                          "Exception - Original: 5 - 0x00000005 Mapped:5 Location:%n:%s.cpp:12 "
                          "Description:'100%'"}));

TEST(KErrorTest, SummaryMapsFirst) {
  KError error(KB::TRACE_CRITICAL, 36, KErrorBase::KB_ERROR, 7, "a", "f", nullptr);
  std::string expected =
      "Exception - Original: 36 - 0x00000024 Mapped:36 Location:f:a:7 "
      "Description:'" +
      std::string(SvcGetErrorMessage(36)) + "'";
  // Neither GetCcode() nor GetDescription() ran before this, so GetSummary() has to do the mapping
  // itself to show the mapped code and the catalog text.
  EXPECT_EQ(Text(error.GetSummary()), expected);
}

TEST(KErrorTest, SetAfterMappingSticks) {
  KError error = Catalog(SVC_BAD_ARGUMENT);
  // Maps now, so that the values set next replace the mapped ones. A code set before the mapping
  // would be lost, as CopyKeepsTheMappedState shows.
  error.GetCcode();
  error.SetCcode(99);
  error.SetDescription("own text");
  EXPECT_EQ(error.GetCcode(), 99u);
  EXPECT_STREQ(error.GetDescription(), "own text");
  EXPECT_STREQ(error.what(), "own text");
}

TEST(KErrorTest, CopyKeepsTheMappedState) {
  KError error = Catalog(SVC_BAD_ARGUMENT);
  error.GetCcode();
  error.SetCcode(99);
  // The copy must also take over the fact that mapping is done. Otherwise its first GetCcode()
  // would map SVC_BAD_ARGUMENT again and lose the 99.
  KError copied(error);
  EXPECT_EQ(copied.GetCcode(), 99u);
  KError assigned;
  assigned = error;
  EXPECT_EQ(assigned.GetCcode(), 99u);
  EXPECT_TRUE(assigned.IsErrorSet());

  // Not mapped yet: the copy maps on its own.
  KError fresh = Catalog(SVC_NO_MEMORY);
  // Set too early: the object is still unmapped, so the copy's first GetCcode() maps from the
  // original code and overwrites the 99.
  fresh.SetCcode(99);
  KError copyOfFresh(fresh);
  EXPECT_EQ(copyOfFresh.GetCcode(), SVC_NO_MEMORY);
}

TEST(KErrorTest, SelfAssignmentChangesNothing) {
  KError error(KB::TRACE_CRITICAL, 36, KErrorBase::KB_ERROR, 7, "a", "f", nullptr);
  error.SetDescription("x");
  KError& same = error;
  // Source and target are one object, so an assignment that cleared the target before reading the
  // source would lose both texts.
  error = same;
  EXPECT_STREQ(error.GetFile(), "a");
  EXPECT_STREQ(error.what(), "x");
}

TEST(KErrorTest, AssigningACodeResetsToAPlainCode) {
  KError error;
  try {
    throw KError(KB::TRACE_CRITICAL, 36, KErrorBase::KB_ERROR, 7, "a", "f", nullptr);
  } catch (KError const& thrown) {
    // The thrown object ends with the handler, so the assigned error needs its own copy of
    // whatever is read after it.
    error = thrown;
  }
  ASSERT_TRUE(error.IsErrorSet());
  error = 0u;
  EXPECT_FALSE(error.IsErrorSet());
  EXPECT_EQ(error.GetMessageMask(), KB::TRACE_SOFTBUS);
  EXPECT_EQ(error.GetCcode(), 0u);
  EXPECT_EQ(error.GetLine(), 0u);
  EXPECT_STREQ(error.GetFile(), "");
}

TEST(KErrorTest, TextsAreCutAtAWholeCharacter) {
  // 510 ASCII bytes and a two-byte character: the character does not fit the 511 bytes.
  std::string file(510, 'f');
  file += "\xC3\xA9";
  std::string function(700, 'g');
  KError error(KB::TRACE_CRITICAL, 1, KErrorBase::KB_ERROR, 1, file.c_str(), function.c_str(),
               nullptr);
  EXPECT_EQ(std::string(error.GetFile()), std::string(510, 'f'));
  // One-byte characters fill the limit exactly, so 700 of them are cut to 511. The file above
  // stops at 510, because 510 + 2 would make 512.
  EXPECT_EQ(std::string(error.GetFunction()), std::string(511, 'g'));
  error.GetCcode();
  error.SetDescription(function.c_str());
  EXPECT_EQ(std::string(error.GetDescription()), std::string(511, 'g'));
}

TEST(KErrorTest, WhatIsTheDescriptionInTheLocalEncoding) {
  KError error = Catalog(SVC_BAD_ARGUMENT);
  error.GetCcode();
  // The local code page here is ASCII: a character beyond it becomes "#".
  error.SetDescription("caf\xC3\xA9 closed");
  EXPECT_STREQ(error.GetDescription(), "caf\xC3\xA9 closed");
  // The two bytes C3 A9 are one character and give one "#", so the conversion goes by character
  // and not by byte. GetDescription() keeps the UTF-8 text.
  EXPECT_STREQ(error.what(), "caf# closed");
}

TEST(KErrorTest, RaiseThrowsWithTheRaiseSite) {
  unsigned int line = 0;
  try {
    // Holds the number of the line just below, so the raise must directly follow this statement; a
    // line put between them breaks the GetLine() check.
    line = __LINE__ + 1;
    KB_RAISE(KB::TRACE_SUP_EXC, SVC_NOT_FOUND, "Lookup");
  } catch (KError const& error) {
    EXPECT_EQ(error.GetCcode(), SVC_NOT_FOUND);
    EXPECT_EQ(error.GetMessageMask(), KB::TRACE_SUP_EXC);
    EXPECT_STREQ(error.GetFunction(), "Lookup");
    EXPECT_STREQ(error.GetFile(), __FILE__);
    EXPECT_EQ(error.GetLine(), line);
    return;
  }
  // Reached only when KB_RAISE comes back without throwing, since the handler returns.
  FAIL() << "nothing was raised";
}

// No class-layer start in this program: the first class-layer object must fail cleanly.
TEST(KErrorTest, ClassLayerObjectBeforeTheStartIsACleanError) {
  try {
    KB::KHeapPtr<unsigned char> buffer("Sup++: early");
    FAIL() << "built without the class layer";
  } catch (KError const& error) {
    EXPECT_EQ(error.GetCcode(), SVC_BAD_ARGUMENT);
    EXPECT_EQ(error.GetMessageMask(), KB::TRACE_CRITICAL);
    // Looks for the function name only, so the file and line of the raise inside the library may
    // change freely.
    EXPECT_NE(Text(error.GetSummary()).find("Location:Construct:"), std::string::npos);
  }
}

}  // namespace
