// Tests of compiled script files: the bytes written for an image, loading them back, the
// checks that refuse a damaged or cut file, and saving that never loses the file it replaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scr/script.h"
#include "scr/status.h"
#include "script_image.h"
#include "scripts_tree.h"
#include "scrcontext_int.h"
#include "sup/event.h"
#include "sup/file.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "syscall_faults.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Holds a copy of each run error line. It is global and outlives a fixture, so SetUp clears it;
// otherwise one test would see the errors of the one before.
std::vector<std::string> g_lines;
// Claims run errors and passes other events of the group on with SVC_NOT_HANDLED. The second
// variant carries the finished line; emplace_back copies it, so tests can compare it after the
// event is over.
uint32_t OnRunError(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != SVC_EVENT_SCRIPT_RUN_ERROR) return SVC_NOT_HANDLED;
  g_lines.emplace_back(arguments[1].value.text);
  return SVC_OK;
}

// Reads four bytes, lowest first, whatever the byte order of the host: AF 89 12 65 gives
// 0x651289AF. Each byte is widened before its shift, so a top byte of 0x80 or more does not land
// in the sign bit of an int. The caller keeps at + 3 inside the vector.
uint32_t Word(const Bytes& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}
// The reverse of Word: overwrites four bytes in place, lowest first, and does not grow the vector,
// so at + 4 must not exceed its size.
void SetWord(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Gives each test two contexts in a started tree: saved_ holds a hand-built image, loaded_ starts
// empty and receives what is read back from the file.
class CompiledFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside Start only leaves Start itself; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(tree_.Start());
    scripts_ = tree_.Scripts();
    ASSERT_EQ(SvcAllocateEventHandlerEx(OnRunError, "Test: Script run errors",
                                        SVC_EVENT_GROUP_SCRIPTS, 0, 0, nullptr, &handler_),
              SVC_OK);
    g_lines.clear();
    // A small image: a string constant, a number, an external and a failing last instruction.
    uint32_t text = image_.String("hello");
    // Eight fixed descriptors come first, so the string is 8, this number 9 and the external after
    // it 10. The tests address them by these indices, so further constants belong behind them.
    uint32_t number = image_.Number(7);
    image_.Add(SCR_DATA_MODULE_NUMBER, image_.Text("f"), 0, image_.Text("mod"));
    image_.Op(SCR_OP_STR_SET, SCR_STR_RESULT, text, 3);
    image_.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, number, 3);
    // Jump targets are instruction indices. The first Op sits at index 1, so target 4 is the NOP
    // added next.
    image_.Op(SCR_OP_JMP_TRUE, 4, number, 4);
    image_.Op(SCR_OP_NOP, 0, 0, 9);
    image_.stack = 64;
    ASSERT_EQ(SeAllocateContext(&saved_), SVC_OK);
    ASSERT_EQ(SeAllocateContext(&loaded_), SVC_OK);
    image_.Install(saved_);
  }
  // Uses EXPECT and not ASSERT, so a context that fails to release does not keep the handler from
  // being released.
  void TearDown() override {
    for (auto* context : {saved_, loaded_}) EXPECT_EQ(SeReleaseContext(context), SVC_OK);
    EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
  }

  // Reads the whole file in binary mode. A file that cannot be opened gives an empty vector, so a
  // missing file shows up as a size or content mismatch.
  Bytes Read(const char* name) {
    std::ifstream in(scripts_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces any earlier content. The stream is a temporary, destroyed at the end of the
  // statement, so the bytes are written out and the file closed before a test loads it.
  void WriteFile(const char* name, const Bytes& bytes) {
    std::ofstream(scripts_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Counts the entries directly in the scripts directory. Equal counts before and after a save
  // show that no temporary file stayed behind.
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(scripts_), {})); }

  ScriptsTree tree_;
  fs::path scripts_;
  SVC_HANDLE handler_ = 0;
  ScriptImage image_;
  _tagSCR_CONTEXT* saved_ = nullptr;
  _tagSCR_CONTEXT* loaded_ = nullptr;
};

TEST_F(CompiledFileTest, WritesTheImageWordByWordAndReadsItBack) {
  // A pointer word of the image never reaches the file.
  saved_->data[SCR_STR_RESULT].text = nullptr;
  ASSERT_EQ(SeSaveScript(saved_, "prog.cmp"), SVC_OK);
  Bytes file = Read("prog.cmp");
  const uint32_t instructions = saved_->instructionCount;
  const uint32_t descriptors = saved_->dataCount;
  const uint32_t segment = saved_->dataSegmentSize;
  // The file is a header of nine words, then 16 bytes an instruction, 20 bytes a descriptor and
  // the data segment, with no padding between the parts.
  ASSERT_EQ(file.size(), 36 + 16 * instructions + 20 * descriptors + segment);
  // Compares the raw bytes, without Word, so the byte order in the file is checked on its own.
  EXPECT_EQ((Bytes{file.begin(), file.begin() + 4}), (Bytes{0xAF, 0x89, 0x12, 0x65}));
  // Magic, entry point, the three sizes, the stack size, then the offsets of code, descriptors and
  // segment. Each offset is the previous one plus the size of the part before it.
  const uint32_t header[] = {0x651289AF, 1, instructions, descriptors, segment, 64, 36,
                             36 + 16 * instructions, 36 + 16 * instructions + 20 * descriptors};
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(Word(file, 4 * i), header[i]) << "header word " << i;
  EXPECT_EQ(Word(file, 36 + 16 * 1), SCR_OP_STR_SET);
  EXPECT_EQ(Word(file, 36 + 16 * 1 + 4), 0x01000003u);
  // Offset of descriptor 8, the string constant. Its words are type, name, auxiliary, pointer and
  // value, so + 12 is the pointer, written as zero, and + 16 the offset of the text in the
  // segment.
  const size_t eighth = 36 + 16 * instructions + 20 * 8;
  EXPECT_EQ(Word(file, eighth), SCR_DATA_STRING);
  EXPECT_EQ(Word(file, eighth + 12), 0u);
  EXPECT_EQ(Word(file, eighth + 16), saved_->data[8].value);

  // Loaded by its name without the suffix, through the second open.
  ASSERT_EQ(SeLoadScript(loaded_, "prog"), SVC_OK);
  EXPECT_EQ(loaded_->codePresent, 1u);
  EXPECT_EQ(loaded_->entryPoint, 1u);
  EXPECT_EQ(loaded_->stackSize, 64u);
  ASSERT_EQ(loaded_->instructionCount, instructions);
  ASSERT_EQ(loaded_->dataCount, descriptors);
  ASSERT_EQ(loaded_->dataSegmentSize, segment);
  EXPECT_EQ(std::memcmp(loaded_->code, saved_->code, 16 * instructions), 0);
  for (uint32_t i = 0; i < descriptors; ++i) {
    EXPECT_EQ(loaded_->data[i].type, saved_->data[i].type);
    EXPECT_EQ(loaded_->data[i].name, saved_->data[i].name);
    EXPECT_EQ(loaded_->data[i].auxiliary, saved_->data[i].auxiliary);
    EXPECT_EQ(loaded_->data[i].value, saved_->data[i].value);
    // Loading leaves the pointer empty; the text is still reachable through value, its offset in
    // the segment.
    EXPECT_EQ(loaded_->data[i].text, nullptr);
  }
  EXPECT_EQ(std::memcmp(loaded_->dataSegment, saved_->dataSegment, segment), 0);
  // Load then save gives the same bytes.
  ASSERT_EQ(SeSaveScript(loaded_, "again.cmp"), SVC_OK);
  EXPECT_EQ(Read("again.cmp"), file);
}

// The file keeps no source names: a loaded image's errors name none.
TEST_F(CompiledFileTest, ALoadedImageRunsAndItsErrorsNameNoSource) {
  ASSERT_EQ(SeSaveScript(saved_, "prog.cmp"), SVC_OK);
  ASSERT_EQ(SeLoadScript(loaded_, "prog.cmp"), SVC_OK);
  // The module is not registered: an early error, before any instruction.
  EXPECT_EQ(SeExecute(loaded_), 2528u);
  EXPECT_EQ(g_lines, std::vector<std::string>{"(0): error R2528: Script module not registered : 'mod'"});
  // What has run is bound and is not written again.
  EXPECT_EQ(SeSaveScript(loaded_, "ran.cmp"), SVC_BAD_ARGUMENT);
  // The refusal comes without a trace on disk, not even an empty file.
  EXPECT_FALSE(fs::exists(scripts_ / "ran.cmp"));
  // Loading again into the same context replaces the image that has run with an unbound one, so
  // the save that was refused above now succeeds.
  EXPECT_EQ(SeLoadScript(loaded_, "prog.cmp"), SVC_OK);
  EXPECT_EQ(SeSaveScript(loaded_, "ran.cmp"), SVC_OK);
}

TEST_F(CompiledFileTest, EveryCutOfTheFileIsRefused) {
  ASSERT_EQ(SeSaveScript(saved_, "prog.cmp"), SVC_OK);
  const Bytes file = Read("prog.cmp");
  // Runs from the empty file to one byte short of the whole, so cuts fall inside the header,
  // inside each table and inside the segment. The same context takes every load, so a refusal must
  // also leave it fit for the next one.
  for (size_t length = 0; length < file.size(); ++length) {
    SCOPED_TRACE(length);
    WriteFile("cut.cmp", Bytes(file.begin(), file.begin() + static_cast<long>(length)));
    EXPECT_EQ(SeLoadScript(loaded_, "cut.cmp"), SCR_NO_CODE);
    EXPECT_EQ(loaded_->codePresent, 0u);
    EXPECT_EQ(loaded_->code, nullptr);
    EXPECT_EQ(loaded_->data, nullptr);
  }
  // One byte too many is refused like one too few: the sizes in the header have to account for the
  // exact length of the file.
  WriteFile("long.cmp", [&] {
    Bytes longer = file;
    longer.push_back(0);
    return longer;
  }());
  EXPECT_EQ(SeLoadScript(loaded_, "long.cmp"), SCR_NO_CODE);
  // A missing file answers the file layer's status for its second open.
  SVC_HANDLE none = 0;
  uint32_t missing = SvcOpenFile(PATH_MAP_SCRIPTS, "missing.cmp", SVC_OPEN_READ, &none);
  ASSERT_NE(missing, SVC_OK);
  EXPECT_EQ(SeLoadScript(loaded_, "missing"), missing);
}

TEST_F(CompiledFileTest, EveryBrokenFieldIsRefused) {
  ASSERT_EQ(SeSaveScript(saved_, "prog.cmp"), SVC_OK);
  const Bytes file = Read("prog.cmp");
  const uint32_t instructions = saved_->instructionCount;
  const uint32_t descriptors = saved_->dataCount;
  const uint32_t segment = saved_->dataSegmentSize;
  const size_t data = 36 + 16 * instructions;
  const size_t texts = data + 20 * descriptors;
  // File offset of one word of a descriptor: 0 type, 1 name, 2 auxiliary, 3 pointer, 4 value.
  auto descriptor = [&](uint32_t index, uint32_t word) { return data + 20 * index + 4 * word; };
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Each case damages one place and leaves the rest valid, so a refusal can be put down to that
  // field. Bounds are tried one step outside: 7 descriptors where eight are fixed, 1048577 where
  // 1048576 is the limit, an entry point equal to the instruction count.
  const Case cases[] = {
      {"magic", 0, 0x651289AE},
      {"entry at the count", 4, instructions},
      {"no instructions", 8, 0},
      {"too many instructions", 8, 1048577},
      {"fewer descriptors than the fixed ones", 12, 7},
      {"a segment size past the file", 16, segment + 1},
      {"no stack", 20, 0},
      {"a stack past its bound", 20, 1048577},
      {"code offset", 24, 40},
      {"descriptor offset", 28, static_cast<uint32_t>(data + 4)},
      {"segment offset", 32, static_cast<uint32_t>(texts - 20)},
      {"a fixed descriptor of another type", descriptor(3, 0), SCR_DATA_NUMBER},
      {"a type that is never stored", descriptor(8, 0), SCR_DATA_REFERENCE},
      {"type 5", descriptor(9, 0), 5},
      {"a name past the segment", descriptor(9, 1), segment},
      {"a constant past the segment", descriptor(8, 4), segment + 100},
      {"a module name past the segment", descriptor(10, 2), 0xFFFFFFFF},
      {"an unended segment", texts + segment - 1, 0x41414141},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from the intact bytes each time, so damage does not add up from case to case.
    Bytes broken = file;
    if (c.at + 4 <= broken.size()) {
      SetWord(broken, c.at, c.value);
    } else {
      // Only the last case comes here. It points at the final byte of the file, where a four-byte
      // write would run past the end, so the zero that closes the segment is overwritten alone.
      broken[c.at] = 'A';
    }
    WriteFile("broken.cmp", broken);
    EXPECT_EQ(SeLoadScript(loaded_, "broken.cmp"), SCR_NO_CODE);
    EXPECT_EQ(loaded_->codePresent, 0u);
  }
  // A pointer word in the file is not an address: it reads as none.
  Bytes pointer = file;
  SetWord(pointer, descriptor(8, 3), 0xDEADBEEF);
  WriteFile("pointer.cmp", pointer);
  ASSERT_EQ(SeLoadScript(loaded_, "pointer.cmp"), SVC_OK);
  EXPECT_EQ(loaded_->data[8].text, nullptr);
}

// Each step of the save that fails (the write, the flush, the rename) leaves the old file as it
// was and no temporary beside it.
TEST_F(CompiledFileTest, AFailedSaveLeavesTheOldFileWhole) {
  // Three bytes that are no image, so the old content cannot be mistaken for a newly saved one.
  const Bytes old = {1, 2, 3};
  WriteFile("prog.cmp", old);
  const size_t entries = Entries();
  syscall_faults::Guard calls;
  for (osux::Call call : {osux::Call::kWrite, osux::Call::kSync, osux::Call::kRename}) {
    SCOPED_TRACE(static_cast<int>(call));
    calls.Reset();
    // The first call of this kind after the reset fails with EIO. Reset has to come first, so that
    // the fault and the call count of the previous round do not carry over.
    calls.FailNth(call, 1, EIO);
    EXPECT_NE(SeSaveScript(saved_, "prog.cmp"), SVC_OK);
    EXPECT_EQ(Read("prog.cmp"), old);
    EXPECT_EQ(Entries(), entries);
  }
  // With the faults lifted the same save succeeds, which shows that the failures above came from
  // the injected errors. The entry count still holds, since the new file takes the place of the
  // old one.
  calls.Reset();
  ASSERT_EQ(SeSaveScript(saved_, "prog.cmp"), SVC_OK);
  EXPECT_NE(Read("prog.cmp"), old);
  EXPECT_EQ(Entries(), entries);
}

// The loader fuzzer's seed is a real image: it loads and runs to its end.
TEST_F(CompiledFileTest, TheFuzzerSeedLoadsAndRuns) {
  // Copied into the test's own scripts directory, because the loader looks names up there; the
  // load below leaves out the suffix.
  fs::copy_file(fs::path(KR_SOURCE_DIR) / "fuzz" / "corpus" / "scrload_fuzz" / "program.cmp",
                scripts_ / "program.cmp");
  ASSERT_EQ(SeLoadScript(loaded_, "program"), SVC_OK);
  EXPECT_EQ(SeExecute(loaded_), 3u);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(loaded_->data[13].value, 3u);  // written through the effective address
  EXPECT_EQ(loaded_->data[10].value, 3u);  // the loop's counter
}

}  // namespace
