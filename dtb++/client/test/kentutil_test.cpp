// Tests of the class client's catalog helpers against the catalog service itself: fixed ids,
// property records, and the agents' logins, whose passwords are stored scrambled, never read
// back by a client, kept by a write that leaves them empty, and refused when too long.
#include "dtb++/kentutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dbsxdrvctl_int.h"
#include "dbsxstore_int.h"
#include "dtb++/kentcontext.h"
#include "dtb/class.h"
#include "dtb/host.h"
#include "handle_fixture.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/scramble.h"

namespace {

using catalog_service::ServiceTest;

// Where a PUT_PROPERTY body carries the record.
constexpr size_t kPutData = 52;

unsigned int RaisedCode(std::function<void()> const& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return 0;
}

class KEntUtilTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    agent_ = Add(root_, 0x600, "Agent");
    view_ = View();
  }

  // As the catalog keeps it, read on the service's own side.
  std::vector<uint8_t> Stored(uint32_t propertyId, uint32_t size) {
    std::vector<uint8_t> record(size, 0xEE);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetProperty(&engine_, &agent_, propertyId, size, DTB_GET_STORED_CONFIGURATION,
                                  record.data()),
                SVC_OK);
    }
    return record;
  }
  void Store(uint32_t propertyId, std::vector<uint8_t> const& record) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &agent_, propertyId, static_cast<uint32_t>(record.size()),
                                DTB_PUT_NO_CONFIGURATION, record.data()),
              SVC_OK);
  }
  static std::string Unscrambled(std::vector<uint8_t> const& record, uint32_t at, uint32_t size) {
    std::vector<char> letters(record.begin() + at, record.begin() + at + size);
    letters.push_back(0);
    std::vector<char> plain(size, 0);
    EXPECT_EQ(SvcDecrypt2(plain.data(), letters.data(), size), SVC_OK);
    return plain.data();
  }
  static bool AllZero(uint8_t const* at, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (at[i] != 0) return false;
    }
    return true;
  }

  SVC_GUID agent_{};
  SVC_HANDLE view_ = 0;
};

TEST_F(KEntUtilTest, FixedIdsAreCatalogIds) {
  const DTB::KObjId network = DTB::KEntUtil::GetFixedObjectId(0xFFFF0002);
  EXPECT_TRUE(network.IsValid());
  EXPECT_EQ((&network)->data[0], 0x1002u);
  EXPECT_EQ((&network)->data[3], 0xFFFF0002u);
  DTB::KEntView view(view_, "KEntView");
  EXPECT_EQ(std::string(DTB::KEntUtil::GetObject(view, DTB::KObjId(agent_), 0).name), "Agent");
  EXPECT_NE(RaisedCode([&] {
              (void)DTB::KEntUtil::GetObject(view, DTB::KEntUtil::GetFixedObjectId(0x7777), 0);
            }),
            0u);
}

struct LoginCase {
  char const* what;
  uint32_t propertyId;
  uint32_t size;
  uint32_t userAt;
  uint32_t passwordAt;
  uint32_t passwordBytes;
  std::function<void(DTB::KEntView const&, DTB::KObjId const&, char const*, char const*)> set;
  std::function<KB::KString(DTB::KEntView const&, DTB::KObjId const&)> user;
};

std::vector<LoginCase> LoginCases() {
  return {{"SQL Server", 0x08101501, 1320, 16, 272, 256,
           [](auto const& v, auto const& i, char const* u, char const* p) {
             DTB::KEntUtil::SetSqlLogin(v, i, KB::KString(u), KB::KString(p));
           },
           [](auto const& v, auto const& i) { return DTB::KEntUtil::GetSqlUser(v, i); }},
          {"Exchange", 0x280C0006, 256, 0, 128, 128,
           [](auto const& v, auto const& i, char const* u, char const* p) {
             DTB::KEntUtil::SetVamExchangeLogin(v, i, KB::KString(u), KB::KString(p));
           },
           [](auto const& v, auto const& i) { return DTB::KEntUtil::GetVamExchangeUser(v, i); }}};
}

// The agents' login records are configuration properties: a write goes to the object's agent
// first, which this catalog has none of (64), so the record is seen as it was sent.
TEST_F(KEntUtilTest, AgentLoginsSendTheScrambledPasswordTheAgentUnscrambles) {
  DTB::KEntView view(view_, "KEntView");
  const DTB::KObjId id(agent_);
  for (LoginCase const& row : LoginCases()) {
    Store(row.propertyId, std::vector<uint8_t>(row.size, 0));
    EXPECT_EQ(RaisedCode([&] { row.set(view, id, "u", "pw"); }), uint32_t{SVC_NOT_FOUND});
    const std::vector<uint8_t> body = LastBody(DTB_REQUEST_PUT_PROPERTY);
    ASSERT_EQ(body.size(), kPutData + row.size) << row.what;
    const std::vector<uint8_t> sent(body.begin() + kPutData, body.end());
    EXPECT_STREQ(reinterpret_cast<char const*>(sent.data() + row.userAt), "u") << row.what;
    EXPECT_NE(std::memcmp(sent.data() + row.passwordAt, "pw", 2), 0) << "not in the clear";
    EXPECT_EQ(Unscrambled(sent, row.passwordAt, row.passwordBytes), "pw") << row.what;
  }
}

TEST_F(KEntUtilTest, AClientNeverReadsAnAgentPasswordAndAnEmptyOneIsKept) {
  DTB::KEntView view(view_, "KEntView");
  const DTB::KObjId id(agent_);
  for (LoginCase const& row : LoginCases()) {
    std::vector<uint8_t> record(row.size, 0);
    std::memcpy(record.data() + row.userAt, "u", 2);
    std::memcpy(record.data() + row.passwordAt, "KLMN", 5);
    Store(row.propertyId, record);
    std::vector<uint8_t> read(row.size, 0xEE);
    ASSERT_EQ(EntGetProperty(view_, &agent_, row.propertyId, row.size, 0, read.data()), SVC_OK);
    EXPECT_TRUE(AllZero(read.data() + row.passwordAt, row.passwordBytes)) << row.what;
    EXPECT_EQ(std::string(static_cast<char const*>(row.user(view, id))), "u") << row.what;

    // A client's write, as the catalog serves it.
    std::vector<uint8_t> change(row.size, 0);
    std::memcpy(change.data() + row.userAt, "u2", 3);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsPutPropertyEx(&engine_, &agent_, nullptr, row.propertyId, row.size,
                                    DTB_OPTION_CLIENT | DTB_PUT_NO_CONFIGURATION, change.data()),
                SVC_OK);
    }
    std::vector<uint8_t> stored = Stored(row.propertyId, row.size);
    EXPECT_STREQ(reinterpret_cast<char const*>(stored.data() + row.userAt), "u2") << row.what;
    EXPECT_STREQ(reinterpret_cast<char const*>(stored.data() + row.passwordAt), "KLMN")
        << row.what << ": an empty field keeps the stored password";
    std::memcpy(change.data() + row.passwordAt, "ABCD", 5);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsPutPropertyEx(&engine_, &agent_, nullptr, row.propertyId, row.size,
                                    DTB_OPTION_CLIENT | DTB_PUT_NO_CONFIGURATION, change.data()),
                SVC_OK);
    }
    stored = Stored(row.propertyId, row.size);
    EXPECT_STREQ(reinterpret_cast<char const*>(stored.data() + row.passwordAt), "ABCD") << row.what;
  }
}

TEST_F(KEntUtilTest, APasswordTooLongForItsFieldIsRefusedNotCut) {
  DTB::KEntView view(view_, "KEntView");
  const DTB::KObjId id(agent_);
  for (LoginCase const& row : LoginCases()) {
    Store(row.propertyId, std::vector<uint8_t>(row.size, 0));
    const uint32_t longest = (row.passwordBytes - 1) / 2;
    const std::string tooLong(longest + 1, 'p');
    const uint32_t puts = Served(DTB_REQUEST_PUT_PROPERTY);
    EXPECT_EQ(RaisedCode([&] { row.set(view, id, "other", tooLong.c_str()); }),
              uint32_t{SVC_BAD_ARGUMENT})
        << row.what;
    EXPECT_EQ(Served(DTB_REQUEST_PUT_PROPERTY), puts) << row.what << ": nothing written";
    const std::string fits(longest, 'q');
    EXPECT_EQ(RaisedCode([&] { row.set(view, id, "u", fits.c_str()); }), uint32_t{SVC_NOT_FOUND});
    const std::vector<uint8_t> body = LastBody(DTB_REQUEST_PUT_PROPERTY);
    ASSERT_EQ(body.size(), kPutData + row.size);
    EXPECT_EQ(Unscrambled(std::vector<uint8_t>(body.begin() + kPutData, body.end()), row.passwordAt,
                          row.passwordBytes),
              fits)
        << row.what;
  }
}

TEST_F(KEntUtilTest, RestoreOptionsChangeOnlyTheirFields) {
  DTB::KEntView view(view_, "KEntView");
  const DTB::KObjId id(agent_);
  Store(0x0001022E, std::vector<uint8_t>(644, 0));
  const std::string longFolder(300, 'f');
  DTB::KEntUtil::SetVamExchangeDBRestoreOptions(
      view, id, 3, KB::KString("t"), KB::KString(longFolder.c_str()), KB::KString("logs"));
  const std::vector<uint8_t> stored = Stored(0x0001022E, 644);
  EXPECT_EQ(stored[0], 3u);
  EXPECT_STREQ(reinterpret_cast<char const*>(stored.data() + 4), "t");
  EXPECT_EQ(std::strlen(reinterpret_cast<char const*>(stored.data() + 132)), 255u);
  EXPECT_STREQ(reinterpret_cast<char const*>(stored.data() + 388), "logs");
  DTB::KEntUtil::ClearVamExchangeDBRestoreOptions(view, id);
  EXPECT_TRUE(AllZero(Stored(0x0001022E, 644).data(), 644));
}

}  // namespace

namespace {

// Whether the handle still names an open connection of this process.
bool Open(unsigned long long connection) {
  _tagSYSADR address{};
  return SvcGetConnectionAddress(connection, &address) == SVC_OK;
}

TEST_F(KEntUtilTest, AnObjectConnectionGoesToItsMachineAndIsClosedWithItsHolder) {
  const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Host");
  const SVC_GUID folder = Add(machine, CNT_WORKGROUP, "Folder");
  DTB::KEntView view(view_, "KEntView");
  const KB::KString purpose("Test: Object connection");
  EXPECT_EQ(RaisedCode([&] {
              (void)DTB::KEntUtil::AllocateObjectConnection(view, DTB::KObjId(folder), purpose);
            }),
            uint32_t{DTB_STATUS_MACHINE_UNREACHABLE})
      << "a machine the catalog cannot reach";
  MarkRegistered(machine);
  EXPECT_NE(RaisedCode([&] {
              (void)DTB::KEntUtil::AllocateObjectConnection(view, DTB::KObjId(folder), purpose);
            }),
            0u)
      << "a reachable machine without an address";
  _tagSYSADR address{};
  ASSERT_EQ(SvcGetPrimaryAddress(&address), SVC_OK);
  std::vector<uint8_t> record(DTB_PROPERTY_ADDRESS_BYTES);
  std::memcpy(record.data() + 16, address.address, sizeof address.address);
  bytes::PutU32(record.data() + 48, address.family);
  bytes::PutU32(record.data() + 52, address.port);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(
        DtbClsPutProperty(&engine_, &machine, DTB_PROPERTY_ADDRESS, DTB_PROPERTY_ADDRESS_BYTES,
                          DTB_PUT_NO_CONFIGURATION, record.data()),
        SVC_OK);
  }
  unsigned long long handle = 0;
  {
    KB::KConnection connection =
        DTB::KEntUtil::AllocateObjectConnection(view, DTB::KObjId(folder), purpose);
    handle = connection;
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(Open(handle));
    _tagSYSADR peer{};
    ASSERT_EQ(SvcGetConnectionAddress(handle, &peer), SVC_OK);
    EXPECT_EQ(peer.port, address.port) << "the machine's address";
    KB::KConnection borrowed(connection, "KConnection");
    borrowed = KB::KConnection("KConnection");
    EXPECT_TRUE(Open(handle)) << "a borrowing copy leaves it open";
  }
  // The kernel ends a released connection on its own thread.
  EXPECT_TRUE(handle_fixture::WaitUntil([&] { return !Open(handle); })) << "closed with its holder";
}

}  // namespace
