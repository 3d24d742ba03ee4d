// A catalog of an older release over real processes: a catalog built by a client (a user's
// container, two media and a session's instances on them, a user with a password) is stamped with
// the object and property versions an older release wrote, and the service starts again on it. The
// start runs every conversion step to its end and raises the versions, and afterwards the
// administrator and a user log in as before (and the user not with a wrong password), the objects
// are where they were and the media keep their sessions' instances. A second user carries the
// login record an older release kept, its password in the clear: after the conversion it logs in
// with that password, and not with a wrong one. The converted catalog then validates: every
// record, chain and key checks out, each object has its key and the session is sound.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

namespace fs = std::filesystem;

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::Process;

using CatalogDowngradeTest = catalog_client::CatalogClientTest;

constexpr char kUserPassword[] = "Ada-pass-7";
constexpr char kOldUserPassword[] = "Bea-old-pass-3";

// The user's login with its password and with a wrong one.
std::vector<std::string> UserLogins() {
  return {std::string("login:Ada:") + kUserPassword, "login:Ada:not-it"};
}

// The logins of the user whose record an older release wrote: its old password, the one it had
// before the old record was planted, and a wrong one.
std::vector<std::string> OldUserLogins() {
  return {std::string("login:Bea:") + kOldUserPassword, "login:Bea:Bea-first-1",
          "login:Bea:not-it"};
}

// Runs the stamping program from the stopped service's tree; its line.
Line Stamp(program_tree::InstallTree& tree, const std::vector<std::string>& arguments) {
  const fs::path program = tree.Bin() / "krsysdowngrade";
  if (!fs::exists(program))
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krsysdowngrade", program);
  Process stamp;
  if (!stamp.Start(program, arguments)) return {};
  stamp.CloseInput();
  Line line;
  for (const std::string& text : stamp.ReadToEnd()) line = catalog_client::Parse(text);
  EXPECT_EQ(stamp.WaitForExit(), 0) << testing::PrintToString(stamp.Seen());
  return line;
}

// The numbers of the line of the latest validation report that starts with `label`, from the
// traced lines of the catalog's tree (every report opens with a line of dashes).
std::vector<uint32_t> Figures(const std::vector<std::string>& lines, const std::string& label) {
  std::vector<std::string> report;
  for (const std::string& line : lines) {
    if (line.find(std::string(79, '-')) != std::string::npos) report.clear();
    report.push_back(line);
  }
  for (const std::string& line : report) {
    const size_t at = line.find(label);
    if (at == std::string::npos) continue;
    std::vector<uint32_t> numbers;
    unsigned value = 0;
    int used = 0;
    for (const char* text = line.c_str() + at + label.size();
         std::sscanf(text, "%u%n", &value, &used) == 1; text += used) {
      numbers.push_back(value);
    }
    return numbers;
  }
  return {};
}

// The report's lines that name damage.
std::vector<std::string> Damage(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find("!!!") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST_F(CatalogDowngradeTest, AnOlderCatalogIsConvertedAtTheStartAndKeepsLoginsAndSessions) {
  ASSERT_EQ(Run({FirstAdminLogin()}).at(0).status, 0u);
  const std::vector<Line> setup =
      Run({AdminLogin(), "detach", "add:home:301:Vault", "add:@2:361:Medium-A",
           "add:@2:361:Medium-B", "put:@3:10111:medium:2880", "put:@4:10111:medium:2880",
           "add:@2:320:Backed-up", "open:@3:1700000000", "instances:@7:6:@3:@4", "close",
           "add:security:271:Ada", std::string("password:@11::") + kUserPassword,
           "add:security:271:Bea", "password:@13::Bea-first-1"});
  ASSERT_EQ(setup.size(), 15u);
  for (const Line& line : setup)
    ASSERT_EQ(line.status, 0u) << line.step << testing::PrintToString(catalog_.Matching("Dtb"));
  const std::string vault = setup[2].value;
  const std::string object = setup[7].value;
  const std::vector<std::string> checks = {AdminLogin(),        "detach",
                                           "listins:" + object, "count:" + vault,
                                           "find:home:Vault:0", "show:" + object};
  const std::vector<Line> before = Run(checks);
  ASSERT_EQ(before.size(), checks.size());
  ASSERT_EQ(before[2].status, 0u);
  EXPECT_EQ(before[2].value, "6/3/3") << "the session's instances on both media";
  std::vector<uint32_t> loginsBefore;
  for (const std::string& login : UserLogins()) loginsBefore.push_back(Run({login}).at(0).status);
  ASSERT_EQ(loginsBefore.at(0), 0u) << "the user logs in with its password";
  ASSERT_NE(loginsBefore.at(1), 0u) << "and not with another";

  // The old record replaces the user's current one while the service runs on the current
  // versions, which do not read it: the user cannot log in until the conversion.
  const Line planted = Stamp(
      *ClientTree(), {"plant", catalog_client::kAdminPassword, setup[13].value, kOldUserPassword});
  ASSERT_EQ(planted.step, "plant");
  ASSERT_EQ(planted.status, 0u) << testing::PrintToString(catalog_.Matching("Dtb"));
  for (const std::string& login : OldUserLogins())
    EXPECT_NE(Run({login}).at(0).status, 0u) << login << " before the conversion";

  catalog_.Stop(&service_);
  const Line current = Stamp(catalog_.tree(), {"show"});
  const Line stamped = Stamp(catalog_.tree(), {"0", "0"});
  const Line old = Stamp(catalog_.tree(), {"show"});
  ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  ASSERT_EQ(current.status, 0u);
  EXPECT_EQ(current.value, "11/10") << "a new catalog's object and property versions";
  ASSERT_EQ(stamped.step, "downgrade");
  ASSERT_EQ(stamped.status, 0u);
  ASSERT_EQ(old.value, "0/0");

  const std::vector<Line> after = Run(checks);
  ASSERT_EQ(after.size(), checks.size()) << testing::PrintToString(catalog_.Matching("Dtb"));
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i]);
    EXPECT_EQ(after[i].status, before[i].status)
        << testing::PrintToString(catalog_.Matching("Cvt"));
    EXPECT_EQ(after[i].value, before[i].value);
  }
  EXPECT_EQ(after[4].value, vault) << "the container keeps its id";
  for (size_t i = 0; i < UserLogins().size(); ++i) {
    SCOPED_TRACE(UserLogins()[i]);
    EXPECT_EQ(Run({UserLogins()[i]}).at(0).status, loginsBefore[i]);
  }
  const std::vector<std::string> oldLogins = OldUserLogins();
  EXPECT_EQ(Run({oldLogins[0]}).at(0).status, 0u)
      << "the old record's password, now a digest"
      << testing::PrintToString(catalog_.Matching("Cvt"));
  EXPECT_NE(Run({oldLogins[1]}).at(0).status, 0u) << "the record it replaced is gone";
  EXPECT_NE(Run({oldLogins[2]}).at(0).status, 0u) << "a wrong password";

  // Every step ran to its end: the start raised both versions to the current ones again. The
  // converted files validate.
  catalog_.Stop(&service_);
  const Line converted = Stamp(catalog_.tree(), {"show"});
  const Line validated = Stamp(catalog_.tree(), {"validate"});
  const std::vector<std::string> traced = catalog_.LogLines();
  ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  EXPECT_EQ(converted.value, current.value) << testing::PrintToString(catalog_.Matching("Cvt"));
  ASSERT_EQ(validated.step, "validate");
  EXPECT_EQ(validated.status, 0u) << testing::PrintToString(Damage(traced));
  EXPECT_EQ(Damage(traced), std::vector<std::string>{});
  const std::vector<uint32_t> primary = Figures(traced, "   Primary:");
  const std::vector<uint32_t> index = Figures(traced, "   Index:");
  ASSERT_EQ(primary.size(), 3u) << "count, valid, corrupt";
  ASSERT_EQ(index.size(), 3u);
  EXPECT_GT(primary[0], 0u);
  EXPECT_EQ(primary[2], 0u) << "no corrupt object";
  EXPECT_EQ(index[0], primary[0]) << "every object has its key";
  EXPECT_EQ(index[2], 0u);
  EXPECT_EQ(Figures(traced, "Active sessions count"), std::vector<uint32_t>{1})
      << "the session on both media";
  EXPECT_EQ(Figures(traced, "Corrupt sessions count"), std::vector<uint32_t>{0});
  const std::vector<uint32_t> instances = Figures(traced, "   Instance:");
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[2], 0u) << "no corrupt instance record";
}

}  // namespace
