// Children named as the file-system agent names its objects: in name space 3, which keeps case.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "dbsxdblock_int.h"
#include "dbsxstore_int.h"

namespace keep_case_fixture {

inline SVC_GUID AddKeepingCase(const _tagDTBRQU& engine, const SVC_GUID& parent, uint32_t classId,
                               const char* name) {
  _tagDTBOBJECT object{};
  object.classId = classId;
  object.nameSpace = 3;
  std::strcpy(object.name, name);
  SVC_GUID id{};
  const PrvDatabaseGuard lock;
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(DtbClsAddObject(&engine, &parent, DTB_OPTION_UNCHECKED, &object, &id), SVC_OK)
      << name;
  return id;
}

}  // namespace keep_case_fixture
