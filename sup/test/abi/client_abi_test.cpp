// The catalog client's contexts, views and filters, the script engine's registries and the
// compile-error reporter are reachable by their C names from the shared library alone.
#include <gtest/gtest.h>

#include "dtb/filter.h"
#include "dtb/sdk.h"
#include "scr/script.h"
#include "sup/kernel.h"
#include "sup/scrcerr.h"

namespace {

// Nothing here starts the kernel: only calls that need no kernel, or answer without one.
TEST(ClientAbiTest, CatalogClientAndScriptEngineAreExported) {
  DTBFILTER filter{};
  EntSetDefaultFilter(7, &filter);
  EXPECT_EQ(filter.viewType, 7u);
  EXPECT_EQ(filter.filterFlags & 0x1u, 0x1u);

  _tagSCR_MODULE unregistered{};
  EXPECT_EQ(SeDeregisterModule(&unregistered), 0u);
  EXPECT_EQ(PrvCompileError(nullptr, 0, 0, nullptr), 0u);

  SVC_HANDLE context = 0x55;
  SVC_HANDLE view = 0x66;
  EXPECT_EQ(KbSdkInitializeAndLogin(nullptr, "", "user", "password", &context, &view, 0), 64u);
  EXPECT_EQ(context, 0x55u);
  EXPECT_EQ(view, 0x66u);
}

}  // namespace
