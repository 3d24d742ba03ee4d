// Virtual loaders: the two views of the stored configuration record, the default log options,
// the loader names a node may be sent, and when an add or a delete calls the node at all.
// Without a registered node a request that reaches for one answers "host unreachable"; with
// this test's own node, whose device controller is an in-process instance that records what
// it is sent, the requests themselves are seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "class_fixture.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxobj_int.h"
#include "dbsxvld_int.h"
#include "dcs/protocol.h"
#include "kernel_tree.h"
#include "registration_standin.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/service.h"

namespace {

using namespace class_fixture;

constexpr uint32_t kMachine = 0x403;

class VirtualLoaderTest : public ClassHandlerTest {
 protected:
  void SetUp() override {
    ClassHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    const SVC_GUID machine = Add(root_, kMachine, "alpha", DTB_OPTION_UNCHECKED);
    devices_ = Add(machine, CNT_DEVICES, "Devices", DTB_OPTION_UNCHECKED);
  }
  uint32_t AddLoader(const std::string& name, uint32_t options, SVC_GUID* id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status =
        DtbClsAddSimpleObject(&engine_, &devices_, options, CNT_VIR_LOADER, 0, name.c_str(), id);
    return status;
  }
  SVC_GUID Loader() {
    SVC_GUID id{};
    EXPECT_EQ(AddLoader("VL1", DTB_VLD_NO_NODE, &id), SVC_OK);
    return id;
  }

  SVC_GUID devices_{};
};

TEST_F(VirtualLoaderTest, EachViewWritesOnlyItsOwnBytesOfTheStoredRecord) {
  const SVC_GUID loader = Loader();
  const std::vector<uint8_t> original = Pattern(DTB_VLD_CONFIG_BYTES, 3);
  ASSERT_EQ(Put(engine_, loader, DTB_VLD_CONFIG_PROPERTY, original), SVC_OK);

  std::vector<uint8_t> config(DTB_VLD_CONFIG_VIEW_BYTES);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_CONFIG_VIEW, &config), SVC_OK);
  EXPECT_EQ(Get32(config.data() + 2096), Get32(original.data() + 0));
  EXPECT_EQ(Get32(config.data() + 2104), Get32(original.data() + 8));
  EXPECT_TRUE(std::equal(config.begin(), config.begin() + 2096, original.begin() + 44));
  std::vector<uint8_t> policy(DTB_VLD_POLICY_VIEW_BYTES);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_POLICY_VIEW, &policy), SVC_OK);
  EXPECT_TRUE(std::equal(policy.begin(), policy.begin() + 32, original.begin() + 12));
  EXPECT_TRUE(std::equal(policy.begin() + 32, policy.end(), original.begin() + 2144));

  // Writing the policy leaves every byte the configuration view shows, and the other way round.
  ASSERT_EQ(Put(engine_, loader, DTB_VLD_POLICY_VIEW, Pattern(DTB_VLD_POLICY_VIEW_BYTES, 90)),
            SVC_OK);
  std::vector<uint8_t> configAfter(DTB_VLD_CONFIG_VIEW_BYTES);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_CONFIG_VIEW, &configAfter), SVC_OK);
  EXPECT_EQ(configAfter, config);
  std::vector<uint8_t> policyAfter(DTB_VLD_POLICY_VIEW_BYTES);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_POLICY_VIEW, &policyAfter), SVC_OK);
  EXPECT_EQ(policyAfter, Pattern(DTB_VLD_POLICY_VIEW_BYTES, 90));

  ASSERT_EQ(Put(engine_, loader, DTB_VLD_CONFIG_VIEW, Pattern(DTB_VLD_CONFIG_VIEW_BYTES, 17)),
            SVC_OK);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_POLICY_VIEW, &policy), SVC_OK);
  EXPECT_EQ(policy, policyAfter);
  std::vector<uint8_t> stored(DTB_VLD_CONFIG_BYTES);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_CONFIG_PROPERTY, &stored), SVC_OK);
  EXPECT_TRUE(std::equal(stored.begin() + 2140, stored.begin() + 2144, original.begin() + 2140))
      << "bytes neither view shows stay as they were";

  // A view of the wrong size is refused and changes nothing.
  EXPECT_EQ(Put(engine_, loader, DTB_VLD_POLICY_VIEW, Pattern(100, 1)), SVC_BAD_ARGUMENT);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_POLICY_VIEW, &policy), SVC_OK);
  EXPECT_EQ(policy, policyAfter);
}

// The policy's copy media settings hold the copies' passphrase: a client reads the policy view
// and the whole record with it zeroed, and a client's write of what it read keeps it.
TEST_F(VirtualLoaderTest, AClientNeverReadsTheCopiesPassphraseAndAWriteBackKeepsIt) {
  const SVC_GUID loader = Loader();
  constexpr uint32_t kPassphraseInView = 32 + 8;
  constexpr uint32_t kPassphraseInRecord = 2144 + 8;
  constexpr uint32_t kPassphraseBytes = 384;
  std::vector<uint8_t> record = Pattern(DTB_VLD_CONFIG_BYTES, 5);
  std::fill_n(record.begin() + kPassphraseInRecord, kPassphraseBytes, 'P');
  ASSERT_EQ(Put(engine_, loader, DTB_VLD_CONFIG_PROPERTY, record), SVC_OK);
  const _tagDTBRQU client = ClientRequestWithView(0x7F);
  const auto read = [&](uint32_t property, uint32_t bytes, uint32_t options) {
    std::vector<uint8_t> data(bytes, 0xEE);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&client, &loader, property, bytes, options, data.data()), SVC_OK);
    return data;
  };
  const std::vector<uint8_t> zeros(kPassphraseBytes, 0);
  const std::vector<uint8_t> policy =
      read(DTB_VLD_POLICY_VIEW, DTB_VLD_POLICY_VIEW_BYTES, DTB_OPTION_CLIENT);
  EXPECT_EQ(std::vector<uint8_t>(policy.begin() + kPassphraseInView,
                                 policy.begin() + kPassphraseInView + kPassphraseBytes),
            zeros);
  EXPECT_TRUE(std::equal(policy.begin() + kPassphraseInView + kPassphraseBytes, policy.end(),
                         record.begin() + kPassphraseInRecord + kPassphraseBytes))
      << "the rest of the copy settings stays";
  const std::vector<uint8_t> whole =
      read(DTB_VLD_CONFIG_PROPERTY, DTB_VLD_CONFIG_BYTES, DTB_OPTION_CLIENT);
  EXPECT_EQ(std::vector<uint8_t>(whole.begin() + kPassphraseInRecord,
                                 whole.begin() + kPassphraseInRecord + kPassphraseBytes),
            zeros);

  // The policy page writes back what it was shown.
  ASSERT_EQ(Put(client, loader, DTB_VLD_POLICY_VIEW, policy, DTB_OPTION_CLIENT), SVC_OK);
  std::vector<uint8_t> stored(DTB_VLD_CONFIG_BYTES);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_CONFIG_PROPERTY, &stored), SVC_OK);
  EXPECT_EQ(stored, record);
}

TEST_F(VirtualLoaderTest, LogOptionsDefaultWhileAbsent) {
  const SVC_GUID loader = Loader();
  std::vector<uint8_t> options(DTB_VLD_LOG_OPTIONS_BYTES, 0xEE);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_LOG_OPTIONS, &options), SVC_OK);
  EXPECT_EQ(Get32(options.data()), 7u);
  EXPECT_EQ(Get32(options.data() + 788), 1u);
  EXPECT_EQ(Get32(options.data() + 792), 1u);
  EXPECT_EQ(Get32(options.data() + 796), 9999u);
  EXPECT_EQ(std::count(options.begin() + 4, options.begin() + 788, 0), 784);
  EXPECT_FALSE(Stored(loader, DTB_VLD_LOG_OPTIONS));
}

// The node is asked only where it must be: the flag of an object the node itself made (or
// one made without the node) skips the request, and a bad name is refused before any
// connection is sought.
TEST_F(VirtualLoaderTest, AddAsksTheNodeOnlyWithoutTheNoNodeFlagsAndAPlainName) {
  const struct {
    const char* name;
    uint32_t options;
    uint32_t status;
  } cases[] = {
      {"Plain", 0, DTB_STATUS_HOST_UNREACHABLE},
      {"Quiet", DTB_VLD_NO_NODE, SVC_OK},
      {"Registered", DTB_VLD_REGISTERED, SVC_OK},
      {"../x", 0, SVC_BAD_ARGUMENT},
      {"a\\b", 0, SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_GUID id{};
    EXPECT_EQ(AddLoader(c.name, c.options, &id), c.status);
    SVC_GUID found{};
    uint32_t lookup{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      lookup = DtbClsFindObject(&engine_, &devices_, c.name, 0, &found);
    }
    EXPECT_EQ(lookup, c.status == SVC_BAD_ARGUMENT ? uint32_t{SVC_NOT_FOUND} : uint32_t{SVC_OK})
        << "a refused name makes no object";
  }
  SVC_GUID id{};
  EXPECT_EQ(AddLoader(std::string(127, 'v'), DTB_VLD_NO_NODE, &id), SVC_BAD_PATH);
  EXPECT_EQ(AddLoader(std::string(126, 'v'), DTB_VLD_NO_NODE, &id), SVC_OK);
}

TEST_F(VirtualLoaderTest, NamesSentToTheNodeArePlainAndEndInTheirField) {
  const struct {
    std::string name;
    uint32_t status;
  } cases[] = {
      {"VL1", SVC_OK},           {"Library 2", SVC_OK},      {"", SVC_BAD_ARGUMENT},
      {"..", SVC_BAD_ARGUMENT},  {"a..b", SVC_BAD_ARGUMENT}, {"/abs", SVC_BAD_ARGUMENT},
      {"x/y", SVC_BAD_ARGUMENT}, {"x\\y", SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    char field[DTB_VLD_NAME_BYTES] = {};
    std::memcpy(field, c.name.data(), c.name.size());
    EXPECT_EQ(PrvCheckVLDName(field, sizeof field), c.status) << c.name;
  }
  char unterminated[DTB_VLD_NAME_BYTES];
  std::memset(unterminated, 'u', sizeof unterminated);
  EXPECT_EQ(PrvCheckVLDName(unterminated, sizeof unterminated), SVC_BAD_ARGUMENT);
}

TEST_F(VirtualLoaderTest, ARemovalTheNodeCannotServeStillDeletesTheObject) {
  for (uint32_t options : {0u, uint32_t{DTB_VLD_NO_NODE}}) {
    const SVC_GUID loader = Loader();
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsDeleteObject(&engine_, &loader, options), SVC_OK) << options;
    }
    EXPECT_FALSE(Exists(loader));
  }
}

TEST_F(VirtualLoaderTest, ReAddControlAndAConfigurationNotHeldAskTheNode) {
  const SVC_GUID loader = Loader();
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  std::vector<uint8_t> record(DTB_VLD_CONFIG_BYTES);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsControlObject(&engine_, &loader, DTB_VLD_ADD_AGAIN, variants),
            DTB_STATUS_HOST_UNREACHABLE);
  EXPECT_EQ(DtbClsGetProperty(&engine_, &loader, DTB_VLD_CONFIG_PROPERTY, DTB_VLD_CONFIG_BYTES, 0,
                              record.data()),
            DTB_STATUS_HOST_UNREACHABLE);
}

// ---- Against a node that records what it is sent ----

constexpr SVC_GUID kNode{{0x1001, 0x56, 0x4C, 0x44}};
constexpr uint32_t kNodeType = 0x7A05;
constexpr uint32_t kNodeRefuses = 4000;  // a library the node cannot remove now

// One request the node's device controller took: its id and the loader name it carried.
struct Sent {
  uint32_t id;
  std::string name;
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& sent, std::ostream* out) {
  *out << "{" << sent.id << ", \"" << sent.name << "\"}";
}

// The node's device controller: records the virtual loader requests and answers each with
// `answer`, the request coming back as it went (no reply record is asked for).
struct Node {
  std::mutex mutex;
  std::vector<Sent> sent;
  uint32_t answer = SVC_OK;
};
Node* g_node = nullptr;

uint32_t NodeServe(SVC_VARIANT* arguments) {
  const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
  const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
  const auto* packet = static_cast<const uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
  if (packet == nullptr || length < uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_VLD_NAME_BYTES)
    return SVC_BAD_ARGUMENT;
  const char* name = reinterpret_cast<const char*>(packet + SVC_PACKET_HEADER_BYTES);
  std::lock_guard<std::mutex> hold(g_node->mutex);
  g_node->sent.push_back({id, std::string(name, strnlen(name, DTB_VLD_NAME_BYTES))});
  return g_node->answer;
}

uint32_t NodeEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START: {
      const uint32_t status = SvcRegisterService(instance, "dcs", DCS_SERVICE_ID, 0);
      return status == SVC_OK ? SvcUpdateLoadState(instance, INSTANCE_RUNNING) : status;
    }
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(SvcDeregisterService(instance));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case SVC_IOCMD_SERVICE_REQUEST:
      return NodeServe(arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

class VirtualLoaderNodeTest : public ClassHandlerTest {
 protected:
  void SetUp() override {
    ClassHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    g_node = &node_;
    table_.Install();
    // The node listens on loopback, so a connection to its own address is served in-process.
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    WriteSystemProfile("isDatabaseServer=yes\nport=" + std::to_string(port) +
                       "\nbindTo=localhost\n");
    ASSERT_EQ(Start(SVC_START_CONNECTION), SVC_OK);
    _tagSYSADR address{};
    ASSERT_EQ(SvcGetInstanceAddress(&address), SVC_OK);
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "dcs", kNodeType, 0, NodeEntry, &instance_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
    const SVC_GUID machine = Add(root_, kMachine, "alpha", DTB_OPTION_UNCHECKED);
    devices_ = Add(machine, CNT_DEVICES, "Devices", DTB_OPTION_UNCHECKED);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    table_.Register(kNode, machine, machine, kMachine, 0).address = address;
  }
  void TearDown() override {
    table_.Remove();
    if (instance_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(instance_));
      EXPECT_EQ(SvcReleaseInstance(instance_), SVC_OK);
    }
    g_node = nullptr;
    ClassHandlerTest::TearDown();
  }

  // What the node was sent since the last call.
  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> hold(node_.mutex);
    std::vector<Sent> sent;
    sent.swap(node_.sent);
    return sent;
  }
  void Answer(uint32_t status) {
    std::lock_guard<std::mutex> hold(node_.mutex);
    node_.answer = status;
  }

  registration_standin::Table table_;
  Node node_;
  SVC_HANDLE instance_ = 0;
  SVC_GUID devices_{};
};

TEST_F(VirtualLoaderNodeTest, AnAddSendsAddVldOnlyWithoutTheNoNodeFlagsAndWithAPlainName) {
  const struct {
    const char* name;
    uint32_t options;
    uint32_t status;
    bool sent;
  } cases[] = {
      {"Plain", 0, SVC_OK, true},
      {"Quiet", DTB_VLD_NO_NODE, SVC_OK, false},
      {"Registered", DTB_VLD_REGISTERED, SVC_OK, false},
      {"../x", 0, SVC_BAD_ARGUMENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(
          DtbClsAddSimpleObject(&engine_, &devices_, c.options, CNT_VIR_LOADER, 0, c.name, &id),
          c.status);
    }
    const std::vector<Sent> expected =
        c.sent ? std::vector<Sent>{{DCS_REQUEST_ADD_VLD, c.name}} : std::vector<Sent>{};
    EXPECT_EQ(TakeSent(), expected);
  }
}

// The flag 0x40 leaves the library on the node: no REMOVE_VLD goes out. Without it the node is
// asked to remove the library by the name it knows (the device name once one is stored), and
// the object goes whether or not the node could remove it.
TEST_F(VirtualLoaderNodeTest, ADeleteSendsRemoveVldOnlyWithoutTheNoNodeFlag) {
  const struct {
    const char* label;
    uint32_t options;
    const char* deviceName;  // stored before the delete; null for none
    uint32_t answer;
    std::vector<Sent> sent;
  } cases[] = {
      {"removed on the node", 0, nullptr, SVC_OK, {{DCS_REQUEST_REMOVE_VLD, "VL1"}}},
      {"the node cannot remove it", 0, nullptr, kNodeRefuses, {{DCS_REQUEST_REMOVE_VLD, "VL1"}}},
      {"by its device name", 0, "Library A", SVC_OK, {{DCS_REQUEST_REMOVE_VLD, "Library A"}}},
      {"left on the node", DTB_VLD_NO_NODE, nullptr, SVC_OK, {}},
      {"left on the node with a device name", DTB_VLD_NO_NODE, "Library A", SVC_OK, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SVC_GUID loader{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &devices_, DTB_VLD_NO_NODE, CNT_VIR_LOADER, 0,
                                      "VL1", &loader),
                SVC_OK);
      if (c.deviceName != nullptr) {
        char device[DTB_VLD_NAME_BYTES] = {};
        std::strncpy(device, c.deviceName, sizeof device - 1);
        ASSERT_EQ(
            DtbClsPutProperty(&engine_, &loader, DTB_VLD_DEVICE_NAME, sizeof device, 0, device),
            SVC_OK);
      }
    }
    ASSERT_EQ(TakeSent(), std::vector<Sent>{}) << "the add made no library on the node";
    Answer(c.answer);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsDeleteObject(&engine_, &loader, c.options), SVC_OK);
      EXPECT_TRUE(PrvHoldsDatabaseLock()) << "the lock is taken again after the node's answer";
    }
    Answer(SVC_OK);
    EXPECT_EQ(TakeSent(), c.sent);
    EXPECT_FALSE(Exists(loader));
  }
}

}  // namespace
