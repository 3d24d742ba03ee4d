// Tests of the client's text builders: option words by group and bit order, job types,
// rights and attribute strings, progress percentages, and element status texts with the
// medium, its label and the tag, built from records and read from the catalog service.
#include "dtb/texts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb/class.h"
#include "dtb/path.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

using catalog_service::ServiceTest;

// Tests the functions that turn option words, class ids, bit masks, counters and element records
// into display text. Most tests run a table of inputs against messages fetched with Text, or
// against literal strings where the exact wording or layout matters. Element records are laid out
// byte by byte with ElementState and formatted through StatusOf, while media and users come from
// the running catalog service. Output buffers usually start with a marker, so that an empty result
// shows the call really wrote it.
const char* Text(uint32_t number) {
  return SvcGetMessagePtr(SvcMessageId(0x28, number));
}

// Lays out a state record: code at 4, value at 8, medium id at 76, medium name at 92 and tag at
// 480. A name of more than 387 characters would run into the tag.
std::vector<uint8_t> ElementState(uint32_t code, uint32_t value, const char* media, const char* tag,
                                  const SVC_GUID* mediaId = nullptr) {
  std::vector<uint8_t> state(DTB_ELEMENT_STATE_BYTES);
  std::memcpy(state.data() + 4, &code, 4);
  std::memcpy(state.data() + 8, &value, 4);
  // Without an id these 16 bytes stay zero, which the status text treats as a medium without a
  // catalog object.
  if (mediaId != nullptr) std::memcpy(state.data() + 76, mediaId, 16);
  std::strcpy(reinterpret_cast<char*>(state.data() + 92), media);
  std::strcpy(reinterpret_cast<char*>(state.data() + 480), tag);
  return state;
}

class TextsTest : public ServiceTest {
 protected:
  std::string StatusOf(SVC_HANDLE view, const std::vector<uint8_t>& state, uint32_t parts,
                       uint32_t withPath = 0, uint32_t size = 512) {
    char text[512] = "x";
    // Success is expected for a small size too: a text that does not fit is cut, not refused. The
    // size may not exceed the 512 bytes of the buffer.
    EXPECT_EQ(EntGetElementStatusStringEx(view, state.data(), nullptr, parts, withPath, size, text),
              SVC_OK);
    return text;
  }
};

// Some masks contain others, so the order of the tests matters: 0x1C00 includes the bits of 0x1800
// but has its own message, and so do 0x3 against 0x1 and 0xC against 0x8. An unknown group gives
// message 0x0333 whatever the options are.
TEST_F(TextsTest, JobOptionWordsTestTheirBitsInOrder) {
  struct Row {
    uint32_t options;
    uint32_t group;
    uint32_t message;
  } rows[] = {
      {0x10000, 0, 0x0325},  {0, 0, 0x0326},          {0x1800, 1, 0x0329}, {0x1C00, 1, 0x0328},
      {0x1000, 1, 0x032A},   {0x0, 1, 0x0327},        {0x40, 2, 0x032B},   {0, 2, 0x032C},
      {0x3, 3, 0x032F},      {0x1, 3, 0x032E},        {0, 3, 0x032D},      {0xC, 4, 0x0330},
      {0x8, 4, 0x0332},      {0x10, 4, 0x0331},       {0x8000, 5, 0x033E}, {0x7FFF, 5, 0x033F},
      {0xFFFFFF, 6, 0x0333}, {0, 0xFFFFFFFF, 0x0333},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.options << " group " << row.group);
    // On two char pointers EXPECT_EQ compares addresses, so the function has to return the
    // catalog's own string.
    EXPECT_EQ(EntGetJobOptionOfType(row.options, row.group), Text(row.message));
  }
  // The address check would pass with any wording, so one text is also compared literally.
  EXPECT_STREQ(EntGetJobOptionOfType(0x1800, 1), "Differential");

  EXPECT_EQ(EntGetDeviceOptionOfType(0x3, 0), Text(0x0348));
  EXPECT_EQ(EntGetDeviceOptionOfType(0x1, 0), Text(0x034A));
  EXPECT_EQ(EntGetDeviceOptionOfType(0x0, 0), Text(0x0349));
  EXPECT_EQ(EntGetDeviceOptionOfType(0x3, 1), Text(0x0333));
  EXPECT_EQ(EntGetCompressionString(0), Text(0x0344));
  EXPECT_EQ(EntGetCompressionString(1), Text(0x0342));
  EXPECT_EQ(EntGetCompressionString(7), Text(0x0346));
}

TEST_F(TextsTest, JobTypesNameTheirClass) {
  EXPECT_EQ(EntGetJobType(0x340), Text(0x0336));
  EXPECT_EQ(EntGetJobType(0x342), Text(0x0337));
  EXPECT_EQ(EntGetJobType(0x341), Text(0x0334));
  _tagDTBCLS* user = nullptr;
  ASSERT_EQ(EntGetClass(OBJ_USER, &user), SVC_OK);
  // A class that is not a job falls back to its own name, and an id without a class to message
  // 0x01DF.
  EXPECT_EQ(EntGetJobType(OBJ_USER), SvcGetMessagePtr(user->nameTextId));
  EXPECT_EQ(EntGetJobType(0xFFF), Text(0x01DF));
}

// A class without its texts shows the catalog's missing-message marker in every list and page
// that names it; a class is also looked up by its name, so two classes must not share one.
TEST_F(TextsTest, EveryRegisteredClassHasItsNameToolTipAndDescription) {
  std::map<std::string, uint32_t> byName;
  size_t classes = 0;
  for (uint32_t id = 0; id < DTB_CLASS_IDS; ++id) {
    const _tagDTBCLS* descriptor = EntGetClassEx(id);
    // Ids without a registered class are gaps in the range, not errors.
    if (descriptor == nullptr) continue;
    ++classes;
    const struct {
      const char* what;
      uint32_t textId;
    } texts[] = {
        {"name", descriptor->nameTextId},
        {"tool tip", descriptor->toolTipTextId},
        {"description", descriptor->descriptionTextId},
    };
    for (const auto& text : texts) {
      const std::string value = SvcGetMessagePtr(text.textId);
      EXPECT_FALSE(value.empty()) << std::hex << "class 0x" << id << " " << text.what;
      EXPECT_EQ(value.find(MSG_MARKER_BAD_ID), std::string::npos)
          << std::hex << "class 0x" << id << " " << text.what << " 0x" << text.textId;
    }
    std::string name = SvcGetMessagePtr(descriptor->nameTextId);
    // Lower case makes names that differ just in case count as shared. The cast is needed because
    // tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When the name is taken, emplace leaves the first entry in place, so at->second is the class
    // that already holds it.
    const auto [at, added] = byName.emplace(name, id);
    EXPECT_TRUE(added) << std::hex << "classes 0x" << at->second << " and 0x" << id
                       << " share the name " << name;
  }
  // With an empty table the loop would check nothing and pass.
  EXPECT_GT(classes, 100u) << "the built-in table is registered";
}

// The letters do not follow the order of the bits: 0x51 is bits 0, 4 and 6 and gives S, R and F.
// Bits without a letter, such as 0x80, leave the dashes as they are.
TEST_F(TextsTest, RightsAndAttributeStringsShowEachBitInItsPlace) {
  struct Row {
    uint32_t rights;
    const char* text;
  } rights[] = {
      {0x00, "[-------]"}, {0x7F, "[SRWCEMF]"}, {0x51, "[SR----F]"},
      {0x20, "[-----M-]"}, {0x80, "[-------]"},
  };
  char text[DTB_RIGHTS_TEXT_BYTES];
  for (const Row& row : rights) {
    ASSERT_EQ(EntGetRightsString(row.rights, text), SVC_OK);
    EXPECT_STREQ(text, row.text) << std::hex << row.rights;
  }
  // The first bracket comes from the attributes and the second from the flags: 0x21 gives H and A,
  // 0x20200 gives L and P.
  struct AttributeRow {
    uint32_t attributes, flags;
    const char* text;
  } attributes[] = {
      {0, 0, "[----] [----]"},
      {0x21, 0x20200, "[H--A] [L--P]"},
      {0x6, 0x11000, "[-SR-] [-DT-]"},
      {0x8, 0x400, "[----] [----]"},
  };
  char attributeText[DTB_ATTRIBUTE_TEXT_BYTES];
  for (const AttributeRow& row : attributes) {
    ASSERT_EQ(EntGetAttributeString(row.attributes, row.flags, attributeText), SVC_OK);
    EXPECT_STREQ(attributeText, row.text) << std::hex << row.attributes << " " << row.flags;
  }
}

TEST_F(TextsTest, ProgressUsesSizesOnlyWhenTheyAreKnown) {
  uint8_t block[48] = {};
  const uint32_t totalCount = 8;
  const uint64_t totalSize = 1000;
  // The totals sit at fixed offsets of a byte block, the count at 36 and the size at 40; memcpy
  // avoids reading or writing through a misaligned pointer.
  std::memcpy(block + 36, &totalCount, 4);
  std::memcpy(block + 40, &totalSize, 8);
  uint32_t percent = 99;
  // Flag 0x20 says that the totals are known. Without it there is no percentage, and the caller's
  // value stays.
  EXPECT_EQ(EntGetStatusPercent(block, 0x10, 500, 2, &percent), SVC_NOT_HANDLED);
  EXPECT_EQ(percent, 99u);
  // With both flags the sizes decide, 500 of 1000; with 0x20 alone the counts do, 2 of 8.
  ASSERT_EQ(EntGetStatusPercent(block, 0x30, 500, 2, &percent), SVC_OK);
  EXPECT_EQ(percent, 50u);
  ASSERT_EQ(EntGetStatusPercent(block, 0x20, 500, 2, &percent), SVC_OK);
  EXPECT_EQ(percent, 25u);
  const uint64_t none = 0;
  // A known but zero total size falls back to the counts, 6 of 8, and so avoids a division by
  // zero.
  std::memcpy(block + 40, &none, 8);
  ASSERT_EQ(EntGetStatusPercent(block, 0x30, 500, 6, &percent), SVC_OK);
  EXPECT_EQ(percent, 75u);
  // 9 of 8 would be 112 percent; the result is held at 100.
  ASSERT_EQ(EntGetStatusPercent(block, 0x20, 0, 9, &percent), SVC_OK);
  EXPECT_EQ(percent, 100u);
}

TEST_F(TextsTest, ElementStatusAddsMediaNameLabelAndTagOnce) {
  SVC_HANDLE view = View();
  const SVC_GUID medium = AddMedium("Tape 7");
  std::vector<uint8_t> info(DTB_MEDIA_INFO_BYTES);
  std::strcpy(reinterpret_cast<char*>(info.data() + 68), "Monday");
  ASSERT_EQ(Put(engine_, medium, DTB_PRP_MEDIA_INFO, info), SVC_OK);
  const SVC_GUID unknown{{9, 9, 9, 9}};

  // In parts, 0x4 asks for the medium together with its label and 0x2 for the tag. A tag equal to
  // the name appears once, and an id the catalog does not know costs just the label. State 0
  // leaves the medium out but keeps the tag. The value is a number for states 1 and 2 and an error
  // code for state 3.
  struct Row {
    const char* name;
    std::vector<uint8_t> state;
    uint32_t parts;
    std::string text;
  } rows[] = {
      {"loaded with label", ElementState(7, 0, "m", "t", &medium), 0x6, "Loaded - m - Monday - t"},
      {"medium unknown", ElementState(7, 0, "m", "t", &unknown), 0x6, "Loaded - m - t"},
      {"no medium id", ElementState(8, 0, "m", "t"), 0x6, "In drive - m - t"},
      {"tag only", ElementState(7, 0, "m", "t", &medium), 0x2, "Loaded - t"},
      {"media only", ElementState(7, 0, "m", "t"), 0x4, "Loaded - m"},
      {"tag is the name", ElementState(7, 0, "AB12", "AB12"), 0x6, "Loaded - AB12"},
      {"unknown state", ElementState(0, 0, "m", "t"), 0x6, "Unknown - t"},
      {"count", ElementState(1, 5, "", ""), 0x6, "Scanning (5)"},
      {"busy", ElementState(2, 3, "", ""), 0x6, "Busy (3)"},
      {"error", ElementState(3, SVC_BAD_ARGUMENT, "", ""), 0x6,
       std::string("Error: ") + SvcGetErrorMessage(SVC_BAD_ARGUMENT)},
      {"empty", ElementState(5, 0, "", "BC1"), 0x2, "Empty - BC1"},
      {"not present", ElementState(255, 0, "", ""), 0, "Not present"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StatusOf(view, row.state, row.parts), row.text);
  }
  // Nine bytes hold the eight characters of "Loaded -" and the terminator.
  EXPECT_EQ(StatusOf(view, rows[0].state, 0x6, 0, 9), "Loaded -");

  // With the path the medium shows by its display path, or by its name in a small buffer.
  char path[512];
  ASSERT_EQ(EntGetDisplayPath(view, &medium, 0x300, sizeof path, path), SVC_OK);
  std::vector<uint8_t> big(4096);
  ASSERT_EQ(EntGetElementStatusStringEx(view, rows[0].state.data(), nullptr, 0x4, 1, 4096,
                                        reinterpret_cast<char*>(big.data())),
            SVC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data())),
            std::string("Loaded - ") + path + " - Monday");
  // The same request with 512 bytes gives the catalog name "Tape 7", not the path and not the "m"
  // from the record.
  EXPECT_EQ(StatusOf(view, rows[0].state, 0x4, 1), "Loaded - Tape 7 - Monday");
}

// The element state is the element handler's to serve; without it the read fails and the
// text stays empty.
TEST_F(TextsTest, ElementStatusOfAnUnreadableStateIsEmpty) {
  SVC_HANDLE view = View();
  const SVC_GUID user = AddUser("Drive 1");
  char text[128] = "x";
  EXPECT_NE(EntGetElementStatusString(view, &user, 0x6, 0, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "");
  const SVC_GUID missing{{7, 7, 7, 7}};
  // The marker is put back before each call, so that each has to empty the buffer itself.
  std::strcpy(text, "x");
  EXPECT_NE(EntGetElementStatusString(view, &missing, 0x6, 0, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "");
  std::strcpy(text, "x");
  EXPECT_NE(EntGetElementStatusStringFromObjectId(view, &missing, 0x6, 0, sizeof text, text),
            SVC_OK);
  EXPECT_STREQ(text, "");
}

// The log page shows each section of a job log under its title message: a title has to name
// what the catalog writes there, or a run's device lines read as errors and its errors as job
// settings. Section numbers as the log writers use them, with the page's title of each.
TEST_F(TextsTest, JobLogSectionsAreTitledByWhatTheirWritersPutThere) {
  const struct {
    uint32_t section;
    uint32_t title;
    const char* text;
  } rows[] = {
      {2, 0x00E9, "Errors"},      {3, 0x00ED, "Job"},     {4, 0x00F4, "Times"},
      {7, 0x00F6, "Devices"},     {8, 0x00FB, "Media"},   {9, 0x00FC, "Machines"},
      {11, 0x00FE, "Cleaning"},   {12, 0x00FF, "Objects"}, {14, 0x00EF, "Copy job"},
      {15, 0x00EE, "Commands"},   {16, 0x00EA, "Selections"},
  };
  // Keyed by the title text, so a second section with the same title fails to insert.
  std::map<std::string, uint32_t> bySection;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.section);
    EXPECT_STREQ(Text(row.title), row.text);
    EXPECT_TRUE(bySection.emplace(Text(row.title), row.section).second) << "shared title";
  }
}

// Actions 3 and 4 need the object's name, and the others ignore the object, which is why a missing
// one does no harm there. Loading a missing object succeeds with an empty text, and the unknown
// action 0xFFFF gets the same message as 23.
TEST_F(TextsTest, ActionTextsNameTheObjectOfLoadsAndUnloads) {
  SVC_HANDLE view = View();
  const SVC_GUID tape = AddMedium("Tape 7");
  const SVC_GUID missing{{7, 7, 7, 7}};
  struct Row {
    uint32_t action;
    const SVC_GUID* object;
    std::string text;
  } rows[] = {
      {0, &missing, Text(0x0364)},      {13, &missing, Text(0x0372)},
      {15, &missing, Text(0x0371)},     {18, &missing, Text(0x0361)},
      {22, &missing, Text(0x0377)},     {23, &missing, Text(0x0378)},
      {0xFFFF, &missing, Text(0x0378)}, {3, &tape, "Loading Tape 7"},
      {4, &tape, "Unloading Tape 7"},   {3, &missing, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    char text[128] = "x";
    ASSERT_EQ(EntGetActionString(view, row.action, row.object, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), row.text);
  }
  // Five characters and the terminator: the text is cut in the middle of a word, and the call
  // still reports success.
  char small[6];
  ASSERT_EQ(EntGetActionString(view, 3, &tape, sizeof small, small), SVC_OK);
  EXPECT_STREQ(small, "Loadi");
}

}  // namespace
