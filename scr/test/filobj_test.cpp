// Tests of the file class "filObj" through compiled scripts on files in the test's tree: text
// written and read by range, directories and their links, compressed copies, the refusals of
// paths that would lead outside their location, sizes a script's numbers cannot carry, the
// background copy queue, and what an object's end closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fault_points.h"
#include "host_script.h"
#include "scr/status.h"
#include "scrpath_int.h"
#include "sup/compress.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInstallTo = 17;  // LC_INSTALL_TO

using host_script::ReadAll;

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that differ at every offset, so that a range read from the wrong place shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class FilObjTest : public host_script::HostScriptTest {
 protected:
  void SetUp() override {
    HostScriptTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(To());
    fs::create_directories(Outside());
    WriteAll(Outside() / "secret", "outside");
    fs::create_symlink(Outside(), To() / "out");
    ASSERT_EQ(SvcSetPathMap(kInstallTo, To().c_str()), SVC_OK);
  }

  fs::path To() const { return Work() / "to"; }
  fs::path Outside() const { return Work() / "outside"; }

  // The body with a file object f declared first.
  std::vector<std::string> RunWithFile(const std::string& body) {
    return Run("object f(\"filObj\") = new();\n" + body);
  }
  // Each member call's status, kept after it.
  std::vector<std::string> Statuses(const std::vector<std::string>& calls) {
    std::string body;
    for (const std::string& call : calls) body += call + "; st();\n";
    return RunWithFile(body);
  }
  std::string StatusOfOne(const std::string& call) {
    std::vector<std::string> kept = Statuses({call});
    return kept.size() == 1 ? kept[0] : "<nothing kept>";
  }

  std::string Path(const std::string& leaf) const { return Quoted(Work() / leaf); }
};

TEST_F(FilObjTest, WritesTheWholeTextAndReadsTheRangesAsked) {
  const std::string multibyte = "Grüße, 日本 ✓";
  EXPECT_EQ(RunWithFile("f.openFile(0, " + Path("m") +
                        "); st();"
                        "f.writeFile(\"" +
                        multibyte +
                        "\"); st();"
                        "f.writeFile(\"!\"); f.writeFile(\"G\", 0); keep(f.readFile());"
                        "f.closeFile(); st(); f.closeFile(); st();"),
            (std::vector<std::string>{"0", "0", "G" + multibyte.substr(1) + "!", "0",
                                      std::to_string(SCR_BAD_ADDRESS)}));
  EXPECT_EQ(ReadAll(Work() / "m"), "G" + multibyte.substr(1) + "!");

  const std::string big = Pattern(10000);
  WriteAll(Work() / "big", big);
  WriteAll(Work() / "small", big.substr(0, 100));
  WriteAll(Work() / "empty", "");
  struct Case {
    const char* file;
    const char* read;
    std::string text;  // kept when the status is 0
    uint32_t status;
  } const cases[] = {
      {"big", "f.readFile()", big.substr(0, 4096), SVC_OK},
      {"small", "f.readFile()", big.substr(0, 100), SVC_OK},
      {"big", "f.readFile(100, 200)", big.substr(100, 100), SVC_OK},
      {"big", "f.readFile(4000)", big.substr(4000, 96), SVC_OK},
      // One argument ends the read at the default end, which an offset past it leaves behind.
      {"big", "f.readFile(9990)", "", SVC_BAD_ARGUMENT},
      {"small", "f.readFile(100)", "", SVC_NOT_POSITIONED},
      {"empty", "f.readFile()", "", SVC_NOT_POSITIONED},
      // An end asked for is read to, past the file's end too: that read comes up short.
      {"small", "f.readFile(50, 200)", "", SVC_SHORT_READ},
      {"big", "f.readFile(200, 200)", "", SVC_BAD_ARGUMENT},
      {"big", "f.readFile(200, 100)", "", SVC_BAD_ARGUMENT},
      {"big", "f.readFile(0 - 1)", "", SVC_BAD_ARGUMENT},
      {"big", "f.readFile(0, 0xFFFFFFFF)", "", SVC_BAD_ARGUMENT},
      {"big", "f.readFile(0, 16777217)", "", SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> kept = RunWithFile("string s; f.openFile(0, " + Path(c.file) +
                                                      "); s = " + c.read + "; st(); keep(s);");
    const std::string expected = c.status == SVC_OK ? c.text : "";
    EXPECT_EQ(kept, (std::vector<std::string>{std::to_string(c.status), expected}))
        << c.file << " " << c.read;
  }
  EXPECT_EQ(StatusOfOne("f.readFile()"), std::to_string(SVC_NOT_HANDLED));
  EXPECT_EQ(StatusOfOne("f.writeFile(\"x\")"), std::to_string(SVC_NOT_HANDLED));
}

TEST_F(FilObjTest, EntriesAreCreatedSearchedRenamedAndDeleted) {
  EXPECT_EQ(Statuses({"f.createDirectory(17, \"d/e\")", "f.createFile(17, \"d/e/one.txt\")",
                      "f.createFile(17, \"d/e/two.txt\")", "f.createFile(17, \"d/e/x.bin\")",
                      "f.rename(17, \"d/e/two.txt\", \"d/e/three.txt\")",
                      "f.deleteFile(17, \"d/e/x.bin\")"}),
            (std::vector<std::string>(6, "0")));
  EXPECT_TRUE(fs::exists(To() / "d/e/three.txt"));
  EXPECT_FALSE(fs::exists(To() / "d/e/two.txt"));
  EXPECT_FALSE(fs::exists(To() / "d/e/x.bin"));
  std::vector<std::string> found = RunWithFile(
      "string s; keep(f.findFirst(17, \"d/e\", \"*.txt\")); keep(f.findNext());"
      "s = f.findNext(); st(); keep(f.findClose());");
  ASSERT_EQ(found.size(), 4u);
  std::sort(found.begin(), found.begin() + 2);
  EXPECT_EQ(found, (std::vector<std::string>{"one.txt", "three.txt", "64", "0"}));
  EXPECT_EQ(RunWithFile("string s; f.getPathName(17, \"d\", s); keep(s);"
                        "f.getPathMap(17, s); keep(s); keep(f.pathSep());"
                        "keep(f.hasTrailingPathSep(\"a/\")); keep(f.hasTrailingPathSep(\"a\"));"),
            (std::vector<std::string>{(To() / "d").string(), To().string(), "/", "1", "0"}));
}

// An installation names its target before it exists: the first directory made beneath it
// makes the target too, and a copy into it makes the parents it names.
TEST_F(FilObjTest, DirectoriesAndCopiesBeneathATargetNotYetThereMakeIt) {
  WriteAll(Work() / "source", "payload");
  const fs::path fresh = Work() / "fresh" / "target";
  ASSERT_EQ(SvcSetPathMap(kInstallTo, fresh.c_str()), SVC_OK);
  EXPECT_EQ(Statuses({"f.createDirectory(17, \"bin/sub\")",
                      "f.copyFile(17, \"lib/one/copy\", 0, " + Path("source") + ")"}),
            (std::vector<std::string>{"0", "0"}));
  EXPECT_TRUE(fs::is_directory(fresh / "bin" / "sub"));
  EXPECT_EQ(ReadAll(fresh / "lib" / "one" / "copy"), "payload");
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh / "lib" / "one"), fs::directory_iterator{}),
            1)
      << "no temporary file is left beside the copy";
}

// A copy's new file is laid down 0600 before its data go in: a first copy takes the source's
// permission bits, so that a program stays runnable, and a replacement keeps the old file's.
TEST_F(FilObjTest, ACopyTakesTheSourcesPermissionsOrKeepsTheReplacedFiles) {
  const struct {
    const char* name;
    fs::perms source;
    int old;  // the replaced file's bits, -1 for none
    fs::perms expected;
  } cases[] = {
      {"program", fs::perms(0755), -1, fs::perms(0755)},
      {"document", fs::perms(0644), -1, fs::perms(0644)},
      {"over a private file", fs::perms(0644), 0640, fs::perms(0640)},
      {"over a program", fs::perms(0600), 0755, fs::perms(0755)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = Work() / "source";
    fs::remove(source);
    WriteAll(source, "payload");
    fs::permissions(source, c.source);
    fs::remove(To() / "copy");
    if (c.old >= 0) {
      WriteAll(To() / "copy", "old");
      fs::permissions(To() / "copy", fs::perms(c.old));
    }
    EXPECT_EQ(Statuses({"f.copyFile(17, \"copy\", 0, " + Path("source") + ")"}),
              std::vector<std::string>{"0"});
    EXPECT_EQ(ReadAll(To() / "copy"), "payload");
    EXPECT_EQ(fs::status(To() / "copy").permissions() & fs::perms::all, c.expected);
  }
}

// With contents, a directory goes with the links inside it, never with what they lead to.
TEST_F(FilObjTest, DeletingADirectoryTakesItsLinksButNotTheirTargets) {
  fs::create_directories(To() / "tree/sub");
  WriteAll(To() / "tree/file", "x");
  fs::create_symlink(Outside(), To() / "tree/sub/dir-link");
  fs::create_symlink(Outside() / "secret", To() / "tree/file-link");
  const std::vector<std::string> kept =
      Statuses({"f.deleteDirectory(17, \"tree\")", "f.deleteDirectory(17, \"tree\", 0)",
                "f.deleteDirectory(17, \"tree\", 1)"});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NE(kept[0], "0") << "two arguments remove only an empty directory";
  EXPECT_EQ(kept[1], kept[0]);
  EXPECT_EQ(kept[2], "0");
  EXPECT_FALSE(fs::exists(fs::symlink_status(To() / "tree")));
  EXPECT_EQ(ReadAll(Outside() / "secret"), "outside");
  EXPECT_TRUE(fs::exists(Outside()));
}

// A source with the compressed extension in either case is decompressed; a destination named
// the same way is written without it.
TEST_F(FilObjTest, ACompressedSourceIsCopiedDecompressedWithoutItsExtension) {
  const std::string data = Pattern(20000) + std::string(5000, 'z');
  SVC_HANDLE compressor = 0;
  ASSERT_EQ(SvcAllocateCompressionContext(&compressor), SVC_OK);
  std::vector<uint8_t> block(data.size() + SVC_COMPRESS_EXPAND_BYTES);
  uint32_t length = 0;
  ASSERT_EQ(SvcCompress(compressor, data.data(), static_cast<uint32_t>(data.size()), block.data(),
                        &length),
            SVC_OK);
  EXPECT_EQ(SvcReleaseCompressionContext(compressor), SVC_OK);
  ASSERT_LE(length, 0x8000u);
  std::string file = "CFSZ";
  for (int i = 0; i < 4; ++i) file += static_cast<char>(length >> (8 * i));
  file.append(reinterpret_cast<const char*>(block.data()), length);
  WriteAll(Work() / "a.KZ", file);
  WriteAll(Work() / "b.kz", file);
  WriteAll(Work() / "plain", data);
  EXPECT_EQ(Statuses({"f.copyFile(17, \"out1.KZ\", 0, " + Path("a.KZ") + ")",
                      "f.copyFile(17, \"out2.kz\", 0, " + Path("b.kz") + ", 7)",
                      "f.copyFile(17, \"out3.txt\", 0, " + Path("a.KZ") + ")",
                      "f.copyFile(17, \"deep/out4.KZ\", 0, " + Path("plain") + ")"}),
            (std::vector<std::string>(4, "0")));
  EXPECT_EQ(ReadAll(To() / "out1"), data);
  EXPECT_EQ(ReadAll(To() / "out2"), data);
  EXPECT_EQ(ReadAll(To() / "out3.txt"), data);
  EXPECT_EQ(ReadAll(To() / "deep/out4.KZ"), data) << "a plain source is copied as it is";
  EXPECT_FALSE(fs::exists(To() / "out1.KZ"));
}

// Every path that would leave its location is 36, and nothing outside is touched.
TEST_F(FilObjTest, PathsLeadingOutOfTheirLocationAreRefusedAndTouchNothing) {
  WriteAll(To() / "a", "inside");
  const std::string outsideSecret = Quoted(Outside() / "secret");
  const std::string dotted = Quoted(To().string() + "/../outside/secret");
  const std::vector<std::string> calls = {
      "f.createFile(17, \"../outside/new\")",
      "f.openFile(17, \"../outside/secret\")",
      "f.openFile(17, \"out/secret\")",
      "f.createFile(17, \"out/new\")",
      "f.deleteFile(17, \"out/secret\")",
      "f.createDirectory(17, \"out/d\")",
      "f.deleteDirectory(17, \"out\", 1)",
      "f.copyFile(17, \"out/copy\", 17, \"a\")",
      "f.copyFile(17, \"copy\", 17, \"out/secret\")",
      "f.rename(17, \"a\", \"../outside/a\")",
      "f.setEntryAttributes(17, \"out/secret\", 1)",
      "f.asyncCopyAdd(0, 17, \"out/x\", 17, \"a\")",
      "f.findFirst(17, \"out\", \"*\")",
      "f.openFile(6, \"/etc/passwd\")",
      "f.openFile(0, " + dotted + ")",
      "f.openFile(0, \"relative\")",
      "f.deleteFile(0, " + dotted + ")",
      "f.openFile(0, p)",
      "f.openFile(64, \"a\")",
      "f.findFirst(17, \"\", q)",
      "f.setPathMap(17, \"relative\")",
      "f.setPathMap(17, \"/a/../b\")",
      "f.size(" + dotted + ")",
      "f.size(\"a\")",
  };
  // A path of 4,097 bytes and a pattern of 300 characters, longer than any text literal.
  std::string body =
      "string p = \"/\"; string q = \"\"; number i;"
      "for (i = 0; i < 4096; i++) p += \"p\"; for (i = 0; i < 300; i++) q += \"*\";\n";
  for (const std::string& call : calls) body += call + "; st();\n";
  const std::vector<std::string> kept = RunWithFile(body);
  ASSERT_EQ(kept.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(kept[i], "36") << calls[i];
  EXPECT_EQ(ReadAll(Outside() / "secret"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(Outside()), fs::directory_iterator{}), 1);
  EXPECT_EQ(ReadAll(To() / "a"), "inside");
  EXPECT_FALSE(fs::exists(To() / "copy"));
  char map[SVC_PATH_BYTES] = {};
  ASSERT_EQ(SvcGetPathMap(kInstallTo, sizeof map, map), SVC_OK);
  EXPECT_EQ(std::string(map), To().string());
  // The same names inside the location work, so the refusals above are the paths' own.
  EXPECT_EQ(Statuses({"f.openFile(17, \"a\")", "f.openFile(0, " + Quoted(To() / "a") + ")",
                      "f.setPathMap(17, " + Quoted(Work()) + ")"}),
            (std::vector<std::string>(3, "0")));
}

// A directory that passed the check is swapped for a link leading out before the path is
// used: every member that reaches the entry finds the way out closed.
struct Swap {
  fs::path directory;
  fs::path target;
};

uint64_t SwapInALinkOut(void* context, uint64_t, uint64_t, uint64_t value) {
  const auto* swap = static_cast<const Swap*>(context);
  if (!fs::is_symlink(fs::symlink_status(swap->directory))) {
    fs::remove_all(swap->directory);
    fs::create_symlink(swap->target, swap->directory);
  }
  return value;
}

TEST_F(FilObjTest, ALinkSwappedInAfterTheCheckLeadsNowhereOutside) {
  WriteAll(To() / "a", "inside");
  WriteAll(Outside() / "a", "outside a");
  fs::create_directories(Outside() / "empty");
  const std::vector<std::string> calls = {
      "f.rename(17, \"d/a\", \"d/b\")",
      "f.rename(17, \"a\", \"d/stolen\")",
      "f.createDirectory(17, \"d/made\")",
      "f.copyFile(17, \"d/copy\", 17, \"a\")",
      "f.copyFile(17, \"copy\", 17, \"d/secret\")",
      "f.copyFile(0, " + Quoted(Work() / "copy") + ", 17, \"d/secret\")",
      "f.deleteFile(17, \"d/secret\")",
      "f.deferredDelete(17, \"d/secret\")",
      "f.deferredDelete(17, \"d/empty\")",
      "f.deleteDirectory(17, \"d/empty\")",
      "f.deleteDirectory(17, \"d/empty\", 0)",
      "f.deleteDirectory(17, \"d/empty\", 1)",
      "f.findFirst(17, \"d\", \"*\")",
      "f.openFile(17, \"d/secret\")",
      "f.createFile(17, \"d/new\")",
      "f.setEntryAttributes(17, \"d/secret\", 1)",
      "number n; f.getEntryAttributes(17, \"d/secret\", n)",
  };
  Swap swap{To() / "d", Outside()};
  for (const std::string& call : calls) {
    fs::remove_all(To() / "d");
    fs::create_directories(To() / "d");
    WriteAll(To() / "d" / "a", "d's a");
    WriteAll(To() / "d" / "secret", "d's secret");
    fs::create_directories(To() / "d" / "empty");
    fault_points::Guard points;
    points.Probe(kPrvScrPathCheckedPoint, &SwapInALinkOut, &swap);
    EXPECT_EQ(StatusOfOne(call), "36") << call;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(To() / "d"))) << call << ": no swap was made";
  }
  EXPECT_EQ(ReadAll(Outside() / "secret"), "outside");
  EXPECT_EQ(ReadAll(Outside() / "a"), "outside a");
  EXPECT_EQ(std::distance(fs::directory_iterator(Outside()), fs::directory_iterator{}), 3);
  EXPECT_TRUE(fs::is_directory(Outside() / "empty"));
  EXPECT_NE(fs::status(Outside() / "secret").permissions() & fs::perms::owner_write,
            fs::perms::none)
      << "the file outside is still writable";
  EXPECT_EQ(ReadAll(To() / "a"), "inside");
  EXPECT_FALSE(fs::exists(To() / "copy"));
  EXPECT_FALSE(fs::exists(Work() / "copy"));
}

// A script's numbers end at 2^31: a size or an append offset beyond them is refused, never
// wrapped, and the file stays as it was.
TEST_F(FilObjTest, SizesAndAppendsBeyondAScriptsNumbersAreRefused) {
  const fs::path sparse = Work() / "sparse";
  WriteAll(sparse, "");
  const uintmax_t fiveGiB = uintmax_t{5} << 30;
  fs::resize_file(sparse, fiveGiB);
  WriteAll(Work() / "small", "12345");
  EXPECT_EQ(RunWithFile("number n; n = f.size(" + Quoted(sparse) +
                        "); st(); keep(n);"
                        "n = f.size(" +
                        Path("small") +
                        "); st(); keep(n);"
                        "f.openFile(0, " +
                        Quoted(sparse) +
                        "); f.writeFile(\"tail\");"
                        "st(); f.writeFile(\"head\", 0); st();"),
            (std::vector<std::string>{"36", "0", "0", "5", "36", "0"}));
  EXPECT_EQ(fs::file_size(sparse), fiveGiB);
  std::ifstream in(sparse, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  EXPECT_EQ(std::string(head, 4), "head");
}

// The first copy's source is a pipe, which holds the queue until the test opens its other end;
// a pipe is no file to copy, and that failure, allowed to pass, is only counted.
TEST_F(FilObjTest, BackgroundCopiesRunInOrderAndAFailureStopsTheQueueUntilResumed) {
  ASSERT_EQ(mkfifo((Work() / "pipe").c_str(), 0600), 0);
  WriteAll(Work() / "two", "second");
  WriteAll(Work() / "three", "third");
  bool released = false;
  std::vector<bool> thirdWhileStopped;
  keep_->OnKeep([&](const std::string& value) {
    if (value == "stopped") thirdWhileStopped.push_back(fs::exists(To() / "x3"));
    if (value != "release") return;
    // The open waits for the queue's reader; a pipe cannot be copied, so nothing is written.
    const int pipe = open((Work() / "pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    close(pipe);
    released = true;
  });
  // Bounded by the clock, not by sleeping: the queue's thread ends it.
  const std::string waitForQueue =
      "t = now() + 30; while (f.asyncCopyIsComplete(e, s, d) == 0 && now() < t) { }\n";
  const std::vector<std::string> kept = RunWithFile(
      "error e; string s; string d; number t; number added; number done;\n"
      "f.asyncCopyAdd(1, 17, \"one\", 0, " +
      Path("pipe") +
      ");"
      "f.asyncCopyAdd(0, 17, \"two\", 0, " +
      Path("two") +
      ");"
      "f.asyncCopyAdd(0, 17, \"three\", 0, " +
      Path("three") +
      ");"
      "keep(f.asyncCopyIsComplete(e, s, d)); keep(\"release\");\n" +
      waitForQueue +
      "keep(f.asyncCopyIsComplete(e, s, d)); keep(e); f.asyncCopyGetCounts(added, done);"
      "keep(added); keep(done);\n"
      // A failing copy that may not be passed over stops the queue on it.
      "f.asyncCopyReset(); f.asyncCopyAdd(1, 17, \"x1\", 0, " +
      Path("missing") +
      ");"
      "f.asyncCopyAdd(0, 17, \"x2\", 0, " +
      Path("missing") +
      ");"
      "f.asyncCopyAdd(0, 17, \"x3\", 0, " +
      Path("two") + ");\n" + waitForQueue +
      "keep(f.asyncCopyIsComplete(e, s, d)); keep(e); keep(s); keep(d);"
      "f.asyncCopyGetCounts(added, done); keep(added); keep(done); keep(\"stopped\");\n"
      "f.asyncCopyResume(); st();\n" +
      waitForQueue +
      "keep(f.asyncCopyIsComplete(e, s, d)); keep(e); f.asyncCopyGetCounts(added, done);"
      "keep(added); keep(done);");
  EXPECT_TRUE(released);
  EXPECT_EQ(thirdWhileStopped, std::vector<bool>{false}) << "the queue waited on its failure";
  const std::string missing = (Work() / "missing").string();
  const std::string x2 = (To() / "x2").string();
  ASSERT_EQ(kept, (std::vector<std::string>{"0", "release", "1", "0", "3", "3", "1",
                                            std::to_string(SVC_OS_NO_ENTRY), missing, x2, "3", "2",
                                            "stopped", "0", "1", "0", "3", "3"}));
  EXPECT_FALSE(fs::exists(To() / "one"));
  EXPECT_EQ(ReadAll(To() / "two"), "second");
  EXPECT_EQ(ReadAll(To() / "three"), "third");
  EXPECT_EQ(ReadAll(To() / "x3"), "second");
}

// A queued copy is resolved beneath its location when it runs: the pipe holds the queue while
// the checked folder is swapped for a link leading out, and the copies waiting behind it find
// the way out closed.
TEST_F(FilObjTest, ABackgroundCopyGoesBeneathItsLocationWhenItRunsNotWhenQueued) {
  ASSERT_EQ(mkfifo((Work() / "pipe").c_str(), 0600), 0);
  WriteAll(To() / "a", "inside");
  fs::create_directories(To() / "d");
  WriteAll(To() / "d" / "secret", "d's secret");
  bool swapped = false;
  keep_->OnKeep([&](const std::string& value) {
    if (value != "swap") return;
    fs::remove_all(To() / "d");
    fs::create_symlink(Outside(), To() / "d");
    const int pipe = open((Work() / "pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    close(pipe);
    swapped = true;
  });
  const std::string waitForQueue =
      "t = now() + 30; while (f.asyncCopyIsComplete(e, s, d) == 0 && now() < t) { }\n";
  const std::vector<std::string> kept = RunWithFile(
      "error e; string s; string d; number t; number added; number done;\n"
      "f.asyncCopyAdd(1, 17, \"held\", 0, " +
      Path("pipe") +
      ");"
      "f.asyncCopyAdd(1, 17, \"d/copy\", 17, \"a\");"
      "f.asyncCopyAdd(0, 17, \"stolen\", 17, \"d/secret\"); keep(\"swap\");\n" +
      waitForQueue +
      "keep(f.asyncCopyIsComplete(e, s, d)); keep(e); keep(s); keep(d);\n"
      "f.asyncCopyResume(); f.asyncCopyAdd(0, 17, \"sub/kept\", 17, \"a\");\n" +
      waitForQueue +
      "keep(f.asyncCopyIsComplete(e, s, d)); keep(e); f.asyncCopyGetCounts(added, done);"
      "keep(added); keep(done);");
  EXPECT_TRUE(swapped);
  EXPECT_EQ(kept, (std::vector<std::string>{"swap", "1", "36", (To() / "d" / "secret").string(),
                                            (To() / "stolen").string(), "1", "0", "4", "4"}));
  EXPECT_EQ(ReadAll(Outside() / "secret"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(Outside()), fs::directory_iterator{}), 1)
      << "nothing was copied outside";
  EXPECT_FALSE(fs::exists(To() / "stolen"));
  EXPECT_FALSE(fs::exists(To() / "held"));
  EXPECT_EQ(ReadAll(To() / "sub" / "kept"), "inside") << "a copy beneath its location runs";
}

// An object that ends with its file open and its search going closes both.
TEST_F(FilObjTest, AnObjectsEndClosesItsFileAndItsSearch) {
  WriteAll(Work() / "f1", "x");
  const size_t before = OpenDescriptors();
  std::vector<size_t> during;
  keep_->OnKeep([&](const std::string&) { during.push_back(OpenDescriptors()); });
  EXPECT_EQ(RunWithFile("f.openFile(0, " + Path("f1") + "); keep(f.findFirst(0, " + Quoted(Work()) +
                        ", \"f1\")); st();"),
            (std::vector<std::string>{"f1", "0"}));
  ASSERT_EQ(during.size(), 1u);
  EXPECT_GE(during[0], before + 2) << "the file and the search were open while the script ran";
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FilObjTest, MembersCalledWithCountsTheirHandlersRefuse) {
  EXPECT_EQ(Statuses({"f.openFile(17, \"a\", 1)"}),
            (std::vector<std::string>{std::to_string(SCR_BAD_ADDRESS)}));
  EXPECT_FALSE(fs::exists(To() / "a"));
  EXPECT_EQ(Statuses({"f.openFile(17, \"a\")", "f.closeFile(1)", "f.closeFile()",
                      "f.removeDeferredDeletePath(17, \"a\")", "f.deferredDelete(17, \"a\")"}),
            (std::vector<std::string>{"0", std::to_string(SCR_BAD_ADDRESS), "0", "0", "0"}));
  EXPECT_FALSE(fs::exists(To() / "a"));
  EXPECT_EQ(RunWithFile("number a = 7; f.getEntryAttributes(17, \"none\", a); keep(a);"
                        "f.createDirectory(17, \"dir\"); f.getEntryAttributes(17, \"dir\", a);"
                        "keep(a);"),
            (std::vector<std::string>{"0", "16"}));
  WriteAll(To() / "ro", "x");
  EXPECT_EQ(RunWithFile("number a; f.setEntryAttributes(17, \"ro\", 1); st();"
                        "f.getEntryAttributes(17, \"ro\", a); keep(a);"
                        "f.getEntryAttributes(0, " +
                        Quoted(To() / "ro") +
                        ", a); keep(a);"
                        "f.setEntryAttributes(17, \"ro\", 0); st();"
                        "f.getEntryAttributes(17, \"ro\", a); keep(a);"),
            (std::vector<std::string>{"0", "1", "1", "0", "0"}));
  EXPECT_NE(fs::status(To() / "ro").permissions() & fs::perms::owner_write, fs::perms::none);
}

}  // namespace
