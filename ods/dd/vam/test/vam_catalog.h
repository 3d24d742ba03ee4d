// The manager's fixture beside a catalog running in the test's process: objects added under the
// catalog's own root, and a local connection logged in with every right whose catalog context
// holds a view of type 128 bound to a server view.
#pragma once

#include "dbcxctx_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/clipboard.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/view.h"
#include "local_catalog.h"
#include "sup/bytes.h"
#include "vam_fixture.h"

namespace {

class CatalogVamTest : public VamTest {
 protected:
  static constexpr uint32_t kFullRights = 0x7F;
  static constexpr uint32_t kViewType = 128;

  // The catalog's entry; a test may put a recorder in front of the module's.
  virtual SVC_IO_ENTRY CatalogEntry() const { return PrvDtbIoCommand; }

  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(local_catalog::Start(ProgramDirectory(), tree_.path() / "database",
                                                 CatalogEntry(), &catalog_));
    engine_ = DtbGlobals().globalRequest;
    // The catalog's own root, where its paths start.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetFixedObjectId(&engine_, DTB_FIXED_ID_BASE, &root_), SVC_OK);
  }

  void TearDown() override {
    if (view_ != 0) SUP_IGNORE_STATUS(EntReleaseView(view_));
    // The context's release ends its local connection.
    if (catalogContext_ != 0) {
      EXPECT_EQ(EntReleaseContext(catalogContext_), SVC_OK);
    }
    local_catalog::Stop(catalog_);
    VamTest::TearDown();
  }

  SVC_GUID Add(SVC_GUID const& parent, uint32_t classId, char const* name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
              SVC_OK)
        << name;
    return id;
  }

  // The node's own catalog object, where the paths of the manager's objects start.
  void SetHost(SVC_GUID const& host) {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    support->objectId = host;
  }

  _tagDTBPATH PathOf(SVC_GUID const& id) {
    _tagDTBPATH path{};
    EXPECT_EQ(EntGetPath(view_, &id, DTB_NO_STOP_CLASS, sizeof path, &path), SVC_OK);
    return path;
  }

  void Connect() {
    SVC_HANDLE connection = 0;
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection), SVC_OK);
    DTB_LOGIN login{};
    login.connection = connection;
    login.user = SVC_GUID{{0x1002, 1, 2, 3}};
    login.rootRights = kFullRights;
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
    ASSERT_EQ(EntAllocateContext(&catalogContext_), SVC_OK);
    {
      DtbPinnedContext record(catalogContext_);
      ASSERT_EQ(record.status(), SVC_OK);
      record->connection = connection;
      record->state |= DTB_CONTEXT_CONNECTED | DTB_CONTEXT_LOGGED_IN;
    }
    ASSERT_EQ(EntAllocateView(catalogContext_, nullptr, kViewType, &view_), SVC_OK);
    uint8_t body[DTB_VIEW_BODY_BYTES] = {};
    bytes::PutU32(body + 12, kViewType);
    uint8_t reply[8] = {};
    ASSERT_EQ(PrvDtbRequest(connection, DTB_REQUEST_VIEW, body, sizeof body,
                            {reply, sizeof reply, false}),
              SVC_OK);
    DtbPinnedView record(view_);
    ASSERT_EQ(record.status(), SVC_OK);
    record->serverView = bytes::GetU64(reply);
    ASSERT_NE(record->serverView, 0u);
    record->state = DTB_VIEW_ALLOCATED | DTB_VIEW_FILTER_READ | DTB_VIEW_FILTER_CURRENT;
  }

  SVC_HANDLE catalog_ = 0;
  SVC_HANDLE catalogContext_ = 0;
  SVC_HANDLE view_ = 0;
  _tagDTBRQU engine_{};
  SVC_GUID root_{};
};

}  // namespace
