// Fixture of the element jobs' operations against the device controller stand-in: an element
// list the test builds (entries linked in order, owned by the test), a run of the job whose
// runner thread calls the test's work with that list attached to the task's element job
// context, and the catalog records the operations read (machines, drives, a registered
// library with its element states).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbsxelem_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxreg_int.h"
#include "standin_fixture.h"

namespace element_fixture {

using standin_client::Logged;

constexpr SVC_HANDLE kDevice = 0x5150;
constexpr SVC_GUID kLoader{{0x1002, 0x5A53, 2, 1}};
constexpr uint32_t kTapeDrive = 0x251;

// An element list of the test: entries linked in order, owned here.
struct ElementList {
  static constexpr size_t kMost = 16;
  ElementList() { entries.reserve(kMost); }  // entries stay where the test's references are
  std::vector<DTBELJ_ELEMENT> entries;

  DTBELJ_ELEMENT& Add(uint32_t classId, uint32_t address, const char* name, SVC_HANDLE device,
                      bool inLoader, const SVC_GUID& loader = kLoader) {
    EXPECT_LT(entries.size(), kMost);
    DTBELJ_ELEMENT element{};
    element.key = SVC_GUID{{0x1002, 0x5A53, 3, static_cast<uint32_t>(entries.size() + 1)}};
    std::strncpy(element.name, name, sizeof element.name - 1);
    element.classId = classId;
    element.address = address;
    element.device = device;
    element.inLoader = inLoader ? 1 : 0;
    if (inLoader) element.loader = loader;
    entries.push_back(element);
    return entries.back();
  }
  DTBELJ_ELEMENT* Link() {
    for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i].next = &entries[i + 1];
    return entries.empty() ? nullptr : &entries[0];
  }
};

class ElementJobTest : public standin_fixture::StandInTest {
 protected:
  // Runs the job with the list; `work` runs on the task's runner thread with the list attached
  // and detaches nothing: the list is taken off the context before the run is reported.
  standin_fixture::JobRun RunWith(uint32_t jobClass, ElementList* list, uint32_t flags,
                                  std::function<uint32_t(DTBTASK*, DTBELJ_CTX*)> work) {
    ScriptDevice(kDevice);
    plan_.operate = [&, list, flags](DTBTASK* task, DTBELJ_CTX* context) {
      {
        const PrvTaskGuard lock(task);
        context->elements = list->Link();
        context->flags = flags;
      }
      const uint32_t status = work(task, context);
      {
        const PrvTaskGuard lock(task);
        context->elements = nullptr;
      }
      return status;
    };
    const std::string name = "Element job " + std::to_string(++jobs_);
    const SVC_GUID job = AddJob(jobClass, name.c_str());
    job_ = job;
    return RunJob(job);
  }

  void PutJobWord(uint32_t propertyId, uint32_t at, uint32_t value, uint32_t size) {
    std::vector<uint8_t> record(size);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &job_, propertyId, size, 0, record.data()), SVC_OK);
    std::memcpy(record.data() + at, &value, 4);
    EXPECT_EQ(DtbClsPutProperty(&engine_, &job_, propertyId, size, 0, record.data()), SVC_OK);
  }

  // Every call of the stand-in to `code`, as (device, source, destination) for moves.
  std::vector<Logged> Calls(uint32_t code) { return standIn_.CallsOf(code); }

  void ScriptOk(uint32_t call, size_t times, std::vector<uint64_t> words = {}) {
    for (size_t i = 0; i < times; ++i) standIn_.Script(call, {SVC_OK, words, {}, 0, 0, 0});
  }

  // A machine object that no registration names.
  SVC_GUID AddMachine(const char* name) { return Add(root_, CNT_DRV_MACHINE, name); }
  // A tape drive object under the parent: the catalog's record of a listed drive.
  SVC_GUID AddDrive(const SVC_GUID& parent) { return Add(parent, kTapeDrive, "Tape"); }

  // A drive as its registration leaves it: listed in the registration table (its object reads
  // as live) and marked as a device of the node.
  void RegisterDrive(const SVC_GUID& drive) {
    constexpr uint32_t kDeviceAttribute = 32;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_HANDLE registered = 0;
    DTB_REG_ENTRY* entry = nullptr;
    EXPECT_EQ(LclRegAllocateEntry(&drive, &registered), SVC_OK);
    if (PrvRegGetPointerEx(nullptr, 0, registered, &entry) == SVC_OK) {
      entry->classId = kTapeDrive;
      entry->flags = DTB_REG_ENABLED | DTB_REG_RUNNING | DTB_REG_ACTIVE;
      SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
    }
    _tagDTBOBJECT object{};
    EXPECT_EQ(DtbClsGetObject(&engine_, &drive, 0, &object), SVC_OK);
    object.attributes |= kDeviceAttribute;
    EXPECT_EQ(DtbClsUpdateObject(&engine_, &drive, 0, &object), SVC_OK);
  }

  // Registers the loader with slots from 100 and ports from 1300 in the given states, as a
  // library's registration leaves it; its elements then have objects of their own.
  void RegisterLibrary(const SVC_GUID& loaderId, const std::vector<uint32_t>& slots,
                       const std::vector<uint32_t>& ports, uint32_t instance = 7) {
    DTB_LOADER_REGISTRATION loader{};
    loader.objectId = loaderId;
    loader.classId = CNT_PHY_LOADER;
    loader.instanceId = instance;
    loader.words[8] = 1;
    loader.words[9] = static_cast<uint32_t>(slots.size());
    loader.words[10] = static_cast<uint32_t>(ports.size());
    loader.words[11] = 1;
    std::strcpy(loader.description, "Library 1");
    uint32_t flags = 0;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The registration entry, whose words the loader's object record shows (its counts).
    static_assert(sizeof(DTB_REG_ENTRY::words) == sizeof(DTB_LOADER_REGISTRATION::words));
    SVC_HANDLE registered = 0;
    DTB_REG_ENTRY* entry = nullptr;
    EXPECT_EQ(LclRegAllocateEntry(&loaderId, &registered), SVC_OK);
    if (PrvRegGetPointerEx(nullptr, 0, registered, &entry) == SVC_OK) {
      entry->classId = CNT_PHY_LOADER;
      std::memcpy(entry->words, loader.words, sizeof entry->words);
      SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
    }
    EXPECT_EQ(PrvRegisterLoader(&loader, 1, &flags), SVC_OK);
    SVC_HANDLE handle = 0;
    DTB_LOADER_CLASS_INFO* info = nullptr;
    ASSERT_EQ(PrvGetLoaderClassInfo(&loaderId, &handle, &info), SVC_OK)
        << "the loader has no class info";
    uint8_t status[DTB_INV_STATUS_BYTES] = {};
    for (size_t i = 0; i < slots.size(); ++i) {
      store_fixture::Put32(status, slots[i]);
      EXPECT_EQ(PrvInvPutElementStatus(info->inventory, DTB_ELEMENT_FIRST_SLOT + i, status),
                SVC_OK);
    }
    for (size_t i = 0; i < ports.size(); ++i) {
      store_fixture::Put32(status, ports[i]);
      EXPECT_EQ(PrvInvPutElementStatus(info->inventory, DTB_ELEMENT_FIRST_PORT + i, status),
                SVC_OK);
    }
    EXPECT_EQ(PrvPutLoaderClassInfo(handle, &info), SVC_OK);
  }

  SVC_GUID job_{};
  uint32_t jobs_ = 0;
};

}  // namespace element_fixture
