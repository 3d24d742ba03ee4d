// The context menus the classes build over their base's: a job's run and schedule commands by
// its lock, queued object and task, the rotation's second run command of a backup job, media
// jobs, users and their home containers, storage objects, scripts, reports, shadow-copy
// agents, the network container, workgroups, machines and their devices containers, each as a
// client's view asks for it; and the media action container as a view of media actions
// reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dbsxins_int.h"
#include "dbsxlock_int.h"
#include "dbsxlogin_int.h"
#include "dbsxmenu_int.h"
#include "dbsxnetcls_int.h"
#include "dbsxpage_int.h"
#include "dbsxque_int.h"
#include "dbsxrec_int.h"
#include "dbsxsess_int.h"
#include "dtb/schedule.h"
#include "registration_standin.h"
#include "sup/datetime.h"
#include "task_fixture.h"
#include "task_standin.h"

namespace {

using store_fixture::kFullRights;
using store_fixture::Put32;
using store_fixture::Put64;
using store_fixture::PutId;
using store_fixture::Reply;
using task_fixture::TaskTest;
using Commands = std::vector<uint32_t>;

// The request id Menu sends over a client's connection, so the menu comes back through the
// server's request path and not from a direct call of a class handler.
constexpr uint32_t kCmdGetContextInfo = 17;
// Seconds in a day, 24 * 60 * 60. Schedule adds it to the current time so that no scheduled run
// comes due while a test is still reading menus.
constexpr uint32_t kDay = 86400;
constexpr uint32_t kFormatJob = 0x350;  // a media job
constexpr uint32_t kVam = 0x717;
constexpr uint32_t kFile = 0x603;  // a storage object

// The command ids the cases look for among the non-zero commandIds of a reply. They are plain
// numbers here, so a changed id on the server's side shows up as a missing command.
constexpr uint32_t kProperties = 0xFF2004;
constexpr uint32_t kCut = 0xFF3000;
constexpr uint32_t kCopy = 0xFF3001;
constexpr uint32_t kPaste = 0xFF3002;
constexpr uint32_t kRename = 0xFF3003;
constexpr uint32_t kDelete = 0xFF3004;
constexpr uint32_t kMove = 0xFF3005;
constexpr uint32_t kOpenFolder = 0xFF3008;
constexpr uint32_t kDeleteListed = 0xFF3009;
constexpr uint32_t kStop = 0xFFF000;
constexpr uint32_t kPause = 0xFFF003;
constexpr uint32_t kRun = 0xFFF004;
constexpr uint32_t kContinue = 0xFFF005;
constexpr uint32_t kTaskProperties = 0xFFF006;
constexpr uint32_t kPauseSchedule = 0xFFF008;
constexpr uint32_t kContinueSchedule = 0xFFF009;
constexpr uint32_t kRunScheduled = 0xFFF00A;
constexpr uint32_t kPassword = 0xFFF012;
constexpr uint32_t kPrintReport = 0xFFF018;
constexpr uint32_t kViewLog = 0xFFF01B;
constexpr uint32_t kBandObject = 0xFF8004;
constexpr uint32_t kBandInstances = 0xFF8101;
constexpr uint32_t kBandAgent = 0xFF8201;
constexpr uint32_t kRecover = 0xFF8300;
constexpr uint32_t kScanDevices = 0xFFF020;
// The network tests nest objects of these classes: a workgroup stands under the network, a machine
// under the workgroup, and a devices container under the machine.
constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kWorkgroup = 0x402;
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kDevices = 0x405;
constexpr uint32_t kMediaActions = 0x321;
constexpr uint32_t kRecoveryClass = 0x500;
// Goes into the serviceId of the recovery object's registration row; the menu of the machine that
// owns the row is then expected to offer kRecover.
constexpr uint32_t kRecoveryService = 0x36070707;
constexpr uint32_t kImageTime = 0x20010113;

// Objects are prepared through the engine's own request, engine_, but menus are asked for over
// client connections, so the caller's rights, login, locks and kind of view all take part in the
// result. A test makes its viewers and objects first and then hands Check a table of cases.
class ClassMenuTest : public TaskTest {
 protected:
  // The two values belong together: a request is looked up by connection and view. Viewers made
  // with the same rights still differ by connection, which the cases about locks and logins depend
  // on.
  struct Viewer {
    SVC_HANDLE connection;
    uint64_t view;
  };

  // A client with the rights on every object whose view has the kind.
  Viewer ViewerOf(uint32_t rights, uint32_t kind = 1) {
    // The checks here are EXPECT and not ASSERT because a failing ASSERT returns without a value,
    // which a function returning a Viewer cannot do. That is also why the pointer is tested before
    // it is used.
    Viewer viewer{};
    viewer.connection = Client(rights, &viewer.view);
    _tagDTBRQU request{};
    EXPECT_EQ(DtbClsGetRequest(viewer.connection, viewer.view, &request), SVC_OK);
    // The kind is written through the request's pointer before the request is given back, so that
    // later requests on the same view find it. The tests use 5 for the task list, 7 for a view of
    // instances and 11 for media actions.
    if (request.pointer != nullptr) request.pointer->filter.viewType = kind;
    SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
    return viewer;
  }

  // Reads the login, replaces the two ids and writes it back. PrvSetConnectionLogin gets no
  // connection handle, so the record has to come from PrvGetConnectionLogin; one built from zeros
  // would not say whose login it is.
  void LogInAs(const Viewer& viewer, const SVC_GUID& user, const SVC_GUID& container) {
    DTB_LOGIN login{};
    ASSERT_EQ(PrvGetConnectionLogin(viewer.connection, &login), SVC_OK);
    login.user = user;
    login.userContainer = container;
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
  }

  // The commands of the reply to GET_CONTEXT_INFO, with its status.
  Commands Menu(const Viewer& viewer, const SVC_GUID& id, uint32_t* status) {
    // The body is the view in the first 8 bytes and the object's 16-byte id from offset 8, 24
    // bytes in all.
    std::vector<uint8_t> body(24);
    Put64(body.data(), viewer.view);
    PutId(body, 8, id);
    const Reply reply = Request(viewer.connection, kCmdGetContextInfo, body);
    *status = reply.status;
    // A reply shorter than DTB_CTX_BYTES leaves the context zeroed and the returned list empty. An
    // empty list alone would satisfy a case that has only absent commands, so Check compares the
    // status as well.
    _tagDTBCTX context{};
    if (reply.body.size() >= DTB_CTX_BYTES) {
      EXPECT_EQ(DtbClsGet_DTBCTX(reply.body.data(), DTB_CTX_BYTES, &context), SVC_OK);
    }
    Commands commands;
    // Zero marks an empty entry. It is skipped and does not end the loop, so a command that stands
    // behind a gap is still collected.
    for (uint32_t command : context.commandIds)
      if (command != 0) commands.push_back(command);
    return commands;
  }

  // A schedule of kind "selected" with its one run a day away: the job gets a queued object.
  static std::vector<uint8_t> Schedule() {
    // The buffer has the full size of the property and starts zeroed; the setters fill it in place
    // through the cast pointer, and what they do not set stays zero.
    std::vector<uint8_t> record(DTB_QUEUE_BYTES, 0);
    auto* queue = reinterpret_cast<_tagDTBPRP_QUEUE*>(record.data());
    uint32_t now = 0;
    EXPECT_EQ(SvcGetTime(&now), SVC_OK);
    EXPECT_EQ(EntQueueSetQueueType(queue, DTB_QUEUE_SELECTED), SVC_OK);
    EXPECT_EQ(EntQueueSetStartTime(queue, now + kDay), SVC_OK);
    EXPECT_EQ(EntQueueSetEvent(queue, 0, 3), SVC_OK);
    return record;
  }

  // A queued job whose stored header then says what the test wants.
  SVC_GUID ScheduledJob(uint32_t classId, const char* name,
                        const std::function<void(_tagDTBPRP_QUEUE&)>& header = nullptr) {
    // Putting the schedule comes first because that is what gives the job its queued object. The
    // optional callback then changes the stored header only, in a read, change and write back, so
    // fields it leaves alone keep the values the server stored.
    const SVC_GUID id = Add(home_, classId, name);
    EXPECT_EQ(Put(engine_, id, DTB_PRP_QUEUE, Schedule()), SVC_OK) << name;
    if (header) {
      // The callback gets a buffer of just DTB_QUEUE_HEADER_BYTES behind the cast, so it may touch
      // only fields that lie within the header.
      std::vector<uint8_t> bytes(DTB_QUEUE_HEADER_BYTES);
      EXPECT_EQ(Get(engine_, id, DTB_PROPERTY_SCHEDULE_HEADER, &bytes), SVC_OK);
      header(*reinterpret_cast<_tagDTBPRP_QUEUE*>(bytes.data()));
      EXPECT_EQ(Put(engine_, id, DTB_PROPERTY_SCHEDULE_HEADER, bytes), SVC_OK);
    }
    return id;
  }

  // Gives the object an instance on a medium of its own, in a finished session.
  void AddInstance(const SVC_GUID& object, const char* medium) {
    const SVC_GUID mediumId = AddMedium(medium);
    const PrvDatabaseGuard lock;
    // The guard is held from here to the end of the function, over opening the session, adding the
    // instance and closing the session. ASSERT is possible here because the function returns void.
    ASSERT_TRUE(lock.held());
    SVC_HANDLE session = 0;
    EXPECT_EQ(DtbClsOpenSession(0, &mediumId, 0x5F000000, &session), SVC_OK);
    DTBINSTANCE instance{};
    instance.mediumObjectId = mediumId;
    instance.secondVersion = 1;
    instance.location = 1;
    SVC_GUID id{};
    EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
    EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
  }

  // One menu request and what it must show. Commands in neither list are not checked, so a case
  // names only those its rule is about.
  struct Case {
    std::string name;
    Viewer viewer;
    SVC_GUID object;
    Commands present;
    Commands absent;
  };

  // Asks for one menu per case, in table order. The place of a command in the menu does not
  // matter, and a failing case is reported under its name without stopping the ones after it.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      uint32_t status = ~0u;
      const Commands menu = Menu(c.viewer, c.object, &status);
      EXPECT_EQ(status, SVC_OK);
      for (uint32_t command : c.present) {
        EXPECT_NE(std::find(menu.begin(), menu.end(), command), menu.end())
            << std::hex << command << " missing";
      }
      for (uint32_t command : c.absent) {
        EXPECT_EQ(std::find(menu.begin(), menu.end(), command), menu.end())
            << std::hex << command << " offered";
      }
    }
  }
};

TEST_F(ClassMenuTest, EachClassEditsTheMenuItsBaseBuilt) {
  const Viewer full = ViewerOf(kFullRights);
  const Viewer reader = ViewerOf(kFullRights & ~uint32_t{DTB_RIGHT_MODIFY});
  const Viewer plain = ViewerOf(kFullRights & ~uint32_t{DTB_RIGHT_SUPERVISOR});
  const Viewer taskList = ViewerOf(kFullRights, 5);
  const Viewer instances = ViewerOf(kFullRights, 7);
  // Both have the rights of the first viewer but connections of their own: one holds a lock
  // against it, and the other is logged in as Ada, so the first viewer's login is left as it was.
  const Viewer other = ViewerOf(kFullRights);
  const Viewer self = ViewerOf(kFullRights);

  // Jobs.
  const SVC_GUID ran = Add(home_, OBJ_JOB_OF_JOBS, "Ran before");
  // A non-zero value here is what separates this job from one that never ran: the menu should now
  // offer kViewLog.
  ChangePrimary(ran, [](DTBOBJ_PRI& p) { p.otherInfo[1] = 1234; });
  const SVC_GUID lockedByOther = Add(home_, OBJ_JOB_OF_JOBS, "Locked by another");
  const SVC_GUID lockedByCaller = Add(home_, OBJ_JOB_OF_JOBS, "Locked by the caller");
  const _tagDTBRQU otherRequest = ClientRequest(other.connection);
  const _tagDTBRQU fullRequest = ClientRequest(full.connection);
  {
    // The guard covers only the two lock calls. The object locks themselves outlast it and must
    // still stand when the cases run: the one of the other connection takes kRun away, the
    // caller's own leaves it.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsLockObject(&otherRequest, &lockedByOther), SVC_OK);
    ASSERT_EQ(DtbClsLockObject(&fullRequest, &lockedByCaller), SVC_OK);
  }
  const SVC_GUID waiting = ScheduledJob(OBJ_JOB_OF_JOBS, "Waiting");
  const SVC_GUID held = ScheduledJob(OBJ_JOB_OF_JOBS, "Held");
  // Holding the schedule should swap kPauseSchedule for kContinueSchedule, while kRunScheduled
  // stays on offer.
  ASSERT_EQ(Control(fullRequest, held, DTB_CONTROL_PAUSE_SCHEDULE), SVC_OK);
  const SVC_GUID now = Add(home_, OBJ_JOB_OF_JOBS, "Now");
  std::vector<uint8_t> runNow = Schedule();
  // The type is changed before the put, so the queued object itself is made with it.
  // ScheduledJob's callback would come too late for that, as it changes the header after the
  // schedule has been put.
  reinterpret_cast<_tagDTBPRP_QUEUE*>(runNow.data())->queueType = DTB_QUEUE_NOW;
  ASSERT_EQ(Put(engine_, now, DTB_PRP_QUEUE, runNow), SVC_OK);
  // Without a queued object the schedule commands could be missing for that reason alone, and the
  // case would prove nothing about the type.
  const std::optional<DTB_QUEUE_INFO> nowQueue = task_standin::QueueInfo(now);
  ASSERT_TRUE(nowQueue.has_value()) << "the fixture's premise: a queued object";
  ASSERT_EQ(nowQueue->scheduleType, uint32_t{DTB_QUEUE_NOW});
  // Backup jobs and their rotation.
  const SVC_GUID backup = ScheduledJob(CNT_JOB_BACKUP, "Backup");
  const SVC_GUID rotation = ScheduledJob(CNT_JOB_BACKUP, "Rotation", [](_tagDTBPRP_QUEUE& q) {
    q.queueType = DTB_QUEUE_REPEATEDLY;
    q.rotationType = 1;
    q.rotationFlags = 0x30;
  });
  // Differs from the rotation above only in the lowest bit of the flags, 0x31 against 0x30. That
  // bit alone must take kRunScheduled away, while kPauseSchedule stays.
  const SVC_GUID fixedNaming =
      ScheduledJob(CNT_JOB_BACKUP, "Fixed naming", [](_tagDTBPRP_QUEUE& q) {
        q.queueType = DTB_QUEUE_REPEATEDLY;
        q.rotationType = 1;
        q.rotationFlags = 0x31;
      });
  const SVC_GUID unscheduledBackup = Add(home_, CNT_JOB_BACKUP, "Never scheduled");
  const SVC_GUID format = Add(home_, kFormatJob, "Format");
  // Users and their home containers.
  const SVC_GUID ada = AddUser("Ada");
  const SVC_GUID fixedPassword = AddUser("Fixed password");
  // The whole record is read and written back with one field zeroed, so the rest of the user stays
  // as it was made and only kPassword should go from the menu.
  std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
  ASSERT_EQ(Get(engine_, fixedPassword, DTB_USER_RECORD_PROPERTY, &record), SVC_OK);
  Put32(record.data() + DTB_UR_MAY_CHANGE, 0);
  ASSERT_EQ(Put(engine_, fixedPassword, DTB_USER_RECORD_PROPERTY, record), SVC_OK);
  const SVC_GUID adaHome = Add(home_, CNT_USER, "Ada's home");
  const SVC_GUID otherHome = Add(home_, CNT_USER, "Other home");
  // Needs both objects to exist already, since the login carries their ids. The cases then set Ada
  // and her home, as the caller's own, against the same user seen by others and against a home
  // that is not the caller's.
  LogInAs(self, ada, adaHome);
  // The small classes.
  const SVC_GUID script = Add(root_, OBJ_SCRIPT, "Nightly script");
  const SVC_GUID report = Add(root_, OBJ_REPORT, "Monthly report");
  const SVC_GUID storage = Add(root_, kFile, "Storage");
  const SVC_GUID agent = Add(root_, kVam, "Agent");
  const SVC_GUID movable = Add(root_, kVam, "Movable agent");
  // This type is one of two conditions for kRename on an agent; the other is the profile setting
  // written at the end of the test.
  ChangePrimary(movable, [](DTBOBJ_PRI& p) { p.type = 20; });
  const SVC_GUID flagged = Add(root_, kFile, "Flagged storage");
  // The bit is added to the flags the object already has. In a view of instances it should hide
  // kBandObject, which the unflagged storage object shows there.
  ChangePrimary(flagged, [](DTBOBJ_PRI& p) { p.flags |= 0x400; });
  const SVC_GUID kept = Add(root_, kFile, "Kept storage");
  AddInstance(kept, "Kept medium");
  const SVC_GUID plainAgent = Add(root_, kVam, "Agent of kind 6");
  // With an instance of its own this agent should get kBandInstances but not kBandAgent, whereas
  // the storage object with an instance gets both.
  ChangePrimary(plainAgent, [](DTBOBJ_PRI& p) { p.type = 6; });
  AddInstance(plainAgent, "Agent medium");

  // Many cases form pairs that change one thing. The same storage object, for example, offers
  // kBandObject in a view of kind 7 and not in one of kind 1, so the kind of view must be the
  // cause.
  const std::vector<Case> cases = {
      {"a job that never ran", full, job_, {kRun, kProperties}, {kViewLog, kTaskProperties, kStop}},
      {"a job that ran before", full, ran, {kRun, kViewLog}, {}},
      {"a job another connection holds", full, lockedByOther, {}, {kRun, kViewLog}},
      {"a job the caller holds", full, lockedByCaller, {kRun}, {}},
      {"a waiting schedule",
       full,
       waiting,
       {kRun, kPauseSchedule, kRunScheduled},
       {kContinueSchedule}},
      {"a held schedule", full, held, {kContinueSchedule, kRunScheduled}, {kPauseSchedule}},
      {"a schedule to run now", full, now, {kRun}, {kPauseSchedule, kRunScheduled}},
      {"a caller who may not change the job",
       reader,
       waiting,
       {},
       {kRun, kPauseSchedule, kRunScheduled}},
      {"the task list",
       taskList,
       job_,
       {kDeleteListed, kRun},
       {kDelete, kRename, kMove, kCut, kCopy, kPaste, kOpenFolder}},
      {"a backup without rotation", full, backup, {kPauseSchedule}, {kRunScheduled}},
      {"a rotation", full, rotation, {kPauseSchedule, kRunScheduled}, {}},
      {"a rotation with fixed naming", full, fixedNaming, {kPauseSchedule}, {kRunScheduled}},
      {"a backup never scheduled", full, unscheduledBackup, {kRun}, {kRunScheduled}},
      {"a media job", full, format, {kViewLog}, {kRun, kProperties}},
      {"a user for its supervisor", full, ada, {kMove, kPaste, kDelete, kPassword}, {kRename}},
      {"a user for one who is not its supervisor",
       plain,
       ada,
       {kPassword},
       {kMove, kPaste, kDelete, kCut}},
      {"the caller's own user", self, ada, {kMove, kPaste}, {kDelete, kCut}},
      {"a user whose password is fixed", full, fixedPassword, {kDelete}, {kPassword}},
      {"the caller's own home container", self, adaHome, {kCopy}, {kDelete, kMove, kCut}},
      {"another's home container", self, otherHome, {kDelete, kMove, kCut}, {}},
      {"a script", full, script, {kRun}, {kPrintReport}},
      {"a report", full, report, {kPrintReport}, {kRun}},
      {"a storage object in a view of instances", instances, storage, {kBandObject}, {}},
      {"a storage object in another view", full, storage, {}, {kBandObject}},
      {"a storage object with an instance",
       instances,
       kept,
       {kBandObject, kBandAgent, kBandInstances},
       {}},
      {"a storage object flagged off the band", instances, flagged, {}, {kBandObject}},
      {"a storage object without one", instances, storage, {}, {kBandAgent, kBandInstances}},
      {"an agent of kind 6 with an instance",
       instances,
       plainAgent,
       {kBandInstances},
       {kBandAgent}},
      {"an agent", full, agent, {kDelete}, {kRename}},
      {"a movable agent without the setting", full, movable, {}, {kRename}},
  };
  Check(cases);

  // Written only after the first table has run, because that table expects the movable agent
  // without kRename. The second agent, whose type was not changed, shows that the setting alone is
  // not enough.
  WriteSystemProfile("isDatabaseServer=yes\nenableHyperVMove=yes\n");
  Check({{"a movable agent with the setting", full, movable, {kRename}, {}},
         {"another agent with the setting", full, agent, {}, {kRename}}});
}

TEST_F(ClassMenuTest, AJobsRunCommandsFollowItsTasksState) {
  const Viewer full = ViewerOf(kFullRights);
  const Viewer reader = ViewerOf(kFullRights & ~uint32_t{DTB_RIGHT_MODIFY});
  // The job gets a schedule as well as a task, so the cases can show that a running task withdraws
  // kRunScheduled but leaves kPauseSchedule on offer.
  ASSERT_EQ(Put(engine_, job_, DTB_PRP_QUEUE, Schedule()), SVC_OK);
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  Check({{"a running task",
          full,
          job_,
          {kTaskProperties, kPause, kStop, kPauseSchedule},
          {kRun, kContinue, kRunScheduled, kViewLog}},
         {"a running task for a reader",
          reader,
          job_,
          {kTaskProperties},
          {kPause, kStop, kPauseSchedule}}});
  // Sets the state on the task directly, without a control command. The menu should then offer
  // kContinue in place of kPause and keep kStop.
  ASSERT_EQ(DtbClsSetTaskState(task, DTB_TASK_PAUSED), SVC_OK);
  Check({{"a paused task",
          full,
          job_,
          {kTaskProperties, kContinue, kStop},
          {kPause, kRun, kRunScheduled}}});
  // Comes after the last Check because the menus need a live task, and before the wait so that the
  // task can end.
  Release(0);
  WaitForEnd();
}

// The registration table the menus read, for the length of a test.
struct InstalledTable : registration_standin::Table {
  // Installing in the constructor and removing in the destructor means that a failed ASSERT, which
  // returns early from the test, still takes the table out again.
  InstalledTable() { Install(); }
  ~InstalledTable() { Remove(); }
};

TEST_F(ClassMenuTest, TheNetworkSideOffersItsCommandsByRegistrationAndView) {
  InstalledTable table;
  const Viewer full = ViewerOf(kFullRights);
  const Viewer noDelete = ViewerOf(kFullRights & ~uint32_t{DTB_RIGHT_DELETE});
  const Viewer reader = ViewerOf(kFullRights & ~uint32_t{DTB_RIGHT_MODIFY});
  const Viewer instances = ViewerOf(kFullRights, 7);
  const Viewer other = ViewerOf(kFullRights);

  const SVC_GUID network = Add(root_, kNetwork, "Network");
  const SVC_GUID workgroup = Add(network, kWorkgroup, "Workgroup");
  const SVC_GUID lockedGroup = Add(network, kWorkgroup, "Locked workgroup");
  const _tagDTBRQU otherRequest = ClientRequest(other.connection);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsLockObject(&otherRequest, &lockedGroup), SVC_OK);
  }

  // Four states of a machine follow: registered and ready, registered but not ready, not
  // registered at all, and not registered but with an image. A fifth machine is ready and also has
  // a recovery object beneath it.
  const SVC_GUID ready = Add(workgroup, kMachine, "Ready node");
  const SVC_GUID readyDevices = Add(ready, kDevices, "Devices");
  const SVC_GUID busy = Add(workgroup, kMachine, "Node not ready");
  const SVC_GUID busyDevices = Add(busy, kDevices, "Devices");
  const SVC_GUID gone = Add(workgroup, kMachine, "Unregistered node");
  const SVC_GUID goneDevices = Add(gone, kDevices, "Devices");
  const SVC_GUID imaged = Add(workgroup, kMachine, "Unregistered node with an image");
  const SVC_GUID recoverable = Add(workgroup, kMachine, "Node with a recovery service");
  // This property is all that sets the machine apart from the other unregistered one, so it must
  // be what brings kRecover into the menu.
  std::vector<uint8_t> imageTime(4);
  Put32(imageTime.data(), 1800000000u);
  ASSERT_EQ(Put(engine_, imaged, kImageTime, imageTime), SVC_OK);
  // Declared outside the block because the recovery object, which can be added only after its
  // machine, is later registered under the same node.
  SVC_GUID nodeC{{3, 3, 3, 3}};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    const SVC_GUID nodeA{{1, 1, 1, 1}};
    const SVC_GUID nodeB{{2, 2, 2, 2}};
    table.Register(nodeA, ready, ready, kMachine, 0);
    // The only row given flags of its own. With DTB_REG_FLAG_ACCEPTED alone the machine counts as
    // not ready, so the device scan and the band command should be missing.
    table.Register(nodeB, busy, busy, kMachine, 0, DTB_REG_FLAG_ACCEPTED);
    table.Register(nodeC, recoverable, recoverable, kMachine, 0);
  }
  const SVC_GUID recovery = Add(recoverable, kRecoveryClass, "Recovery");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The row names the recovery object first and its machine second, where a machine's own row
    // names the machine twice. Register hands back the row, so the service id is set while the
    // guard is still held.
    table.Register(nodeC, recovery, recoverable, kRecoveryClass, 0).serviceId = kRecoveryService;
  }

  Check({
      // Rights, flags and the lock prune what the classes offer.
      {"a workgroup without the delete right", noDelete, workgroup, {kRename, kMove}, {kDelete}},
      {"a workgroup another connection locked",
       full,
       lockedGroup,
       {kPaste},
       {kCut, kCopy, kDelete, kMove, kRename}},
      // The band command survives only in a view of instances.
      {"the network in a view of instances", instances, network, {kBandObject}, {}},
      {"a workgroup in a view of instances", instances, workgroup, {kBandObject}, {}},
      {"a workgroup in a plain view", full, workgroup, {}, {kBandObject}},
      // A device scan needs a ready machine and the modify right.
      {"the devices of a ready machine", full, readyDevices, {kScanDevices}, {}},
      {"the same without modify", reader, readyDevices, {}, {kScanDevices}},
      {"the devices of a machine not ready", full, busyDevices, {}, {kScanDevices}},
      {"the devices of an unregistered machine", full, goneDevices, {}, {kScanDevices}},
      // Machines.
      {"a ready machine in a view of instances",
       instances,
       ready,
       {kBandObject, kRename},
       {kStop, kRecover}},
      {"a machine in a plain view", full, ready, {}, {kRename, kStop}},
      {"a machine not ready", instances, busy, {}, {kBandObject}},
      {"an unregistered machine without an image", full, gone, {}, {kRecover}},
      {"an unregistered machine with an image", full, imaged, {kRecover}, {}},
      {"a machine whose recovery service is ready", full, recoverable, {kRecover}, {}},
  });
}

TEST_F(ClassMenuTest, AMediaActionContainerStaysHiddenInAViewOfMediaActions) {
  const SVC_GUID actions = Add(root_, kMediaActions, "Media actions");
  // The same container is read through two views that differ only in kind, 11 and 1, so the flag
  // must follow the view and not the object. The u suffix gives both pairs one type, which the
  // braced list needs.
  for (const auto& [kind, hidden] : {std::pair{11u, true}, std::pair{1u, false}}) {
    SCOPED_TRACE(kind);
    const Viewer viewer = ViewerOf(kFullRights, kind);
    _tagDTBRQU request{};
    ASSERT_EQ(DtbClsGetRequest(viewer.connection, viewer.view, &request), SVC_OK);
    // Starts zeroed, so a failed read leaves the flag clear and the case that expects a hidden
    // container fails too.
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // Uses the viewer's request and not engine_, because the kind of view the handler has to
      // look at comes with the request.
      EXPECT_EQ(DtbClsGetObject(&request, &actions, 0, &object), SVC_OK);
    }
    SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
    EXPECT_EQ((object.flags & 0x100) != 0, hidden);
  }
}

TEST_F(ClassMenuTest, AWorkgroupAddsItsPageToWhatItsBaseOffers) {
  const SVC_GUID network = Add(root_, kNetwork, "Network");
  const SVC_GUID workgroup = Add(network, kWorkgroup, "Workgroup");
  for (const auto& [id, shown] : {std::pair{workgroup, true}, std::pair{network, false}}) {
    DTBPAGE pages{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetPages(&engine_, &id, &pages), SVC_OK);
    }
    const uint32_t* begin = pages.ids;
    // The count is capped at the size of the array, so a count that is too large cannot send the
    // search past its end.
    const uint32_t* end = begin + std::min<uint32_t>(pages.count, DTB_PAGES);
    EXPECT_EQ(std::find(begin, end, 0x20010C02u) != end, shown) << shown;
  }
}

// What a removable drive's handler takes from the commands a drive's menu holds when it runs.
TEST_F(ClassMenuTest, ARemovableDriveDropsTheLoaderAndCleaningCommands) {
  constexpr uint32_t kEject = 0xFF8404;
  constexpr uint32_t kInLoader = 0xFF8408;
  constexpr uint32_t kClean = 0xFF840E;
  const SVC_GUID host = Add(root_, CNT_DRV_MACHINE, "alpha");  // drives stand on a host
  // With 0 the drive keeps kEject, with 1 it loses it; the loader and cleaning commands should go
  // in both rounds.
  for (const uint32_t noEject : {0u, 1u}) {
    SCOPED_TRACE(noEject);
    const SVC_GUID drive = Add(host, OBJ_PHY_REMOVABLE, noEject != 0 ? "Fixed" : "Ejecting");
    ChangePrimary(drive, [noEject](DTBOBJ_PRI& p) { p.otherInfo[17] = noEject; });
    // The handler edits the array it is given, so the three commands are put in beforehand to
    // stand for a menu already built. The remaining entries are zero, which leaves room for what
    // the handler adds.
    uint32_t commands[DTB_CTX_ENTRIES] = {kEject, kInLoader, kClean};
    DTBOBJ_PRI primary{};
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // Read after ChangePrimary, so the record handed to the handler already carries this round's
      // value in otherInfo[17].
      ASSERT_EQ(DtbClsReadPrimary(&engine_, &drive, &primary), SVC_OK);
      DTB_CONTEXT_CALL call{
          &engine_,   EntGetClassEx(OBJ_PHY_REMOVABLE), &drive, &object, commands, &primary,
          kFullRights};
      EXPECT_EQ(PrvGetContextInfo_OBJ_PHY_REMOVABLE(&call), SVC_OK);
    }
    const Commands menu(commands, commands + DTB_CTX_ENTRIES);
    // Counting, unlike the search in Check, also catches a command that is listed twice.
    EXPECT_EQ(std::count(menu.begin(), menu.end(), kEject), noEject != 0 ? 0 : 1);
    EXPECT_EQ(std::count(menu.begin(), menu.end(), kInLoader), 0);
    EXPECT_EQ(std::count(menu.begin(), menu.end(), kClean), 0);
    // kCut was not among the three commands put in, so finding it once shows that the handler also
    // ran its base's, into the same array.
    EXPECT_EQ(std::count(menu.begin(), menu.end(), kCut), 1) << "the base's commands stay";
  }
}

}  // namespace
