// Virtual loaders: the two views of the stored configuration record, the default log options,
// the loader names a node may be sent, and when an add or a delete calls the node at all. No
// node is registered here, so a request that reaches for one answers "host unreachable".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "class_fixture.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxobj_int.h"
#include "dbsxvld_int.h"

namespace {

using namespace class_fixture;

constexpr uint32_t kMachine = 0x403;

class VirtualLoaderTest : public ClassHandlerTest {
 protected:
  void SetUp() override {
    ClassHandlerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // adds below would run on a fixture that was never fully built.
    if (HasFatalFailure()) return;
    const SVC_GUID machine = Add(root_, kMachine, "alpha", DTB_OPTION_UNCHECKED);
    devices_ = Add(machine, CNT_DEVICES, "Devices", DTB_OPTION_UNCHECKED);
  }
  // Holds the lock just for the add and hands the status back instead of asserting success, so
  // that tests can expect refusals too.
  uint32_t AddLoader(const std::string& name, uint32_t options, SVC_GUID* id) {
    EXPECT_EQ(Lock(), SVC_OK);
    const uint32_t status =
        DtbClsAddSimpleObject(&engine_, &devices_, options, CNT_VIR_LOADER, 0, name.c_str(), id);
    Unlock();
    return status;
  }
  // The flag is what lets this add succeed here: with options 0 the same call answers "host
  // unreachable". AddLoader takes the lock itself, so the tests call this before their own Lock().
  SVC_GUID Loader() {
    SVC_GUID id{};
    EXPECT_EQ(AddLoader("VL1", DTB_VLD_NO_NODE, &id), SVC_OK);
    return id;
  }

  SVC_GUID devices_{};
};

TEST_F(VirtualLoaderTest, EachViewWritesOnlyItsOwnBytesOfTheStoredRecord) {
  // The checks map the views onto the record like this: configuration bytes 0 to 2095 are record
  // bytes 44 to 2139, and the words at 2096 and 2104 are the record's words at 0 and 8. The policy
  // view is record bytes 12 to 43, followed by those from 2144 on.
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
  // `config` still holds the view as read before the policy was written, so equality shows that
  // the write spilled into none of its bytes.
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
  // The configuration's long range ends at 44 + 2096 = 2140 and the policy's second part starts at
  // 2144, which leaves these four bytes between them. They can be checked only through the whole
  // property.
  EXPECT_TRUE(std::equal(stored.begin() + 2140, stored.begin() + 2144, original.begin() + 2140))
      << "bytes neither view shows stay as they were";

  // A view of the wrong size is refused and changes nothing.
  EXPECT_EQ(Put(engine_, loader, DTB_VLD_POLICY_VIEW, Pattern(100, 1)), SVC_BAD_ARGUMENT);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_POLICY_VIEW, &policy), SVC_OK);
  EXPECT_EQ(policy, policyAfter);
}

TEST_F(VirtualLoaderTest, LogOptionsDefaultWhileAbsent) {
  const SVC_GUID loader = Loader();
  // The 0xEE fill gives the zero count below its meaning: a byte the read failed to write would
  // not pass for a default of zero.
  std::vector<uint8_t> options(DTB_VLD_LOG_OPTIONS_BYTES, 0xEE);
  ASSERT_EQ(Get(engine_, loader, DTB_VLD_LOG_OPTIONS, &options), SVC_OK);
  EXPECT_EQ(Get32(options.data()), 7u);
  EXPECT_EQ(Get32(options.data() + 788), 1u);
  EXPECT_EQ(Get32(options.data() + 792), 1u);
  EXPECT_EQ(Get32(options.data() + 796), 9999u);
  EXPECT_EQ(std::count(options.begin() + 4, options.begin() + 788, 0), 784);
  // Answering with defaults must not save them: the property is still absent after the read.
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
    ASSERT_EQ(Lock(), SVC_OK);
    const uint32_t lookup = DtbClsFindObject(&engine_, &devices_, c.name, 0, &found);
    Unlock();
    // An unreachable node is not a refusal: "Plain" gets an error status, yet its object stays and
    // is found. The two names that answer SVC_BAD_ARGUMENT leave nothing behind.
    EXPECT_EQ(lookup, c.status == SVC_BAD_ARGUMENT ? uint32_t{SVC_NOT_FOUND} : uint32_t{SVC_OK})
        << "a refused name makes no object";
  }
  SVC_GUID id{};
  // The longest accepted name has 126 characters. One more answers SVC_BAD_PATH, not the
  // SVC_BAD_ARGUMENT of a name that is not plain.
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
    // Copies the characters without a terminator and relies on the zeros already in the field, so
    // a name added to the table must be shorter than DTB_VLD_NAME_BYTES. The empty name leaves the
    // field all zeros.
    std::memcpy(field, c.name.data(), c.name.size());
    EXPECT_EQ(PrvCheckVLDName(field, sizeof field), c.status) << c.name;
  }
  char unterminated[DTB_VLD_NAME_BYTES];
  // With no zero in the field, the check has to stop at the size it is given and refuse the name.
  std::memset(unterminated, 'u', sizeof unterminated);
  EXPECT_EQ(PrvCheckVLDName(unterminated, sizeof unterminated), SVC_BAD_ARGUMENT);
}

TEST_F(VirtualLoaderTest, ARemovalTheNodeCannotServeStillDeletesTheObject) {
  // With options 0 the node cannot be reached, and that failure must not show in the status of the
  // delete. Each pass needs its own loader because the delete removes it.
  for (uint32_t options : {0u, uint32_t{DTB_VLD_NO_NODE}}) {
    const SVC_GUID loader = Loader();
    ASSERT_EQ(Lock(), SVC_OK);
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &loader, options), SVC_OK) << options;
    Unlock();
    EXPECT_FALSE(Exists(loader));
  }
}

TEST_F(VirtualLoaderTest, ReAddControlAndAConfigurationNotHeldAskTheNode) {
  // This loader never gets a configuration, so the read below finds nothing stored. Unlike the log
  // options, which fall back on defaults, it then reports that the node cannot be reached.
  const SVC_GUID loader = Loader();
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  std::vector<uint8_t> record(DTB_VLD_CONFIG_BYTES);
  ASSERT_EQ(Lock(), SVC_OK);
  EXPECT_EQ(DtbClsControlObject(&engine_, &loader, DTB_VLD_ADD_AGAIN, variants),
            DTB_STATUS_HOST_UNREACHABLE);
  EXPECT_EQ(DtbClsGetProperty(&engine_, &loader, DTB_VLD_CONFIG_PROPERTY, DTB_VLD_CONFIG_BYTES, 0,
                              record.data()),
            DTB_STATUS_HOST_UNREACHABLE);
  Unlock();
}

}  // namespace
