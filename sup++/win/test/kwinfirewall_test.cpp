// The program's firewall rule through the stand-in's firewall objects: the advanced rule on
// Vista and later with the profiles it is for, the authorised application before, removal both
// ways, failing firewall calls thrown with their result and turned into a logged status by the
// OS layer, and every interface released once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "catalog_fixture.h"
#include "handle_fixture.h"
#include "message_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwincominstance.h"
#include "sup++/win/kwinutil.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/osdshare.h"
#include "sup/status.h"
#include "system_modules.h"
#include "trace_int.h"
#include "world_kernel_fixture.h"

namespace {

using KB::KString;
namespace KWinUtil = KB::KWinUtil;

static_assert(!std::is_copy_constructible_v<KB::KWinComInstance<INetFwRule>> &&
              !std::is_copy_assignable_v<KB::KWinComInstance<INetFwRule>>);
static_assert(std::is_move_constructible_v<KB::KWinComInstance<INetFwRule>>);

constexpr char kVista[] = "major=6\nminor=0\n";
constexpr char kXp[] = "major=5\nminor=1\n";
constexpr char kProgram[] = "C:\\Program Files\\KR\\krwinsdr.exe";

class FirewallTest : public WorldKernelTest {
 protected:
  void TearDown() override {
    if (global_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
    }
    EXPECT_EQ(PrvSupUnloadMessage(), 0u);
    PrvSetResourceDirectory(nullptr);
    PrvSetTraceSink(nullptr, nullptr);
    EXPECT_EQ(W32SimComObjectCount(), 0u) << "every interface released";
    WorldKernelTest::TearDown();
  }
  // Opens the world as that Windows with the firewall's current profiles, and starts the
  // process-wide object whose logger the OS layer writes through.
  void Start(const char* version, const std::string& firewall = "[policy]\nprofiles=1\n") {
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
    ASSERT_EQ(PrvSupLoadMessage(), 0u);
    std::ofstream(world_ / "version") << "[version]\nplatform=2\n" << version;
    std::ofstream(world_ / "modules") << Modules({}, {}) << "[C:\\Windows\\System32\\ntdll.dll]\n"
                                      << "[C:\\Windows\\System32\\fmifs.dll]\n";
    std::ofstream(world_ / "firewall") << firewall;
    StartKernel(EVENTS);
    if (HasFatalFailure()) return;
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    global_ = true;
    before_ = Firewall();
  }
  std::string Firewall() const {
    std::ifstream in(world_ / "firewall", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // What a change added to the firewall file.
  std::string Added() const {
    const std::string now = Firewall();
    EXPECT_EQ(now.compare(0, before_.size(), before_), 0) << "only appended";
    return now.substr(std::min(before_.size(), now.size()));
  }
  static std::string Rule(const std::string& name, uint32_t profiles) {
    const std::string product = SvcGetOEMDataEx()->product;
    return "[rule]\nname=" + name + "\ndescription=" + name +
           ": accepts connections on TCP port 3817.\napplication=C:\\\\Program "
           "Files\\\\KR\\\\krwinsdr.exe\nlocalPorts=3817\ngrouping=" +
           product + "\nprotocol=6\ndirection=1\nprofiles=" + std::to_string(profiles) +
           "\naction=1\nenabled=1\n";
  }

  handle_fixture::TraceLines trace_;
  std::string before_;
  bool global_ = false;
};

TEST_F(FirewallTest, OnVistaTheRuleLetsTheProgramInOnTheProductsPort) {
  Start(kVista);
  ASSERT_EQ(SvcGetOEMDataEx()->defaultPort, 3817u);
  KWinUtil::AddApplicationFirewallRule(KString(kProgram), KString("KR Service"));
  EXPECT_EQ(Added(), Rule("KR Service", 1));
  KWinUtil::AddApplicationFirewallRule(KString(kProgram), KString("Sauvegarde é"));
  EXPECT_NE(Added().find("name=Sauvegarde é\n"), std::string::npos) << "the name unchanged";
  KWinUtil::RemoveApplicationFirewallRule(KString("kr service"));
  EXPECT_EQ(Added(), Rule("Sauvegarde é", 1)) << "removed by name, of either case";
}

TEST_F(FirewallTest, TheRuleIsForTheCurrentProfilesWithPublicOnlyWhenAlone) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {1 | 4, 1}, {4, 4}, {2 | 4, 2}, {1 | 2 | 4, 1 | 2}, {1 | 2, 1 | 2}, {2, 2},
  };
  Start(kVista);
  for (const auto& [current, expected] : cases) {
    std::ofstream(world_ / "firewall") << "[policy]\nprofiles=" << current << "\n";
    W32SimCloseWorld();
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    before_ = Firewall();
    KWinUtil::AddApplicationFirewallRule(KString(kProgram), KString("R"));
    EXPECT_EQ(Added(), Rule("R", expected)) << current;
  }
}

TEST_F(FirewallTest, OnXpTheProgramBecomesAnAuthorisedApplication) {
  Start(kXp);
  KWinUtil::AddApplicationFirewallRule(KString(kProgram), KString("KR Service"));
  EXPECT_EQ(Added(),
            "[application]\nname=KR Service\nimage=C:\\\\Program Files\\\\KR\\\\krwinsdr.exe\n");
  KWinUtil::RemoveApplicationFirewallRule(KString(kProgram));
  EXPECT_EQ(Added(), "") << "removed by its program";
  EXPECT_EQ(OsdCreateFirewallRule(kProgram, "KR Service"), SVC_OK);
  EXPECT_EQ(OsdDeleteFirewallRule(kProgram), SVC_OK);
  EXPECT_EQ(Added(), "");
}

TEST_F(FirewallTest, AFailingFirewallCallIsThrownWithItsResultAndChangesNothing) {
  constexpr auto kDenied = static_cast<DWORD>(E_FAIL);
  struct Case {
    const char* version;
    const char* call;
    KB::TRACE_MESSAGE mask;
  };
  const Case cases[] = {
      {kVista, "CoCreateInstance", KB::TRACE_SUP_EXC},
      {kVista, "INetFwPolicy2::get_Rules", KB::TRACE_CRITICAL},
      {kVista, "INetFwPolicy2::get_CurrentProfileTypes", KB::TRACE_CRITICAL},
      {kVista, "INetFwRule::put_Name", KB::TRACE_CRITICAL},
      {kVista, "INetFwRule::put_LocalPorts", KB::TRACE_CRITICAL},
      {kVista, "INetFwRule::put_Enabled", KB::TRACE_CRITICAL},
      {kVista, "INetFwRules::Add", KB::TRACE_CRITICAL},
      {kXp, "INetFwMgr::get_LocalPolicy", KB::TRACE_CRITICAL},
      {kXp, "INetFwPolicy::get_CurrentProfile", KB::TRACE_CRITICAL},
      {kXp, "INetFwProfile::get_AuthorizedApplications", KB::TRACE_CRITICAL},
      {kXp, "INetFwAuthorizedApplication::put_ProcessImageFileName", KB::TRACE_CRITICAL},
      {kXp, "INetFwAuthorizedApplications::Add", KB::TRACE_CRITICAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    if (!global_) {
      Start(c.version);
    } else {
      std::ofstream(world_ / "version") << "[version]\nplatform=2\n" << c.version;
      ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
      W32SimCloseWorld();
      ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
      ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    }
    W32SimFailCalls(c.call, 1, kDenied);
    const KB::KError error = Thrown(
        [] { KWinUtil::AddApplicationFirewallRule(KString(kProgram), KString("KR Service")); });
    W32SimFailCalls(c.call, 0, 0);
    ExpectError(error, c.mask, kDenied, KB::KErrorBase::COM_ERROR);
    EXPECT_EQ(Added(), "");
    EXPECT_EQ(W32SimComObjectCount(), 0u);
  }
}

TEST_F(FirewallTest, TheOsLayerLogsAFailureAndReturnsItsStatus) {
  Start(kVista);
  ASSERT_NE(SvcGetGlobalLogger(), nullptr);
  (void)SvcEnableMessage(TRACE_CRITICAL);
  struct Case {
    const char* call;
    DWORD result;
    uint32_t status;
  };
  const Case cases[] = {
      {"INetFwRules::Add", 0x80070005, SVC_ACCESS_DENIED},
      {"INetFwRules::Add", static_cast<DWORD>(E_FAIL), SVC_OS_ERROR},
      {"INetFwRules::Remove", static_cast<DWORD>(E_FAIL), SVC_OS_ERROR},
  };
  for (const Case& c : cases) {
    W32SimFailCalls(c.call, 1, c.result);
    const bool adding = std::string(c.call).ends_with("Add");
    EXPECT_EQ(adding ? SvcCreateFirewallRule(kProgram, "KR Service")
                     : SvcDeleteFirewallRule("KR Service"),
              c.status)
        << c.call;
    W32SimFailCalls(c.call, 0, 0);
  }
  EXPECT_EQ(
      trace_.Matching("Failed to add firewall rule for application [KR Service], Error : ").size(),
      2u);
  EXPECT_EQ(trace_.Matching("Failed to remove firewall rule for application [KR Service], Error : ")
                .size(),
            1u);
  EXPECT_EQ(Added(), "");
  EXPECT_EQ(SvcCreateFirewallRule(nullptr, "x"), SVC_BAD_ARGUMENT);
  SUP_IGNORE_STATUS(SvcDisableMessage(TRACE_CRITICAL));
}

TEST_F(FirewallTest, AComInstanceReleasesItsInterfaceOnceWhereverItMoves) {
  Start(kVista);
  {
    KB::KWinComInstance<INetFwRule> first(CLSID_NetFwRule, IID_INetFwRule, "KWinComInstance");
    EXPECT_EQ(W32SimComObjectCount(), 1u);
    KB::KWinComInstance<INetFwRule> second(std::move(first));
    EXPECT_EQ(first.Get(), nullptr);
    KB::KWinComInstance<INetFwRule> third(CLSID_NetFwRule, IID_INetFwRule, "KWinComInstance");
    EXPECT_EQ(W32SimComObjectCount(), 2u);
    third = std::move(second);
    EXPECT_EQ(W32SimComObjectCount(), 1u) << "the assigned owner's own interface released";
    EXPECT_NE(third.Get(), nullptr);
  }
  EXPECT_EQ(W32SimComObjectCount(), 0u);
  const KB::KError error = Thrown([] {
    KB::KWinComInstance<INetFwRule> wrong(CLSID_NetFwRule, IID_INetFwMgr, "KWinComInstance");
  });
  ExpectError(error, KB::TRACE_SUP_EXC, static_cast<unsigned int>(E_NOINTERFACE),
              KB::KErrorBase::COM_ERROR);
}

}  // namespace
