// Tests of the in-memory profile text: reading files, look-ups by the string and number rules,
// changes and their layout, listings, line walks and the whole-file write-back.
#include "sup++/kprofilecontext.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "blocked_thread.h"
#include "fault_points.h"
#include "kprofile_fixture.h"
#include "replace_int.h"
#include "sup/status.h"

namespace {

using KB::KProfileContext;
using KB::KString;
using kbase_fixture::RaisedBy;
using kprofile_fixture::ReadBytes;
using kprofile_fixture::SplitLines;

class KProfileContextTest : public kprofile_fixture::ProfileTest {
 protected:
  // Collects the text as held in memory, comments and empty lines included, so that a test can
  // compare the whole layout before anything is written.
  std::vector<std::string> LinesOf(KProfileContext const& context) {
    std::vector<std::string> lines;
    for (unsigned int i = 0; i < context.GetLineCount(); ++i) {
      lines.emplace_back(static_cast<char const*>(context.GetLine(i)));
    }
    return lines;
  }
};

// Turns the strings into standard ones, which the tests can compare with a literal list.
std::vector<std::string> Texts(std::vector<KString> const& lines) {
  std::vector<std::string> texts;
  for (KString const& line : lines) texts.emplace_back(static_cast<char const*>(line));
  return texts;
}

// The bytes put into the file and the lines the context must make of them.
struct ReadCase {
  char const* name;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST_F(KProfileContextTest, ReadsLinesTrimmedWithoutTheirEnds) {
  std::string longValue(100000, 'v');
  // A line end closes a line and does not open another: "[A]\nk=1\n" gives two lines, not three.
  // Blanks and a carriage return are trimmed at the ends only, so "k = 1" keeps its inner blanks.
  // The long case is one line of 100,002 characters that must be neither cut nor split.
  ReadCase const cases[] = {
      {"lf", "[A]\nk=1\n", {"[A]", "k=1"}},
      {"crlf", "[A]\r\nk=1\r\n\r\n", {"[A]", "k=1", ""}},
      {"blanks and tabs", " \t[A] \n\t k = 1 \t\n", {"[A]", "k = 1"}},
      {"last line without lf", "[A]\nk=1", {"[A]", "k=1"}},
      {"blank before cr", "k=1 \r\n", {"k=1"}},
      {"empty file", "", {}},
      {"long line", "[A]\nk=" + longValue + "\nz=2\n", {"[A]", "k=" + longValue, "z=2"}},
  };
  for (ReadCase const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File("read.ini", c.bytes.c_str());
    KProfileContext context(path.c_str(), false, "KProfileContext");
    EXPECT_EQ(LinesOf(context), c.lines);
  }
}

TEST_F(KProfileContextTest, UnreadableFilesRaise32) {
  std::string missing = File("missing.ini");
  EXPECT_EQ(RaisedBy([&] { KProfileContext c(missing.c_str(), false, "KProfileContext"); }).code,
            SVC_PROFILE_UNREADABLE);
  EXPECT_EQ(RaisedBy([&] { KProfileContext c(dir_.c_str(), false, "KProfileContext"); }).code,
            SVC_PROFILE_UNREADABLE);
  // With the create flag the same missing file is no error: the context starts with no lines.
  KProfileContext created(missing.c_str(), true, "KProfileContext");
  EXPECT_EQ(created.GetLineCount(), 0u);
}

// An expected d is the default passed by the test, so it means that the key was not found or had
// no text.
struct LookupCase {
  char const* section;
  char const* key;
  char const* expected;
};

TEST_F(KProfileContextTest, GetStringFollowsTheStringRules) {
  std::string path = File("get.ini",
                          "top=outside\n"
                          "[A]\n"
                          "x = 1\n"
                          "path=c:\\dir;old\n"
                          "cut=a;b\n"
                          "escaped=a\\;b\n"
                          "spaced=  x  ;note\n"
                          "empty=\n"
                          "bare\n"
                          "Port=first\n"
                          "port=second\n"
                          "; note=comment\n"
                          "[b]\n"
                          "k=from b\n"
                          "[A]\n"
                          "late=second header\n"
                          "[CR]\r\n"
                          "k=crlf\r\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  // Names match without regard to case or blanks around the key, and the first of two equal keys
  // wins. The search covers the first header of the name up to the next header: late stands under
  // a second [A] and is not found. A semicolon cuts "a;b" to a, an escaped one is kept without its
  // backslash, and the path comes back whole. A comment line can be found by a key that starts
  // with its semicolon.
  LookupCase const cases[] = {
      {"A", "x", "1"},
      {"A", " x ", "1"},
      {"A", "path", "c:\\dir;old"},
      {"A", "cut", "a"},
      {"A", "escaped", "a;b"},
      {"A", "spaced", "x"},
      {"A", "empty", "d"},
      {"A", "bare", "d"},
      {"a", "PORT", "first"},
      {"A", "; note", "comment"},
      {"A", "k", "d"},
      {"B", "k", "from b"},
      {"A", "late", "d"},
      {"A", "top", "d"},
      {"CR", "k", "crlf"},
      {"missing", "k", "d"},
      {"A", "", "d"},
  };
  for (LookupCase const& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(std::string(context.GetString(c.section, c.key, "d")), c.expected);
  }
}

TEST_F(KProfileContextTest, PutValuesReadBackUnchangedBeforeAndAfterTheFile) {
  // These values collide with the reading rules: semicolons that would cut, backslashes that would
  // escape, an equals sign, the shape of a header. The last is harmless to the layout because its
  // line starts with the key, as in "k12=[not a header]".
  char const* const values[] = {
      "plain",   "a;b",       "c:\\dir;old", "a\\;b",          "\\;", "x;", ";x", "a;b;c\\;d", "\\",
      "tab\tin", "ünïcödé;€", "==",          "[not a header]",
  };
  std::string path = File("roundtrip.ini");
  {
    KProfileContext context(path.c_str(), true, "KProfileContext");
    for (size_t i = 0; i < std::size(values); ++i) {
      KString key;
      key.Format("k%u", static_cast<unsigned int>(i));
      context.PutString("S", key, values[i]);
      // This read sees the line in memory. The second loop repeats it on a new context, so the
      // written file must give the same text.
      EXPECT_EQ(std::string(context.GetString("S", key, "d")), values[i]) << values[i];
    }
    context.Commit();
  }
  // A separate context has to read the file again and cannot answer from what the first one held.
  KProfileContext reread(path.c_str(), false, "KProfileContext");
  for (size_t i = 0; i < std::size(values); ++i) {
    KString key;
    key.Format("k%u", static_cast<unsigned int>(i));
    EXPECT_EQ(std::string(reread.GetString("S", key, "d")), values[i]) << values[i];
  }
}

// The fields are KString rather than plain character pointers because one value has a NUL inside,
// where a C string would end.
struct RefusedCase {
  char const* name;
  KString section;
  KString key;
  KString value;
};

TEST_F(KProfileContextTest, RefusesTextsThatCannotStandInALine) {
  std::string path = File("refuse.ini", "[S]\nk=1\n");
  // Only the string's own members can put a NUL inside it.
  KString withNul("a");
  withNul.push_back(0);
  withNul.push_back('b');
  // Stored as they are, these texts would be read back as something else. A line end would start a
  // new line, "S\n[T]" would add a header, and key "k=x" with value v would become "k=x=v", which
  // reads as key k.
  RefusedCase const cases[] = {
      {"lf in value", "S", "k", "a\nb"},
      {"cr in value", "S", "k", "a\rb"},
      {"nul in value", "S", "k", withNul},
      {"lf in key", "S", "k\nx", "v"},
      {"cr in key", "S", "k\r", "v"},
      {"lf in section", "S\n[T]", "k", "v"},
      {"bracket at key start", "S", "[k", "v"},
      {"equals in key", "S", "k=x", "v"},
      {"empty key", "S", "", "v"},
      {"blank key", "S", "  ", "v"},
  };
  KProfileContext context(path.c_str(), false, "KProfileContext");
  for (RefusedCase const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RaisedBy([&] { context.PutString(c.section, c.key, c.value); }).code,
              SVC_BAD_ARGUMENT);
  }
  // Numbers go through the same check of the key as strings do.
  EXPECT_EQ(RaisedBy([&] { context.PutNumber<unsigned int>("S", "k=x", 1, false); }).code,
            SVC_BAD_ARGUMENT);
  // A refusal comes before anything is touched, so the context does not count as changed and a
  // later commit has nothing to write.
  EXPECT_FALSE(context.IsChanged());
  EXPECT_EQ(LinesOf(context), (std::vector<std::string>{"[S]", "k=1"}));
}

TEST_F(KProfileContextTest, ChangesKeepTheDocumentedLayout) {
  KProfileContext empty(File("new.ini").c_str(), true, "KProfileContext");
  empty.PutString("S", "k", "v");
  // The empty line before a new section is added even when nothing stands above it.
  EXPECT_EQ(LinesOf(empty), (std::vector<std::string>{"", "[S]", "k=v"}));

  std::string path = File("layout.ini", "[T]\nk=1 ; old comment\n[U]\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  context.PutString("T", "a", "1");
  context.PutString("T", "b", "2");
  // Replacing a value rewrites the whole line in place: the old comment goes and the key takes the
  // new spelling, so "k=1 ; old comment" becomes "K=2".
  context.PutString("T", "K", "2");
  // An empty value is stored as the bare key, without an equals sign and with the blanks trimmed.
  // Reading it gives the default, as the last check shows.
  context.PutString("U", " e ", "");
  context.PutNumber<unsigned int>("T", "a", 7, false);
  // New keys go directly under the header, so b, put after a, stands above it. Setting a to 7
  // later does not move it.
  EXPECT_EQ(LinesOf(context), (std::vector<std::string>{"[T]", "b=2", "a=7", "K=2", "[U]", "e"}));
  EXPECT_EQ(std::string(context.GetString("U", "e", "d")), "d");
}

TEST_F(KProfileContextTest, NumbersReadDigitsUpToTheFirstOther) {
  std::string path = File("numbers.ini",
                          "[N]\nhex=0XFF\nlow=0xff\ntail=12abc\nspaced = 0x10 \nempty=\n"
                          "word=abc\nbare\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  struct {
    char const* key;
    // The prefix for hexadecimal is accepted in either case, and reading stops at the first
    // character that is no digit: "12abc" gives 12. The default of 99 is for a missing key.
    unsigned int expected;
  } const cases[] = {{"hex", 255}, {"low", 255}, {"tail", 12}, {"spaced", 16}, {"missing", 99}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(context.GetNumber<unsigned int>("N", c.key, 99), c.expected);
  }
  // These keys exist but offer no digit to start with. They raise instead of returning the
  // default, so a damaged number is not mistaken for an absent one.
  for (char const* key : {"empty", "word", "bare"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(RaisedBy([&] { context.GetNumber<unsigned int>("N", key, 99); }).code,
              SVC_NOT_A_NUMBER);
  }
  context.PutNumber<unsigned int>("N", "n", 255, true);
  // The value lies above 2147483647, the largest signed 32-bit number, so it must be written as
  // unsigned.
  context.PutNumber<unsigned int>("N", "d", 4000000000u, false);
  context.PutNumber<unsigned short>("N", "w", 65535, false);
  EXPECT_EQ(context.GetLine(1), KString("w=65535"));
  EXPECT_EQ(context.GetLine(2), KString("d=4000000000"));
  EXPECT_EQ(context.GetLine(3), KString("n=0xff"));
  EXPECT_EQ(context.GetNumber<unsigned int>("N", "n", 0), 255u);
}

TEST_F(KProfileContextTest, DeletionsRemoveTheirLinesOnly) {
  std::string path = File("delete.ini", "[A]\na=1\n[B]\n;c\nb=2\n\n[X]\nx=1\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  // A section reaches to the next header, so its comment and the empty line before [X] go with it.
  context.DeleteSection("b");
  EXPECT_EQ(LinesOf(context), (std::vector<std::string>{"[A]", "a=1", "[X]", "x=1"}));

  EXPECT_EQ(RaisedBy([&] { context.DeleteSection("B"); }).code, SVC_NOT_FOUND);
  // Four lines are left with ids 0 to 3, so 4 is the first id out of range.
  EXPECT_EQ(RaisedBy([&] { context.DeleteLine(4); }).code, SVC_NOT_FOUND);
  // A missing key is passed over silently, unlike a missing section or line.
  context.DeleteKey("A", "missing");
  EXPECT_EQ(context.GetLineCount(), 4u);

  context.DeleteKey("x", "X");
  // Deleting by id takes this one line. The header goes, and a=1 stays without a section.
  context.DeleteLine(0);
  EXPECT_EQ(LinesOf(context), (std::vector<std::string>{"a=1", "[X]"}));
}

TEST_F(KProfileContextTest, SectionListingsCollectEveryHeaderOfTheName) {
  std::string path =
      File("list.ini", "[A]\na=1\n; comment\n\nx = 2\n[B]\nb=1\n[a]\nb=2\nx=3\n[A]x\nz=1\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  // The old entry shows that the listing replaces what the caller's vector held instead of adding
  // to it.
  std::vector<KString> lines{"stale"};
  context.GetSectionLines("A", lines);
  // Both [A] and [a] contribute, in file order and without comments or empty lines. "[A]x" ends
  // the section above it but is no header of A, so z=1 is left out.
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"a=1", "x = 2", "b=2", "x=3"}));
  context.GetSectionLines("A", "x", lines);
  // With a key given, each line of that key is listed, while a look-up by GetString stops at the
  // first.
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"x = 2", "x=3"}));
  context.GetSectionLines("missing", lines);
  EXPECT_TRUE(lines.empty());
}

TEST_F(KProfileContextTest, LineWalksStopAtTheSectionsEnd) {
  std::string path = File("walk.ini", "[A]\n; c\na=1\n\nb=2\n[B]\nc=3\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  EXPECT_EQ(context.FindSectionLineId("a"), 0u);
  EXPECT_EQ(context.FindSectionKeyLineId("A", "B"), 4u);
  EXPECT_EQ(context.FindSectionKeyLineId("A", "c"), KProfileContext::NO_LINE);
  EXPECT_EQ(context.FindSectionLineId("C"), KProfileContext::NO_LINE);

  unsigned int id = context.FindSectionLineId("A");
  KString line;
  std::vector<std::string> seen;
  while (context.GetNextLine(id, line)) seen.emplace_back(static_cast<char const*>(line));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(id, 5u);

  id = context.FindSectionLineId("B");
  ASSERT_TRUE(context.GetNextLine(id, line));
  EXPECT_FALSE(context.GetNextLine(id, line));
  // At the end of the file there is no following header to move to, so the id stays on the last
  // line.
  EXPECT_EQ(id, 6u);
  // The id goes in by reference, so the constant needs a variable of its own. A walk from NO_LINE
  // ends at once, which lets the result of a failed look-up be passed straight on.
  unsigned int none = KProfileContext::NO_LINE;
  EXPECT_FALSE(context.GetNextLine(none, line));
}

TEST_F(KProfileContextTest, CommitWritesOnlyChangedProfilesAndFoldsEmptyRuns) {
  std::string path = File("commit.ini", "\n[A]\n\n\n\nk=1\n\n");
  KProfileContext unchanged(path.c_str(), false, "KProfileContext");
  // The file is changed behind the context's back. If a commit without changes wrote anything,
  // these bytes would be lost.
  kprofile_fixture::WriteBytes(path, "replaced\n");
  unchanged.Commit();
  EXPECT_EQ(ReadBytes(path), "replaced\n");

  kprofile_fixture::WriteBytes(path, "\n[A]\n\n\n\nk=1\n\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  // Deleting a missing key alters no line but still makes the commit write, which is how this test
  // gets a rewrite of otherwise untouched text.
  context.DeleteKey("A", "missing");
  context.Commit();
  // The three empty lines after the header become one, while the single ones at the start and end
  // stay.
  EXPECT_EQ(ReadBytes(path), "\n[A]\n\nk=1\n\n");
  EXPECT_FALSE(kprofile_fixture::fs::exists(path + ".tmp"));
}

TEST_F(KProfileContextTest, CommitKeepsTheModeAndLinksOfTheFileItReplaces) {
  std::string path = File("mode.ini", "[A]\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  std::string link = File("link.ini");
  kprofile_fixture::fs::create_symlink(path, link);
  // The context is opened through the link, so the commit has to replace the file the link points
  // to and leave the link in place.
  KProfileContext context(link.c_str(), false, "KProfileContext");
  context.PutString("A", "k", "v");
  // Restricting applies to a file the commit creates. This one exists already and keeps its 0640,
  // while the new file below gets 0600.
  context.RestrictToOwner();
  context.Commit();
  EXPECT_TRUE(kprofile_fixture::fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(path), "[A]\nk=v\n");
  struct stat record {};
  ASSERT_EQ(stat(path.c_str(), &record), 0);
  // The mask drops the bits for the file type, so that only permissions are compared.
  EXPECT_EQ(record.st_mode & 07777, 0640u);

  std::string secret = File("secret.ini");
  KProfileContext created(secret.c_str(), true, "KProfileContext");
  created.PutString("S", "pw0", "768");
  created.RestrictToOwner();
  created.Commit();
  ASSERT_EQ(stat(secret.c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 07777, 0600u);
}

// Each system call of the commit failing in turn, until the commit goes through: every
// failure is reported, the file is the previous one whole until the rename has happened and
// the new one after it, and no temporary file is left.
TEST_F(KProfileContextTest, FailedWriteBackIsReportedAndKeepsThePreviousFile) {
  constexpr char kOld[] = "[A]\nk=old\n";
  constexpr char kNew[] = "[A]\nk=new\n";
  constexpr uint64_t kMostCalls = 100;
  std::string path = File("faults.ini", kOld);
  uint32_t reported = 0;
  bool reportedAfterRename = false;
  bool renameReachedBefore = false;
  // Round n fails the n-th system call of the commit. The loop has no end condition of its own: it
  // stops at the first round whose commit makes fewer than n calls, and the assertion bounds it if
  // that never happens.
  for (uint64_t nth = 1;; ++nth) {
    ASSERT_LE(nth, kMostCalls) << "the commit never went through";
    SCOPED_TRACE(nth);
    // An earlier round may have left the new text in the file, so each round starts from the old
    // one.
    kprofile_fixture::WriteBytes(path, kOld);
    KProfileContext context(path.c_str(), false, "KProfileContext");
    context.PutString("A", "k", "new");
    // The counters are cleared after the context has read its file, so that call 1 is the first
    // call of the commit.
    faults_.Reset();
    faults_.FailNth(syscall_faults::Call::kAny, nth, nth % 2 == 0 ? ENOSPC : EIO);
    Mark();
    kbase_fixture::Raised raised = RaisedBy([&] { context.Commit(); });
    // Both counts are taken before the reset below, which clears them and lets the checks that
    // follow use the file system undisturbed.
    const bool reached = faults_.Count(syscall_faults::Call::kAny) >= nth;
    const bool renameReached = faults_.Count(syscall_faults::Call::kRename) > 0;
    faults_.Reset();
    EXPECT_FALSE(kprofile_fixture::fs::exists(path + ".tmp"));
    const std::string bytes = ReadBytes(path);
    if (!reached || raised.code == SVC_OK) {
      // Through, or a failed look-up that the replacement does without (the link check).
      EXPECT_EQ(raised.code, SVC_OK);
      EXPECT_EQ(bytes, kNew);
      if (!reached) break;
      // A tolerated failure lets the commit run on through the rename. Leaving here keeps that
      // rename out of renameReachedBefore, which would otherwise make a later round before the
      // rename look like one after it.
      continue;
    }
    ++reported;
    EXPECT_EQ(raised.code, SVC_PROFILE_UNWRITABLE);
    EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
    EXPECT_EQ(Lines("Failed to save changes to profile " + path).size(), 1u);
    // The first failing round that reaches the rename fails the rename itself; every later
    // one fails a call after it.
    const bool renamed = renameReached && renameReachedBefore;
    // Updated only after renamed has been worked out. If the rename were call 10, round 10 would
    // still expect the old text, and round 11 the new one.
    renameReachedBefore = renameReachedBefore || renameReached;
    EXPECT_EQ(bytes, renamed ? kNew : kOld);
    reportedAfterRename = reportedAfterRename || renamed;
    // The change is kept for the next commit.
    EXPECT_EQ(RaisedBy([&] { context.Commit(); }).code, SVC_OK);
    EXPECT_EQ(ReadBytes(path), kNew);
  }
  // Open directory, lock, open and read the file as it stands, unlink, create, write, flush,
  // close, rename, flush directory.
  EXPECT_GE(reported, 11u);
  EXPECT_TRUE(reportedAfterRename) << "a failed flush of the directory is reported too";
}

TEST_F(KProfileContextTest, LeftoverTemporaryFileIsReplaced) {
  std::string path = File("left.ini", "[A]\nk=old\n");
  // What an interrupted commit could leave behind: a temporary file cut off in the middle of a
  // line. Its text must neither reach the profile nor stop the next commit.
  File("left.ini.tmp", "[A]\nk=half wri");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  context.PutString("A", "k", "new");
  context.Commit();
  EXPECT_EQ(ReadBytes(path), "[A]\nk=new\n");
  EXPECT_FALSE(kprofile_fixture::fs::exists(path + ".tmp"));
}

// ---- commits over what another writer committed meanwhile ----

// Two contexts of one file, as two processes hold it: each commit writes its own changes over
// the file as the other left it.
TEST_F(KProfileContextTest, InterleavedCommitsKeepTheChangesOfBoth) {
  using Change = void (*)(KProfileContext&);
  // The changes are lambdas without captures, so they convert to the plain function pointers
  // stored here.
  struct {
    char const* name;
    char const* bytes;
    Change first;
    Change second;
    char const* expected;
  } const cases[] = {
      {"different keys", "[S]\nold=0\n", [](KProfileContext& c) { c.PutString("S", "a", "1"); },
       [](KProfileContext& c) { c.PutString("S", "b", "2"); }, "[S]\nb=2\na=1\nold=0\n"},
      {"a deleted key and a new one", "[S]\nx=1\ny=2\n",
       [](KProfileContext& c) { c.DeleteKey("S", "x"); },
       [](KProfileContext& c) { c.PutString("T", "z", "3"); }, "[S]\ny=2\n\n[T]\nz=3\n"},
      {"a deleted section and a changed key", "[S]\nk=1\n[D]\nd=1\n",
       [](KProfileContext& c) { c.DeleteSection("D"); },
       [](KProfileContext& c) { c.PutString("S", "k", "2"); }, "[S]\nk=2\n"},
      {"one key: the later commit wins", "[S]\nk=0\n",
       [](KProfileContext& c) { c.PutString("S", "k", "1"); },
       [](KProfileContext& c) { c.PutString("S", "k", "2"); }, "[S]\nk=2\n"},
      {"a line deleted by id after the other added lines", "[S]\nc=3\n",
       [](KProfileContext& c) { c.PutString("S", "n", "1"); },
       [](KProfileContext& c) { c.DeleteLine(c.FindSectionKeyLineId("S", "c")); }, "[S]\nn=1\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File("both.ini", c.bytes);
    KProfileContext first(path.c_str(), false, "KProfileContext");
    // Both contexts read the file before either commits, so the second one commits over lines it
    // has not seen. In the first case the file then holds a=1 above old=0, and b=2 goes directly
    // under the header, above both.
    KProfileContext second(path.c_str(), false, "KProfileContext");
    c.first(first);
    c.second(second);
    first.Commit();
    second.Commit();
    EXPECT_EQ(ReadBytes(path), c.expected);
    // The later committer now holds what the file holds.
    std::string held;
    for (std::string const& line : LinesOf(second)) held += line + "\n";
    EXPECT_EQ(held, c.expected);
  }
}

TEST_F(KProfileContextTest, ACommitAfterTheFileWasRemovedWritesItsOwnChanges) {
  std::string path = File("gone.ini", "[S]\nk=1\n");
  KProfileContext context(path.c_str(), false, "KProfileContext");
  context.PutString("S", "n", "2");
  // The commit starts from the file as it stands, which is now nothing. The old k=1 is therefore
  // not brought back, and the section is made anew for n.
  kprofile_fixture::fs::remove(path);
  context.Commit();
  EXPECT_EQ(ReadBytes(path), "\n[S]\nn=2\n");
}

// Beneath a map's directory a profile is read and replaced where it lies, reached from the
// map's directory, and no link leads out: not one in the profile's place, not one swapped in
// for its folder between the read and the commit.
TEST_F(KProfileContextTest, BeneathAMapTheFileIsReadAndReplacedWhereItLiesAndNoLinkLeadsOut) {
  namespace fs = kprofile_fixture::fs;
  fs::create_directories(dir_ / "map" / "sub");
  fs::create_directories(dir_ / "outside");
  File("outside/p.ini", "[A]\nk=outside\n");
  File("map/sub/p.ini", "[A]\nk=inside\n");
  // Two links in the map's directory: far.ini leads out of it, near.ini stays beneath it.
  fs::create_symlink(dir_ / "outside" / "p.ini", dir_ / "map" / "far.ini");
  fs::create_symlink("sub/p.ini", dir_ / "map" / "near.ini");
  KString const map((dir_ / "map").c_str());

  KProfileContext inside(map, "sub/p.ini", false, "KProfileContext");
  EXPECT_EQ(LinesOf(inside), (std::vector<std::string>{"[A]", "k=inside"}));
  inside.PutString("A", "n", "1");
  inside.Commit();
  EXPECT_EQ(ReadBytes(dir_ / "map/sub/p.ini"), "[A]\nn=1\nk=inside\n");
  // The folder held one file before the commit and must hold one after it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "map/sub"), fs::directory_iterator{}), 1)
      << "no temporary file is left";

  struct Refusal {
    char const* path;
    bool create;
    uint32_t code;
  };
  // Leaving the map is a bad argument even where the file could be created, whether by a link, by
  // parent steps or by an absolute path. A file that is merely missing beneath the map is reported
  // as unreadable instead.
  Refusal const refusals[] = {
      {"far.ini", false, SVC_BAD_ARGUMENT},
      {"../outside/p.ini", true, SVC_BAD_ARGUMENT},
      {"/tmp/p.ini", true, SVC_BAD_ARGUMENT},
      {"sub/missing.ini", false, SVC_PROFILE_UNREADABLE},
  };
  for (Refusal const& r : refusals) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(RaisedBy([&] { KProfileContext c(map, r.path, r.create, "KProfileContext"); }).code,
              r.code);
  }

  // A link that stays beneath is read through; the commit replaces the link itself.
  KProfileContext near(map, "near.ini", false, "KProfileContext");
  EXPECT_EQ(LinesOf(near), (std::vector<std::string>{"[A]", "n=1", "k=inside"}));
  near.PutString("A", "m", "2");
  near.Commit();
  // This differs from a profile opened by its plain path, where the link stays and its target is
  // rewritten. Here near.ini becomes a file of its own, and sub/p.ini keeps its two keys.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir_ / "map/near.ini")));
  EXPECT_EQ(ReadBytes(dir_ / "map/near.ini"), "[A]\nm=2\nn=1\nk=inside\n");
  EXPECT_EQ(ReadBytes(dir_ / "map/sub/p.ini"), "[A]\nn=1\nk=inside\n");

  // A missing file starts empty when created, and is made at the commit.
  KProfileContext fresh(map, "sub/new.ini", true, "KProfileContext");
  fresh.PutString("N", "k", "v");
  fresh.Commit();
  EXPECT_EQ(ReadBytes(dir_ / "map/sub/new.ini"), "\n[N]\nk=v\n");

  // The folder swapped for a link leading out after the read: the commit refuses and keeps
  // the changes; nothing outside changes.
  KProfileContext swapped(map, "sub/p.ini", false, "KProfileContext");
  swapped.PutString("A", "k", "changed");
  fs::rename(dir_ / "map/sub", dir_ / "map/sub.real");
  // The same relative path now leads to outside/p.ini, a file that exists, so a commit that simply
  // followed the path would find something to replace.
  fs::create_symlink(dir_ / "outside", dir_ / "map/sub");
  EXPECT_EQ(RaisedBy([&] { swapped.Commit(); }).code, SVC_PROFILE_UNWRITABLE);
  EXPECT_EQ(ReadBytes(dir_ / "outside/p.ini"), "[A]\nk=outside\n");
  // Counting the entries also rules out a temporary file left in the outside folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator{}), 1);
  EXPECT_EQ(ReadBytes(dir_ / "map/sub.real/p.ini"), "[A]\nn=1\nk=inside\n");
}

// The directory lock that serialises commits is waited for in the kernel, not by retrying:
// a commit behind a holder sleeps until it lets go, and gives up at the bound.
class ProfileLockTest : public KProfileContextTest {
 protected:
  // The wait bound outlives a single test, so it goes back to 0. The descriptor is closed here for
  // a test that ended without calling Release, since the lock would last as long as it is open.
  void TearDown() override {
    fault_points::SetValue(kPrvProfileLockWaitPoint, 0);
    if (holder_ != -1) close(holder_);
    KProfileContextTest::TearDown();
  }

  // Takes the lock a commit of `path` takes, as another process would.
  void Hold(std::string const& path) {
    // The lock is taken on the folder that holds the profile, not on the profile, which a commit
    // replaces by a rename.
    std::string directory = kprofile_fixture::fs::path(path).parent_path().string();
    holder_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(holder_, -1);
    // A flock belongs to the open file, not to the process, so this descriptor conflicts with the
    // one a commit opens in the same process. The non-blocking flag makes an unexpected holder
    // fail the test instead of hanging it.
    ASSERT_EQ(flock(holder_, LOCK_EX | LOCK_NB), 0);
  }

  void Release() {
    // Closing the only descriptor of this open file drops the lock. Setting the member to -1 keeps
    // teardown from closing the number again.
    close(holder_);
    holder_ = -1;
  }

  // Counts how often the calling thread gave up the processor of its own accord, as it does each
  // time it sleeps. It must therefore be read on the thread that commits.
  static long Switches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  }

  // Descriptor of the locked folder, or -1 while no lock is held.
  int holder_ = -1;
};

TEST_F(ProfileLockTest, ACommitBehindAHolderGivesUpAtTheBoundWithoutPolling) {
  constexpr uint32_t kWaitMs = 600;
  fault_points::SetValue(kPrvProfileLockWaitPoint, kWaitMs);
  std::string path = File("held.ini", "[S]\nk=1\n");
  Hold(path);
  // Reading does not wait for the holder. The context is also built before the clock starts, so
  // the time measured is that of the commit.
  KProfileContext context(path.c_str(), false, "KProfileContext");
  context.PutString("S", "k", "2");
  long switches = Switches();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(RaisedBy([&] { context.Commit(); }).code, SVC_PROFILE_UNWRITABLE);
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(kWaitMs));
  // The upper limit leaves slack for a busy machine, while the lower one proves that the commit
  // did not give up early.
  EXPECT_LT(waited, std::chrono::milliseconds(kWaitMs) + handle_fixture::kTestWait);
  // A wait that looked again every millisecond would have slept hundreds of times.
  EXPECT_LT(Switches() - switches, 50);
  EXPECT_EQ(ReadBytes(path), "[S]\nk=1\n");
}

TEST_F(ProfileLockTest, ACommitBehindAHolderGoesOnWhenItLetsGo) {
  std::string path = File("released.ini", "[S]\nk=1\n");
  Hold(path);
  // The commit runs beside this thread, which has to stay free to let go of the lock.
  blocked_thread::Call commit([&] {
    KProfileContext context(path.c_str(), false, "KProfileContext");
    context.PutString("S", "k", "2");
    return RaisedBy([&] { context.Commit(); }).code;
  });
  // The wait for the block comes before the release. Otherwise the lock could be gone before the
  // commit reached it, and the test would pass without any waiting.
  EXPECT_TRUE(commit.WaitUntilBlocked());
  EXPECT_FALSE(commit.Ended()) << "the commit went on beside the holder";
  Release();
  EXPECT_EQ(commit.Result(), SVC_OK);
  EXPECT_EQ(ReadBytes(path), "[S]\nk=2\n");
}

}  // namespace
