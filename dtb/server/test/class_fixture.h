// Test fixture for the server class handlers: a running catalog (the store fixture's) with
// short forms of the engine calls the handlers serve.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "dbsxclass_int.h"
#include "store_fixture.h"

namespace class_fixture {

using namespace store_fixture;

class ClassHandlerTest : public StoreTest {
 protected:
  bool Stored(const SVC_GUID& id, uint32_t property) {
    uint32_t record = 0;
    return PropertyRecord(id, property, &record) == SVC_OK;
  }
  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const char* name, uint32_t options = 0) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, options, classId, 0, name, &id), SVC_OK)
        << name;
    return id;
  }
};

}  // namespace class_fixture
