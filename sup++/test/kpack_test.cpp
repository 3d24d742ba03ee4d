// Tests of the pack-archive class: files packed and extracted unchanged (compressed or not),
// the key and the signature guarding extraction, stored names that would leave the target,
// unfinished archives that must not survive, and close failures that must not be lost.
#include "sup++/kpack.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;
using kfile_fixture::ReadBytes;
using kfile_fixture::WriteBytes;

constexpr char kKey[] = "class pack key";
// Leaves out the terminating zero, which is not part of the key.
constexpr unsigned int kKeyLength = sizeof kKey - 1;
// As long as the real key, so kKeyLength fits both, and different only in the last letter.
constexpr char kOtherKey[] = "class pack kez";

// A fixed seed gives the same bytes on every run, and bytes without a pattern hardly compress.
std::string Random(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

class PackTest : public kfile_fixture::KFileTest {
 public:
  using KFileTest::Path;

 protected:
  PackTest()
      : KFileTest({HANDLE_TYPE_PACK, HANDLE_TYPE_FILE, HANDLE_TYPE_SIGNING, HANDLE_TYPE_COMPRESS}) {
  }

  void SetUp() override {
    KFileTest::SetUp();
    if (HasFatalFailure()) return;
    // The three sources cover data that compresses well, data that does not, and no data at all.
    // Together they hold 370000 bytes, which the size checks rely on.
    WriteBytes(Path("in/repeated"), std::string(300000, 'r'));
    WriteBytes(Path("in/random"), Random(70000, 7));
    WriteBytes(Path("in/empty"), "");
  }

 public:
  KB::KString Archive() const { return KB::KString(Path("archive.pak")); }

  // Packs the three sources under names below "tree/", each compressed or not as asked.
  void PackSources(bool compress) {
    // Finalize must come before Close: an archive closed without it is deleted.
    KB::KPack pack(Archive(), true, kKeyLength, kKey);
    for (char const* name : {"repeated", "random", "empty"}) {
      pack.AddFile(KB::KString(Path(std::string("in/") + name)),
                   KB::KString((std::string("tree/") + name).c_str()), compress);
    }
    pack.Finalize();
    pack.Close();
  }

  void ExpectExtractedUnchanged() {
    for (char const* name : {"repeated", "random", "empty"}) {
      EXPECT_EQ(ReadBytes(Path(std::string("out/tree/") + name)),
                ReadBytes(Path(std::string("in/") + name)))
          << name;
    }
  }

 protected:
  // A refused extraction may leave the folder unmade or empty; both count as nothing extracted.
  bool OutputEmpty() const { return !fs::exists(Path("out")) || fs::is_empty(Path("out")); }
};

class RoundTripTest : public PackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, ExtractedFilesEqualTheSources) {
  bool compress = GetParam();
  PackSources(compress);
  uintmax_t size = fs::file_size(Path("archive.pak"));
  if (compress) {
    // The random 70000 bytes stay about as large as they are, so the archive can fall below 300000
    // only if the repeated file shrank.
    EXPECT_LT(size, 300000u) << "the repeated file is stored compressed";
  } else {
    // The contents alone take 300000 + 70000 bytes, and names and other archive data come on top.
    EXPECT_GT(size, 370000u) << "every byte stored as it is";
  }
  KB::KPack pack(Archive(), false, kKeyLength, kKey);
  pack.Extract(KB::KString(Path("out")));
  ExpectExtractedUnchanged();
}

INSTANTIATE_TEST_SUITE_P(KPack, RoundTripTest, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "compressed" : "stored"; });

TEST_F(PackTest, AFileAddedUnderItsOwnPathKeepsThatName) {
  {
    // The inner scope destroys the pack, and so closes the archive, before its bytes are read.
    KB::KPack pack(Archive(), true, kKeyLength, kKey);
    pack.AddFile(KB::KString(Path("in/random")), false);
    pack.Finalize();
  }
  std::string bytes = ReadBytes(Path("archive.pak"));
  EXPECT_NE(bytes.find(Path("in/random")), std::string::npos) << "stored under the path";
  // That path is absolute, and a stored absolute name is never extracted.
  KB::KPack pack(Archive(), false, kKeyLength, kKey);
  Raised raised = RaisedBy([&] { pack.Extract(KB::KString(Path("out"))); });
  EXPECT_EQ(raised.code, SVC_NOT_PACK);
  EXPECT_TRUE(OutputEmpty());
}

struct FailureCase {
  char const* label;
  // Runs the whole scenario on a pack that is still closed. It may make several calls, of which
  // only the last is meant to raise.
  std::function<void(PackTest&, KB::KPack&)> act;
  unsigned int code;
  // The method the error must name. It shows that the intended call failed and not one of the
  // steps leading up to it.
  char const* function;
};

class PackFailureTest : public PackTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  using PackTest::Archive;
  using PackTest::PackSources;
  using PackTest::Path;
};

TEST_P(PackFailureTest, RaisesThePackLayersStatus) {
  FailureCase const& c = GetParam();
  KB::KPack pack;
  Raised raised = RaisedBy([&] { c.act(*this, pack); });
  EXPECT_EQ(raised.code, c.code);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  EXPECT_EQ(raised.function, c.function);
  EXPECT_TRUE(OutputEmpty()) << "nothing extracted";
}

void OpenForReading(PackTest& test, KB::KPack& pack, char const* key) {
  test.PackSources(true);
  pack.Open(test.Archive(), false, kKeyLength, key);
}

// fromEnd counts from 1, the last byte, and must not exceed the size of the archive. Flipping one
// bit is sure to change the byte and keeps the length.
void ChangeArchiveByte(PackTest& test, size_t fromEnd) {
  std::string bytes = ReadBytes(test.Path("archive.pak"));
  bytes[bytes.size() - fromEnd] ^= 0x20;
  WriteBytes(test.Path("archive.pak"), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    KPack, PackFailureTest,
    ::testing::Values(FailureCase{"another_key",
                                  [](PackTest& test, KB::KPack& p) {
                                    OpenForReading(test, p, kOtherKey);
                                    // Opening with a wrong key succeeds; the signature is checked
                                    // only when extracting, and before any file is written.
                                    p.Extract(KB::KString(test.Path("out")));
                                  },
                                  SVC_PACK_SIGNATURE, "Extract"},
                      FailureCase{"changed_data",
                                  [](PackTest& test, KB::KPack& p) {
                                    test.PackSources(true);
                                    ChangeArchiveByte(test, 200);
                                    p.Open(test.Archive(), false, kKeyLength, kKey);
                                    p.Extract(KB::KString(test.Path("out")));
                                  },
                                  SVC_PACK_SIGNATURE, "Extract"},
                      FailureCase{"not_an_archive",
                                  [](PackTest& test, KB::KPack& p) {
                                    // Here Open itself raises, because the file is not recognized
                                    // as an archive at all.
                                    WriteBytes(test.Path("archive.pak"), Random(100, 3));
                                    p.Open(test.Archive(), false, kKeyLength, kKey);
                                  },
                                  SVC_NOT_PACK, "Open"},
                      FailureCase{"adding_to_a_read_archive",
                                  [](PackTest& test, KB::KPack& p) {
                                    OpenForReading(test, p, kKey);
                                    p.AddFile(KB::KString(test.Path("in/random")), KB::KString("x"),
                                              true);
                                  },
                                  SVC_BAD_ARGUMENT, "AddFile"},
                      FailureCase{"finalized_twice",
                                  [](PackTest& test, KB::KPack& p) {
                                    p.Open(test.Archive(), true, kKeyLength, kKey);
                                    p.Finalize();
                                    // The first Finalize is valid, so it is the second one that
                                    // raises.
                                    p.Finalize();
                                  },
                                  SVC_BAD_ARGUMENT, "Finalize"},
                      FailureCase{"adding_a_missing_file",
                                  [](PackTest& test, KB::KPack& p) {
                                    p.Open(test.Archive(), true, kKeyLength, kKey);
                                    // The status of the operating system comes through unchanged
                                    // instead of being turned into one of the pack's own.
                                    p.AddFile(KB::KString(test.Path("in/none")), KB::KString("x"),
                                              true);
                                  },
                                  SVC_OS_NO_ENTRY, "AddFile"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(PackTest, AFailedOpenLeavesThePackClosed) {
  KB::KPack pack(Archive(), true, kKeyLength, kKey);
  Raised raised =
      RaisedBy([&] { pack.Open(KB::KString(Path("missing.pak")), false, kKeyLength, kKey); });
  EXPECT_EQ(raised.function, "Open");
  EXPECT_NE(raised.code, 0u);
  // Open closes the archive the pack already holds before it tries the new one. That archive was
  // never finalized, so it is deleted, and the failure leaves the pack with neither.
  EXPECT_FALSE(fs::exists(Path("archive.pak"))) << "the unfinished archive went with its close";
  EXPECT_NE(RaisedBy([&] { pack.Finalize(); }).code, 0u) << "no archive open";
  // Starts at 1, so the zero expected below must have been written by the call.
  uint32_t count = 1;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_PACK, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(PackTest, AnUnfinishedArchiveDoesNotSurvive) {
  // Both ways of closing, by call and by destructor, have to delete the archive.
  for (bool explicitClose : {true, false}) {
    {
      KB::KPack pack(Archive(), true, kKeyLength, kKey);
      pack.AddFile(KB::KString(Path("in/random")), KB::KString("random"), true);
      // The file does exist while the archive is being built, so its absence later is the work of
      // the close.
      ASSERT_TRUE(fs::exists(Path("archive.pak")));
      if (explicitClose) pack.Close();
    }
    EXPECT_FALSE(fs::exists(Path("archive.pak"))) << (explicitClose ? "Close" : "destructor");
  }
}

TEST_F(PackTest, AFailedCloseIsReported) {
  KB::KPack pack(Archive(), true, kKeyLength, kKey);
  // The unfinished archive cannot be deleted once someone else has taken it away.
  fs::rename(Path("archive.pak"), Path("taken.pak"));
  Raised raised = RaisedBy([&] { pack.Close(); });
  EXPECT_NE(raised.code, 0u);
  EXPECT_EQ(raised.function, "Close");
  // The failed Close still gave up its archive, so a second one finds nothing to do and raises
  // nothing; code 0 means no error was raised.
  EXPECT_EQ(RaisedBy([&] { pack.Close(); }).code, 0u) << "forgotten after the failure";

  // Leaves out whatever the explicit failure above traced, so that only the destructor's line is
  // counted.
  Mark();
  {
    KB::KPack dying(Archive(), true, kKeyLength, kKey);
    // Replaces the file taken earlier and again leaves the close nothing to delete. A destructor
    // cannot pass an error on by throwing, so this failure can only show up as a critical trace
    // line.
    fs::rename(Path("archive.pak"), Path("taken.pak"));
  }
  std::vector<kbase_fixture::TraceLine> lines = Lines("Close");
  ASSERT_EQ(lines.size(), 1u) << "the destructor's failed close is traced";
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_CRITICAL);
}

}  // namespace
