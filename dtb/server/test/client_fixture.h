// Test fixture for the catalog client against the catalog service itself: the store fixture's
// catalog, a local connection of this process logged in with all rights, a client context on
// it and a view of type 7 bound to a server view of that connection, so every client request
// reaches the catalog's request table.
#pragma once

#include <gtest/gtest.h>

#include "dbcxctx_int.h"
#include "dtb/context.h"
#include "dtb/view.h"
#include "store_fixture.h"

namespace store_fixture {

class ClientViewTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
    LogIn(connection_, kFullRights);
    uint8_t body[16] = {};
    Put32(body + 12, 7);
    uint8_t reply[8] = {};
    ASSERT_EQ(PrvDtbRequest(connection_, DTB_REQUEST_VIEW, body, sizeof body,
                            {reply, sizeof reply, false}),
              SVC_OK);
    ASSERT_EQ(EntAllocateContext(&context_), SVC_OK);
    {
      DtbPinnedContext record(context_);
      ASSERT_EQ(record.status(), SVC_OK);
      record->connection = connection_;
      record->state |= DTB_CONTEXT_CONNECTED | DTB_CONTEXT_LOGGED_IN;
    }
    ASSERT_EQ(EntAllocateView(context_, nullptr, 7, &view_), SVC_OK);
    // The view takes the server view made above with the filter it was made with.
    DtbPinnedView record(view_);
    ASSERT_EQ(record.status(), SVC_OK);
    record->serverView = Get64(reply);
    record->state = DTB_VIEW_ALLOCATED | DTB_VIEW_FILTER_READ | DTB_VIEW_FILTER_CURRENT;
  }
  void TearDown() override {
    if (view_ != 0) {
      EXPECT_EQ(EntReleaseView(view_), SVC_OK);
    }
    // The context ends the local connection with its logout.
    if (context_ != 0) {
      EXPECT_EQ(EntReleaseContext(context_), SVC_OK);
    }
    StoreTest::TearDown();
  }

  SVC_HANDLE connection_ = 0;
  SVC_HANDLE context_ = 0;
  SVC_HANDLE view_ = 0;
};

}  // namespace store_fixture
