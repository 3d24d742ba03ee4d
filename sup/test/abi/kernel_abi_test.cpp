// The kernel's start and stop, the client SDK's entry points and the class layer's start,
// stop and singletons are reachable by their C names from the shared library alone.
#include <gtest/gtest.h>

#include "dtb/sdk.h"
#include "sup++/kglobalapi.h"
#include "sup/kernel.h"

namespace {

// Nothing here starts the kernel: the calls that would need it answer what a stopped kernel
// answers.
TEST(KernelAbiTest, StartStopAndTheClientSdkAreExported) {
  EXPECT_EQ(SvcInitialize(SVC_START_CONNECTION, 0, nullptr), 0u);
  EXPECT_EQ(SvcDeinitialize(SVC_START_CONNECTION), 0u);
  EXPECT_EQ(SvcInitDeinitMessage("%s", "progress"), 0u);
  EXPECT_EQ(SvcLockGlobalData(), 0u);
  EXPECT_EQ(SvcUnlockGlobalData(), 0u);
  EXPECT_EQ(KbSdkInitialize(nullptr), 64u);
  EXPECT_EQ(KbSdkDeInitialize(), 0u);
  EXPECT_EQ(SvcCreateFirewallRule("/opt/kr/bin/krlinsvc", "rule"), 105u);
  EXPECT_EQ(SvcDeleteFirewallRule("/opt/kr/bin/krlinsvc"), 105u);
}

TEST(KernelAbiTest, TheClassLayerStartAndItsSingletonsAreExported) {
  // Without the kernel's handles the class layer cannot start, and leaves nothing.
  EXPECT_NE(SvcInitializeGlobal(), 0u);
  EXPECT_EQ(SvcGetGlobal(), nullptr);
  EXPECT_EQ(SvcGetGlobalLogger(), nullptr);
  EXPECT_EQ(SvcGetCriticalSectionManager(), nullptr);
  EXPECT_EQ(SupGlobal, nullptr);
  EXPECT_EQ(SupCriticalSectionManager, nullptr);
  EXPECT_EQ(SvcDeinitializeGlobal(), 0u);
}

}  // namespace
