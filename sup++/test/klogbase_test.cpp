// Tests of the stream logger: statements and their classes, line splitting and headers, the
// modifiers, every kind of inserted value, buffer dumps, and per-thread state from several
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kbase_fixture.h"
#include "kernel_int.h"
#include "sup++/kerror.h"
#include "sup++/klog.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/util.h"
#include "thread_int.h"
#include "trace_int.h"

namespace {

using KB::KLog;
using KB::KString;
namespace KLogTypes = KB::KLogTypes;

// Bounds each timed wait between threads, so that a hand-over that never comes fails the test
// instead of hanging it.
constexpr auto kWaitLimit = handle_fixture::kTestWait;
// The top bit of a trace class marks a line as a continuation. Expected values OR it into the
// class, and the printer below masks it out again.
constexpr uint32_t kContinued = 0x80000000u;

// A captured line cut down to what the tests compare. The class keeps its continuation bit, so a
// first line and a following line with the same text are not equal.
struct Line {
  uint32_t traceClass;
  std::string text;
  bool operator==(Line const& other) const = default;
};

// gtest finds this by argument-dependent lookup and uses it in failure messages. It shows the bit
// apart from the class, as in (class+cont, "two"), instead of one huge number.
std::ostream& operator<<(std::ostream& stream, Line const& line) {
  return stream << "(" << (line.traceClass & ~kContinued)
                << ((line.traceClass & kContinued) != 0 ? "+cont" : "") << ", \"" << line.text
                << "\")";
}

class KLogTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before anything is built on top of it.
    if (HasFatalFailure()) return;
    // The log manager writes its file into a folder of this test's own.
    std::string pattern = (std::filesystem::temp_directory_path() / "klogtest-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, which is why it gets the string's own
    // mutable data. directory_ is set only after success, so TearDown removes no folder that was
    // never made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    PrvSetLogDirectory(directory_.c_str());
    ASSERT_EQ(PrvInitLogManager(), SVC_OK);
    // Text of a disabled class is dropped, so the three classes that the tests expect lines from
    // are switched on here. TearDown clears the mask again.
    for (uint32_t traceClass : {KB::TRACE_SOFTBUS, KB::TRACE_PROF, KB::TRACE_SUP_EXC}) {
      SUP_IGNORE_STATUS(SvcEnableMessage(traceClass));
    }
    // TRACE_SOFTBUS is the bottom class of this log: the tests expect it on every statement that
    // names no class of its own.
    log_ = new KLog(KB::TRACE_SOFTBUS, "Sup++", "KLog");
    // Lines traced during the set-up must not turn up in the first Take().
    Mark();
  }
  // gtest calls this even when SetUp failed halfway, so each step must cope with what was never
  // built: log_ may be null and directory_ empty. The log goes first, while the log manager is
  // still there, and the folder goes only after the manager has been shut down.
  void TearDown() override {
    delete log_;
    SUP_IGNORE_STATUS(SvcClearMessageMask());
    PrvDeinitLogManager();
    PrvSetLogDirectory(nullptr);
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
    ClassLayerTest::TearDown();
  }
  // The lines written since the last call.
  std::vector<Line> Take() {
    // The lines are copied before the mark moves on; with the two swapped, the mark would already
    // lie behind them and the result would be empty.
    std::vector<Line> lines;
    for (auto const& line : Lines()) lines.push_back(Line{line.traceClass, line.text});
    Mark();
    return lines;
  }
  // The text of the one line the last statement wrote.
  std::string One() {
    std::vector<Line> lines = Take();
    // An ASSERT cannot be used in a function that returns a value, so the check goes on after a
    // failure and the return below has to guard against an empty vector.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0].text;
  }

  // Created in SetUp and not as a plain member, because a member would be constructed before the
  // class layer and the log manager are up.
  KLog* log_ = nullptr;
  std::string directory_;
};

TEST_F(KLogTest, AStatementIsOneLineUnderItsClass) {
  *log_ << KB::TRACE_PROF << "count " << 5u << " of " << 7 << KLogTypes::ENDL;
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_PROF, "count 5 of 7"}}));
  // ENDL has to leave the pending line empty, or this text would lead the next statement.
  EXPECT_STREQ(reinterpret_cast<char const*>(log_->GetBuffer()), "");
}

// The second statement has one ENDL too many. It has no text to write and finds only the bottom
// class, which must stay, so "third" still goes out under TRACE_SOFTBUS.
TEST_F(KLogTest, WithoutAClassTheBottomClassWritesAndIsNeverPopped) {
  *log_ << "first" << KLogTypes::ENDL;
  *log_ << "second" << KLogTypes::ENDL << KLogTypes::ENDL;
  *log_ << "third" << KLogTypes::ENDL;
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_SOFTBUS, "first"},
                                       {KB::TRACE_SOFTBUS, "second"},
                                       {KB::TRACE_SOFTBUS, "third"}}));
}

// Two classes are pushed, and each ENDL takes one off: "inner" goes out under TRACE_SUP_EXC, the
// top, "outer" under the TRACE_PROF left below it, and "bottom" under the log's own class.
TEST_F(KLogTest, ClassesStackAndEndlPopsOne) {
  *log_ << KB::TRACE_PROF << KB::TRACE_SUP_EXC << "inner" << KLogTypes::ENDL;
  *log_ << "outer" << KLogTypes::ENDL;
  *log_ << "bottom" << KLogTypes::ENDL;
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_SUP_EXC, "inner"},
                                       {KB::TRACE_PROF, "outer"},
                                       {KB::TRACE_SOFTBUS, "bottom"}}));
}

// If the ENDL without text did not pop TRACE_PROF, "after" would appear under that class.
TEST_F(KLogTest, AnEmptyStatementWritesNothingButEndsItsClass) {
  *log_ << KB::TRACE_PROF << KLogTypes::ENDL;
  *log_ << "after" << KLogTypes::ENDL;
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_SOFTBUS, "after"}}));
}

// FLUSH ends the line but not the statement: "b" is still under TRACE_PROF, and it starts as a
// fresh line without the continuation bit. Only the ENDL after it pops the class.
TEST_F(KLogTest, FlushWritesAndKeepsTheClass) {
  *log_ << KB::TRACE_PROF << "a" << KLogTypes::FLUSH << "b" << KLogTypes::ENDL;
  *log_ << "c" << KLogTypes::ENDL;
  EXPECT_EQ(Take(), (std::vector<Line>{
                        {KB::TRACE_PROF, "a"}, {KB::TRACE_PROF, "b"}, {KB::TRACE_SOFTBUS, "c"}}));
}

TEST_F(KLogTest, LinesAreSplitTabsWidenedAndFollowingLinesContinued) {
  // Carriage return, line feed and the pair of both each end one line, and empty lines are not
  // written. A leading line feed still counts as a break, so "first" carries the continuation bit
  // although nothing was written before it. Dollar and percent signs pass through as plain text.
  struct {
    char const* text;
    std::vector<Line> lines;
  } const cases[] = {
      {"a\tb", {{KB::TRACE_PROF, "a        b"}}},
      {"one\r\ntwo", {{KB::TRACE_PROF, "one"}, {KB::TRACE_PROF | kContinued, "two"}}},
      {"one\rtwo\n\nthree\n",
       {{KB::TRACE_PROF, "one"},
        {KB::TRACE_PROF | kContinued, "two"},
        {KB::TRACE_PROF | kContinued, "three"}}},
      {"\nfirst", {{KB::TRACE_PROF | kContinued, "first"}}},
      {"$path$ %s %n", {{KB::TRACE_PROF, "$path$ %s %n"}}},
  };
  // Each case pushes its own class and its ENDL pops it, so the cases do not depend on each other.
  for (auto const& c : cases) {
    *log_ << KB::TRACE_PROF << c.text << KLogTypes::ENDL;
    EXPECT_EQ(Take(), c.lines) << c.text;
  }
}

// The bare bit joins the class below it and is no level of its own. One ENDL ends both: "z"
// already falls back to the bottom class, there with a bit of its own, and "bottom" shows that
// this bit ended with its statement too.
TEST_F(KLogTest, ContinuationMarksTheWholeStatement) {
  *log_ << KB::TRACE_PROF << static_cast<KB::TRACE_MESSAGE>(kContinued) << "x\ny"
        << KLogTypes::ENDL;
  *log_ << static_cast<KB::TRACE_MESSAGE>(kContinued) << "z" << KLogTypes::ENDL;
  *log_ << "bottom" << KLogTypes::ENDL;
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_PROF | kContinued, "x"},
                                       {KB::TRACE_PROF | kContinued, "y"},
                                       {KB::TRACE_SOFTBUS | kContinued, "z"},
                                       {KB::TRACE_SOFTBUS, "bottom"}}));
}

TEST_F(KLogTest, TextOfADisabledClassEndsWithItsStatement) {
  // The number stands for a class that SetUp did not enable. The check below makes sure of that,
  // since the test would prove nothing with an enabled class.
  auto const disabled = static_cast<KB::TRACE_MESSAGE>(1000);
  ASSERT_EQ(SvcIsMessageEnabled(disabled), 0u);
  *log_ << KB::TRACE_PROF << disabled << "hidden" << KLogTypes::FLUSH << "also hidden"
        << KLogTypes::ENDL;
  // Neither FLUSH nor ENDL may leave the hidden text behind, where the next statement would write
  // it under an enabled class.
  EXPECT_STREQ(reinterpret_cast<char const*>(log_->GetBuffer()), "");
  *log_ << "shown" << KLogTypes::ENDL;
  *log_ << disabled << "dropped" << KLogTypes::ENDL << "bottom" << KLogTypes::ENDL;
  // The first ENDL popped only the disabled class, so "shown" lands under the TRACE_PROF beneath
  // it. In the last statement the ENDL in the middle drops the text and the class together, and
  // "bottom" goes out normally.
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_PROF, "shown"}, {KB::TRACE_SOFTBUS, "bottom"}}));
}

// ClearBuffer drops the text but not the class: "fresh" is still written under the TRACE_PROF of
// the abandoned statement, and only its ENDL brings the bottom class back for "again".
TEST_F(KLogTest, GetBufferShowsThePendingLineAndClearBufferDropsIt) {
  *log_ << KB::TRACE_PROF << "left over";
  EXPECT_STREQ(reinterpret_cast<char const*>(log_->GetBuffer()), "left over");
  log_->ClearBuffer();
  *log_ << "fresh" << KLogTypes::ENDL;
  *log_ << "again" << KLogTypes::ENDL;
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_PROF, "fresh"}, {KB::TRACE_SOFTBUS, "again"}}));
}

TEST_F(KLogTest, NumberModifiers) {
  // A number modifier holds for the next inserted value only, so 255u after a hex 255u is decimal
  // again. Plain text uses it up as well ("text10"), while FLUSH does not ("0x5"). A later
  // modifier replaces an earlier one, an int is written as its unsigned 32 bits, and CCODE leaves
  // a 64-bit value an ordinary number.
  struct {
    // The lambdas capture nothing and so convert to a plain function pointer. They take the base
    // class, so the operators under test are those usable on KLogBase.
    void (*insert)(KB::KLogBase&);
    std::string expected;
  } const cases[] = {
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << 255u << " " << 255u; }, "0xff 255"},
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << static_cast<unsigned char>(10) << " " << 10u; },
       "0xa 10"},
      {[](KB::KLogBase& l) { l << static_cast<unsigned char>(200); }, "200"},
      {[](KB::KLogBase& l) { l << -1; }, "4294967295"},
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << -1; }, "0xffffffff"},
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << 0x123456789ull << " " << 10ull; },
       "0x123456789 10"},
      {[](KB::KLogBase& l) { l << KB::KQword(0x100000001ull); }, "4294967297"},
      {[](KB::KLogBase& l) {
         // The low half comes first: 0x1 * 2^32 + 0xAB gives 0x1000000ab.
         l << KLogTypes::HEX << _tagQword{0xAB, 0x1};
       },
       "0x1000000ab"},
      {[](KB::KLogBase& l) { l << KLogTypes::CCODE << 7ull; }, "7"},
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << KLogTypes::DATETIME << KLogTypes::HEX << 17u; },
       "0x11"},
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << std::setw(8) << 255u; }, "      0xff"},
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << KLogTypes::FLUSH << 5u; }, "0x5"},
      {[](KB::KLogBase& l) { l << 1.5 << " " << 1.0 / 3 << " " << 2.25f; }, "1.5 0.333333 2.25"},
      {[](KB::KLogBase& l) { l << KLogTypes::HEX << "text" << 10u; }, "text10"},
  };
  for (auto const& c : cases) {
    *log_ << KB::TRACE_PROF;
    // The value stands between a class and an ENDL written by the loop, so a modifier that a case
    // leaves pending is dropped by the class insertion of the next round.
    c.insert(*log_);
    *log_ << KLogTypes::ENDL;
    EXPECT_EQ(One(), c.expected);
  }
}

// Takes the expected text from the kernel function itself, so the tests fix when a size text is
// used and not how it is worded. The value is split with its low half first: 0x100000000 becomes
// {0, 1}.
std::string SizeText(unsigned long long value) {
  SVC_QWORD count{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  // Zeroed so that a failed call, which the EXPECT below reports without leaving, still returns a
  // terminated, empty text.
  char text[512] = {};
  EXPECT_EQ(SvcGetSizeStringFromQword(&count, sizeof text, text), SVC_OK);
  return text;
}

TEST_F(KLogTest, SizesAreWrittenAsTheKernelsSizeTextWithTheExactCountAbove10000) {
  // The exact count is added only above 10000, so 10000 and 10001 stand on the two sides of the
  // limit. The -1 must arrive as 4294967295: extended by its sign to 64 bits it would give a far
  // larger size. The 20000u case shows SIZE replacing HEX and the following 255u being decimal.
  struct {
    char const* name;
    void (*insert)(KB::KLogBase&);
    std::string expected;
  } const cases[] = {
      {"zero", [](KB::KLogBase& l) { l << KLogTypes::SIZE << 0u; }, SizeText(0)},
      {"10000 alone", [](KB::KLogBase& l) { l << KLogTypes::SIZE << 10000u; }, SizeText(10000)},
      {"10001 with its count", [](KB::KLogBase& l) { l << KLogTypes::SIZE << 10001u; },
       SizeText(10001) + " (10001 bytes)"},
      {"int passes its 32 bits", [](KB::KLogBase& l) { l << KLogTypes::SIZE << -1; },
       SizeText(0xFFFFFFFFull) + " (4294967295 bytes)"},
      {"64 bits", [](KB::KLogBase& l) { l << KLogTypes::SIZE << 5000000000ull; },
       SizeText(5000000000ull) + " (5000000000 bytes)"},
      {"quad word", [](KB::KLogBase& l) { l << KLogTypes::SIZE << KB::KQword(0x100000000ull); },
       SizeText(0x100000000ull) + " (4294967296 bytes)"},
      {"last modifier wins, then decimal again",
       [](KB::KLogBase& l) { l << KLogTypes::HEX << KLogTypes::SIZE << 20000u << " " << 255u; },
       SizeText(20000) + " (20000 bytes) 255"},
      {"a byte is no size",
       [](KB::KLogBase& l) { l << KLogTypes::SIZE << static_cast<unsigned char>(200); }, "200"},
  };
  for (auto const& c : cases) {
    // Names the failing case, because the expected texts come from SizeText and do not tell which
    // row they belong to.
    SCOPED_TRACE(c.name);
    *log_ << KB::TRACE_PROF;
    c.insert(*log_);
    *log_ << KLogTypes::ENDL;
    EXPECT_EQ(One(), c.expected);
  }
}

// In the first statement HEX outlives the empty ENDL, but the second TRACE_PROF discards it, so 5u
// comes out decimal. Without that class insertion the same HEX reaches 5u and gives "0x5". The
// empty ENDL writes nothing, so One() finds a single line both times.
TEST_F(KLogTest, AClassInsertionDropsPendingModifiersButEndlDoesNot) {
  *log_ << KB::TRACE_PROF << KLogTypes::HEX << KLogTypes::ENDL << KB::TRACE_PROF << 5u
        << KLogTypes::ENDL;
  EXPECT_EQ(One(), "5");
  *log_ << KB::TRACE_PROF << KLogTypes::HEX << KLogTypes::ENDL << 5u << KLogTypes::ENDL;
  EXPECT_EQ(One(), "0x5");
}

TEST_F(KLogTest, StatusCodesAndTimesAreWrittenAsTheirTexts) {
  *log_ << KLogTypes::CCODE << 36u << KLogTypes::ENDL;
  EXPECT_EQ(One(), SvcGetErrorMessage(36));
  uint32_t const time = 1700000000u;
  char expected[512];
  // Has to be an ASSERT, because after a failure the array would be compared without ever having
  // been filled.
  ASSERT_EQ(SvcGetDateTimeString(time, DATETIME_FIXED, sizeof expected, expected), SVC_OK);
  *log_ << KLogTypes::DATETIME << time << KLogTypes::ENDL;
  EXPECT_EQ(One(), expected);
}

TEST_F(KLogTest, TextsOfEveryEncoding) {
  // The pair 0xD834, 0xDD1E encodes one character beyond 16 bits: 0x10000 + (0x34 << 10) + 0x11E =
  // 0x1D11E. The closing zero ends the text.
  unsigned short const utf16[] = {'w', 0x00E9, 0xD834, 0xDD1E, 0};
  // Written in braces as four words of eight upper-case hex digits, padded with zeros, so 0xABC
  // becomes 00000ABC.
  _tagGuid const guid{{0x1, 0x2, 0xABC, 0xFFFFFFFF}};
  *log_ << reinterpret_cast<unsigned char const*>("u\u00E9") << "|" << KString("k\u00E9") << "|"
        << utf16 << "|" << guid << "|" << static_cast<char const*>(nullptr)
        << static_cast<unsigned char const*>(nullptr) << KLogTypes::ENDL;
  // Nothing follows the last bar, because a null text of either character type is written as
  // nothing.
  EXPECT_EQ(One(), "u\u00E9|k\u00E9|w\u00E9\U0001D11E|{00000001-00000002-00000ABC-FFFFFFFF}|");
  // Multibyte text is the local code page, whose non-ASCII bytes do not convert.
  *log_ << "caf\xC3\xA9" << KLogTypes::ENDL;
  // One mark for each byte and not for each character: the two bytes C3 A9 give two marks.
  EXPECT_EQ(One(), "caf##");
}

TEST_F(KLogTest, TypesAndErrorsAreWrittenByName) {
  *log_ << typeid(KString) << " " << typeid(int) << KLogTypes::ENDL;
  EXPECT_EQ(One(), "[KB::KString] [int]");
  KB::KError error(KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR, 12, "file.cpp", "Op", nullptr);
  // The log has to write an error exactly as an ordinary stream does, so the expected text is made
  // with the standard stream operator.
  std::ostringstream summary;
  summary << error;
  *log_ << error << KLogTypes::ENDL;
  EXPECT_EQ(One(), summary.str());
}

TEST_F(KLogTest, ABufferDumpWritesRowsOf32UnderTheStatementsClass) {
  // One byte more than a full row, so the dump needs a second row with a single byte.
  KB::KHeapPtr<unsigned char> buffer(33, "Sup++: test dump");
  // The values run from 'A' to 'A' + 32, which is 'a', the only byte of the second row. Bytes 1 to
  // 3 are then replaced by a space, 0x7F and 0x01, all three of which the dump shows as a dot.
  for (unsigned int i = 0; i < 33; ++i) *buffer[i] = static_cast<unsigned char>('A' + i);
  *buffer[1] = ' ';
  *buffer[2] = 0x7F;
  *buffer[3] = 0x01;
  *log_ << KB::TRACE_PROF << "head " << buffer << "tail" << KLogTypes::ENDL;
  *log_ << "bottom" << KLogTypes::ENDL;
  // Text pending before the dump leads the first row, and each byte is followed by a space. The
  // short last row is closed before "tail", which gets a line of its own, and none of these lines
  // carries the continuation bit.
  std::string first = "head A . . . ";
  for (unsigned int i = 4; i < 32; ++i) first += std::string(1, static_cast<char>('A' + i)) + " ";
  EXPECT_EQ(Take(), (std::vector<Line>{{KB::TRACE_PROF, first},
                                       {KB::TRACE_PROF, "a "},
                                       {KB::TRACE_PROF, "tail"},
                                       {KB::TRACE_SOFTBUS, "bottom"}}));
  // Constructed with a name but no size, so there is nothing to dump, and the ENDL finds no text
  // to write either.
  KB::KHeapPtr<unsigned char> empty("Sup++: test dump");
  *log_ << KB::TRACE_PROF << empty << KLogTypes::ENDL;
  EXPECT_TRUE(Take().empty());
}

TEST_F(KLogTest, EachThreadBuildsItsOwnStatement) {
  // Forces the two statements to overlap: neither thread goes on until both have inserted the same
  // part. A line, class stack or modifier shared between the threads would show up as mixed text,
  // a wrong class or a decimal 255.
  std::barrier step(2);
  auto worker = [&](KB::TRACE_MESSAGE traceClass, char const* name) {
    *log_ << traceClass << name << "-";
    step.arrive_and_wait();
    *log_ << KLogTypes::HEX << 255u;
    step.arrive_and_wait();
    *log_ << "-end" << KLogTypes::ENDL;
    *log_ << "bottom " << name << KLogTypes::ENDL;
  };
  std::thread a(worker, KB::TRACE_PROF, "a");
  std::thread b(worker, KB::TRACE_SUP_EXC, "b");
  a.join();
  b.join();
  std::vector<Line> lines = Take();
  // Which thread writes first is open, so the lines are looked up and not compared in order. The
  // count of four rules out any extra line.
  auto has = [&](Line const& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_TRUE(has({KB::TRACE_PROF, "a-0xff-end"}));
  EXPECT_TRUE(has({KB::TRACE_SUP_EXC, "b-0xff-end"}));
  EXPECT_TRUE(has({KB::TRACE_SOFTBUS, "bottom a"}));
  EXPECT_TRUE(has({KB::TRACE_SOFTBUS, "bottom b"}));
}

TEST_F(KLogTest, TheLinesOfOneStatementStayTogether) {
  constexpr int kThreads = 6;
  constexpr int kStatements = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads already run. log_ is
    // reached through the captured this pointer and is shared by all of them.
    threads.emplace_back([&, t] {
      std::string tag = std::to_string(t);
      for (int i = 0; i < kStatements; ++i) {
        *log_ << KB::TRACE_PROF << tag << "\n" << tag << "\n" << tag << KLogTypes::ENDL;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Line> lines = Take();
  // 6 threads * 50 statements * 3 lines = 900. A wrong count has to stop the test here, as the
  // loop below reads lines i + 1 and i + 2.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kStatements * 3));
  // Statements may come in any order, but each group of three must be one unmarked line followed
  // by two continued lines with the same tag. A line of another thread in between would break the
  // tag or the bit.
  for (size_t i = 0; i < lines.size(); i += 3) {
    EXPECT_EQ(lines[i].traceClass, KB::TRACE_PROF);
    EXPECT_EQ(lines[i + 1], (Line{KB::TRACE_PROF | kContinued, lines[i].text}));
    EXPECT_EQ(lines[i + 2], (Line{KB::TRACE_PROF | kContinued, lines[i].text}));
  }
}

class KThreadDataTest : public kbase_fixture::ClassLayerTest {};

// A helper thread builds state, then, once told, reports what its context holds.
TEST_F(KThreadDataTest, TheThreadCleanupEventDropsOnlyThatThreadsContext) {
  // Arrow and star give the calling thread its own context, so "main" here and "pending" in the
  // worker are two separate lines behind one holder.
  KB::KThreadData<KB::KLogCtx> holder("KThreadData");
  holder->GetLine() = "main";
  std::promise<unsigned int> built;
  std::promise<void> go;
  std::promise<std::string> seen;
  std::thread worker([&] {
    holder->GetLine() = "pending";
    holder->MaskPush(KB::TRACE_PROF);
    // Sent only after the context has been filled, so the cleanup below is certain to find one
    // under this id.
    built.set_value(SvcGetCurrentThreadIdEx());
    if (go.get_future().wait_for(kWaitLimit) != std::future_status::ready) return;
    KB::KLogCtx& context = *holder;
    seen.set_value(std::string(static_cast<char const*>(context.GetLine())) + "/" +
                   std::to_string(context.MaskTop()));
  });
  auto id = built.get_future();
  ASSERT_EQ(id.wait_for(kWaitLimit), std::future_status::ready);
  // Stands in for the arguments of the kernel's event: the id of the ended thread is the first
  // one, as a number. The handler goes by this id and not by the calling thread, so the main
  // thread can drop the worker's context.
  _tagVariant args[1] = {};
  args[0].type = SVC_VT_NUMBER;
  args[0].value.u32 = id.get();
  // Another event, or the end of a thread without a context, changes nothing.
  EXPECT_FALSE(holder.EventHandler(0x10019, args));
  // Meant as an id that owns no context here; deleting for it must leave both existing contexts
  // alone.
  holder.DeleteClassData(SvcGetCurrentThreadIdEx() + 100000);
  EXPECT_FALSE(holder.EventHandler(KB::KThreadData<KB::KLogCtx>::EVENT_THREAD_CLEANUP, args));
  // Released only after the events, so that the worker's second look shows their effect.
  go.set_value();
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(kWaitLimit), std::future_status::ready);
  // Nothing stands before the slash: "pending" went with the dropped context, and the worker's
  // next access met a fresh one.
  EXPECT_EQ(result.get(), "/9");
  worker.join();
  EXPECT_EQ(std::string(static_cast<char const*>(holder->GetLine())), "main");
}

// Tells the test which thread's context died, and when.
struct Deaths {
  std::mutex mutex;
  std::condition_variable changed;
  // One entry for each destroyed context, in order of destruction, holding the id of the thread
  // that ran the destructor.
  std::vector<uint32_t> threads;

  // The count is checked under the lock before any waiting, so a context that died earlier is not
  // missed. Returns false when the time runs out.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kWaitLimit, [&] { return threads.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return threads.size();
  }
};

class CountedContext : public KB::KLogCtx {
 public:
  explicit CountedContext(Deaths* deaths)
      : KB::KLogCtx(KB::TRACE_SOFTBUS, "KLogCtx"), deaths_(deaths) {}
  // Notes the deleting thread, which need not be the one the context served. The record is only
  // borrowed, so it must outlive every context.
  ~CountedContext() override {
    std::lock_guard<std::mutex> hold(deaths_->mutex);
    deaths_->threads.push_back(SvcGetCurrentThreadIdEx());
    deaths_->changed.notify_all();
  }

 private:
  Deaths* deaths_;
};

class CountedHolder : public KB::KThreadData<KB::KLogCtx> {
 public:
  explicit CountedHolder(Deaths* deaths) : KThreadData("KThreadData"), deaths_(deaths) {}
  // The holder calls this for a thread that has no context yet and later deletes what it gets, so
  // the object must come from new.
  KB::KLogCtx* Instantiate() override { return new CountedContext(deaths_); }

 private:
  Deaths* deaths_;
};

// Handed to the kernel thread by address, so it stays on the test's stack until the thread has
// reported its id through the promise.
struct Worker {
  CountedHolder* holder;
  std::promise<uint32_t> started;
};

// Body of the kernel thread. The first use of the holder creates this thread's context; the id is
// sent only after that, and returning ends the thread with text still pending.
uint32_t UseContextAndEnd(uint32_t, SVC_VARIANT* arguments) {
  auto* worker = static_cast<Worker*>(arguments[0].value.pointer);
  (*worker->holder)->GetLine() = "pending";
  worker->started.set_value(SvcGetCurrentThreadIdEx());
  return 0;
}

using KThreadDataEventTest = kbase_fixture::EventClassLayerTest;

TEST_F(KThreadDataEventTest, AnEndingKernelThreadTakesItsContextAlong) {
  // Declared before the holder, so it is destroyed after it and the last context can still record
  // its death.
  Deaths deaths;
  auto holder = std::make_unique<CountedHolder>(&deaths);
  (*holder)->GetLine() = "main";
  Worker worker{holder.get(), {}};
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &worker;
  auto started = worker.started.get_future();
  ASSERT_EQ(
      SvcAllocateThread(UseContextAndEnd, "Test: Logging thread", SVC_STACK_SERVICE, 1, &argument),
      SVC_OK);
  ASSERT_EQ(started.wait_for(kWaitLimit), std::future_status::ready);
  uint32_t thread = started.get();
  // Deleted on the ending thread itself, while the holder lives on.
  ASSERT_TRUE(deaths.WaitFor(1));
  EXPECT_EQ(deaths.threads, std::vector<uint32_t>{thread});
  EXPECT_EQ(std::string(static_cast<char const*>((*holder)->GetLine())), "main");
  // Only the main thread's context is left for the holder to delete.
  holder.reset();
  EXPECT_EQ(deaths.Count(), 2u);
  // The holder deletes what is left on the thread that destroys it, so the second death carries
  // the main thread's id.
  EXPECT_EQ(deaths.threads.back(), SvcGetCurrentThreadIdEx());
}

// The memory tracker lists the contexts still alive.
TEST_F(KThreadDataEventTest, AKernelThreadThatLogsAndEndsLeavesNoContextOfTheLog) {
  // The tracker has to run before the log is created, or the contexts would not be registered with
  // it.
  StartTracker(true);
  KLog log(KB::TRACE_SOFTBUS, "Sup++", "KLog");
  log << "main";
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &log;
  uint64_t ticket = 0;
  ASSERT_EQ(PrvAllocateThread(
                [](uint32_t, SVC_VARIANT* arguments) -> uint32_t {
                  *static_cast<KLog*>(arguments[0].value.pointer) << "left pending";
                  return 0;
                },
                "Test: Logging thread", SVC_STACK_SERVICE, 1, &argument, &ticket),
            SVC_OK);
  // Waits for the real end of the thread, because its context is dropped only as it ends; listing
  // earlier could still show it.
  ASSERT_EQ(PrvWaitForThreadEnd(ticket), SVC_OK);
  Mark();
  SupMemoryTracker->LogTrackedEntries();
  // The one remaining context belongs to the main thread, which has its own text pending.
  EXPECT_EQ(Lines("Sup++: Unreleased object: KLogCtx").size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(log.GetBuffer())), "main");
}

TEST(LogStreamOperators, AByteIsWrittenAsItsNumberInTheStreamsBase) {
  std::ostringstream stream;
  unsigned char const byte = 65;
  // Called by its qualified name, because both arguments lie outside KB and a plain << would pick
  // the standard overload, which writes 65 as the letter A. In hex the same byte is 41, without a
  // prefix.
  KB::operator<<(stream, byte) << " ";
  stream << std::hex;
  KB::operator<<(stream, byte);
  EXPECT_EQ(stream.str(), "65 41");
}

}  // namespace
