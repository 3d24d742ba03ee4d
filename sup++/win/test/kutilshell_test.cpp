// The class layer's shell command in the Windows build: the Windows layer starts each command
// and keeps its handle, so every command's own exit code comes back however the ends of many
// commands at once are reaped; a command that outlives its wait or is stopped ends with 171; one
// not waited for is reaped all the same.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sup++/kutil.h"
#include "sup/status.h"
#include "w32sim/spawn.h"
#include "world_kernel_fixture.h"

namespace {

constexpr DWORD kBound = 20000;  // ms: a child that runs longer has hung
constexpr unsigned int kWaitForever = 0xFFFFFFFF;
// Far below the 30 s the commands ended early would run: they were ended, not waited out.
constexpr auto kEndedEarly = std::chrono::seconds(15);

class ShellCommandTest : public WorldKernelTest {
 protected:
  void SetUp() override {
    WorldKernelTest::SetUp();
    if (HasFatalFailure()) return;
    StartKernel(0);
  }
  void TearDown() override {
    EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
    WorldKernelTest::TearDown();
  }
};

// Keeps the calling thread, and the threads it starts, on one processor while it lives: the
// stand-in's reaper and the caller waiting on the same end then take turns, in either order.
class OneProcessor {
 public:
  OneProcessor() {
    saved_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (saved_) sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() {
    if (saved_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t before_{};
  bool saved_ = false;
};

// Runs 8 threads of 25 commands "exit N" at once on one processor with the wait given: every
// command that raised or gave another code than N (a command not waited for gives 0).
std::vector<std::string> RunManyAtOnce(unsigned int wait) {
  constexpr unsigned int kThreads = 8;
  constexpr unsigned int kEach = 25;
  std::vector<std::vector<std::string>> wrong(kThreads);
  {
    OneProcessor one;
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, wait, &wrong] {
        for (unsigned int i = 0; i < kEach; ++i) {
          const unsigned int exit = 1 + (t * kEach + i) % 200;
          const unsigned int expected = wait == 0 ? 0 : exit;
          const std::string command = "exit " + std::to_string(exit);
          unsigned int code = 0;
          try {
            KB::KUtil::ExecuteShellCommand(command.c_str(), wait, 0, &code, {});
          } catch (const KB::KError& error) {
            wrong[t].push_back(command + " raised " + std::to_string(error.GetCcode()));
            continue;
          }
          if (code != expected) wrong[t].push_back(command + " gave " + std::to_string(code));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<std::string> all;
  for (const auto& lines : wrong) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

TEST_F(ShellCommandTest, EachOfManyCommandsEndingAtOnceGivesItsOwnExitCode) {
  for (const std::string& line : RunManyAtOnce(kWaitForever)) ADD_FAILURE() << line;
}

TEST_F(ShellCommandTest, ManyCommandsNotWaitedForStartAndAreReapedWithoutAFailure) {
  for (const std::string& line : RunManyAtOnce(0)) ADD_FAILURE() << line;
  EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
}

TEST_F(ShellCommandTest, ACommandThatOutlivesItsWaitEndsWith171) {
  unsigned int code = 7;
  const auto start = std::chrono::steady_clock::now();
  ExpectError(Thrown([&] { KB::KUtil::ExecuteShellCommand("exec sleep 30", 600, 0, &code, {}); }),
              KB::TRACE_CRITICAL, SVC_COMMAND_KILLED, KB::KErrorBase::KB_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEndedEarly);
  EXPECT_EQ(code, 7u);
}

TEST_F(ShellCommandTest, AStoppedCommandEndsWith171) {
  KB::KUtil::KCommandStop stop;
  std::thread stopper([&] { stop.Signal(); });
  const auto start = std::chrono::steady_clock::now();
  ExpectError(Thrown([&] {
                KB::KUtil::ExecuteShellCommand("exec sleep 30", kWaitForever, 0, nullptr, {}, stop);
              }),
              KB::TRACE_CRITICAL, SVC_COMMAND_KILLED, KB::KErrorBase::KB_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEndedEarly);
  stopper.join();
}

}  // namespace
