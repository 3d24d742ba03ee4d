// Tests of profiles as their users see them: opening and creating, typed values, the
// command-line override, section and key enumeration, and profiles behind kernel handles.
#include "sup++/kprofile.h"

#include <cstring>
#include <string>
#include <vector>

#include "file_int.h"
#include "global_int.h"
#include "kprofile_fixture.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

using KB::KProfile;
using KB::KProfileContext;
using KB::KString;
using kbase_fixture::RaisedBy;
using kprofile_fixture::ReadBytes;

// Profiles resolve their configuration directory through a path map, so the fixture points that
// map at the test's own directory before a test opens anything. The command line and start flags
// are process-wide, which is why teardown puts them back: a value left behind would change what
// the next test reads.
class KProfileTest : public kprofile_fixture::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // A fatal assertion in the base setup returns only from that function, so without this check
    // the path map would be set for a directory that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, dir_.c_str()), SVC_OK);
  }
  void TearDown() override {
    SetProcessCommandLine("");
    SvcGetGlobalDataEx()->startFlags = 0;
    PrvDeinitFileManager();
    ProfileTest::TearDown();
  }
  static void SetProcessCommandLine(char const* line) {
    char* field = SvcGetGlobalDataEx()->commandLine;
    // The copy stops one byte short of the field and fills the rest with NULs, so a shorter line
    // leaves nothing of a longer earlier one. The last byte is not written here and has to be zero
    // already to end a line that fills the field.
    std::strncpy(field, line, GLOBAL_COMMAND_LINE_BYTES - 1);
  }
};

std::string Text(KString const& text) {
  return static_cast<char const*>(text);
}

TEST_F(KProfileTest, ClosedProfilesRefuseEveryFileOperation) {
  std::string missing = File("missing.ini");
  KProfile profile;
  // The failed open has to leave the object closed, because the table below runs against that
  // state.
  EXPECT_EQ(RaisedBy([&] { profile.Open(missing.c_str()); }).code, SVC_PROFILE_UNREADABLE);
  EXPECT_FALSE(profile.IsOpen());
  std::vector<KString> lines;
  unsigned int id = 0;
  // Each call is wrapped on its own, so one refusal cannot hide the next. The arguments are
  // ordinary ones, which leaves the closed profile as the reason for the refusal.
  std::function<void()> const operations[] = {
      [&] { profile.GetString("s", "k", "d"); },
      [&] { profile.PutString("s", "k", "v"); },
      [&] { profile.GetYesNo("s", "k", true); },
      [&] { profile.GetNumber<unsigned int>("s", "k", 1); },
      [&] { profile.PutNumber<unsigned short>("s", "k", 1, false); },
      [&] { profile.GetSectionLines("s", lines); },
      [&] { profile.EnumSection(); },
      [&] { profile.BeginKeyEnum("s", &id); },
      [&] { profile.EnumKey(&id, false); },
      [&] { profile.DeleteKey("s", "k"); },
      [&] { profile.DeleteSection("s"); },
      [&] { profile.DeleteLine(0); },
  };
  for (size_t i = 0; i < std::size(operations); ++i) {
    EXPECT_EQ(RaisedBy(operations[i]).code, SVC_BAD_ARGUMENT) << "operation " << i;
  }
  // Starting a section enumeration, setting the command line and closing need no open file. They
  // run outside RaisedBy, so an exception from one of them fails the test.
  profile.BeginSectionEnum("*");
  profile.PutCommandLine("-a=1");
  EXPECT_EQ(Text(profile.GetCommandLine()), "-a=1");
  profile.Close();
}

TEST_F(KProfileTest, CreateReadsAnExistingFileAndStartsAMissingOneEmpty) {
  std::string existing = File("existing.ini", "[A]\nk=1\n");
  std::string missing = File("missing.ini");
  {
    KProfile profile;
    profile.Create(existing.c_str());
    EXPECT_EQ(Text(profile.GetString("A", "k", "d")), "1");
    KProfile created;
    created.Create(missing.c_str());
    // Reading from a profile that was created but never changed gives the default and leaves no
    // file behind, as the check after the block shows.
    EXPECT_EQ(Text(created.GetString("A", "k", "d")), "d");
  }
  EXPECT_FALSE(kprofile_fixture::fs::exists(missing));
  {
    KProfile created;
    created.Create(missing.c_str());
    // No Close follows: the end of the block writes the change. A new section is preceded by an
    // empty line even in an empty file, hence the leading line end in the expected bytes.
    created.PutString("S", "k", "v");
  }
  EXPECT_EQ(ReadBytes(missing), "\n[S]\nk=v\n");

  // A file that exists but cannot be read is never replaced by an empty one.
  KProfile unreadable;
  // A directory serves as something that exists but cannot be read as a profile.
  EXPECT_EQ(RaisedBy([&] { unreadable.Create(dir_.c_str()); }).code, SVC_PROFILE_UNREADABLE);
  EXPECT_FALSE(unreadable.IsOpen());
}

TEST_F(KProfileTest, SetLocationOpensOrCreates) {
  std::string existing = File("loc.ini", "[A]\nk=1\n");
  std::string missing = File("new.ini");
  KProfile profile;
  profile.SetLocation(existing.c_str());
  EXPECT_EQ(Text(profile.GetString("A", "k", "d")), "1");
  // Moving to a second location drops the first file, so the put that follows must reach new.ini
  // and leave loc.ini as it was.
  profile.SetLocation(missing.c_str());
  profile.PutString("A", "k", "2");
  profile.Close();
  EXPECT_EQ(ReadBytes(missing), "\n[A]\nk=2\n");
  EXPECT_EQ(ReadBytes(existing), "[A]\nk=1\n");
}

TEST_F(KProfileTest, OpenWithoutPathTakesTheSystemProfile) {
  // The file name matters: it is the one that both Open without a path and the two macros below
  // must lead to.
  std::string system = File("krconfig.ini", "[configuration]\nport=10\n");
  KProfile profile;
  profile.Open();
  EXPECT_EQ(profile.GetNumber<unsigned int>("configuration", "port", 0), 10u);
  KProfile expanded("$pathConfig$/$inifile$");
  EXPECT_EQ(expanded.GetNumber<unsigned int>("configuration", "port", 0), 10u);
  // Both objects reach the same path by different routes and share one context, so its count is 2
  // rather than two contexts with a count of 1 each.
  EXPECT_EQ(SupProfileManager->FindContext(system.c_str())->GetReferenceCount(), 2u);
}

TEST_F(KProfileTest, CopiesShareTheFile) {
  std::string path = File("copy.ini", "[A]\n");
  // The second argument is the profile's own command line. It stays with this object: the copy
  // reads v from the shared file, while the original still answers cmd.
  KProfile first(path.c_str(), "-A.k=cmd");
  KProfile second(first);
  EXPECT_EQ(SupProfileManager->FindContext(path.c_str())->GetReferenceCount(), 2u);
  second.PutString("A", "k", "v");
  EXPECT_EQ(Text(second.GetString("A", "k", "d")), "v");
  EXPECT_EQ(Text(first.GetString("A", "k", "d")), "cmd");
  KProfile closed;
  KProfile copyOfClosed(closed);
  EXPECT_FALSE(copyOfClosed.IsOpen());
}

// One look-up with up to two competing overrides: profileLine goes to the profile's constructor,
// processLine into the process-wide data. The file itself holds 10.
struct OverrideCase {
  char const* name;
  char const* profileLine;
  char const* processLine;
  char const* expected;
};

TEST_F(KProfileTest, CommandLineValuesWinOverTheFileForStrings) {
  std::string path = File("cmd.ini", "[configuration]\nport=10\n");
  // An unquoted value starts after any blanks and ends at the next one, so "-port=   4008 rest"
  // gives 4008. Quotes keep the blank in "40 06", and a quote that is never closed runs to the end
  // of the line. An empty override still counts as found: the result is an empty text, neither 10
  // nor the default d.
  OverrideCase const cases[] = {
      {"none", "", "", "10"},
      {"section and key", "-configuration.port=4000", "", "4000"},
      {"colon form", "-Configuration.Port:4001", "", "4001"},
      {"key alone", "-port=4002", "", "4002"},
      {"process line", "", "-x=1 -configuration.port=4003", "4003"},
      {"profile line first", "-port=4004", "-port=4005", "4004"},
      {"quoted", "-configuration.port=\"40 06\" -z", "", "40 06"},
      {"single quoted to the end", "-port='4007", "", "4007"},
      {"blanks before the value", "-port=   4008 rest", "", "4008"},
      {"macros expanded", "-port=$prefix$", "", "kr"},
      {"empty value", "-port= ", "", ""},
  };
  for (OverrideCase const& c : cases) {
    SCOPED_TRACE(c.name);
    SetProcessCommandLine(c.processLine);
    KProfile profile(path.c_str(), c.profileLine);
    EXPECT_EQ(Text(profile.GetString("configuration", "port", "d")), c.expected);
    // Numbers do not consult the command line, so the file's 10 comes back whatever the case sets.
    EXPECT_EQ(profile.GetNumber<unsigned int>("configuration", "port", 0), 10u);
  }
}

TEST_F(KProfileTest, YesNoReadsTheFirstCharacter) {
  std::string path = File("yesno.ini", "[Y]\na=yes\nb=True\nc=1\nd=+\ne=no\nf=0\ng=x\nh=\n");
  KProfile profile(path.c_str());
  struct {
    char const* key;
    bool def;
    // Where the file has a value, the default is the opposite of the expected answer, so falling
    // back to it would show. The empty h appears with both defaults because it must return
    // whichever is given.
    bool expected;
  } const cases[] = {{"a", false, true},     {"b", false, true}, {"c", false, true},
                     {"d", false, true},     {"e", true, false}, {"f", true, false},
                     {"g", true, false},     {"h", true, true},  {"h", false, false},
                     {"missing", true, true}};
  for (auto const& c : cases) {
    EXPECT_EQ(profile.GetYesNo("Y", c.key, c.def), c.expected) << c.key << " " << c.def;
  }
  profile.PutYesNo("Y", "a", false);
  profile.PutYesNo("Y", "n", true);
  std::vector<KString> lines;
  profile.GetSectionLines("Y", lines);
  // A new key goes directly below the header and a known key is replaced where it stands, so n
  // comes before a although a was put first.
  EXPECT_EQ(Text(lines[0]), "n=Yes");
  EXPECT_EQ(Text(lines[1]), "a=No");
}

TEST_F(KProfileTest, TwoArgumentGetStringRaisesForEmptyValues) {
  std::string path = File("two.ini", "[A]\nk=\nv=1\n");
  KProfile profile(path.c_str());
  EXPECT_EQ(Text(profile.GetString("A", "v")), "1");
  // This form takes no default to fall back on, so an empty value is raised as not found instead
  // of being returned.
  kbase_fixture::Raised raised = RaisedBy([&] { profile.GetString("A", "k"); });
  EXPECT_EQ(raised.code, SVC_NOT_FOUND);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
}

TEST_F(KProfileTest, SectionEnumerationMatchesWildcardListsAgainstHeaders) {
  std::string path =
      File("sections.ini", "[device1]\n[Filter]\nk=1\n[device2]\n[other]\n[Device.x]\n");
  KProfile profile(path.c_str());
  auto collect = [&](char const* pattern) {
    std::vector<std::string> found;
    profile.BeginSectionEnum(pattern);
    while (profile.EnumSection()) found.push_back(Text(profile.m_currentSection));
    return found;
  };
  // Patterns are compared with the header including its brackets, so the leading question mark
  // stands for the opening bracket. A pattern without a dot passes over a name that has one:
  // [Device.x] is missing here and found by "?device.*" below.
  EXPECT_EQ(collect("?DEVICE*"), (std::vector<std::string>{"[device1]", "[device2]"}));
  // A semicolon separates alternatives, and [o] is a set of one character, which matches the o
  // after the header's bracket.
  EXPECT_EQ(collect("*fil*;?[o]*"), (std::vector<std::string>{"[Filter]", "[other]"}));
  EXPECT_EQ(collect("?device.*"), (std::vector<std::string>{"[Device.x]"}));
  EXPECT_EQ(collect("none"), (std::vector<std::string>{}));
}

TEST_F(KProfileTest, KeyEnumerationWalksLinesOrACollectedList) {
  std::string path = File("keys.ini",
                          "[A]\n; comment\nk1 = one ; note\n\nk2=$prefix$\nbare\n[B]\nk9=9\n"
                          "[A]\nk3=3\n");
  KProfile profile(path.c_str());
  unsigned int id = 77;
  profile.BeginKeyEnum("A", &id);
  EXPECT_EQ(id, 0u);
  std::vector<std::string> walked;
  while (profile.EnumKey(&id, true)) {
    walked.push_back(Text(profile.m_currentKey) + "|" + Text(profile.m_currentValue) + "|" +
                     std::to_string(profile.m_currentLineId));
  }
  // With an id the walk follows the file's lines, counted from 0, and skips comments and empty
  // lines. It ends at [B], so k3 under the second [A] is not reached. Blanks around the equals
  // sign and the text after the semicolon are kept, and the true argument expands $prefix$ to kr.
  EXPECT_EQ(walked, (std::vector<std::string>{"k1 | one ; note|2", "k2|kr|4", "bare||5"}));
  EXPECT_EQ(id, 5u);

  profile.BeginKeyEnum("A", nullptr);
  std::vector<std::string> listed;
  while (profile.EnumKey(nullptr, false)) {
    listed.push_back(Text(profile.m_currentKey) + "|" + std::to_string(profile.m_currentLineId));
  }
  // Without an id the keys come from a list collected from both [A] sections, so k3 appears and
  // the line id is the place in that list, counted from 1. k2 is therefore 2 here and was 4 in the
  // walk above.
  EXPECT_EQ(listed, (std::vector<std::string>{"k1 |1", "k2|2", "bare|3", "k3|4"}));

  profile.BeginKeyEnum("A", "k2", &id);
  EXPECT_EQ(id, 4u);
  profile.BeginKeyEnum("A", "missing", &id);
  EXPECT_EQ(id, KProfileContext::NO_LINE);
  // An id of NO_LINE ends the enumeration at once, so a caller may loop without checking the
  // look-up first.
  EXPECT_FALSE(profile.EnumKey(&id, false));
  profile.BeginKeyEnum("missing", &id);
  EXPECT_EQ(id, KProfileContext::NO_LINE);
}

TEST_F(KProfileTest, HandlesCarryProfiles) {
  std::string path = File("handle.ini", "[A]\nk=1\n");
  SVC_HANDLE value = 0;
  {
    KB::KProfileHandle handle(path.c_str(), "-A.k=cmd", "KProfileHandle");
    handle.Open();
    // Giving up ownership lets the kernel handle outlive this object. Without it the value could
    // not be pinned in the next block.
    value = handle.ReleaseOwnership();
  }
  {
    KB::KProfileHandlePtr pinned(value, "KProfileHandlePtr");
    EXPECT_EQ(Text(pinned->GetString("A", "k", "d")), "cmd");
    EXPECT_EQ(pinned->GetNumber<unsigned int>("A", "k", 0), 1u);
  }
  KB::KProfileHandle bound(value, "KProfileHandle");
  // Release ends the handle only for an owner, so ownership is taken back first. Pinning the same
  // value afterwards must fail.
  bound.TakeOwnership();
  bound.Release();
  EXPECT_NE(RaisedBy([&] { KB::KProfileHandlePtr gone(value, "KProfileHandlePtr"); }).code, SVC_OK);

  std::string missing = File("missing.ini");
  KB::KProfileHandle opening(missing.c_str(), "", "KProfileHandle");
  EXPECT_EQ(RaisedBy([&] { opening.Open(); }).code, SVC_PROFILE_UNREADABLE);
  // The same missing path that was just refused is accepted once this flag is set, and the file is
  // made when the change is written. The flag is process-wide and is cleared in teardown.
  SvcGetGlobalDataEx()->startFlags = KB::KProfileHandle::START_FLAG_CREATE_PROFILES;
  KB::KProfileHandle creating(missing.c_str(), "", "KProfileHandle");
  creating.Open();
  creating->PutString("S", "k", "v");
  creating.Release();
  EXPECT_EQ(ReadBytes(missing), "\n[S]\nk=v\n");
}

}  // namespace
