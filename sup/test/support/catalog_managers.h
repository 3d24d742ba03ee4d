// Test fixture for code that reads message catalogs: the kernel managers beneath them and a
// catalog folder of the test's own as the resource directory.
#pragma once

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "kernel_int.h"
#include "message_int.h"
#include "sup/status.h"

namespace catalog_managers {

class CatalogManagersTest : public catalog_fixture::CatalogFolderTest {
 protected:
  void SetUp() override {
    CatalogFolderTest::SetUp();
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
    ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
    PrvSetResourceDirectory(folder_.c_str());
  }
  void TearDown() override {
    PrvSetResourceDirectory(nullptr);
    PrvDeinitMessageManager();
    PrvDeinitHandleManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
    CatalogFolderTest::TearDown();
  }
};

}  // namespace catalog_managers
