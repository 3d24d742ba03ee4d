// Drive allocation end to end: krlinsdr as the catalog server with the device controller and
// two file drives; krsysdcs clients of different logins allocate, connect, ask and release
// over TCP, and are killed while they hold drives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dcs_e2e_fixture.h"

namespace {

using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kFirst[] = "file1";
constexpr char kSecond[] = "file2";
constexpr char kRightsPassword[] = "B-reads-7";
constexpr char kNoRightsPassword[] = "C-sees-0";
constexpr char kReadRights[] = "40000004";  // visible and modify, as the catalog grants them
constexpr char kAllocationHandle[] = "(Type 00080002)";

class DcsAllocationTest : public dcs_e2e::DcsServiceTest {
 protected:
  std::vector<std::string> Drives() const override { return {kFirst, kSecond}; }

  // Users B (rights on the drives' parent, so on both) and C (none); the drives' object ids.
  void SetUp() override {
    DcsServiceTest::SetUp();
    if (HasFatalFailure()) return;
    const std::vector<Line> ids =
        RunDcs({std::string("device:") + kFirst, std::string("device:") + kSecond,
                std::string("parent:") + kFirst, std::string("parent:") + kSecond});
    ASSERT_EQ(ids.size(), 5u) << Describe(ids);
    for (const Line& line : ids) ASSERT_EQ(line.status, 0u) << Describe(ids);
    first_ = ids[1].value;
    second_ = ids[2].value;
    ASSERT_EQ(ids[3].value, ids[4].value) << "one node holds both drives";
    const std::vector<Line> users =
        Run({catalog_client::AdminLogin(), "detach", "add:security:271:B",
             std::string("password:@2::") + kRightsPassword, "add:security:271:C",
             std::string("password:@4::") + kNoRightsPassword,
             "grant:@2:" + ids[3].value + ":" + kReadRights});
    ASSERT_EQ(users.size(), 7u) << testing::PrintToString(catalog_.Matching("Dtb:"));
    for (const Line& line : users) ASSERT_EQ(line.status, 0u) << line.step;
  }

  static std::string LoginB() { return std::string("login:B:") + kRightsPassword; }
  static std::string LoginC() { return std::string("login:C:") + kNoRightsPassword; }

  std::string first_;
  std::string second_;
};

TEST_F(DcsAllocationTest, HoldersConnectionsAndKilledClientsDecideWhenADriveIsFree) {
  // B, with rights on the drives, allocates both.
  std::unique_ptr<InstallTree> bTree = DcsTree();
  Process b;
  ASSERT_NO_FATAL_FAILURE(
      StartDcs(&b, bTree.get(), LoginB(),
               {std::string("alloc:") + kFirst, std::string("alloc:") + kSecond, "hold"}));
  for (int drive = 0; drive < 2; ++drive) {
    const Line allocated = catalog_client::Parse(b.WaitForLine("alloc "));
    ASSERT_EQ(allocated.status, 0u) << drive << testing::PrintToString(b.Seen());
  }
  EXPECT_EQ(AllocatedFlag(kFirst), "1");

  // C, without rights, is refused both; it names the drives by their ids, since its view
  // lists none of them.
  const std::vector<Line> c = RunDcsAs(LoginC(), {std::string("alloc:") + kFirst + ":" + first_,
                                                  std::string("alloc:") + kSecond + ":" + second_});
  ASSERT_EQ(c.size(), 3u) << Describe(c);
  EXPECT_EQ(c[0].status, 0u) << "C logs in";
  EXPECT_NE(c[1].status, 0u) << Describe(c);
  EXPECT_NE(c[2].status, 0u) << Describe(c);

  // D finds the drive busy, connects to B's allocation and sees it allocated.
  std::unique_ptr<InstallTree> dTree = DcsTree();
  Process d;
  ASSERT_NO_FATAL_FAILURE(
      StartDcs(&d, dTree.get(), catalog_client::AdminLogin(),
               {std::string("alloc:") + kFirst, std::string("connect:") + kFirst,
                std::string("allocated:") + kFirst, "hold", std::string("disconnect:") + kFirst,
                std::string("allocated:") + kFirst}));
  const Line dAllocate = catalog_client::Parse(d.WaitForLine("alloc "));
  EXPECT_EQ(dAllocate.status, 4000u);
  const Line dConnect = catalog_client::Parse(d.WaitForLine("connect "));
  ASSERT_EQ(dConnect.status, 0u) << testing::PrintToString(d.Seen());
  const Line dAsked = catalog_client::Parse(d.WaitForLine("allocated "));
  EXPECT_EQ(dAsked.status, 0u);
  EXPECT_NE(dAsked.value, "0");

  // B dies: once the service has seen its connections go (the second drive, which B alone
  // held, is free), D's connection still keeps the first allocated and nobody else gets it.
  b.Kill();
  EXPECT_EQ(b.WaitForExit(), -1);
  EXPECT_TRUE(BecomesFree(kSecond));
  const std::vector<Line> late = RunDcs({std::string("alloc:") + kFirst});
  ASSERT_EQ(late.size(), 2u) << Describe(late);
  EXPECT_EQ(late[1].status, 4000u) << Describe(late);
  EXPECT_EQ(AllocatedFlag(kFirst), "1");

  // D disconnects: the last reference is gone and the drive free, as D asks right after.
  d.CloseInput();
  const Line dDisconnected = catalog_client::Parse(d.WaitForLine("disconnect "));
  EXPECT_EQ(dDisconnected.status, 0u);
  const Line dAfter = catalog_client::Parse(d.WaitForLine("allocated "));
  EXPECT_EQ(dAfter.status, 0u);
  EXPECT_EQ(dAfter.value, "0");
  EXPECT_EQ(d.WaitForExit(), 0) << testing::PrintToString(d.Seen());

  // E takes both drives, releases the second and is killed: both are free.
  std::unique_ptr<InstallTree> eTree = DcsTree();
  Process e;
  ASSERT_NO_FATAL_FAILURE(StartDcs(&e, eTree.get(), catalog_client::AdminLogin(),
                                   {std::string("alloc:") + kFirst, std::string("alloc:") + kSecond,
                                    std::string("release:") + kSecond, "hold"}));
  EXPECT_EQ(catalog_client::Parse(e.WaitForLine("alloc ")).status, 0u);
  EXPECT_EQ(catalog_client::Parse(e.WaitForLine("alloc ")).status, 0u);
  EXPECT_EQ(catalog_client::Parse(e.WaitForLine("release ")).status, 0u);
  EXPECT_EQ(AllocatedFlag(kSecond), "0");
  EXPECT_EQ(AllocatedFlag(kFirst), "1");
  e.Kill();
  EXPECT_EQ(e.WaitForExit(), -1);
  EXPECT_TRUE(BecomesFree(kFirst));
  EXPECT_EQ(AllocatedFlag(kSecond), "0");
  const std::vector<Line> again =
      RunDcs({std::string("alloc:") + kFirst, std::string("alloc:") + kSecond,
              std::string("release:") + kFirst, std::string("release:") + kSecond});
  ASSERT_EQ(again.size(), 5u) << Describe(again);
  for (const Line& line : again) EXPECT_EQ(line.status, 0u) << Describe(again);

  // SIGTERM: every drive stops and the service ends with no allocation handle left behind.
  catalog_.Stop(&service_);
  for (const char* drive : {kFirst, kSecond}) {
    EXPECT_EQ(
        catalog_
            .Matching(std::string("Ins: Instance ") + drive + " of driver dcsfile has been stopped")
            .size(),
        1u)
        << drive << testing::PrintToString(catalog_.Matching("Ins:"));
  }
  EXPECT_TRUE(catalog_.Matching(kAllocationHandle).empty())
      << testing::PrintToString(catalog_.Matching(kAllocationHandle));
  // The fixture stops a running service at its end.
  service_ = Process();
  ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
}

// The null device among the drives: a client with a ticket allocates and releases it over TCP
// like any drive; a login without rights on it is refused and leaves it free.
class DcsNullDriveTest : public DcsAllocationTest {
 protected:
  void InstallMore(InstallTree& tree) override {
    InstallBuilt(tree, {"libkrlinnll.so"}, {"krxxxnll.msg"});
  }
  std::string ExtraProfile() const override {
    // The entry after the file drives' and the formatter's.
    return "dcs." + std::to_string(Drives().size() + 2) + "=" + kNullDrive + ",nll\n";
  }

  void SetUp() override {
    DcsAllocationTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kNullDrive))
        << testing::PrintToString(catalog_.Matching("Reg:"));
  }

  static constexpr char kNullDrive[] = "Null Drive";
};

TEST_F(DcsNullDriveTest, AClientWithATicketAllocatesAndReleasesTheNullDrive) {
  const std::string drive = kNullDrive;
  const std::vector<Line> id = RunDcs({"device:" + drive});
  ASSERT_EQ(id.size(), 2u) << Describe(id);
  ASSERT_EQ(id[1].status, 0u) << Describe(id);

  const std::vector<Line> refused = RunDcsAs(LoginC(), {"alloc:" + drive + ":" + id[1].value});
  ASSERT_EQ(refused.size(), 2u) << Describe(refused);
  EXPECT_NE(refused[1].status, 0u) << Describe(refused);
  EXPECT_NE(refused[1].status, 4000u) << Describe(refused);
  EXPECT_EQ(AllocatedFlag(drive), "0");

  const std::vector<Line> used = RunDcsAs(
      LoginB(), {"alloc:" + drive, "allocated:" + drive, "release:" + drive, "allocated:" + drive});
  ASSERT_EQ(used.size(), 5u) << Describe(used);
  for (const Line& line : used) EXPECT_EQ(line.status, 0u) << Describe(used);
  EXPECT_EQ(used[2].value, "1") << Describe(used);
  EXPECT_EQ(used[4].value, "0") << Describe(used);
}

// The encryption driver's information page, read by another process of the node through the
// support service's configuration request: served on a connection the context's ticket has
// authenticated, refused on one without it although the caller is on the node itself.
class DcsDriverPageTest : public dcs_e2e::DcsServiceTest {
 protected:
  void InstallMore(InstallTree& tree) override { InstallEncryption(tree); }

  void SetUp() override {
    DcsServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kAes256Driver))
        << testing::PrintToString(catalog_.Matching("Reg:"));
  }

  std::string PageStep(bool ticket) const {
    return "page:" + std::to_string(catalog_.port()) + ":" + kAes256Driver +
           (ticket ? ":ticket" : "");
  }

  static constexpr char kAes256Driver[] = "Encryption Driver (256-bit AES)";
};

TEST_F(DcsDriverPageTest, AnotherProcessReadsTheEncryptionPageOnlyWithATicket) {
  const std::vector<Line> lines = RunDcs({PageStep(true), PageStep(false), PageStep(true)});
  ASSERT_EQ(lines.size(), 4u) << Describe(lines);
  EXPECT_EQ(lines[0].status, 0u) << Describe(lines);
  // Kind 1 (software), the 256-bit AES algorithm, and its name.
  EXPECT_EQ(lines[1].status, 0u) << Describe(lines);
  EXPECT_EQ(lines[1].value, "1:80000004:256-bit_AES") << Describe(lines);
  EXPECT_EQ(lines[2].status, 99u) << Describe(lines);
  EXPECT_EQ(lines[2].value, "") << Describe(lines);
  // A refusal on one connection leaves the next ticketed one served.
  EXPECT_EQ(lines[3].status, 0u) << Describe(lines);
  EXPECT_EQ(lines[3].value, lines[1].value) << Describe(lines);
}

}  // namespace
