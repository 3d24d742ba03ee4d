// Tests of the process's profile table: one shared context per path, write-back at the last
// close, which processes write, and profiles shared with other threads and processes,
// including a process killed while it writes.
#include "sup++/kprofilemanager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "global_int.h"
#include "kprofile_fixture.h"
#include "sup/status.h"

// Handed to posix_spawn below, so a writer program starts with this process's environment.
extern char** environ;

namespace {

using KB::KProfileContext;
using KB::KString;
using kbase_fixture::RaisedBy;
using kprofile_fixture::ReadBytes;

class KProfileManagerTest : public kprofile_fixture::ProfileTest {
 protected:
  // Both fields sit in process-wide data and OnlyProcessesThatMayWriteCommit changes them. A value
  // left set would decide whether a later test's Close may write, so they go back to zero after
  // every test.
  void TearDown() override {
    SvcGetGlobalDataEx()->isSecondary = 0;
    SvcGetGlobalDataEx()->startFlags = 0;
    ProfileTest::TearDown();
  }
};

TEST_F(KProfileManagerTest, OnePathSharesOneContextUntilItsLastClose) {
  std::string path = File("shared.ini", "[A]\nk=1\n");
  KProfileContext* first = SupProfileManager->Open(path.c_str());
  KProfileContext* second = SupProfileManager->Open(path.c_str());
  ASSERT_EQ(first, second);
  // Each Open of the same path adds one reference, and each needs its own Close.
  EXPECT_EQ(first->GetReferenceCount(), 2u);
  first->PutString("A", "k", "2");
  EXPECT_EQ(std::string(second->GetString("A", "k", "")), "2");

  // Close takes the address of the caller's pointer and sets it to null. One reference is left
  // here, so the file keeps its old bytes and the table still finds the context, although the
  // change is already visible through second.
  SupProfileManager->Close(&first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(ReadBytes(path), "[A]\nk=1\n");
  EXPECT_EQ(SupProfileManager->FindContext(path.c_str()), second);

  SupProfileManager->Close(&second);
  EXPECT_EQ(ReadBytes(path), "[A]\nk=2\n");
  EXPECT_EQ(SupProfileManager->FindContext(path.c_str()), nullptr);
  // second is already null at this point, so this call and the next cover a pointer that holds
  // null and a null address. Neither may raise or disturb the table.
  SupProfileManager->Close(&second);
  SupProfileManager->Close(nullptr);

  // The last close took the context out of the table, so this Open has to read the file again.
  // Getting "2" back shows that the value came from disk and not from memory.
  KProfileContext* again = SupProfileManager->Open(path.c_str());
  EXPECT_EQ(std::string(again->GetString("A", "k", "")), "2");
  SupProfileManager->Close(&again);
}

TEST_F(KProfileManagerTest, PathsAreMatchedExactly) {
  // The two names differ only in the case of one letter. A table that folded case would hand out
  // one context for both paths, and the changes meant for one file would end up in the other.
  std::string lower = File("x.ini", "[A]\n");
  std::string upper = File("X.ini", "[A]\n");
  KProfileContext* a = SupProfileManager->Open(lower.c_str());
  KProfileContext* b = SupProfileManager->Open(upper.c_str());
  EXPECT_NE(a, b);
  SupProfileManager->Close(&a);
  SupProfileManager->Close(&b);
}

TEST_F(KProfileManagerTest, CreateStartsEmptyAndOnlyOncePerPath) {
  std::string path = File("create.ini", "[A]\nk=1\n");
  // Create does not load what is on disk: the file has two lines, yet the new context has none.
  // While that context is open, a second Create of the path is refused.
  KProfileContext* created = SupProfileManager->Create(path.c_str());
  EXPECT_EQ(created->GetLineCount(), 0u);
  EXPECT_EQ(RaisedBy([&] { SupProfileManager->Create(path.c_str()); }).code, SVC_BAD_ARGUMENT);
  SupProfileManager->Close(&created);
  // Nothing was put into the created context, so closing it writes nothing. Were an untouched
  // context written back, its empty contents would replace the existing file here.
  EXPECT_EQ(ReadBytes(path), "[A]\nk=1\n");

  std::string missing = File("missing.ini");
  EXPECT_EQ(RaisedBy([&] { SupProfileManager->Open(missing.c_str()); }).code,
            SVC_PROFILE_UNREADABLE);
  // A failed Open must not leave a half-made context in the table, where the next caller would get
  // it, and must not create the file either.
  EXPECT_EQ(SupProfileManager->FindContext(missing.c_str()), nullptr);
  EXPECT_FALSE(kprofile_fixture::fs::exists(missing));
}

TEST_F(KProfileManagerTest, CloseReportsChangesThatDidNotReachTheFile) {
  std::string path = File("fail.ini", "[A]\nk=old\n");
  KProfileContext* context = SupProfileManager->Open(path.c_str());
  context->PutString("A", "k", "new");
  // The first rename fails with EIO, so the commit breaks at the step that would put the new
  // contents in place of the old ones.
  faults_.FailNth(syscall_faults::Call::kRename, 1, EIO);
  Mark();
  kbase_fixture::Raised raised = RaisedBy([&] { SupProfileManager->Close(&context); });
  faults_.Reset();
  EXPECT_EQ(raised.code, SVC_PROFILE_UNWRITABLE);
  // A failing Close still takes the caller's pointer and drops the context from the table. The
  // change is therefore gone after the error: the caller can't retry with the same pointer, and a
  // new Open starts from the old file.
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(SupProfileManager->FindContext(path.c_str()), nullptr);
  EXPECT_EQ(Lines("Failed to commit profile " + path).size(), 1u);
  EXPECT_EQ(ReadBytes(path), "[A]\nk=old\n");
}

// The one bit of startFlags that the last case below sets, and with it a secondary process is
// allowed to write.
constexpr uint32_t kDrModeFlag = 0x100000;

struct CommitRuleCase {
  char const* name;
  // The values given to isSecondary and startFlags before the profile is opened; written tells
  // whether a changed value then reaches the file.
  uint32_t secondary;
  uint32_t startFlags;
  bool written;
};

TEST_F(KProfileManagerTest, OnlyProcessesThatMayWriteCommit) {
  CommitRuleCase const cases[] = {
      {"primary", 0, 0, true},
      {"secondary", 1, 0, false},
      {"secondary installer", 1, 0x40000000u, true},
      {"secondary in disaster recovery", 1, kDrModeFlag, true},
  };
  for (CommitRuleCase const& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path gets its old contents again in every round, so a round that expects no write
    // can't be misled by the "new" that an earlier one left.
    std::string path = File("rule.ini", "[A]\nk=old\n");
    SvcGetGlobalDataEx()->isSecondary = c.secondary;
    SvcGetGlobalDataEx()->startFlags = c.startFlags;
    KProfileContext* context = SupProfileManager->Open(path.c_str());
    context->PutString("A", "k", "new");
    unsigned int code = RaisedBy([&] { SupProfileManager->Close(&context); }).code;
    // A process that may not write still gets an error for a changed context, so the loss isn't
    // silent. RaisedBy gives SVC_OK when nothing was raised.
    EXPECT_EQ(code, c.written ? SVC_OK : SVC_PROFILE_UNWRITABLE);
    EXPECT_EQ(ReadBytes(path), c.written ? "[A]\nk=new\n" : "[A]\nk=old\n");
    // The context leaves the table even when its commit was refused. Otherwise the next round's
    // Open would find it and see the unwritten "new" instead of the file.
    EXPECT_EQ(SupProfileManager->FindContext(path.c_str()), nullptr);

    // Without a change there is nothing to commit, so the close succeeds in all four cases,
    // including the plain secondary that was refused just above.
    KProfileContext* unchanged = SupProfileManager->Open(path.c_str());
    EXPECT_EQ(RaisedBy([&] { SupProfileManager->Close(&unchanged); }).code, SVC_OK);
  }
}

TEST_F(KProfileManagerTest, StartCompletionCleansUpContextsNoOneHolds) {
  std::string path = File("event.ini", "[A]\n");
  KProfileContext* held = SupProfileManager->Open(path.c_str());
  KProfileContext* released = SupProfileManager->Open(path.c_str());
  released->PutString("A", "k", "v");
  // RemoveReference only lowers the count, here from 2 to 1. Unlike Close it neither writes the
  // profile nor takes it out of the table, which is how a context with no holder can come about.
  EXPECT_EQ(released->RemoveReference(), 1u);
  EXPECT_FALSE(SupProfileManager->EventHandler(KB::KProfileManager::EVENT_START_COMPLETE, nullptr));
  EXPECT_EQ(SupProfileManager->FindContext(path.c_str()), held);
  // The count is zero now, but the context stays listed with its change unwritten. The next event,
  // having another number, must leave it alone; only the start-complete event writes and removes
  // it.
  EXPECT_EQ(held->RemoveReference(), 0u);
  EXPECT_FALSE(SupProfileManager->EventHandler(0x1001A, nullptr));
  EXPECT_EQ(SupProfileManager->FindContext(path.c_str()), held);
  EXPECT_FALSE(SupProfileManager->EventHandler(KB::KProfileManager::EVENT_START_COMPLETE, nullptr));
  EXPECT_EQ(SupProfileManager->FindContext(path.c_str()), nullptr);
  EXPECT_EQ(ReadBytes(path), "[A]\nk=v\n");
}

TEST_F(KProfileManagerTest, DestroyingTheManagerWritesEveryContext) {
  std::string path = File("end.ini", "[A]\n");
  KProfileContext* context = SupProfileManager->Open(path.c_str());
  // This second reference is dropped on purpose and never closed. The manager is then deleted with
  // a count of 2, so its destructor has to write the change whatever the count says.
  SupProfileManager->Open(path.c_str());
  context->PutString("A", "k", "v");
  delete SupProfileManager;
  // Cleared so that nothing run later reaches the deleted manager through the global pointer.
  SupProfileManager = nullptr;
  EXPECT_EQ(ReadBytes(path), "[A]\nk=v\n");
}

TEST_F(KProfileManagerTest, ThreadsOpeningAndClosingOnePathLoseNoChange) {
  std::string path = File("threads.ini", "[A]\n");
  constexpr unsigned int kThreads = 6;
  constexpr unsigned int kRounds = 40;
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < kThreads; ++t) {
    // Every round opens, changes and closes, so one thread's last close often meets another's
    // open. If an open could get a context that is being written and dropped, or read the file
    // before that write, a key would be lost.
    threads.emplace_back([&, t] {
      for (unsigned int r = 0; r < kRounds; ++r) {
        KProfileContext* context = SupProfileManager->Open(path.c_str());
        KString key;
        // The key is unique to thread and round, for example t2_5, so 6 threads of 40 rounds must
        // leave 240 keys, none of which another thread overwrites.
        key.Format("t%u_%u", t, r);
        context->PutNumber<unsigned int>("A", key, r, false);
        SupProfileManager->Close(&context);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Built directly from the path and not through the manager, so the check sees what is in the
  // file.
  KProfileContext reread(path.c_str(), false, "KProfileContext");
  for (unsigned int t = 0; t < kThreads; ++t) {
    for (unsigned int r = 0; r < kRounds; ++r) {
      KString key;
      key.Format("t%u_%u", t, r);
      // Valid numbers run from 0 to 39, so the default 9999 can't pass for one and a missing key
      // shows up as a failure.
      EXPECT_EQ(reread.GetNumber<unsigned int>("A", key, 9999), r) << key;
    }
  }
}

// ---- other processes writing the same profile ----

// What a whole file written by the writer program says, or nothing when it is not whole.
struct Written {
  unsigned int writer;
  unsigned int round;
};

std::optional<Written> CheckWhole(std::string const& bytes) {
  // The last line has to end in a newline, so a file cut off in the middle of a line is rejected
  // before it is parsed.
  if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string section;
  for (std::string const& line : kprofile_fixture::SplitLines(bytes)) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line;
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    sections[section][line.substr(0, equals)] = line.substr(equals + 1);
  }
  // Indexing creates a missing section as an empty map, so its absence fails the checks below
  // instead of needing a test of its own. The references stay valid while more keys are added,
  // because std::map doesn't move its nodes.
  auto& meta = sections["[meta]"];
  auto& body = sections["[body]"];
  if (sections["[end]"]["complete"] != "yes" || meta.size() != 3) return std::nullopt;
  unsigned int lines = static_cast<unsigned int>(std::stoul(meta["lines"]));
  if (body.size() != lines) return std::nullopt;
  for (unsigned int i = 0; i < lines; ++i) {
    std::string value = body["l" + std::to_string(i)];
    if (value.size() < 160 || value.find("-" + std::to_string(i) + "-") == std::string::npos) {
      return std::nullopt;
    }
  }
  return Written{static_cast<unsigned int>(std::stoul(meta["writer"])),
                 static_cast<unsigned int>(std::stoul(meta["round"]))};
}

// A writer program with its standard output on a pipe; killed and reaped when it goes.
class Writer {
 public:
  Writer(std::string const& path, unsigned int id, unsigned int rounds, unsigned int lines,
         char const* mode, std::vector<std::string> const& hold = {}) {
    int ends[2];
    int input[2];
    // Close-on-exec keeps the raw pipe ends out of this child and of any writer started later. The
    // copies that adddup2 makes as descriptors 1 and 0 don't carry the flag, so they survive the
    // exec. If a pipe can't be made, pid_ stays -1 and Started() is false.
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    if (pipe2(input, O_CLOEXEC) != 0) {
      close(ends[0]);
      close(ends[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<std::string> words = {KR_PROFILE_WRITER,     path,
                                      std::to_string(id),    std::to_string(rounds),
                                      std::to_string(lines), mode};
    words.insert(words.end(), hold.begin(), hold.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and has to
    // live until the spawn is done.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KR_PROFILE_WRITER, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must not keep the child's ends. With the write end still open here, read would
    // never report the end of the output after the writer exits, and WaitForLine would sit until
    // its deadline.
    close(ends[1]);
    close(input[0]);
    output_ = ends[0];
    input_ = input[1];
  }
  // Reap sets pid_ to -1, so a writer that was already reaped or never started isn't signalled
  // here.
  ~Writer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
    if (output_ != -1) close(output_);
    if (input_ != -1) close(input_);
  }
  // A copy would kill the same process and close the same descriptors a second time.
  Writer(Writer const&) = delete;
  Writer& operator=(Writer const&) = delete;

  bool Started() const { return pid_ > 0; }

  // Lets a writer in mode own go on to its commit.
  bool Go() { return input_ != -1 && write(input_, "g", 1) == 1; }

  // Reads until the line arrives; false at the end of the output or when the wait runs out.
  bool WaitForLine(std::string const& wanted) {
    // One deadline covers the whole call, so a stream of other lines can't extend the wait.
    auto deadline = std::chrono::steady_clock::now() + handle_fixture::kTestWait;
    for (;;) {
      size_t end;
      // Lines before the wanted one are thrown away, so a test has to wait for lines in the order
      // the writer prints them. A part of a line stays in pending_ until the rest arrives, perhaps
      // in a later call.
      while ((end = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line == wanted) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{output_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[256];
      ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(got));
    }
  }

  // SIGKILL can't be caught, so the writer gets no chance to tidy up or finish its commit. The
  // test calls this only after Started() has held.
  void Kill() {
    kill(pid_, SIGKILL);
    Reap();
  }

  // The exit code, or -1 when it did not exit normally.
  int Reap() {
    int status = 0;
    pid_t reaped = waitpid(pid_, &status, 0);
    // Forgotten at once, since the system may give the number to another process after the wait.
    pid_ = -1;
    if (reaped <= 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  std::string pending_;
};

TEST_F(KProfileManagerTest, TwoProcessesWritingOneProfileLeaveItWhole) {
  std::string path = File("two.ini");
  constexpr unsigned int kRounds = 20;
  Writer first(path, 1, kRounds, 300, "rewrite");
  Writer second(path, 2, kRounds, 300, "rewrite");
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(second.Started());
  // Whenever the first writer has written, the file as it stands is whole.
  for (unsigned int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(first.WaitForLine("committed " + std::to_string(round)));
    std::optional<Written> now = CheckWhole(ReadBytes(path));
    EXPECT_TRUE(now.has_value()) << "after round " << round;
  }
  EXPECT_EQ(first.Reap(), 0);
  EXPECT_EQ(second.Reap(), 0);
  std::optional<Written> last = CheckWhole(ReadBytes(path));
  ASSERT_TRUE(last.has_value());
  // Whichever process commits last overall is doing its own last round, so the round is 19 for
  // either writer, while the writer number can be 1 or 2.
  EXPECT_EQ(last->round, kRounds - 1);
  EXPECT_TRUE(last->writer == 1 || last->writer == 2);
  EXPECT_FALSE(kprofile_fixture::fs::exists(path + ".tmp"));
}

// Two processes that opened the profile before either committed change different keys: each
// commit is made over what the other wrote, so both keep every change.
TEST_F(KProfileManagerTest, TwoProcessesChangingDifferentKeysBothKeepTheirChanges) {
  std::string path = File("keys.ini", "[seed]\ns=1\n");
  constexpr unsigned int kRounds = 5;
  Writer first(path, 1, kRounds, 0, "own");
  Writer second(path, 2, kRounds, 0, "own");
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(second.Started());
  for (unsigned int round = 0; round < kRounds; ++round) {
    std::string n = std::to_string(round);
    // Both writers must report ready before either is let go. That way neither opens the profile
    // after the other's commit of this round, which would hide a commit that overwrites the
    // other's key.
    ASSERT_TRUE(first.WaitForLine("ready " + n));
    ASSERT_TRUE(second.WaitForLine("ready " + n));
    ASSERT_TRUE(first.Go());
    ASSERT_TRUE(second.Go());
    ASSERT_TRUE(first.WaitForLine("committed " + n));
    ASSERT_TRUE(second.WaitForLine("committed " + n));
  }
  EXPECT_EQ(first.Reap(), 0);
  EXPECT_EQ(second.Reap(), 0);
  // Read afresh from the file: the seed key has to survive, along with 2 times 5 written keys,
  // such as k3 in section w1 with the value 3.
  KProfileContext written(path.c_str(), false, "KProfileContext");
  EXPECT_EQ(written.GetString("seed", "s", ""), KString("1"));
  for (unsigned int writer = 1; writer <= 2; ++writer) {
    for (unsigned int round = 0; round < kRounds; ++round) {
      std::string section = "w" + std::to_string(writer);
      std::string key = "k" + std::to_string(round);
      EXPECT_EQ(written.GetString(section.c_str(), key.c_str(), ""),
                KString(std::to_string(round).c_str()))
          << section << "/" << key;
    }
  }
}

// A writer killed at any step of its write-back leaves the previous file whole until the
// rename, and the new file whole after it.
TEST_F(KProfileManagerTest, ProcessKilledDuringItsCommitLeavesAWholeFile) {
  using syscall_faults::Call;
  struct {
    char const* step;
    Call call;
    // The writer stops at the nth use of the call, so {kOpen, 3} means its third open. renamed
    // tells whether the new file is already in place at that point.
    unsigned int nth;
    bool renamed;
  } const cases[] = {
      {"lock", Call::kLock, 1, false},     {"re-read", Call::kOpen, 2, false},
      {"create", Call::kOpen, 3, false},   {"second chunk", Call::kWrite, 2, false},
      {"flush", Call::kSync, 1, false},    {"close", Call::kClose, 2, false},
      {"rename", Call::kRename, 1, false}, {"flush directory", Call::kSync, 2, true},
  };
  std::string path = File("killed.ini");
  {
    // Writer number 0 marks the previous file, which every case before the rename has to find
    // untouched.
    Writer seed(path, 0, 1, 400, "rewrite");
    ASSERT_TRUE(seed.Started());
    EXPECT_EQ(seed.Reap(), 0);
  }
  // The "second chunk" case stops at the second write, which comes only if the contents don't fit
  // in the first. This makes sure that the file is big enough.
  ASSERT_GT(kprofile_fixture::fs::file_size(path), 65536u);
  unsigned int id = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.step);
    ++id;
    Writer writer(path, id, 1, 400, "rewrite",
                  {std::to_string(static_cast<uint32_t>(c.call)), std::to_string(c.nth)});
    ASSERT_TRUE(writer.Started());
    // The line tells that the writer has reached the chosen call and waits there, so the kill
    // lands on that step and not somewhere near it.
    ASSERT_TRUE(writer.WaitForLine("holding"));
    writer.Kill();
    std::optional<Written> found = CheckWhole(ReadBytes(path));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->writer, c.renamed ? id : 0u);
    // Puts writer 0's contents back, so that a case added after this one would again start from
    // the file that it expects.
    if (c.renamed) {
      Writer restore(path, 0, 1, 400, "rewrite");
      EXPECT_EQ(restore.Reap(), 0);
    }
  }
}

}  // namespace
