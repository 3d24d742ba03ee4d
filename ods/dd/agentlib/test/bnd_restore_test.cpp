// Restoring bundles: records of other sizes, stubs, a tree restored equal, the path rules,
// the stream checks, the target template, and faults that must leave the previous files.
#include <unistd.h>

#include "bnd_fixture.h"
#include "bnd_int.h"
#include "sup/bytes.h"
#include "syscall_faults.h"

namespace {

using bnd_fixture::BundleTest;
using bnd_fixture::Pattern;
using bnd_fixture::ReadBytes;
using bnd_fixture::Tree;
using bnd_fixture::WriteBytes;
namespace fs = std::filesystem;

constexpr uint16_t kSectionType = 610;

// Writes bundles by hand, for records the writer never makes.
class BundleBytes {
 public:
  // Each step returns the builder itself, so a bundle reads as one chain in the order of its
  // records.
  BundleBytes& Begin(uint32_t sections) {
    uint8_t r[bnd::kBeginBytes];
    bnd::EncodeBegin(sections, r);
    Add(r, sizeof r);
    return *this;
  }
  // The length may differ from the real record size. The record is encoded in a buffer of at least
  // kSectionBytes and then cut or zero-extended to the stated length, though not below a header:
  // 3000 gives trailing zeros, 1076 cuts the second name, and 15 gives a whole header that states
  // 15.
  BundleBytes& Section(const std::string& name, uint32_t count, uint32_t flags = 0,
                       uint32_t length = bnd::kSectionBytes) {
    bnd::SectionRecord s;
    s.header = bnd::SectionHeader(kSectionType, count, flags);
    s.header.length = length;
    std::strcpy(s.name1, name.c_str());
    std::vector<uint8_t> r(std::max<uint32_t>(length, bnd::kSectionBytes), 0);
    EXPECT_EQ(bnd::EncodeSection(s, r.data()), 0u);
    r.resize(std::max<uint32_t>(length, bnd::kHeaderBytes));
    Add(r.data(), r.size());
    return *this;
  }
  // The closing record is a section without a name and with a count of 0, told from a real one by
  // its end flag.
  BundleBytes& Closing() { return Section("", 0, bnd::kFlagEnd); }
  // With the stub flag set the caller adds no parts; otherwise Part calls and a Last must follow.
  // The path must fit the record's fixed field, as it is copied without a check.
  BundleBytes& File(const std::string& path, uint32_t stub = 0, uint32_t attributes = 0x20) {
    bnd::FileRecord f;
    f.header = bnd::FileHeader();
    f.stub = stub;
    f.partSize = bnd::kPartSize;
    f.attributes = attributes;
    f.accessTime = f.writeTime = bnd::ToFileTime(1700000000ull * 1000000000ull);
    std::strcpy(f.path, path.c_str());
    uint8_t r[bnd::kFileBytes];
    EXPECT_EQ(bnd::EncodeFile(f, r), 0u);
    Add(r, sizeof r);
    return *this;
  }
  // One part of raw backup-stream bytes.
  BundleBytes& Part(const std::string& data, uint32_t status = 0) {
    // The header's value is the number of data bytes that follow the record. A nonzero status
    // marks a part that failed while it was backed up.
    bnd::PartRecord p;
    p.header = bnd::PartHeader(static_cast<uint32_t>(data.size()), 0);
    p.status = status;
    uint8_t r[bnd::kPartBytes];
    bnd::EncodePart(p, r);
    Add(r, sizeof r);
    Add(data.data(), data.size());
    return *this;
  }
  // The end of a file's parts: a part record with the end flag, a value of 0 and no data behind
  // it.
  BundleBytes& Last(uint32_t status = 0) {
    bnd::PartRecord p;
    p.header = bnd::PartHeader(0, bnd::kFlagEnd);
    p.status = status;
    uint8_t r[bnd::kPartBytes];
    bnd::EncodePart(p, r);
    Add(r, sizeof r);
    return *this;
  }
  // A file with one data stream of the bytes.
  BundleBytes& DataFile(const std::string& path, const std::string& data) {
    File(path);
    // Empty data gives no stream at all, so an empty file is its record and the last part.
    const std::string stream = data.empty() ? "" : Stream(bnd::kStreamData, data);
    // The stream is cut at kPartSize without regard to its content. Its header is in the first
    // part only, and later parts go on with plain data.
    for (size_t at = 0; at < stream.size(); at += bnd::kPartSize)
      Part(stream.substr(at, bnd::kPartSize));
    return Last();
  }
  // The layout is header, name, data. The size in the header counts the data alone, as the name
  // has a length of its own.
  static std::string Stream(uint32_t id, const std::string& data, const std::string& name = "") {
    bnd::StreamHeader h{id, 0, data.size(), static_cast<uint32_t>(name.size())};
    std::string out(bnd::kStreamHeaderBytes, '\0');
    bnd::EncodeStreamHeader(h, reinterpret_cast<uint8_t*>(out.data()));
    return out + name + data;
  }
  static std::string Sparse(uint64_t at, const std::string& data) {
    // A sparse block's data begins with the eight-byte file offset it belongs at, so "head" makes
    // a stream of 12 bytes.
    std::string block(8, '\0');
    bytes::PutU64(reinterpret_cast<uint8_t*>(block.data()), at);
    return Stream(bnd::kStreamSparseBlock, block + data);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Add(const void* data, size_t size) {
    const auto* from = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), from, from + size);
  }
  std::vector<uint8_t> bytes_;
};

class BundleRestoreTest : public BundleTest {
 protected:
  // The target directory is made before each test, and Restore gives it to ReadFrom as the place
  // for recorded paths.
  void SetUp() override {
    BundleTest::SetUp();
    target_ = Path("target");
    fs::create_directories(target_);
  }
  uint32_t Restore(const BundleBytes& bundle, uint32_t flags = BND_RESTORE_OVERWRITE,
                   const char* templ = nullptr) {
    // The stream is loaded again and the offset starts at 0 on each call, so one bundle can be
    // restored several times with other flags or faults.
    ReadFrom(bundle.bytes(), target_);
    uint64_t offset = 0;
    uint32_t status = PrvRestoreBundle(&ctx_, templ, flags, &offset);
    if (status == 0) {
      // A restore that succeeds must have used the whole bundle, closing record included.
      EXPECT_EQ(offset, bundle.bytes().size());
    }
    return status;
  }
  // What the target holds beside the entries named; temporaries left would show here.
  std::map<std::string, std::string> Target() { return Tree(target_); }

  std::string target_;
};

TEST_F(BundleRestoreTest, LongerSectionRecordIsReadAndItsExtraSkipped) {
  BundleBytes bundle;
  bundle.Begin(1).Section("/src", 1, 0, 3000);
  std::vector<uint8_t> bytes = bundle.bytes();
  ReadFrom(bytes, target_);
  uint64_t offset = 0;
  uint32_t sections = 0;
  ASSERT_EQ(BndReadBegin(&ctx_, &sections, &offset), 0u);
  uint16_t type = 0;
  uint32_t count = 0;
  char name1[1024], name2[1024];
  ASSERT_EQ(BndReadSection(&ctx_, sizeof name1, &type, &count, name1, name2, &offset), 0u);
  // The begin record takes 8 bytes and the section its stated 3000. The stream's own counter must
  // agree, so the extra bytes are consumed and nothing after them is read ahead.
  EXPECT_EQ(offset, 8u + 3000u);
  EXPECT_EQ(stream_.read, 3008u);
  EXPECT_EQ(type, kSectionType);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(name1, "/src");
  // The section's name is also kept in the work area.
  EXPECT_STREQ(ctx_.work.sectionName, "/src");
}

TEST_F(BundleRestoreTest, ShorterRecordIsZeroFilled) {
  BundleBytes bundle;
  // No begin record is needed, because BndReadSection reads from wherever the stream stands.
  bundle.Section("/s", 1, 0, 1072 + 4);  // the second name cut to four zero bytes
  ReadFrom(bundle.bytes(), target_);
  uint64_t offset = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  char name1[1024], name2[1024];
  ASSERT_EQ(BndReadSection(&ctx_, sizeof name1, &type, &count, name1, name2, &offset), 0u);
  EXPECT_EQ(offset, 1076u);
  // The name buffers are not initialised here, so an empty second name shows that the missing
  // bytes were filled with zeros.
  EXPECT_STREQ(name2, "");
}

TEST_F(BundleRestoreTest, StubIsFollowedByTheNextObject) {
  BundleBytes bundle;
  // The stub counts as one of the section's 2 files although no parts follow it. A reader that
  // waited for its last part would take b's record for one.
  bundle.Begin(1).Section("/src", 2).File("/src/left-out", 1).DataFile("/src/b", "bee").Closing();
  ASSERT_EQ(Restore(bundle), 0u);
  EXPECT_EQ(Target(), (std::map<std::string, std::string>{{"b", "bee"}}));
}

TEST_F(BundleRestoreTest, UncountedLastSectionEndsAtTheClosingRecord) {
  BundleBytes bundle;
  // The first section ends by its count of 1, the second only at the closing record. An unknown
  // count is therefore possible in the last section alone, as the first malformed case below
  // shows.
  bundle.Begin(2)
      .Section("/one", 1)
      .DataFile("/one/a", "A")
      .Section("/two", bnd::kCountUnknown)
      .DataFile("/two/b", "B")
      .DataFile("/two/c", "C")
      .Closing();
  ASSERT_EQ(Restore(bundle), 0u);
  EXPECT_EQ(Target(), (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}, {"c", "C"}}));
}

TEST_F(BundleRestoreTest, MalformedBundlesAreRefusedAndLeaveNothing) {
  // At 40,000 bytes the data is above the part size, for the case that puts it into a single part.
  const std::string big(40000, 'x');
  struct Case {
    const char* name;
    BundleBytes bundle;
    uint32_t status;
  };
  std::vector<Case> cases;
  // Most cases expect a bad record, so that is the default; the cut bundle passes its own status.
  auto add = [&](const char* name, BundleBytes b, uint32_t status = bnd::kStatusBadRecord) {
    cases.push_back({name, std::move(b), status});
  };
  add("uncounted section not the last", BundleBytes()
                                            .Begin(2)
                                            .Section("/s", bnd::kCountUnknown)
                                            .DataFile("/s/a", "A")
                                            .Closing()
                                            .Section("/s", 0)
                                            .Closing());
  add("closing record without its flag",
      BundleBytes().Begin(1).Section("/s", 1).DataFile("/s/a", "A").Section("", 0, 0));
  add("header length below 16", BundleBytes().Begin(1).Section("/s", 1, 0, 15));
  add("header length above 1 MiB", BundleBytes().Begin(1).Section("/s", 1, 0, 0x100001));
  add("part above the part size",
      BundleBytes().Begin(1).Section("/s", 1).File("/s/a").Part(big).Last().Closing());
  // The stream itself is whole here, so only the status of 18 in the part record can fail the
  // restore. The next case puts the same status into the last part, after all the data has come
  // in.
  add("part failed at backup", BundleBytes()
                                   .Begin(1)
                                   .Section("/s", 1)
                                   .File("/s/a")
                                   .Part(BundleBytes::Stream(1, "ab"), 18)
                                   .Last()
                                   .Closing());
  add("last part failed at backup", BundleBytes()
                                        .Begin(1)
                                        .Section("/s", 1)
                                        .File("/s/a")
                                        .Part(BundleBytes::Stream(1, "ab"))
                                        .Last(18)
                                        .Closing());
  // The stream is a 20-byte header and 3 data bytes. Cutting it at 22 leaves 2 of the 3 bytes
  // before the last part arrives.
  add("stream longer than its data", BundleBytes()
                                         .Begin(1)
                                         .Section("/s", 1)
                                         .File("/s/a")
                                         .Part(BundleBytes::Stream(1, "abc").substr(0, 22))
                                         .Last()
                                         .Closing());
  // Ten bytes are fewer than a stream header, so the file ends inside it.
  add("stream header cut", BundleBytes()
                               .Begin(1)
                               .Section("/s", 1)
                               .File("/s/a")
                               .Part(std::string(10, '\0'))
                               .Last()
                               .Closing());
  // Four data bytes cannot hold the eight-byte offset that a sparse block starts with.
  add("sparse block without its offset", BundleBytes()
                                             .Begin(1)
                                             .Section("/s", 1)
                                             .File("/s/a")
                                             .Part(BundleBytes::Stream(9, "1234"))
                                             .Last()
                                             .Closing());
  // The bundle stops after the file record, where a part is due, so the status is the end of the
  // object and not a bad record.
  add("bundle cut short", BundleBytes().Begin(1).Section("/s", 1).File("/s/a"),
      bnd::kStatusEndOfObject);
  add("a file where the closing record belongs",
      BundleBytes().Begin(1).Section("/s", 1).DataFile("/s/a", "A").DataFile("/s/b", "B"));
  {
    BundleBytes name;
    name.Begin(1).Section("/s", 1).File("/s/a");
    std::string stream = BundleBytes::Stream(1, "");
    bytes::PutU32(reinterpret_cast<uint8_t*>(stream.data()) + 16, 65535);
    name.Part(stream + std::string(65535, 'n')).Last().Closing();
    add("stream name above 65,534 bytes", name);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Restore(c.bundle), c.status);
    // The target stays empty even where "/s/a" had arrived whole before the error, as with the
    // missing end flag. A file must not be in place before the bundle has been read to its end.
    EXPECT_TRUE(Target().empty());
  }
}

TEST_F(BundleRestoreTest, SparseBlocksAndOtherStreamsArePlaced) {
  const std::string tail = Pattern(100, 9);
  BundleBytes bundle;
  bundle.Begin(1).Section("/s", 1).File("/s/sparse");
  // One part carries the end of one stream and the start of the next. The security stream must be
  // skipped by its name length and size, or the sparse block behind it would be read from the
  // wrong byte; its name holds a null, so it has to go by length.
  bundle
      .Part(BundleBytes::Stream(3, "security", std::string("\0n", 2)) +
            BundleBytes::Sparse(4096, "head"))
      .Part(BundleBytes::Sparse(70000, tail) + BundleBytes::Sparse(200000, ""))
      .Last()
      .Closing();
  ASSERT_EQ(Restore(bundle), 0u);
  // The empty block at 200000 writes nothing but sets the file's length. The ranges between the
  // blocks read as zeros: 0 to 4096, 4100 to 70000, and 70100 to the end.
  std::string expected(200000, '\0');
  expected.replace(4096, 4, "head");
  expected.replace(70000, tail.size(), tail);
  EXPECT_EQ(ReadBytes(target_ + "/sparse"), expected);
}

TEST_F(BundleRestoreTest, TreeRoundTripRestoresEqual) {
  const std::string source = Path("source");
  WriteBytes(source + "/small", "small file");
  // This size is above the part size, so the file's stream goes on over several parts.
  WriteBytes(source + "/big", Pattern(69980, 1));
  WriteBytes(source + "/empty", "");
  WriteBytes(source + "/sub/deeper/leaf", Pattern(100000, 2));
  fs::create_directories(source + "/sub/none");
  {
    // Seeking 1 MiB ahead before the first write leaves a hole in front of "end", so the backup
    // meets a file with a gap.
    std::ofstream sparse(source + "/sub/sparse", std::ios::binary);
    sparse.seekp(1 << 20);
    sparse << "end";
  }
  fs::permissions(source + "/small", fs::perms::owner_read);
  uint64_t offset = 0;
  uint32_t count = 0;
  ASSERT_EQ(PrvWriteBundleCountHeader(&ctx_, 1, &offset), 0u);
  ASSERT_EQ(PrvWriteBundleHeader(&ctx_, kSectionType, bnd::kCountUnknown, 0, 0, source.c_str(), "",
                                 &offset),
            0u);
  ASSERT_EQ(BndAddDirectoryTree(&ctx_, source.c_str(), nullptr, &count, &offset), 0u);
  // The nine are source itself, the directories sub, deeper and none, and the files small, big,
  // empty, leaf and sparse.
  EXPECT_EQ(count, 9u);
  ASSERT_EQ(BndEndSection(&ctx_, kSectionType, 0, &offset), 0u);
  ASSERT_EQ(BndFinish(&ctx_), 0u);
  EXPECT_EQ(offset, stream_.bytes.size());
  const auto backup = Tree(source);

  ReadFrom(stream_.bytes, target_);
  offset = 0;
  EXPECT_EQ(PrvRestoreBundle(&ctx_, nullptr, BND_RESTORE_OVERWRITE, &offset), 0u);
  EXPECT_EQ(offset, stream_.bytes.size());
  const auto restored = Tree(target_);
  // Equal sizes together with each source name found mean that the target has no extra entry
  // either, such as a temporary.
  ASSERT_EQ(restored.size(), backup.size());
  for (const auto& [name, content] : backup) {
    ASSERT_TRUE(restored.count(name)) << name;
    EXPECT_TRUE(restored.at(name) == content) << name;
  }
  // The source's read-only mode must come back too; a restore of the contents alone would leave
  // the file writable.
  EXPECT_EQ(fs::status(target_ + "/small").permissions() & fs::perms::owner_write, fs::perms::none);
  // File times keep 100 ns.
  const auto written = fs::last_write_time(target_ + "/big") - fs::last_write_time(source + "/big");
  // Recorded times count in steps of 100 ns, so the restored time may differ from the source's by
  // less than one step.
  EXPECT_LT(std::chrono::abs(written), std::chrono::nanoseconds(100));
  fs::permissions(source + "/small", fs::perms::owner_all);
  fs::permissions(target_ + "/small", fs::perms::owner_all);
}

TEST_F(BundleRestoreTest, RecordedPathsStayBeneathTheRestoreRoot) {
  const std::string outside = Path("outside");
  fs::create_directories(outside);
  // The link leads out of the target, so a restore that followed it would put its file into
  // outside.
  fs::create_directory_symlink(outside, target_ + "/link");
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"outside the section's name", "/etc/passwd"},
      {"a name that only begins like the section's", "/srcx/a"},
      {"parent entry", "/src/../a"},
      {"parent entry with the other separator", "/src\\..\\a"},
      {"absolute remainder", "/src//a"},
      {"through a link", "/src/link/a"},
  };
  // Comparing characters alone would let "/srcx/a" pass as beneath "/src", so the name has to end
  // at a separator. In "/src//a" the part left after the section's name is "/a", an absolute path
  // that would drop the root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleBytes bundle;
    bundle.Begin(1).Section("/src", 1).DataFile(c.path, "data").Closing();
    EXPECT_EQ(Restore(bundle), bnd::kStatusBadRecord);
    EXPECT_TRUE(Tree(outside).empty());
    EXPECT_EQ(Target().size(), 1u);  // the link alone
  }
  // A link as the target itself is replaced, never written through.
  BundleBytes onto;
  // Here the link is the last component and not a directory on the way, so the restore succeeds
  // and a plain file takes its place.
  onto.Begin(1).Section("/src", 1).DataFile("/src/link", "data").Closing();
  EXPECT_EQ(Restore(onto), 0u);
  EXPECT_TRUE(Tree(outside).empty());
  EXPECT_FALSE(fs::is_symlink(target_ + "/link"));
  EXPECT_EQ(ReadBytes(target_ + "/link"), "data");
}

TEST_F(BundleRestoreTest, ExistingTargetNeedsOverwrite) {
  WriteBytes(target_ + "/a", "old");
  BundleBytes bundle;
  bundle.Begin(1).Section("/s", 1).DataFile("/s/a", "new").Closing();
  // Without the overwrite flag an existing file stops the restore and keeps its old content.
  EXPECT_EQ(Restore(bundle, 0), SVC_OS_EXISTS);
  EXPECT_EQ(Target(), (std::map<std::string, std::string>{{"a", "old"}}));
  EXPECT_EQ(Restore(bundle, BND_RESTORE_OVERWRITE), 0u);
  EXPECT_EQ(Target(), (std::map<std::string, std::string>{{"a", "new"}}));
  // The deferred move flag is answered with SVC_NOT_HANDLED.
  EXPECT_EQ(Restore(bundle, BND_RESTORE_DEFERRED_MOVE), SVC_NOT_HANDLED);
}

TEST_F(BundleRestoreTest, TemplateIsReplacedLiterallyAndRetriedOnce) {
  BundleBytes bundle;
  bundle.Begin(1).Section("/s", 1).DataFile("/s/d/a.dat", "new").Closing();
  // The path variable stands for the directory with its trailing slash and the file variable for
  // the name. "/s/d/a.dat" therefore lands as "rst a.dat.$HOME$%PATH%" in d, where the unknown
  // variables stay as text and no environment value is put in.
  ASSERT_EQ(Restore(bundle, 0, "$BUNDLEMGR_ORIG_PATH$rst $BUNDLEMGR_ORIG_FILE$.$HOME$%PATH%"), 0u);
  EXPECT_EQ(Target(),
            (std::map<std::string, std::string>{{"d", "/"}, {"d/rst a.dat.$HOME$%PATH%", "new"}}));
  // The same name again: the one retry meets it too.
  EXPECT_EQ(Restore(bundle, 0, "$BUNDLEMGR_ORIG_PATH$rst $BUNDLEMGR_ORIG_FILE$.$HOME$%PATH%"),
            SVC_OS_EXISTS);
  // The filled template gives "d/../a.dat", and the parent entry is refused there just as in a
  // recorded path.
  EXPECT_EQ(Restore(bundle, 0, "$BUNDLEMGR_ORIG_PATH$../$BUNDLEMGR_ORIG_FILE$"),
            bnd::kStatusBadRecord);

  char target[64] = "/r/x";
  // With 1 as the second argument the template is ignored, and with 0 an empty template changes
  // nothing either.
  EXPECT_EQ(BndSetRestoreTarget(&ctx_, 1, "other", sizeof target, target), 0u);
  EXPECT_STREQ(target, "/r/x");
  EXPECT_EQ(BndSetRestoreTarget(&ctx_, 0, "", sizeof target, target), 0u);
  EXPECT_STREQ(target, "/r/x");
  // The variables may stand in any order: for "/r/x" the file gives "x" and the path "/r/",
  // together "x/r/". The result is built from the old target in the same buffer it replaces.
  EXPECT_EQ(BndSetRestoreTarget(&ctx_, 0, "$BUNDLEMGR_ORIG_FILE$$BUNDLEMGR_ORIG_PATH$",
                                sizeof target, target),
            0u);
  EXPECT_STREQ(target, "x/r/");
  // The directory of "/ab" is "/", so the result "/long" needs 6 bytes with its null and does not
  // fit in 4.
  char small[4] = "/ab";
  EXPECT_EQ(BndSetRestoreTarget(&ctx_, 0, "$BUNDLEMGR_ORIG_PATH$long", sizeof small, small),
            bnd::kStatusBadArgument);
}

// Each write, flush and rename of a restore failing in turn: the previous files stay whole and
// no temporary is left, until the sweep reaches a restore that succeeds.
TEST_F(BundleRestoreTest, FaultsLeaveThePreviousSet) {
  // A "/" as content marks a directory, in the form Tree reports it. Such entries are skipped when
  // the files are written, and sub comes into being with the file below it.
  const std::map<std::string, std::string> previous{
      {"a", "old a"}, {"b", "old b"}, {"sub", "/"}, {"sub/c", "old c"}};
  for (const auto& [name, content] : previous) {
    if (content != "/") WriteBytes(target_ + "/" + name, content);
  }
  BundleBytes bundle;
  bundle.Begin(1)
      .Section("/s", 4)
      .DataFile("/s/a", Pattern(40000, 1))
      .DataFile("/s/b", "new b")
      .DataFile("/s/sub/c", "new c")
      .DataFile("/s/sub/d", "new d")
      .Closing();
  const std::map<std::string, std::string> restored{{"a", Pattern(40000, 1)},
                                                    {"b", "new b"},
                                                    {"sub", "/"},
                                                    {"sub/c", "new c"},
                                                    {"sub/d", "new d"}};
  for (auto call :
       {syscall_faults::Call::kWrite, syscall_faults::Call::kSync, syscall_faults::Call::kRename}) {
    bool completed = false;
    uint32_t failures = 0;
    // The fault moves one call further on each round. Once nth is past the last call the restore
    // makes, nothing fails and the loop ends; the limit of 200 stops it if that point is not
    // reached.
    for (uint64_t nth = 1; nth < 200 && !completed; ++nth) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(call) << " #" << nth);
      uint32_t status = 0;
      {
        // The guard lives only around the restore, so that the reads and writes of the checks are
        // not counted or failed.
        syscall_faults::Guard guard;
        guard.FailNth(call, nth, EIO);
        status = Restore(bundle);
      }
      if (status == 0) {
        completed = true;
        EXPECT_EQ(Target(), restored);
      } else {
        ++failures;
        // A rename may fail after others went through, and even then all the old files must be
        // back. The check is fatal because the next round starts from this state.
        ASSERT_EQ(Target(), previous);
      }
    }
    EXPECT_TRUE(completed);
    // At least one fault must have struck, or the loop would have shown nothing about this kind of
    // call.
    EXPECT_GT(failures, 0u);
    // The successful round replaced the files, so the old ones are put back for the next kind of
    // call. The file sub/d is new in the bundle, and writing the old files does not remove it.
    for (const auto& [name, content] : previous) {
      if (content != "/") WriteBytes(target_ + "/" + name, content);
    }
    fs::remove(target_ + "/sub/d");
  }
}

// The restore on a kernel with its work pool, as an agent runs: the files' flushes run on the
// pool while the next file is written.
class PooledRestoreTest : public BundleRestoreTest {
 protected:
  void SetUp() override {
    BundleRestoreTest::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so its failure has to
    // be asked for before going on.
    if (HasFatalFailure()) return;
    // The managers start as semaphores, threads, work, and TearDown stops them in the reverse
    // order.
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(PrvInitThreadManager(), SVC_OK);
    ASSERT_EQ(PrvInitWorkManager(), SVC_OK);
    // Set only once all three managers have started, so TearDown does not stop a pool that is not
    // running.
    poolRunning_ = true;
  }
  void TearDown() override {
    if (poolRunning_) {
      PrvDeinitWorkManager();
      PrvDeinitThreadManager();
      PrvDeinitSemaphoreManager();
    }
    BundleRestoreTest::TearDown();
  }
  bool poolRunning_ = false;
};

// More files than flushes may run at once: each flush that fails, on the pool or at the
// commit, fails the restore, keeps the previous files and leaves no temporary or open file.
TEST_F(PooledRestoreTest, EveryFailedFlushFailsTheRestoreAndKeepsThePreviousFiles) {
  constexpr int kCount = 12;
  // Starting at 100 keeps the names equally long, from f100 to f111, so the map's order is the
  // bundle's order.
  auto name = [](int file) { return "f" + std::to_string(100 + file); };
  BundleBytes bundle;
  bundle.Begin(1).Section("/s", kCount);
  std::map<std::string, std::string> restored, previous;
  for (int file = 0; file < kCount; ++file) {
    // Sizes run from 5000 to 12700 bytes with a different pattern for each file, so contents that
    // ended up under the wrong name would show.
    const std::string data = Pattern(5000 + 700 * file, file + 1);
    bundle.DataFile("/s/" + name(file), data);
    restored[name(file)] = data;
    previous[name(file)] = "old " + name(file);
  }
  bundle.Closing();
  auto putPrevious = [&] {
    for (const auto& [file, content] : previous) WriteBytes(target_ + "/" + file, content);
  };
  putPrevious();
  uint64_t flushes = 0;
  {
    syscall_faults::Guard guard;
    ASSERT_EQ(Restore(bundle), 0u);
    // This first run sets no fault and only counts the flushes, which gives the number of rounds
    // for the loop below.
    flushes = guard.Count(syscall_faults::Call::kSync);
  }
  EXPECT_EQ(Target(), restored);
  // There may be more flushes than files, and the loop then fails those further ones as well.
  ASSERT_GE(flushes, uint64_t{kCount}) << "every file flushed";
  for (uint64_t nth = 1; nth <= flushes; ++nth) {
    SCOPED_TRACE(nth);
    // The old files are written again in each round, since the counting run has replaced them.
    putPrevious();
    uint32_t status = 0;
    {
      syscall_faults::Guard guard;
      guard.FailNth(syscall_faults::Call::kSync, nth, EIO);
      status = Restore(bundle);
    }
    EXPECT_NE(status, 0u);
    ASSERT_EQ(Target(), previous);
    // A failed flush must not keep its file open, even if it ran on the pool while the restore was
    // already at another file.
    EXPECT_EQ(FileHandleCount(), 0u);
  }
}

}  // namespace

namespace {

// The file layer's opens that the restore relies on.
TEST_F(BundleRestoreTest, OpensNeverFollowALinkAndCreateNewNeverReuses) {
  const std::string file = Path("file");
  WriteBytes(file, "x");
  fs::create_symlink(file, Path("link"));
  SVC_HANDLE handle = 0;
  // The link's target exists and is readable, so only the no-follow flag can fail this open. The
  // handle stays 0.
  EXPECT_NE(
      SvcOpenFile(PATH_MAP_NONE, Path("link").c_str(), SVC_OPEN_READ | SVC_OPEN_NO_FOLLOW, &handle),
      0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, file.c_str(), SVC_OPEN_WRITE | SVC_OPEN_CREATE_NEW, &handle),
            SVC_OS_EXISTS);
  // Creating anew at the link's own name fails because the link is an entry there, so the file
  // behind it is not opened for writing.
  EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, Path("link").c_str(), SVC_OPEN_WRITE | SVC_OPEN_CREATE_NEW,
                        &handle),
            SVC_OS_EXISTS);
  OSD_ENTRY_STATUS entry{};
  ASSERT_EQ(OsdGetEntryStatus(Path("link").c_str(), &entry), 0u);
  // The status describes the link itself and not the file it leads to, which is how a link can be
  // noticed before it is used.
  EXPECT_EQ(entry.kind, SVC_ENTRY_LINK);
  // The access time comes first and the modify time second. The odd 7 and 9 ns show that whole
  // nanoseconds are kept at this layer, finer than the 100 ns of a recorded time.
  ASSERT_EQ(OsdSetEntryTimes(file.c_str(), 1000000000ull * 1600000000 + 7,
                             1000000000ull * 1500000000 + 9),
            0u);
  ASSERT_EQ(OsdGetEntryStatus(file.c_str(), &entry), 0u);
  EXPECT_EQ(entry.kind, SVC_ENTRY_FILE);
  EXPECT_EQ(entry.size, 1u);
  EXPECT_EQ(entry.accessTime, 1000000000ull * 1600000000 + 7);
  EXPECT_EQ(entry.modifyTime, 1000000000ull * 1500000000 + 9);
  EXPECT_EQ(OsdGetEntryStatus(Path("missing").c_str(), &entry), SVC_NOT_FOUND);
}

}  // namespace

namespace {

TEST_F(BundleRestoreTest, NamedTargetGetsItsDirectories) {
  BundleBytes bundle;
  // The bundle is a bare file without begin or section record, which is enough for a call that
  // reads one file from where the stream stands.
  bundle.DataFile("C:\\anywhere\\x", "named");
  ReadFrom(bundle.bytes(), "");
  uint64_t offset = 0;
  const std::string named = target_ + "/new/dir/x";
  // With a target named by the caller the recorded "C:\anywhere\x" is not used as a path, and the
  // missing directories new and dir are made on the way.
  ASSERT_EQ(BndRestoreFile(&ctx_, named.c_str(), nullptr, 0, &offset), 0u);
  EXPECT_EQ(offset, bundle.bytes().size());
  EXPECT_EQ(ReadBytes(named), "named");
  // Recorded paths need the agent's root.
  ReadFrom(bundle.bytes(), "");
  offset = 0;
  // With an empty root and no target named there is no place to put the recorded path, so the call
  // is refused.
  EXPECT_EQ(BndRestoreNextFile(&ctx_, nullptr, 0, &offset), bnd::kStatusBadArgument);
}

TEST_F(BundleRestoreTest, BackupKeepsTheFilesTimes) {
  const std::string file = Path("timed");
  WriteBytes(file, "some bytes");
  // Both times are whole multiples of 100 ns, so turning them into file times and back loses
  // nothing and they can be compared exactly.
  const uint64_t access = 1000000000ull * 1600000000 + 100;
  const uint64_t write = 1000000000ull * 1500000000 + 200;
  ASSERT_EQ(OsdSetEntryTimes(file.c_str(), access, write), 0u);
  uint64_t offset = 0;
  ASSERT_EQ(BndAddFile(&ctx_, file.c_str(), nullptr, nullptr, &offset), 0u);
  OSD_ENTRY_STATUS entry{};
  ASSERT_EQ(OsdGetEntryStatus(file.c_str(), &entry), 0u);
  // The backup read the file's content, which could have moved its access time; the old one must
  // still be there.
  EXPECT_EQ(entry.accessTime, access);
  EXPECT_EQ(entry.modifyTime, write);
  bnd::FileRecord record;
  // The file was added without a begin or section record, so its own record starts at the first
  // byte of the stream.
  ASSERT_EQ(bnd::DecodeFile(stream_.bytes.data(), bnd::kFileBytes, &record), 0u);
  EXPECT_EQ(record.accessTime, bnd::ToFileTime(access));
  EXPECT_EQ(record.writeTime, bnd::ToFileTime(write));
  EXPECT_EQ(bnd::FromFileTime(record.writeTime), write);
}

}  // namespace
