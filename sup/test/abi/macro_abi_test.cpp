// The product identity, the global record's hand-over and macro expansion are reachable by
// their C names from the shared library alone.
#include <gtest/gtest.h>

#include "sup/identity.h"
#include "sup/macro.h"

namespace {

// Nothing here starts the kernel: the identity fills itself, the built-ins expand, and the
// calls that need the macro manager answer what a stopped one answers.
TEST(MacroAbiTest, IdentityAndExpansionAreExported) {
  _tagOEMDATA* data = nullptr;
  ASSERT_EQ(SvcGetOEMData(&data), 0u);
  EXPECT_EQ(data, SvcGetOEMDataEx());
  EXPECT_EQ(data->buildnumber, 59646u);
  _tagSVCGLOBALDATA* global = nullptr;
  ASSERT_EQ(SvcGetGlobalData(&global), 0u);
  EXPECT_EQ(global, SvcGetGlobalDataEx());
  EXPECT_EQ(SvcIsDrMode(), 0u);
  EXPECT_EQ(SvcGetPublicKeySize(), 445u);
  EXPECT_EQ(SvcGetPublicKey()[0], 0x30);

  char text[64] = "$prefix$config.ini $$";
  ASSERT_EQ(SvcExpandString(sizeof text, text), 0u);
  EXPECT_STREQ(text, "krconfig.ini $");
  char outside[64] = "$inifile$";
  ASSERT_EQ(SvcExpandBuiltInString(sizeof outside, outside), 0u);
  EXPECT_STREQ(outside, "krconfig.ini");
  char none[64] = "$serviceName$";
  ASSERT_EQ(SvcExpandStringEx(0, sizeof none, none), 0u);
  EXPECT_STREQ(none, "KRBackup");
  EXPECT_EQ(SvcSetOemGeneric(0), 0u);

  EXPECT_EQ(SvcSetCustomKey(0, "name", "value"), 3u);
  EXPECT_EQ(SvcRemoveAllCustomKeys(MACRO_OWNER_ALL), 3u);
  SVC_HANDLE context = 1;
  EXPECT_EQ(SvcAllocateMacroContext("Sup: ABI context", &context), 3u);
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(SvcReleaseMacroContext(&context), 0u);
  EXPECT_NE(SvcSetCustomKeyEx(0, 0, "name", "value"), 0u);
  EXPECT_NE(SvcRemoveAllCustomKeysEx(0, 0), 0u);
}

}  // namespace
