// A world for the Windows layer's calls that take their texts from the support catalog: the
// kernel services that catalogs need, and the build's catalog loaded.
#pragma once

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "kernel_services.h"
#include "message_int.h"
#include "world_fixture.h"

class CatalogWorldFixture : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    KernelServices::Start();
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
    ASSERT_EQ(PrvSupLoadMessage(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(PrvSupUnloadMessage(), 0u);
    PrvSetResourceDirectory(nullptr);
    KernelServices::Stop();
    WorldFixture::TearDown();
  }
};
