// A stand-in for the task class's property slots in tests of the job classes and the queue: the
// schedule record (property 0x40010801) and its header (0xA001087F) kept in memory per job and
// handed to the queue as the task class hands them, and faults on chosen property ids. Every
// class slot that holds the task class's handler is pointed at the stand-in while it is
// installed, and put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "dbsxclass_int.h"
#include "dbsxque_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "sup/status.h"

namespace task_standin {

// The job's queued object as it is now; none when the job has none.
inline std::optional<DTB_QUEUE_INFO> QueueInfo(const SVC_GUID& job) {
  DTB_QUEUE_INFO info{};
  uint32_t status = 0;
  {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    status = PrvGetQueueInfo(&job, &info);
  }
  if (status != SVC_OK) return std::nullopt;
  return info;
}

class TaskClassStandIn {
 public:
  using Key = std::array<uint32_t, 4>;

  TaskClassStandIn() {
    _tagDTBCLS* task = EntGetClassEx(OBJ_PUR_TASK);
    EXPECT_NE(task, nullptr);
    if (task == nullptr) return;
    State& s = Get();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.schedules.clear();
    s.faults.clear();
    s.originalGet = task->GetProperty;
    s.originalPut = task->PutProperty;
    for (uint32_t id = 0; id < DTB_CLASS_IDS; ++id) {
      _tagDTBCLS* descriptor = EntGetClassEx(id);
      if (descriptor == nullptr) continue;
      if (descriptor->GetProperty == s.originalGet) {
        descriptor->GetProperty = GetProperty;
        replacedGet_.push_back(descriptor);
      }
      if (descriptor->PutProperty == s.originalPut) {
        descriptor->PutProperty = PutProperty;
        replacedPut_.push_back(descriptor);
      }
    }
  }
  ~TaskClassStandIn() {
    State& s = Get();
    for (_tagDTBCLS* descriptor : replacedGet_) descriptor->GetProperty = s.originalGet;
    for (_tagDTBCLS* descriptor : replacedPut_) descriptor->PutProperty = s.originalPut;
  }
  TaskClassStandIn(const TaskClassStandIn&) = delete;
  TaskClassStandIn& operator=(const TaskClassStandIn&) = delete;

  // Reads and writes of the property fail with the status (0 clears).
  void Fail(uint32_t propertyId, uint32_t status) {
    State& s = Get();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (status == 0) {
      s.faults.erase(propertyId);
    } else {
      s.faults[propertyId] = status;
    }
  }
  // The schedule as stored, or empty when none is.
  std::vector<uint8_t> Stored(const SVC_GUID& jobId) {
    State& s = Get();
    std::lock_guard<std::mutex> hold(s.mutex);
    auto found = s.schedules.find(KeyOf(jobId));
    return found == s.schedules.end() ? std::vector<uint8_t>{} : found->second;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<Key, std::vector<uint8_t>> schedules;
    std::map<uint32_t, uint32_t> faults;
    DTB_CLASS_OPERATION originalGet = nullptr;
    DTB_CLASS_OPERATION originalPut = nullptr;
  };
  static State& Get() {
    static State state;
    return state;
  }
  static Key KeyOf(const SVC_GUID& id) { return {id.data[0], id.data[1], id.data[2], id.data[3]}; }
  static uint32_t Fault(uint32_t propertyId) {
    State& s = Get();
    std::lock_guard<std::mutex> hold(s.mutex);
    auto found = s.faults.find(propertyId);
    return found == s.faults.end() ? 0 : found->second;
  }

  static uint32_t GetProperty(void* block) {
    auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
    if (const uint32_t fault = Fault(call->propertyId); fault != 0) return fault;
    const bool whole = call->propertyId == DTB_PRP_QUEUE;
    if (!whole && call->propertyId != DTB_PROPERTY_SCHEDULE_HEADER) return Get().originalGet(block);
    State& s = Get();
    std::lock_guard<std::mutex> hold(s.mutex);
    auto found = s.schedules.find(KeyOf(*call->objectId));
    if (found == s.schedules.end()) return SVC_NOT_FOUND;
    const uint32_t length = whole ? DTB_QUEUE_BYTES : DTB_QUEUE_HEADER_BYTES;
    if (call->length < length) return SVC_BAD_ARGUMENT;
    std::memcpy(call->buffer, found->second.data(), length);
    return SVC_OK;
  }

  static uint32_t PutProperty(void* block) {
    auto* call = static_cast<DTB_PUT_CALL*>(block);
    if (const uint32_t fault = Fault(call->propertyId); fault != 0) return fault;
    if (call->propertyId == DTB_PRP_QUEUE) {
      if (call->length < DTB_QUEUE_BYTES) return SVC_BAD_ARGUMENT;
      std::vector<uint8_t> record(static_cast<const uint8_t*>(call->data),
                                  static_cast<const uint8_t*>(call->data) + DTB_QUEUE_BYTES);
      const bool engine = call->request == &DtbGlobals().globalRequest;
      const uint32_t takeFlags = (call->options & DTB_OPTION_CLIENT) != 0 && !engine ? 0 : 1;
      SUP_IGNORE_STATUS(PrvUpdateQueue(call->objectId, takeFlags, record.data()));
      State& s = Get();
      std::lock_guard<std::mutex> hold(s.mutex);
      s.schedules[KeyOf(*call->objectId)] = record;
      return SVC_OK;
    }
    if (call->propertyId == DTB_PROPERTY_SCHEDULE_HEADER) {
      if (call->length < DTB_QUEUE_HEADER_BYTES) return SVC_BAD_ARGUMENT;
      State& s = Get();
      std::lock_guard<std::mutex> hold(s.mutex);
      std::vector<uint8_t>& record = s.schedules[KeyOf(*call->objectId)];
      record.resize(DTB_QUEUE_BYTES);
      std::memcpy(record.data(), call->data, DTB_QUEUE_HEADER_BYTES);
      uint32_t immediate = 0;
      std::memcpy(&immediate, record.data() + 328, 4);
      SUP_IGNORE_STATUS(PrvSetQueueImmediateRun(call->objectId, immediate));
      return SVC_OK;
    }
    return Get().originalPut(block);
  }

  std::vector<_tagDTBCLS*> replacedGet_;
  std::vector<_tagDTBCLS*> replacedPut_;
};

}  // namespace task_standin
