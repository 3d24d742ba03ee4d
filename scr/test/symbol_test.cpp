// Tests of compilation symbols and value maps: later names hide earlier ones, scopes drop
// their names, host-module members are copied in on first use with their constants'
// descriptors, and value maps turn values and field values into texts and back.
#include <gtest/gtest.h>

#include <string>

#include "kernel_services.h"
#include "scr/hostcall.h"
#include "scr/script.h"
#include "scr/status.h"
#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "scrlex_int.h"
#include "scrsymbol_int.h"
#include "sup/status.h"

namespace {

uint32_t Function(_tagSCR_CONTEXT*, void*) {
  return SVC_OK;
}

_tagSCR_MEMBER g_members[] = {
    {{}, SCR_MEMBER_MODULE_NUMBER, SCR_MEMBER_OF_MODULE, "describe", nullptr, nullptr, {0x1},
     0xFFFFFFFF, 1, 2, 0, {.function = Function}},
    {{}, SCR_MEMBER_NUMBER_CONSTANT, SCR_MEMBER_OF_MODULE, "answer", nullptr, nullptr, {42}, 0, 0,
     0, 0, {}},
    {{}, SCR_MEMBER_STRING_CONSTANT, SCR_MEMBER_OF_MODULE, "greeting", "hello", nullptr, {0}, 0, 0,
     0, 0, {}},
    {},
};
_tagSCR_MODULE g_module = {{}, "symmod", nullptr, nullptr, 0};

class SymbolTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { KernelServices::Start(); }
  static void TearDownTestSuite() { KernelServices::Stop(); }
  void SetUp() override {
    ASSERT_EQ(SeRegisterModule(&g_module, g_members), SVC_OK);
    ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
    ASSERT_EQ(PrvInitLex(context_), SVC_OK);
  }
  void TearDown() override {
    PrvDeinitLex(context_);
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    EXPECT_EQ(SeDeregisterModule(&g_module), SVC_OK);
  }

  _tagSCR_SYMBOL* Find(const char* name, const char* module = nullptr) {
    _tagSCR_SYMBOL* symbol = nullptr;
    uint32_t status = PrvFindSymbolEx(context_, module, name, &symbol);
    return status == SVC_OK ? symbol : nullptr;
  }
  _tagSCR_SYMBOL* Make(const char* name, uint32_t kind, uint32_t address) {
    _tagSCR_SYMBOL* symbol = nullptr;
    EXPECT_EQ(PrvAllocateSymbol(context_, name, kind, address, &symbol), SVC_OK);
    return symbol;
  }

  _tagSCR_CONTEXT* context_ = nullptr;
};

TEST_F(SymbolTest, ALocalHidesTheGlobalUntilItsScopeEnds) {
  std::string name = "x";
  _tagSCR_SYMBOL* global = Make(name.c_str(), 16, 8);
  name = "y";  // the symbol keeps a copy of its name
  EXPECT_STREQ(global->name, "x");
  PrvIncScope(context_);
  _tagSCR_SYMBOL* local = Make("x", 22, SCR_LOCAL_BASE);
  EXPECT_EQ(local->scopeLevel, 1u);
  EXPECT_EQ(Find("x"), local);
  PrvIncScope(context_);
  _tagSCR_SYMBOL* inner = Make("i", 16, SCR_LOCAL_BASE + 1);
  EXPECT_EQ(Find("i"), inner);
  PrvDecScope(context_);
  EXPECT_EQ(Find("i"), nullptr);
  EXPECT_EQ(Find("x"), local);
  PrvDecScope(context_);
  EXPECT_EQ(Find("x"), global);
  EXPECT_EQ(global->scopeLevel, 0u);
  _tagSCR_SYMBOL* symbol = reinterpret_cast<_tagSCR_SYMBOL*>(uintptr_t{0x5A5A});
  EXPECT_EQ(PrvFindSymbol(context_, "nothing", &symbol), SCR_NO_MODULE_MEMBER);
  EXPECT_EQ(symbol, nullptr);
}

// A module member is copied to the end on its first use; a script name made later hides it,
// except from a lookup that names the module.
TEST_F(SymbolTest, AScriptNameHidesAModuleMember) {
  _tagSCR_SYMBOL* copy = Find("describe");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->kind, SCR_MEMBER_MODULE_NUMBER);
  EXPECT_STREQ(copy->moduleName, "symmod");
  EXPECT_EQ(copy->maximumArguments, 2u);
  EXPECT_EQ(context_->symbols.last, &copy->link);
  EXPECT_EQ(Find("describe"), copy);  // found again, not copied again
  _tagSCR_SYMBOL* variable = Make("describe", 16, 9);
  EXPECT_EQ(Find("describe"), variable);
  EXPECT_EQ(Find("describe", "symmod"), copy);
  EXPECT_EQ(Find("describe", "othermod"), nullptr);
  PrvIncScope(context_);
  PrvDecScope(context_);
  EXPECT_EQ(Find("describe", "symmod"), copy);  // member copies live at level 0
}

TEST_F(SymbolTest, NamedConstantsGetTheirDescriptors) {
  _tagSCR_SYMBOL* number = Find("answer");
  ASSERT_NE(number, nullptr);
  ASSERT_NE(number->address, 0u);
  const _tagSCR_DATA& n = context_->data[number->address];
  EXPECT_EQ(n.type, SCR_DATA_NUMBER);
  EXPECT_EQ(n.value, 42u);
  EXPECT_STREQ(context_->dataSegment + n.name, "42");
  _tagSCR_SYMBOL* text = Find("greeting");
  ASSERT_NE(text, nullptr);
  const _tagSCR_DATA& t = context_->data[text->address];
  EXPECT_EQ(t.type, SCR_DATA_STRING);
  EXPECT_STREQ(context_->dataSegment + t.value, "hello");
  EXPECT_EQ(t.value, t.name);
  EXPECT_EQ(context_->dataCount, text->address + 1);
  // Registration and its undoing leave the constant's text where it is kept.
  EXPECT_STREQ(g_members[2].className, "hello");
  ASSERT_EQ(SeDeregisterModule(&g_module), SVC_OK);
  EXPECT_STREQ(g_members[2].className, "hello");
  EXPECT_EQ(g_members[1].className, nullptr);
  ASSERT_EQ(SeRegisterModule(&g_module, g_members), SVC_OK);
}

TEST_F(SymbolTest, ValueMapsNameValuesAndFields) {
  const SCR_VALUE_MAP field[] = {{0x0F, nullptr}, {1, "one"}, {2, "two"}, {0, nullptr}};
  const SCR_VALUE_MAP plain[] = {{1, "a"}, {7, "b"}, {0, nullptr}};
  struct ToCase {
    const SCR_VALUE_MAP* map;
    uint32_t value;
    uint32_t status;
    const char* text;
  };
  const ToCase to[] = {{field, 0x32, SVC_OK, "two"},  {field, 0x31, SVC_OK, "one"},
                       {field, 0x35, SCR_NOT_IN_MAP, ""}, {plain, 7, SVC_OK, "b"},
                       {plain, 0x17, SCR_NOT_IN_MAP, ""}, {plain, 0, SCR_NOT_IN_MAP, ""}};
  for (const ToCase& c : to) {
    const char* text = "unset";
    EXPECT_EQ(SeMapToString(c.value, c.map, &text), c.status) << c.value;
    EXPECT_STREQ(text, c.text) << c.value;
  }
  struct FromCase {
    const SCR_VALUE_MAP* map;
    const char* text;
    uint32_t before;
    uint32_t status;
    uint32_t after;
  };
  const FromCase from[] = {{field, "two", 0x31, SVC_OK, 0x32},
                           {field, "one", 0xFFFFFFF2, SVC_OK, 0xFFFFFFF1},
                           {field, "three", 0x31, SCR_NOT_IN_MAP, 0x31},
                           {plain, "b", 0x31, SVC_OK, 7},
                           {plain, "B", 0x31, SCR_NOT_IN_MAP, 0x31},
                           {plain, "c", 5, SCR_NOT_IN_MAP, 5}};
  for (const FromCase& c : from) {
    uint32_t value = c.before;
    EXPECT_EQ(SeMapFromString(c.text, c.map, &value), c.status) << c.text;
    EXPECT_EQ(value, c.after) << c.text;
  }
}

}  // namespace
