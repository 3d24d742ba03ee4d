// The driver's own tables over a world of the system state's replication and COM+ writers: the
// COM+ database's object sits beside the registry's in the system state, the DFS container holds
// the SYSVOL share's replicated folder alone and the FRS container one object per replica set,
// each of its own class.
#include <memory>
#include <string>
#include <vector>

#include "kcomobjimp.h"
#include "kdfsobjimp.h"
#include "kevtlogobjimp.h"
#include "kfrsobjimp.h"
#include "kregistryobjimp.h"
#include "sup/message.h"
#include "vam_fixture.h"
#include "vam_writers.h"

namespace {

using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// The catalog names of the system state's rows and children.
constexpr uint32_t kStateName = 0x39001D;
constexpr uint32_t kEventLogsName = 0x39000F;
constexpr uint32_t kRegistryName = 0x390004;
constexpr uint32_t kComName = 0x390005;
constexpr uint32_t kDfsName = 0x390013;
constexpr uint32_t kFrsName = 0x390014;

class StateFamiliesTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"vss",
             WriterSection("{22222222-0000-0000-0000-000000000004}",
                           "{afbab4a2-367d-4d15-a586-71dbb18f8485}", "Registry Writer",
                           "[component]\ntype=2\nname=Registry\n") +
                 WriterSection("{22222222-0000-0000-0000-000000000005}",
                               "{542da469-d3e1-473c-9f4f-7847f01fc64f}", "COM+ REGDB Writer",
                               "[component]\ntype=2\nname=COM+ REGDB\n") +
                 WriterSection("{22222222-0000-0000-0000-000000000013}",
                               "{2707761b-2324-473d-88eb-eb007a359533}",
                               "DFS Replication service writer",
                               "[component]\ntype=2\nlogicalPath=Sets\nname=sysvol\n"
                               "caption=SYSVOL Share\n"
                               "[component]\ntype=2\nlogicalPath=Sets\nname=data\ncaption=Data\n") +
                 WriterSection("{22222222-0000-0000-0000-000000000014}",
                               "{d76f5a28-3092-4589-ba48-2958fb88ce29}", "FRS Writer",
                               "[component]\ntype=2\nlogicalPath=Sets\nname=sysvol\n"
                               "caption=SYSVOL Share\n"
                               "[component]\ntype=2\nlogicalPath=Sets\\\\Data\nname=data\n")}};
  }
};

// An object's container, its name and its class.
struct Placed {
  std::string container;
  std::string name;
  std::string kind;
  bool operator==(Placed const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Placed const& placed) {
  return out << placed.container << "/" << placed.name << ":" << placed.kind;
}

std::string KindOf(vam::KSysObjImp const* object) {
  if (dynamic_cast<vam::KComObjImp const*>(object) != nullptr) return "KComObjImp";
  if (dynamic_cast<vam::KDfsObjImp const*>(object) != nullptr) return "KDfsObjImp";
  if (dynamic_cast<vam::KEvtLogObjImp const*>(object) != nullptr) return "KEvtLogObjImp";
  if (dynamic_cast<vam::KFrsObjImp const*>(object) != nullptr) return "KFrsObjImp";
  if (dynamic_cast<vam::KRegistryObjImp const*>(object) != nullptr) return "KRegistryObjImp";
  return "other";
}

TEST_F(StateFamiliesTest, EachWriterOfTheSystemStateGetsItsOwnClassInItsOwnContainer) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // The writers are bound as a scan of the tree binds them.
  Manager()->RefreshUnboundWriters();
  std::vector<vam::KSysObjImp*> objects;
  Manager()->CollectObjects(&objects);
  std::vector<Placed> placed;
  for (vam::KSysObjImp* object : objects) {
    placed.push_back({static_cast<char const*>(object->GetParent()->GetName()),
                      static_cast<char const*>(object->GetName()), KindOf(object)});
  }
  const std::string state = SvcGetMessagePtr(kStateName);
  const std::string dfs = SvcGetMessagePtr(kDfsName);
  const std::string frs = SvcGetMessagePtr(kFrsName);
  const std::vector<Placed> expected = {
      // No writer's: on every machine.
      {state, SvcGetMessagePtr(kEventLogsName), "KEvtLogObjImp"},
      {state, SvcGetMessagePtr(kRegistryName), "KRegistryObjImp"},
      {state, SvcGetMessagePtr(kComName), "KComObjImp"},
      {dfs, "SYSVOL Share", "KDfsObjImp"},
      // By caption, else by logical path.
      {frs, "SYSVOL Share", "KFrsObjImp"},
      {frs, "Sets\\Data", "KFrsObjImp"},
  };
  EXPECT_EQ(placed, expected);
}

}  // namespace
