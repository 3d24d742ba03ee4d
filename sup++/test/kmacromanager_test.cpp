// Tests of chained macro managers: a child's own definitions, then the global ones and the
// built-in macros, then the parent's; the bound of the work buffer; the virtual hand-over.
#include "sup++/kmacromanager.h"

#include <gtest/gtest.h>

#include <string>

#include "kmacro_fixture.h"
#include "sup/macro.h"

namespace {

using KB::KMacroManager;
using KB::KString;
using kmacro_fixture::Text;

class KMacroManagerTest : public kmacro_fixture::MacroLayerTest {};

TEST_F(KMacroManagerTest, ChildThenGlobalAndBuiltInThenParent) {
  // A key of the kernel's global table, which belongs to neither manager. The parent defines the
  // same name below and must lose against it.
  ASSERT_EQ(SvcSetCustomKey(0, "globalKey", "global"), SVC_OK);
  KMacroManager parent(nullptr, "parent");
  KMacroManager child(&parent, "child");
  std::string builtIn = Text(child.ExpandString("$os$"));
  // Proves that the built-in macro is really expanded. Otherwise the $os$ case would compare one
  // unexpanded text with another.
  ASSERT_NE(builtIn, "$os$");
  parent.DefineMacro("parentOnly", "from-parent");
  parent.DefineMacro("both", "parent");
  child.DefineMacro("both", "child");
  parent.DefineMacro("os", "parent-os");
  parent.DefineMacro("globalKey", "parent-global");
  // Each row pits two sources against each other, except for the name that only the parent knows
  // and the one nobody knows, which stays in the text as written.
  struct Case {
    char const* text;
    std::string expected;
  } const cases[] = {
      {"$parentOnly$", "from-parent"},
      {"$both$", "child"},
      {"$os$", builtIn},
      {"$globalKey$", "global"},
      {"$unknown_k4u$", "$unknown_k4u$"},
  };
  for (Case const& c : cases) EXPECT_EQ(Text(child.ExpandString(c.text)), c.expected) << c.text;
  // The parent alone knows nothing of the child.
  EXPECT_EQ(Text(parent.ExpandString("$both$")), "parent");
}

// The child turns "[$outer$]" into "[$inner$]", which it cannot expand further; the parent then
// works on that result and gives "[deep]".
TEST_F(KMacroManagerTest, ChildResultIsExpandedAgainByParent) {
  KMacroManager parent(nullptr, "parent");
  KMacroManager child(&parent, "child");
  child.DefineMacro("outer", "$inner$");
  parent.DefineMacro("inner", "deep");
  EXPECT_EQ(Text(child.ExpandString("[$outer$]")), "[deep]");
}

TEST_F(KMacroManagerTest, WorkBufferBound) {
  KMacroManager manager(nullptr, "manager");
  // The longest text that fits: the terminating zero takes the last of the WORK_BYTES. One more
  // character raises SVC_BAD_ARGUMENT.
  std::string fits(KMacroManager::WORK_BYTES - 1, 'a');
  EXPECT_EQ(Text(manager.ExpandString(fits.c_str())), fits);
  std::string tooLong(KMacroManager::WORK_BYTES, 'a');
  kbase_fixture::Raised raised =
      kbase_fixture::RaisedBy([&] { manager.ExpandString(tooLong.c_str()); });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
}

TEST_F(KMacroManagerTest, FullTableIsNotReported) {
  KMacroManager manager(nullptr, "manager");
  for (uint32_t i = 0; i < MACRO_KEY_COUNT; ++i) {
    manager.DefineMacro(("key" + std::to_string(i)).c_str(), "v");
  }
  EXPECT_NO_THROW(manager.DefineMacro("one-more", "v"));
  // The definition beyond the full table is dropped silently, so its name stays unexpanded, while
  // the earlier key255 still works.
  EXPECT_EQ(Text(manager.ExpandString("$one-more$ $key255$")), "$one-more$ v");
}

// A parent that marks what reaches it: the child hands over through the virtual call.
class MarkingManager : public KMacroManager {
 public:
  MarkingManager() : KMacroManager(nullptr, "marking") {}
  // The qualified call runs the base expansion and avoids calling this override again.
  KString ExpandString(KString const& text) const override {
    return KString("<") + KMacroManager::ExpandString(text) + ">";
  }
};

TEST_F(KMacroManagerTest, ParentReachedThroughVirtualCall) {
  MarkingManager parent;
  KMacroManager child(&parent, "child");
  child.DefineMacro("x", "1");
  // The child makes "1" of "$x$" and the parent adds the brackets. A call bound to the base class
  // would return a bare "1".
  EXPECT_EQ(Text(child.ExpandString("$x$")), "<1>");
}

}  // namespace
