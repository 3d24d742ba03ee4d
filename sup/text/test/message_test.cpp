// Tests of the message catalogs: catalogs built by the catalog compiler and read back by id,
// the marker texts, languages, reference counting, catalogs that are cut or damaged, the
// themes, and the support library's own catalogs from the program directory.
#include "sup/message.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "message_int.h"
#include "sup/errtext.h"
#include "sup/identity.h"
#include "sup/language.h"
#include "sup/status.h"
#include "sup/theme.h"

namespace {

using catalog_fixture::CatalogFolderTest;
using catalog_fixture::GetU32;
using catalog_fixture::PutU32;
using catalog_fixture::ReadBytes;
using catalog_fixture::WriteBytes;

constexpr uint32_t kGroup = 0x77;

constexpr uint32_t Id(uint32_t number) {
  return kGroup << 16 | number;
}

std::string Loadable(uint32_t id, uint32_t size = 256) {
  std::vector<char> text(size + 1, '\x7F');
  EXPECT_EQ(SvcGetLoadableMessage(id, size, text.data()), SVC_OK);
  EXPECT_EQ(text[size], '\x7F') << "wrote past the size";
  return text.data();
}

std::string InLanguage(uint32_t languageId, uint32_t id, uint32_t size = 256) {
  std::vector<char> text(size + 1, '\x7F');
  EXPECT_EQ(SvcGetLanguageMessage(languageId, id, size, text.data()), SVC_OK);
  EXPECT_EQ(text[size], '\x7F') << "wrote past the size";
  return text.data();
}

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

// English (entry 0) and German texts, with gaps in both tables.
const char kTwoLanguages[] =
    "group 0x77\n"
    "language eng\n"
    "0\tzero\n"
    "1\tone\n"
    "3\tthree \xE2\x82\xAC\n"
    "5\t\n"
    "0 loadable\tthe description of zero\n"
    "2 loadable\tthe description of two, which is long enough to be cut\n"
    "language ger\n"
    "0\tnull\n"
    "3\tdrei\n"
    "6\tsechs\n"
    "2 loadable\tdie Beschreibung von zwei\n";

class MessageTest : public CatalogFolderTest {
 protected:
  void SetUp() override {
    CatalogFolderTest::SetUp();
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
    ASSERT_EQ(SvcSetLanguage("eng"), SVC_OK);
    PrvSetResourceDirectory(folder_.c_str());
    PrvGetMemoryStatistics(&before_);
    descriptors_ = OpenDescriptors();
  }
  void TearDown() override {
    // A test loads a group at most twice; unloading an unloaded group does nothing.
    for (uint32_t group : {kGroup, kGroup + 1, 0x28u, 0x29u}) {
      for (int i = 0; i < 2; ++i) ASSERT_EQ(SvcUnloadMessage(group), SVC_OK);
    }
    ExpectNothingHeld();
    PrvSetOsAllocate(nullptr);
    PrvSetResourceDirectory(nullptr);
    PrvDeinitMessageManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
    CatalogFolderTest::TearDown();
  }

  void Build(const std::string& name, const std::string& source) {
    auto result = Compile(name, source);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  }

  void ExpectNothingHeld() {
    PRV_MEMORY_STATISTICS now;
    PrvGetMemoryStatistics(&now);
    EXPECT_EQ(now.blocksInUse, before_.blocksInUse);
    EXPECT_EQ(now.invalidReleases, before_.invalidReleases);
    EXPECT_EQ(OpenDescriptors(), descriptors_);
  }

  PRV_MEMORY_STATISTICS before_;
  size_t descriptors_ = 0;
};

TEST_F(MessageTest, CompiledTextsComeBackByIdResidentAndLoadable) {
  Build("texts", kTwoLanguages);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(Id(0)), "zero");
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "one");
  EXPECT_STREQ(SvcGetMessagePtr(Id(3)), "three \xE2\x82\xAC");
  EXPECT_STREQ(SvcGetMessagePtr(Id(5)), "");
  EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 0)), "the description of zero");
  EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 2)),
            "the description of two, which is long enough to be cut");
  // Resident ids through the copying form, also those at or beyond the loadable count.
  EXPECT_EQ(Loadable(Id(1)), "one");
  EXPECT_EQ(Loadable(Id(5)), "");
  EXPECT_EQ(Loadable(Id(3)), "three \xE2\x82\xAC");
  EXPECT_EQ(Loadable(0), "");
}

TEST_F(MessageTest, TextsAreCutToWholeCharactersWithinTheSize) {
  Build("texts", kTwoLanguages);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  struct Case {
    uint32_t id;
    uint32_t size;
    const char* expected;
  };
  const Case kCases[] = {
      {Id(MSG_LOADABLE | 2), 8, "the des"},
      {Id(MSG_LOADABLE | 2), 1, ""},
      {Id(3), 8, "three "},
      {Id(3), 9, "three "},  // the euro sign needs three bytes and does not fit
      {Id(3), 10, "three \xE2\x82\xAC"},
      {Id(MSG_LOADABLE | 9), 5, "*MAX"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Loadable(c.id, c.size), c.expected) << std::hex << c.id << " size " << c.size;
  }
  char untouched = 'u';
  EXPECT_EQ(SvcGetLoadableMessage(Id(1), 0, &untouched), SVC_OK);
  EXPECT_EQ(SvcGetLanguageMessage(4, Id(1), 0, &untouched), SVC_OK);
  EXPECT_EQ(untouched, 'u');
}

// Marker texts: which lookup, whether the file is closed first, the id, the text.
struct MarkerCase {
  const char* name;
  enum { kPointer, kLoadable, kLanguage } lookup;
  bool closeFile;
  uint32_t id;
  const char* expected;
};

class MarkerTextTest : public MessageTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTextTest, GivesTheMarkerOrTheText) {
  const MarkerCase& c = GetParam();
  Build("texts", kTwoLanguages);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  if (c.closeFile) {
    ASSERT_EQ(SvcCloseMessageFile(kGroup), SVC_OK);
  }
  switch (c.lookup) {
    case MarkerCase::kPointer:
      EXPECT_STREQ(SvcGetMessagePtr(c.id), c.expected);
      break;
    case MarkerCase::kLoadable:
      EXPECT_EQ(Loadable(c.id), c.expected);
      break;
    case MarkerCase::kLanguage:
      EXPECT_EQ(InLanguage(4, c.id), c.expected);
      break;
  }
}

const MarkerCase kMarkerCases[] = {
    {"PointerIdZero", MarkerCase::kPointer, false, 0, ""},
    {"PointerGroupZero", MarkerCase::kPointer, false, 0x0000FFFF, "*BADGRP*"},
    {"PointerGroup256", MarkerCase::kPointer, false, 0x01000000, "*BADGRP*"},
    {"PointerGroupNotLoaded", MarkerCase::kPointer, false, 0x780000, "*BADGRP*"},
    {"PointerLoadableId", MarkerCase::kPointer, false, Id(MSG_LOADABLE | 0), "*NOTSTC*"},
    {"PointerNumberN", MarkerCase::kPointer, false, Id(7), "*MAXMID*"},
    {"PointerLastNumber", MarkerCase::kPointer, false, Id(0x7FFF), "*MAXMID*"},
    {"PointerGap", MarkerCase::kPointer, false, Id(2), "*BADMID*"},
    {"PointerOnlyInTheOtherLanguage", MarkerCase::kPointer, false, Id(6), "*BADMID*"},
    {"PointerAfterClose", MarkerCase::kPointer, true, Id(1), "one"},
    {"LoadableGroupZero", MarkerCase::kLoadable, false, 0x8001, "*BADGRP*"},
    {"LoadableGroupNotLoaded", MarkerCase::kLoadable, false, 0x788000, "*BADGRP*"},
    {"LoadableIndexM", MarkerCase::kLoadable, false, Id(MSG_LOADABLE | 3), "*MAXMID*"},
    {"LoadableGap", MarkerCase::kLoadable, false, Id(MSG_LOADABLE | 1), "*BADMID*"},
    {"LoadableAfterClose", MarkerCase::kLoadable, true, Id(MSG_LOADABLE | 0), "*NOTDYN*"},
    {"ResidentThroughLoadableAfterClose", MarkerCase::kLoadable, true, Id(3), "three \xE2\x82\xAC"},
    {"ResidentGapThroughLoadable", MarkerCase::kLoadable, false, Id(2), "*BADMID*"},
    {"ResidentNThroughLoadable", MarkerCase::kLoadable, false, Id(7), "*MAXMID*"},
    {"LanguageIdZero", MarkerCase::kLanguage, false, 0, ""},
    {"LanguageGroupNotLoaded", MarkerCase::kLanguage, false, 0x780001, "*BADGRP*"},
    {"LanguageAfterClose", MarkerCase::kLanguage, true, Id(0), "*BADGRP*"},
    {"LanguageLoadableId", MarkerCase::kLanguage, false, Id(MSG_LOADABLE | 2), "*NOTSTC*"},
    {"LanguageNumberN", MarkerCase::kLanguage, false, Id(7), "*MAXMID*"},
    {"LanguageGap", MarkerCase::kLanguage, false, Id(1), "*BADMID*"},
};

INSTANTIATE_TEST_SUITE_P(Markers, MarkerTextTest, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A catalog still loaded when the manager stops goes with it; a manager started again loads
// it anew rather than counting another reference to freed memory.
TEST_F(MessageTest, AStoppedManagerDropsTheCatalogsStillLoaded) {
  Build("texts", kTwoLanguages);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  ASSERT_EQ(PrvDeinitMessageManager(), SVC_OK);
  ExpectNothingHeld();
  EXPECT_STREQ(SvcGetMessagePtr(Id(0)), MSG_MARKER_BAD_GROUP);
  ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "one");
}

TEST_F(MessageTest, TheCurrentLanguageIsChosenIgnoringCaseOrEntryZero) {
  struct Case {
    const char* name;
    const char* source;
    const char* expected;
  };
  const Case kCases[] = {
      {"second", "language ger\n1\teins\nlanguage ENG\n1\tone\n", "one"},
      {"third", "language fre\n1\tun\nlanguage ita\n1\tuno\nlanguage eNg\n1\tone\n", "one"},
      {"fallbk", "language ger\n1\teins\nlanguage fre\n1\tun\n", "eins"},
      {"longer", "language ger\n1\teins\nlanguage en\n1\tone\n", "eins"},
  };
  for (const Case& c : kCases) {
    Build(c.name, c.source);
    ASSERT_EQ(SvcLoadMessage(kGroup, c.name), SVC_OK) << c.name;
    EXPECT_STREQ(SvcGetMessagePtr(Id(1)), c.expected) << c.name;
    ASSERT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
  }
}

TEST_F(MessageTest, ALanguageSwitchLoadsTheCatalogsAgainInTheNewLanguage) {
  Build("texts", kTwoLanguages);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  struct Case {
    const char* language;
    const char* zero;
    const char* loadableTwo;
  };
  const Case kCases[] = {
      {"GER", "null", "die Beschreibung von zwei"},
      {"kor", "zero", "the description of two, which is long enough to be cut"},  // entry 0
      {"ger", "null", "die Beschreibung von zwei"},
      {"eng", "zero", "the description of two, which is long enough to be cut"},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(SvcSetLanguage(c.language), SVC_OK) << c.language;
    EXPECT_STREQ(SvcGetMessagePtr(Id(0)), c.zero) << c.language;
    EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 2)), c.loadableTwo) << c.language;
  }
}

// Catalog texts are the product's own, so their placeholders expand fully; a text that grows
// must not disturb the ones packed after it.
TEST_F(MessageTest, MacrosInTheTextsAreExpanded) {
  Build("macros",
        "language eng\n"
        "0\t$product$\n"
        "1\tafter the product\n"
        "2\t$prefix$sup.msg costs $$5\n"
        "3\t$noSuchKey$ stays\n"
        "0 loadable\tfiles of $product$\n"
        "language ger\n"
        "0\tDateien von $product$\n");
  ASSERT_EQ(SvcLoadMessage(kGroup, "macros"), SVC_OK);
  const std::string product = SvcGetOEMDataEx()->product;
  const std::string prefix = SvcGetOEMDataEx()->prefix;
  ASSERT_GT(product.size(), std::strlen("$product$"));
  EXPECT_EQ(SvcGetMessagePtr(Id(0)), product);
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "after the product");
  EXPECT_EQ(SvcGetMessagePtr(Id(2)), prefix + "sup.msg costs $5");
  EXPECT_STREQ(SvcGetMessagePtr(Id(3)), "$noSuchKey$ stays");
  EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 0)), "files of " + product);
  EXPECT_EQ(Loadable(Id(0)), product);
  EXPECT_EQ(InLanguage(LANGUAGE_ID_GER, Id(0)), "Dateien von " + product);
  // A replacement that does not fit the caller's buffer leaves the placeholder.
  EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 0), 20), "files of $product$");
}

TEST_F(MessageTest, TextsOfAnotherLanguageAreReadFromTheFile) {
  Build("texts", kTwoLanguages);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  struct Case {
    uint32_t languageId;
    uint32_t id;
    uint32_t size;
    const char* expected;
  };
  const Case kCases[] = {
      {4, Id(0), 256, "null"},   // ger, read from the file
      {4, Id(6), 256, "sechs"},  // beyond the English texts, still below N
      {4, Id(6), 4, "sec"},      // cut and terminated
      {1, Id(0), 256, "zero"},   // eng is the entry in use
      {1, Id(2), 256, "*BADMID*"},
      {9, Id(3), 256, "three \xE2\x82\xAC"},  // kor: not in the catalog, entry 0
      {0, Id(1), 256, "one"},                 // no language has id 0
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(InLanguage(c.languageId, c.id, c.size), c.expected)
        << c.languageId << "/" << std::hex << c.id;
  }
}

TEST_F(MessageTest, LoadsAreCountedAndTheLastUnloadFreesTheCatalog) {
  Build("texts", kTwoLanguages);
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  const char* first = SvcGetMessagePtr(Id(1));
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  EXPECT_EQ(SvcGetMessagePtr(Id(1)), first);  // a second load only counts
  ASSERT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "one");
  EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 0)), "the description of zero");
  ASSERT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "*BADGRP*");
  EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 0)), "*BADGRP*");
  ExpectNothingHeld();
  EXPECT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
  EXPECT_EQ(SvcUnloadMessage(0), SVC_OK);
  EXPECT_EQ(SvcUnloadMessage(300), SVC_OK);
  EXPECT_EQ(SvcCloseMessageFile(kGroup), SVC_OK);
  EXPECT_EQ(SvcCloseMessageFile(0), SVC_OK);
}

TEST_F(MessageTest, ReloadKeepsTheTextsAndAClosedCatalogKeepsItsOwn) {
  Build("texts", kTwoLanguages);
  Build("other", "language eng\n1\tother one\n");
  ASSERT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_OK);
  ASSERT_EQ(SvcLoadMessage(kGroup + 1, "other"), SVC_OK);
  ASSERT_EQ(SvcCloseMessageFile(kGroup + 1), SVC_OK);
  EXPECT_EQ(PrvReloadMessageFiles(), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(Id(3)), "three \xE2\x82\xAC");
  EXPECT_EQ(Loadable(Id(MSG_LOADABLE | 0)), "the description of zero");
  EXPECT_STREQ(SvcGetMessagePtr((kGroup + 1) << 16 | 1), "other one");
  ASSERT_EQ(SvcUnloadMessage(kGroup + 1), SVC_OK);
}

TEST_F(MessageTest, TheFileNameIsThePrefixAndSixCharactersOfTheName) {
  Build("abcdef", "language eng\n1\tsix\n");
  ASSERT_EQ(SvcLoadMessage(kGroup, "abcdefgh"), SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "six");
  ASSERT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
  Build(
      "\xC3\xA4"
      "bcdef",
      "language eng\n1\tumlaut\n");
  ASSERT_EQ(SvcLoadMessage(kGroup,
                           "\xC3\xA4"
                           "bcdefg"),
            SVC_OK);
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "umlaut");
}

TEST_F(MessageTest, AMissingFileGives29AndLeavesTheGroupUnloaded) {
  EXPECT_EQ(SvcLoadMessage(kGroup, "absent"), SVC_CATALOG_OPEN);
  EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "*BADGRP*");
  PrvSetResourceDirectory((folder_ / "nowhere").c_str());
  Build("texts", kTwoLanguages);
  EXPECT_EQ(SvcLoadMessage(kGroup, "texts"), SVC_CATALOG_OPEN);
  EXPECT_EQ(SvcLoadMessage(0, "texts"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcLoadMessage(256, "texts"), SVC_BAD_ARGUMENT);
  ExpectNothingHeld();
}

// Every length short of the resident texts and the start of the loadable ones is refused;
// beyond that the catalog loads and its loadable texts come back cut, never read past the end.
TEST_F(MessageTest, EveryCutOfTheFileBeforeTheResidentTextsIsRefused) {
  Build("texts", kTwoLanguages);
  std::vector<uint8_t> whole = ReadBytes(CatalogPath("texts"));
  uint32_t residentEnd =
      std::max(GetU32(whole, 524 + 8) + GetU32(whole, 524 + 12), GetU32(whole, 524 + 16));
  for (size_t length = 0; length < whole.size(); ++length) {
    WriteBytes(CatalogPath("cut"), std::vector<uint8_t>(whole.begin(), whole.begin() + length));
    uint32_t status = SvcLoadMessage(kGroup, "cut");
    if (length < residentEnd) {
      EXPECT_TRUE(status == SVC_SHORT_READ || status == SVC_DAMAGED)
          << "length " << length << " status " << status;
      ASSERT_STREQ(SvcGetMessagePtr(Id(1)), "*BADGRP*") << length;
      continue;
    }
    ASSERT_EQ(status, SVC_OK) << length;
    std::string description = Loadable(Id(MSG_LOADABLE | 2));
    EXPECT_EQ(std::string("the description of two, which is long enough to be cut")
                  .compare(0, description.size(), description),
              0)
        << length;
    ASSERT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
  }
  ExpectNothingHeld();
}

TEST_F(MessageTest, DamagedFieldsAreRefusedWithTheirStatus) {
  Build("texts", kTwoLanguages);
  std::vector<uint8_t> whole = ReadBytes(CatalogPath("texts"));
  uint32_t fileSize = static_cast<uint32_t>(whole.size());
  uint32_t table = GetU32(whole, 524 + 24);
  uint32_t areaSize = GetU32(whole, 524 + 12);
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t value;
    uint32_t expected;
  };
  const Case kCases[] = {
      {"N huge", 512, 0xFFFFFFFF, SVC_DAMAGED},
      {"N beyond the file", 512, fileSize / 4, SVC_DAMAGED},
      {"M huge", 516, 0x40000000, SVC_DAMAGED},
      {"entry unused", 524, 0, SVC_DAMAGED},
      {"resident area beyond the file", 524 + 8, fileSize, SVC_DAMAGED},
      {"resident size beyond the file", 524 + 12, fileSize, SVC_DAMAGED},
      {"resident size huge", 524 + 12, 0xFFFFFFF0, SVC_DAMAGED},
      {"loadable area beyond the file", 524 + 16, fileSize + 1, SVC_DAMAGED},
      {"resident table beyond the file", 524 + 24, fileSize - 8, SVC_DAMAGED},
      {"loadable table beyond the file", 524 + 28, 0xFFFFFFFC, SVC_DAMAGED},
      {"text offset beyond the area", table + 4, areaSize, SVC_DAMAGED},
      {"text running off the area", table + 4, areaSize - 1, SVC_DAMAGED},
      {"unread word", 520, 0xFFFFFFFF, SVC_OK},
      {"loadable size is not read", 524 + 20, 0xFFFFFFFF, SVC_OK},
  };
  // The last byte of the resident area ends its last text (number 5): make it a letter, and
  // drop number 5, so that a text pointing there runs off the area's end.
  whole[GetU32(whole, 524 + 8) + areaSize - 1] = 'x';
  PutU32(whole, table + 5 * 4, 0);
  for (const Case& c : kCases) {
    std::vector<uint8_t> damaged = whole;
    PutU32(damaged, c.offset, c.value);
    WriteBytes(CatalogPath("broken"), damaged);
    EXPECT_EQ(SvcLoadMessage(kGroup, "broken"), c.expected) << c.name;
    if (c.expected == SVC_OK) {
      EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "one") << c.name;
      ASSERT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
    }
    EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "*BADGRP*") << c.name;
    ExpectNothingHeld();
  }
}

TEST_F(MessageTest, AFailedAllocationAtAnyStepGives14AndHoldsNothing) {
  Build("texts", kTwoLanguages);
  static uint32_t allowed;
  auto failAfter = [](uint64_t size, uint32_t kind, void** pointer) -> uint32_t {
    if (allowed == 0) return SVC_NO_MEMORY;
    --allowed;
    return OsdAllocateMemory(size, kind, pointer);
  };
  for (uint32_t step = 0;; ++step) {
    allowed = step;
    PrvSetOsAllocate(failAfter);
    uint32_t status = SvcLoadMessage(kGroup, "texts");
    PrvSetOsAllocate(nullptr);
    if (status == SVC_OK) {
      EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "one");
      ASSERT_EQ(SvcUnloadMessage(kGroup), SVC_OK);
      EXPECT_GT(step, 2u);
      break;
    }
    ASSERT_EQ(status, SVC_NO_MEMORY) << "step " << step;
    EXPECT_STREQ(SvcGetMessagePtr(Id(1)), "*BADGRP*");
    ExpectNothingHeld();
    ASSERT_LT(step, 20u);
  }
  ExpectNothingHeld();
}

// The support library's own catalogs, as the build compiled them.
class OwnCatalogTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
    ASSERT_EQ(SvcLoadMessage(0x28, "xxxsup"), SVC_OK);
    ASSERT_EQ(SvcLoadMessage(0x29, "xxxerr"), SVC_OK);
  }
};

TEST_F(OwnCatalogTest, EveryStatusCodeHasAShortMessageAndADescription) {
  const uint32_t kCodes[] = {
      0,   2,   3,    4,    5,    6,    7,    8,    10,   11,   12,   13,   14,   15,   16,   17,
      18,  19,  20,   21,   22,   23,   24,   25,   28,   29,   30,   32,   33,   34,   35,   36,
      37,  38,  40,   41,   45,   46,   47,   48,   49,   50,   51,   52,   53,   55,   56,   57,
      58,  59,  62,   64,   65,   66,   69,   70,   71,   72,   73,   74,   76,   83,   86,   87,
      88,  91,  93,   95,   96,   99,   100,  101,  102,  103,  104,  105,  109,  112,  117,  122,
      126, 127, 128,  138,  139,  140,  141,  142,  143,  144,  145,  146,  147,  153,  154,  157,
      158, 165, 168,  170,  171,  176,  179,  180,  189,  190,  191,  194,  195,  197,  200,  202,
      203, 207, 3011, 3012, 3013, 3017, 3019, 3020, 3021, 3022, 3024, 3026, 3032, 3041, 3042, 3056};
  for (uint32_t code : kCodes) {
    const char* message = SvcGetMessagePtr(0x290000 | code);
    EXPECT_NE(message[0], '*') << code;
    EXPECT_NE(message[0], '\0') << code;
    EXPECT_STREQ(SvcGetErrorMessage(code), message) << code;
    std::string description = Loadable(0x290000 | MSG_LOADABLE | code, 512);
    EXPECT_NE(description[0], '*') << code;
    EXPECT_GT(description.size(), std::strlen(message)) << code;
  }
  EXPECT_STREQ(SvcGetErrorMessage(64), "Not found");
  EXPECT_STREQ(SvcGetErrorMessage(9), SvcGetMessagePtr(0x2800B7));
  EXPECT_STREQ(SvcGetErrorMessage(9), "Unknown error");
}

TEST_F(OwnCatalogTest, TheSupportTextsThatTheLibraryUsesArePresent) {
  std::vector<uint32_t> ids = {
      0x280001, 0x280004, 0x280006, 0x280009, 0x280018, 0x280023, 0x280024, 0x280025, 0x280026,
      0x280027, 0x280028, 0x280029, 0x28002A, 0x280031, 0x280032, 0x280033, 0x280034, 0x280035,
      0x280036, 0x280038, 0x280039, 0x28003A, 0x28003C, 0x28003D, 0x28003E, 0x280040, 0x280041,
      0x280042, 0x280043, 0x28005E, 0x28005F, 0x280060, 0x280062, 0x280063, 0x280064, 0x280065,
      0x280066, 0x280067, 0x280068, 0x280069, 0x28006F, 0x280070, 0x280071, 0x280072, 0x280073,
      0x280074, 0x280075, 0x280079, 0x28007B, 0x28007F, 0x280080, 0x280081, 0x280082, 0x280084,
      0x280085, 0x280086, 0x280087, 0x280088, 0x280089, 0x28008A, 0x2800B3, 0x2800B5, 0x2800B6,
      0x2800B7, 0x2800B8, 0x2800B9, 0x2800BA, 0x2800BB, 0x2800BE, 0x2800BF, 0x2800C0, 0x2800C2,
      0x2800C3, 0x2800C4, 0x2800C5, 0x2800D8, 0x2801A0, 0x2805E4, 0x280957};
  for (uint32_t id = 0x28000C; id <= 0x280016; ++id) ids.push_back(id);
  for (uint32_t id = 0x280044; id <= 0x280049; ++id) ids.push_back(id);
  for (uint32_t id = 0x28004E; id <= 0x28005D; ++id) ids.push_back(id);
  for (uint32_t id = 0x2800AC; id <= 0x2800B2; ++id) ids.push_back(id);
  for (uint32_t id = 0x280187; id <= 0x28019B; ++id) ids.push_back(id);
  for (uint32_t id = 0x2808A5; id <= 0x2808ED; ++id) ids.push_back(id);
  for (uint32_t id : ids) {
    const char* text = SvcGetMessagePtr(id);
    EXPECT_NE(text[0], '*') << std::hex << id;
    EXPECT_NE(text[0], '\0') << std::hex << id;
  }
  EXPECT_STREQ(SvcGetMessagePtr(0x280008), "");  // the suffix that adds nothing
  EXPECT_STREQ(SvcGetMessagePtr(0x2808A6), "st");
  EXPECT_STREQ(SvcGetMessagePtr(0x2808BB), "nd");
  EXPECT_STREQ(SvcGetMessagePtr(0x2808C6), "Sun");
  EXPECT_STREQ(SvcGetMessagePtr(0x2808EB), "December");
  EXPECT_STREQ(SvcGetMessagePtr(0x2800B5), "status ");
  EXPECT_STREQ(SvcGetMessagePtr(0x28003C) + std::strlen(SvcGetMessagePtr(0x28003C)) - 2, "\r\n");
  EXPECT_STRNE(SvcGetMessagePtr(0x280040), SvcGetMessagePtr(0x280041));
  EXPECT_STRNE(SvcGetMessagePtr(0x280041), SvcGetMessagePtr(0x280042));
}

TEST_F(OwnCatalogTest, ThemesGiveTheTableAndTheirNames) {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetNumberOfThemes(&count), SVC_OK);
  EXPECT_EQ(count, 10u);
  struct Case {
    uint32_t index;
    uint32_t colours[THEME_COLOURS];
    const char* fullName;
  };
  const Case kCases[] = {
      {0,
       {0xA7A7A7, 0xFFFFFF, 0xE7E7E7, 0xDDDEE1, 0x646464, 0x8D8D8D, 0xA7A7A7, 0xE7E7E7, 0, 0},
       "Silver"},
      {5,
       {0xAA9A6E, 0xF6F4D9, 0xF6F4D9, 0xEBE8BA, 0x79690D, 0xAA9B3E, 0xDAD179, 0xF6F4D9, 0, 0},
       "Sand"},
      {8,
       {0x8CBCC6, 0xEEFAFB, 0xEEFAFB, 0xD8E7EA, 0x17598E, 0x2485D5, 0x8CBCC6, 0xEEFAFB, 0, 0},
       "Teal"},
      {9,
       {0x808080, 0xC0C0C0, 0xC0C0C0, 0xC0C0C0, 0x000000, 0x000000, 0xC0C0C0, 0xC0C0C0, 0, 0},
       "Classic"},
  };
  for (const Case& c : kCases) {
    const SVC_THEME* theme = nullptr;
    ASSERT_EQ(SvcGetTheme(0x1234, c.index, &theme), SVC_OK);
    ASSERT_NE(theme, nullptr);
    EXPECT_EQ(theme->resourceNameId, 0x280188 + c.index);
    EXPECT_EQ(theme->fullNameId, 0x280192 + c.index);
    EXPECT_STREQ(theme->editionPrefix, "");
    for (uint32_t k = 0; k < THEME_COLOURS; ++k) {
      EXPECT_EQ(theme->colours[k], c.colours[k]) << "theme " << c.index << " colour " << k + 1;
    }
    char name[64];
    EXPECT_EQ(SvcGetThemeFullName(c.index, sizeof name, name), SVC_OK);
    EXPECT_STREQ(name, c.fullName);
  }
}

TEST_F(OwnCatalogTest, EditionsWithoutAThemeFallBackToTheDefaultNames) {
  char text[64];
  ASSERT_EQ(SvcGetEditionThemeResourceName(0x1234, 0, sizeof text, text), SVC_OK);
  EXPECT_EQ(std::string(text),
            std::string(SvcGetMessagePtr(0x280187)) + SvcGetMessagePtr(0x280188));
  EXPECT_STREQ(text, "standardsilver");
  ASSERT_EQ(SvcGetEditionThemeResourceName(7, 3, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "standardlavender");
  ASSERT_EQ(SvcGetEditionThemeResourceName(7, 3, 11, text), SVC_OK);
  EXPECT_STREQ(text, "standardla");
  ASSERT_EQ(SvcGetEditionResourceName(7, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "standard");
  ASSERT_EQ(SvcGetThemeResourceName(7, 0, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "silver");
  ASSERT_EQ(SvcGetThemeResourceName(7, 9, 4, text), SVC_OK);
  EXPECT_STREQ(text, "cla");
}

TEST_F(OwnCatalogTest, ThemeIndexesBeyondNineAreRefused) {
  const SVC_THEME* theme = nullptr;
  ASSERT_EQ(SvcGetTheme(0, 9, &theme), SVC_OK);
  EXPECT_EQ(SvcGetTheme(0, 10, &theme), SVC_BAD_ARGUMENT);
  EXPECT_EQ(theme, nullptr);
  char text[16] = "untouched";
  EXPECT_EQ(SvcGetThemeFullName(10, sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(SvcGetThemeResourceName(0, 0xFFFFFFFF, sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetEditionThemeResourceName(0, 10, sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_STREQ(text, "");
}

}  // namespace
