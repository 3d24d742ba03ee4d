// One T per thread: created by Instantiate on the thread's first use, deleted by EventHandler
// when the kernel reports the end of a thread it started (event 0x10018), or else when the
// holder is destroyed. Defined here whole, so that every module can keep its own element types
// (a new T of its own default value unless Instantiate is overridden).
#pragma once

#include <cstdint>
#include <memory>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/khashmap.h"
#include "sup/base.h"
#include "sup/event.h"
#include "sup/thread.h"
#include "sup/variant.h"

namespace KB {

template <typename T>
class KB_EXPORT KThreadData : public KBase {
 public:
  static constexpr unsigned int EVENT_THREAD_CLEANUP = 0x10018;

  explicit KThreadData(char const* name) : KBase(name, true), m_lock("KCriticalSection") {
    AllocateEventHandler(SVC_EVENT_MASK_ALL);
  }
  // No thread may use the holder any more; a thread may still be ending until the handler is
  // gone.
  ~KThreadData() override {
    ReleaseEventHandler();
    for (auto& entry : m_map) delete entry.second;
  }
  KThreadData(KThreadData const&) = delete;
  KThreadData& operator=(KThreadData const&) = delete;

  // Threads are told apart by their kernel thread id.
  T* GetThreadSpecificData() {
    const KCritSecScopeLock lock(m_lock, "KCritSecScopeLock");
    uint32_t thread = 0;
    SUP_IGNORE_STATUS(SvcGetCurrentThreadId(&thread));
    auto found = m_map.find(thread);
    if (found != m_map.end()) return found->second;
    std::unique_ptr<T> data(Instantiate());
    m_map[thread] = data.get();
    // Only threads the kernel started report their end; others keep their data until the
    // holder is destroyed.
    SUP_IGNORE_STATUS(SvcSetThreadCleanupEvent(thread));
    return data.release();
  }
  void DeleteClassData(unsigned int thread) {
    T* data = nullptr;
    {
      const KCritSecScopeLock lock(m_lock, "KCritSecScopeLock");
      auto found = m_map.find(thread);
      if (found == m_map.end()) return;
      data = found->second;
      m_map.erase(found);
    }
    delete data;
  }
  // Never claims the event: every holder must see every thread end.
  bool EventHandler(unsigned int event, _tagVariant const* args) override {
    if (event == EVENT_THREAD_CLEANUP && args != nullptr) DeleteClassData(args[0].value.u32);
    return false;
  }
  virtual T* Instantiate() { return new T(); }
  virtual T& operator*() { return *GetThreadSpecificData(); }
  virtual T* operator->() { return GetThreadSpecificData(); }

 private:
  KCriticalSection m_lock;
  KHashMap<unsigned int, T*> m_map;
};

}  // namespace KB
