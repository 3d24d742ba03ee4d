// The per-thread holder over element types of a caller's own (as a module keeps its headers):
// each kernel thread gets one element of its own, made by the holder's Instantiate, and it goes
// with the thread's end; what is left goes with the holder.
#include "sup++/kthreaddata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kbase_fixture.h"
#include "sup/thread.h"
#include "thread_int.h"

namespace {

constexpr auto kWaitLimit = handle_fixture::kTestWait;

// Which threads' elements were made and deleted.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> deleted;
  int made = 0;

  bool WaitForDeleted(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kWaitLimit, [&] { return deleted.size() >= count; });
  }
};

// An element type unknown to the library; the holder's own Instantiate gives it its record.
struct Element {
  explicit Element(Record* record = nullptr) : record(record) {
    if (record == nullptr) return;
    const std::lock_guard<std::mutex> hold(record->mutex);
    ++record->made;
  }
  ~Element() {
    if (record == nullptr) return;
    const std::lock_guard<std::mutex> hold(record->mutex);
    record->deleted.push_back(owner);
    record->changed.notify_all();
  }
  Record* record;
  uint32_t owner = 0;
  uint64_t uses = 0;
};

class ElementHolder : public KB::KThreadData<Element> {
 public:
  explicit ElementHolder(Record* record) : KThreadData("KThreadData"), record_(record) {}
  Element* Instantiate() override { return new Element(record_); }

 private:
  Record* record_;
};

struct Job {
  ElementHolder* holder;
  Element* first = nullptr;
  bool sameAgain = false;
};

// Takes its element twice and marks it as its own.
uint32_t UseElement(uint32_t, SVC_VARIANT* arguments) {
  auto* job = static_cast<Job*>(arguments[0].value.pointer);
  ElementHolder& holder = *job->holder;
  job->first = holder.GetThreadSpecificData();
  job->first->owner = SvcGetCurrentThreadIdEx();
  ++holder->uses;
  Element& again = *holder;
  job->sameAgain = &again == job->first && again.uses == 1;
  return 0;
}

using KThreadDataElementTest = kbase_fixture::EventClassLayerTest;

TEST_F(KThreadDataElementTest, EachThreadHasItsOwnElementAndItsEndTakesItAlong) {
  constexpr int kThreads = 4;
  Record record;
  auto holder = std::make_unique<ElementHolder>(&record);
  (*holder)->owner = SvcGetCurrentThreadIdEx();
  std::vector<Job> jobs(kThreads, Job{holder.get()});
  std::vector<uint64_t> tickets(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = &jobs[i];
    ASSERT_EQ(PrvAllocateThread(UseElement, "Test: Element thread", SVC_STACK_SERVICE, 1, &argument,
                                &tickets[i]),
              SVC_OK);
  }
  for (uint64_t ticket : tickets) ASSERT_EQ(PrvWaitForThreadEnd(ticket), SVC_OK);
  ASSERT_TRUE(record.WaitForDeleted(kThreads));
  std::set<uint32_t> owners;
  for (Job const& job : jobs) {
    EXPECT_NE(job.first, nullptr);
    EXPECT_TRUE(job.sameAgain);
  }
  {
    const std::lock_guard<std::mutex> hold(record.mutex);
    EXPECT_EQ(record.made, kThreads + 1);
    owners.insert(record.deleted.begin(), record.deleted.end());
  }
  // Every worker's own element went, each once; the main thread's stays with the holder.
  EXPECT_EQ(owners.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(owners.count(SvcGetCurrentThreadIdEx()), 0u);
  EXPECT_EQ((*holder)->owner, SvcGetCurrentThreadIdEx());
  holder.reset();
  const std::lock_guard<std::mutex> hold(record.mutex);
  ASSERT_EQ(record.deleted.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(record.deleted.back(), SvcGetCurrentThreadIdEx());
}

// Without an Instantiate of its own the holder makes a default element.
TEST_F(KThreadDataElementTest, ThePlainHolderMakesADefaultElement) {
  KB::KThreadData<std::vector<int>> holder("KThreadData");
  EXPECT_TRUE(holder->empty());
  holder->push_back(7);
  EXPECT_EQ(holder.GetThreadSpecificData()->size(), 1u);
}

}  // namespace
