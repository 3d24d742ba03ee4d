// Tests of a loader's element action texts: the element number of the action word is turned
// into the element's object by the loader's class (here a handler of the test's own in the
// loader class's control slot, which the catalog leaves to the loader's class), loads and
// unloads name it, other actions need no lookup, and an element the loader cannot name leaves
// the text empty.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "catalog_service.h"
#include "dbsxctl_int.h"
#include "dbsxvld_int.h"
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/texts.h"
#include "sup/errtext.h"
#include "sup/message.h"

namespace {

using catalog_service::ServiceTest;

constexpr uint32_t kLoader = 0x250;
constexpr uint32_t kVirtualLoader = 0x260;
constexpr uint32_t kSlot = 0x253;

// What the test's loader handler answers, by element number, and how often it was asked.
struct ElementTable {
  std::map<uint32_t, SVC_GUID> elements;
  uint32_t asked = 0;
  bool answerNumber = false;  // a reply that holds no object id
};

ElementTable*& Table() {
  static ElementTable* table = nullptr;
  return table;
}

uint32_t AnswerElement(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code != DTB_CONTROL_ELEMENT) return SVC_NOT_HANDLED;
  ElementTable* table = Table();
  ++table->asked;
  const auto found = table->elements.find(call->variants[0].value.u32);
  if (found == table->elements.end()) return SVC_NOT_FOUND;
  call->variants[0] = SVC_VARIANT{};
  if (table->answerNumber) {
    call->variants[0].type = SVC_VT_NUMBER;
    return SVC_OK;
  }
  call->variants[0].type = SVC_VT_GUID;
  call->variants[0].value.guid = found->second;
  return SVC_OK;
}

std::string Text(uint32_t number) {
  return SvcGetMessagePtr(SvcMessageId(0x28, number));
}

class ElementActionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntGetClass(kLoader, &descriptor_), SVC_OK);
    saved_ = descriptor_->ControlObject;
    descriptor_->ControlObject = AnswerElement;
    Table() = &table_;
    loader_ = Add(root_, kLoader, "Library");
    // Made without its node, so no library is created on one.
    uint32_t added = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      added =
          DtbClsAddSimpleObject(&engine_, &root_, uint32_t{DTB_OPTION_UNCHECKED} | DTB_VLD_NO_NODE,
                                kVirtualLoader, 0, "Virtual library", &virtualLoader_);
    }
    ASSERT_EQ(added, SVC_OK);
    table_.elements[100] = Add(loader_, kSlot, "Slot 1");
    table_.elements[1300] = Add(loader_, kSlot, "Port 1");
  }
  void TearDown() override {
    if (descriptor_ != nullptr) descriptor_->ControlObject = saved_;
    Table() = nullptr;
    ServiceTest::TearDown();
  }

  _tagDTBCLS* descriptor_ = nullptr;
  DTB_CLASS_OPERATION saved_ = nullptr;
  ElementTable table_;
  SVC_GUID loader_{};
  SVC_GUID virtualLoader_{};
};

TEST_F(ElementActionTest, LoadsAndUnloadsNameTheElementTheLoaderFinds) {
  const SVC_HANDLE view = View();
  const struct {
    const SVC_GUID* loader;
    uint32_t word;
    std::string text;
    uint32_t lookups;
  } kCases[] = {
      {&loader_, 3 | (100u << 16), "Loading Slot 1", 1},
      {&loader_, 4 | (1300u << 16), "Unloading Port 1", 1},
      {&loader_, 3 | (101u << 16), "", 1},  // no such element
      {&virtualLoader_, 3 | (100u << 16), "", 0},
      {&loader_, 0 | (100u << 16), Text(0x0364), 0},
      {&loader_, 18, Text(0x0361), 0},
      {&loader_, 23 | (100u << 16), Text(0x0378), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.word & 0xFFFF) + " of element " + std::to_string(c.word >> 16));
    const uint32_t before = table_.asked;
    char text[128] = "x";
    ASSERT_EQ(EntGetElementActionString(view, c.loader, c.word, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(table_.asked - before, c.lookups);
  }
  char small[6] = "x";
  ASSERT_EQ(EntGetElementActionString(view, &loader_, 3 | (100u << 16), sizeof small, small),
            SVC_OK);
  EXPECT_STREQ(small, "Loadi");
}

TEST_F(ElementActionTest, TheElementIdIsTheLoadersAnswerOrItsFailure) {
  const SVC_HANDLE view = View();
  SVC_GUID element{};
  ASSERT_EQ(EntGetElementObjectId(view, &loader_, 1300, &element), SVC_OK);
  EXPECT_TRUE(store_fixture::Same(element, table_.elements[1300]));
  const SVC_GUID before = element;
  EXPECT_EQ(EntGetElementObjectId(view, &loader_, 7, &element), SVC_NOT_FOUND);
  EXPECT_TRUE(store_fixture::Same(element, before)) << "not written on failure";
  table_.answerNumber = true;
  EXPECT_EQ(EntGetElementObjectId(view, &loader_, 100, &element), SVC_DAMAGED);
  EXPECT_EQ(EntGetElementObjectId(view, nullptr, 100, &element), SVC_BAD_ARGUMENT);
}

}  // namespace
