// Test fixture of the mount code: the catalog served in the test's process with a machine below
// the network container holding a stand-alone tape drive and a loader with two drives, the
// stand-in module as the test kernel's device controller, and the test runner of backups in
// the backup runner's place. A test scripts the stand-in's answers, runs a backup job as the
// root and reads what the runner saw.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bvr_runner.h"
#include "catalog_service.h"
#include "dbsxins_int.h"
#include "dbsxmedia_int.h"
#include "dbsxmnt_int.h"
#include "dbsxreg_int.h"
#include "dcs/media.h"
#include "dtb/control.h"
#include "standin_client.h"

namespace mount_fixture {

using namespace store_fixture;
using standin_client::Logged;
using standin_client::Scripted;

constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kDevices = 0x405;
constexpr uint32_t kLoaderClass = 0x250;
constexpr uint32_t kTape = 0x251;
constexpr uint32_t kFolderClass = 0x240;
constexpr uint32_t kDriveElement = 257;
constexpr SVC_HANDLE kDrive = 0x7001;

// A frame position as the device controller writes it: the frame, then the offset with the
// kind (1) in the top byte.
constexpr uint64_t Frame(uint32_t frame, uint32_t offset) {
  return (uint64_t{(1u << 24) | offset} << 32) | frame;
}

inline std::vector<uint64_t> Words(const SVC_GUID& id) {
  return {ZsdGuidWord(id, 0), ZsdGuidWord(id, 1)};
}

class MountTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, kNetwork, "Network");
    DtbWellKnownIds().network = network_;
    machine_ = Add(network_, kMachine, "alpha");
    devices_ = Add(machine_, kDevices, "Devices");
    tape_ = Add(devices_, kTape, "Tape");
    folder_ = Add(home_, kFolderClass, "Media");
    for (const SVC_GUID* id : {&machine_, &tape_}) MarkRegistered(*id);
    ASSERT_NO_FATAL_FAILURE(standIn_.Load(ProgramDirectory()));
    run_.plan.mediaFolder = folder_;
    installed_ = std::make_unique<bvr_runner::Installed>(&run_);
  }

  // Lets a holding run end and waits for it.
  void TearDownRun() {
    bvr_runner::Let(run_);
    if (run_.outcome.started) {
      EXPECT_TRUE(bvr_runner::WaitEnded(run_));
    }
  }

  void TearDown() override {
    TearDownRun();
    standIn_.Unload();
    // The contexts and the relay go while the catalog still runs; stopping it then waits for
    // the tasks.
    ReleaseContextsAndRelay();
    SUP_IGNORE_STATUS(StopCatalog());
    installed_.reset();
    DtbWellKnownIds().network = SVC_GUID{};
    ServiceTest::TearDown();
  }

  // A closed session of the catalog on the medium whose instances lie at the positions.
  void RecordSession(const SVC_GUID& medium, uint32_t time,
                     const std::vector<uint64_t>& positions) {
    const std::string name = "Data " + std::to_string(++sessionObjects_);
    const SVC_GUID object = Add(home_, kFolderClass, name.c_str());
    SVC_HANDLE session = 0;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    const uint32_t opened = DtbClsOpenSession(0, &medium, time, &session);
    EXPECT_EQ(opened, SVC_OK);
    for (uint64_t position : opened == SVC_OK ? positions : std::vector<uint64_t>{}) {
      DTBINSTANCE instance{};
      instance.mediumObjectId = medium;
      instance.location = position;
      instance.dataSize = 100;
      SVC_GUID id{};
      EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
    }
    if (opened == SVC_OK) {
      EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
    }
  }

  // A medium of the catalog whose control record holds the flags.
  SVC_GUID Medium(const char* name, uint32_t flags = 0) {
    SVC_GUID id = Add(folder_, OBJ_MEDIA, name);
    std::vector<uint8_t> control(DTB_MEDIA_PROPERTY_BYTES);
    Put32(control.data() + DTB_MEDIA_FLAGS_AT, flags);
    EXPECT_EQ(Put(engine_, id, DTB_MEDIA_PROPERTY, control), SVC_OK);
    return id;
  }

  SVC_GUID AddJob(const char* name) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &home_, DTB_OPTION_UNCHECKED, CNT_JOB_BACKUP, 0,
                                      name, &id),
                SVC_OK);
    }
    return id;
  }

  // Runs a backup job as the root and waits until the runner has prepared its devices.
  void RunPrepared(const char* name = "Nightly") {
    {
      std::lock_guard<std::mutex> hold(run_.mutex);
      run_.outcome = bvr_runner::Outcome{};
      run_.let = false;
    }
    job_ = AddJob(name);
    ASSERT_EQ(ControlJob(job_, DTB_CONTROL_RUN), SVC_OK);
    ASSERT_TRUE(bvr_runner::WaitPrepared(run_));
  }

  void Finish() {
    bvr_runner::Let(run_);
    ASSERT_TRUE(bvr_runner::WaitEnded(run_));
  }

  // The control code sent to the job as the root; a run is the root's own.
  uint32_t ControlJob(const SVC_GUID& job, uint32_t code) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    if (code == DTB_CONTROL_RUN) {
      variants[0].type = SVC_VT_GUID;
      variants[0].value.guid = root_;
    }
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&engine_, &job, code, variants);
    }
    return status;
  }
  uint32_t Control(uint32_t code) { return ControlJob(job_, code); }

  // The answers a stand-alone drive gives for a preparation that mounts the medium, opens it
  // with a media and a tape-format session and finds no tape alert.
  void ScriptPreparation(const SVC_GUID& medium, SVC_HANDLE drive = kDrive) {
    standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {drive}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
    ScriptMount(medium);
    standIn_.Script(DCS_CONTROL_ALLOCATE_STREAM_BUFFER, {});
    standIn_.Script(DCS_CONTROL_OPEN, {SVC_OK, {0}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_LTF_BEGIN_SESSION, {});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
  }

  void ScriptMount(const SVC_GUID& medium) {
    standIn_.Script(DCS_CONTROL_LOCK_MEDIA, {});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_IDENTIFY), {SVC_OK, Words(medium), {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_MOUNT, {SVC_OK, Words(medium), {}, 0, 0, 0});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM),
                    {SVC_OK, {}, Parameters(medium), 0, 0, 0});
  }

  // The answers of a prepared stand-alone drive's release up to its unlocked medium.
  void ScriptClose() {
    standIn_.Script(DCS_CONTROL_CONNECTED_COUNT, {SVC_OK, {1}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_LTF_END_SESSION, {});
    standIn_.Script(DCS_CONTROL_CLOSE, {});
    standIn_.Script(DCS_CONTROL_RELEASE_STREAM_BUFFER, {});
    standIn_.Script(DCS_CONTROL_DISMOUNT, {});
    standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
  }

  // The answers of a release in mode 15 of a prepared stand-alone drive.
  void ScriptRelease() {
    ScriptClose();
    standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
  }

  void ScriptWrites(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      standIn_.Script(ZSD_CALL_WRITE_TO_DEVICE, {SVC_OK, {64, i}, {}, 0, 0, 0});
  }

  // The medium's parameters as the device controller reports a mounted, written medium.
  static std::vector<uint8_t> Parameters(const SVC_GUID& medium) {
    DCSMED record{};
    record.headerRevision = 0x2;
    record.mediaObjectId = medium;
    std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES);
    EXPECT_EQ(DcsClsPut_DCSMED(&record, DCS_MEDIA_RECORD_BYTES, bytes.data()), SVC_OK);
    return bytes;
  }

  // The call ids in the order the stand-in logged them since the last mark.
  std::vector<uint32_t> CallIds() {
    std::vector<uint32_t> ids;
    const std::vector<Logged> calls = standIn_.Calls();
    for (size_t i = mark_; i < calls.size(); ++i) ids.push_back(calls[i].id);
    return ids;
  }
  void MarkCalls() { mark_ = standIn_.Calls().size(); }

  bool ObjectLocked(const SVC_GUID& id) {
    uint32_t locked = 0;
    if (view_ == 0) view_ = View();
    EXPECT_EQ(EntGetObjectLock(view_, &id, &locked, 0, nullptr, 0, nullptr), SVC_OK);
    return locked != 0;
  }

  // While a holding run waits: its runner context and device entries, used with the task lock.
  DTBTSK_BVR* Runner() { return run_.outcome.runner; }
  DTBMNT_CTX* Mount() { return &Runner()->mount; }
  DTBTASK* Task() { return run_.outcome.task; }
  DTBTSK_DEVICE* Device(size_t index = 0) {
    SVC_LIST_ITEM* at = Runner()->devices.list.first;
    for (size_t i = 0; i < index && at != nullptr; ++i) at = at->next;
    return reinterpret_cast<DTBTSK_DEVICE*>(at);
  }
  template <typename Call>
  auto WithTaskLock(Call call) {
    const PrvTaskGuard lock(Task());
    return call();
  }
  // Until no preparation or release of the device runs; its state then.
  uint32_t SettledState(DTBTSK_DEVICE* device) {
    return WithTaskLock([&] {
      while ((device->state & (DTB_DEV_PREPARING | DTB_DEV_RELEASING)) != 0)
        PrvMNTWaitForChangeLocked(Task(), DTB_MNT_HANDOFF_STEP_MS);
      return device->state;
    });
  }
  size_t CountOf(uint32_t id) { return standIn_.CallsOf(id).size(); }

  SVC_GUID network_{}, machine_{}, devices_{}, tape_{}, folder_{}, job_{};
  SVC_HANDLE view_ = 0;
  size_t mark_ = 0;
  uint32_t sessionObjects_ = 0;
  standin_client::StandIn standIn_;
  bvr_runner::Run run_;
  std::unique_ptr<bvr_runner::Installed> installed_;
};

// A stand-alone drive prepared with a medium in a holding run, released at the end; the steps
// a new preparation of it makes (cleaning asked again, tape alerts) are answered on request.
class PreparedTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (HasFatalFailure()) return;
    medium_ = Medium("Weekly");
    run_.plan.devices = {tape_};
    run_.plan.media = {medium_};
    run_.plan.hold = true;
    ScriptPreparation(medium_);
    ASSERT_NO_FATAL_FAILURE(RunPrepared());
    ASSERT_EQ(run_.outcome.devices.size(), 1u);
    ASSERT_EQ(run_.outcome.devices[0].prepared, SVC_OK);
  }
  void TearDown() override {
    ScriptRelease();
    MountTest::TearDown();
  }
  void ScriptAgain() {
    standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
  }
  SVC_GUID medium_{};
};

}  // namespace mount_fixture
