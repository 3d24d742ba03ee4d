// The class-driver registry, the class messages and their begin bits, the default class
// handler and the per-task class data.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "handle_int.h"
#include "obj_fixture.h"
#include "task_catalog.h"

namespace {

using obj_fixture::OdsTest;

// A driver that answers the begin backup of one class with a status and counts its calls.
struct MessageDriver {
  // The driver's entry is a static function without an object of its own, so everything a test
  // sets or reads back stands in static members. A begin backup for this class is answered with
  // `failure`. The value ODS_CLASS_COUNT, one past the last class, matches no class, so no begin
  // fails until a test names one.
  static std::atomic<uint32_t> failingClass;
  static std::atomic<uint32_t> failure;
  // Counts begin and end messages together, so a test that wants one walk alone stores 0 before
  // it.
  static std::atomic<uint32_t> calls;
  // The class of the latest message; after a complete walk it tells in which direction the walk
  // went.
  static std::atomic<uint32_t> lastClass;
  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case IOCMD_ODS_BEGIN_BACKUP:
      case IOCMD_ODS_END_BACKUP:
        // Counted before the failure is looked at, so a refused begin counts as a call as well.
        calls.fetch_add(1);
        lastClass.store(arguments[1].value.u32);
        // Only the begin can fail: the end message of the same class is still answered with
        // SVC_OK.
        if (command == IOCMD_ODS_BEGIN_BACKUP && arguments[1].value.u32 == failingClass.load()) {
          return failure.load();
        }
        return SVC_OK;
      default:
        return SVC_NOT_HANDLED;
    }
  }
};
std::atomic<uint32_t> MessageDriver::failingClass;
std::atomic<uint32_t> MessageDriver::failure;
std::atomic<uint32_t> MessageDriver::calls;
std::atomic<uint32_t> MessageDriver::lastClass;

class ClassRegistryTest : public OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    // A record made directly, without a task handle: the class messages and class data functions
    // take the record itself. Each test gets a new one, whose class bits start clear.
    task_ = std::make_unique<_tagODSTSK>();
    // Static members outlive a test, so what the last test left is reset here. `failure` needs no
    // reset, as it is read only for a class equal to failingClass.
    MessageDriver::calls.store(0);
    MessageDriver::failingClass.store(ODS_CLASS_COUNT);
  }
  void TearDown() override {
    // The driver goes while the module still runs; tests that started none leave driver_ at 0 and
    // skip this.
    if (driver_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(driver_));
    OdsTest::TearDown();
  }
  // The ASSERTs return from this method only, so a caller has to wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop its own test as well.
  void StartDriver() {
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "messages", ODS_AGENT_INSTANCE_TYPE, 0,
                                         MessageDriver::Entry, &driver_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(driver_, 0), SVC_OK);
  }
  // Counts classes, not bits: each class has one word in classBits, and a word adds 1 at most.
  uint32_t BitsSet(uint32_t bit) const {
    uint32_t set = 0;
    for (uint32_t word : task_->classBits) set += (word & bit) != 0 ? 1 : 0;
    return set;
  }
  std::unique_ptr<_tagODSTSK> task_;
  SVC_HANDLE driver_ = 0;
};

TEST_F(ClassRegistryTest, RegistrationKeepsTheFirstDriverOfAClass) {
  // No instance is started for either handle: the registry is tested on storing and comparing
  // handles alone.
  const SVC_HANDLE one = 0x100010000001ull;
  const SVC_HANDLE two = 0x100010000002ull;
  // The steps build on one another and cannot be reordered: each meets the slot the step before it
  // left. Class 4095 is taken by `one`, survives the second registration and the foreign
  // deregistration, and is emptied by its owner. Deregistering the empty slot again is still
  // SVC_OK.
  const struct {
    const char* what;
    bool registering;
    SVC_HANDLE instance;
    uint32_t classId;
    uint32_t status;
    SVC_HANDLE slotAfter;
  } steps[] = {
      {"class 4096 is out of range", true, one, 4096, ODS_STATUS_BAD_CLASS, 0},
      {"class 4095 registers", true, one, 4095, SVC_OK, one},
      {"a second registration of 4095", true, two, 4095, ODS_STATUS_CLASS_TAKEN, one},
      {"the same instance again", true, one, 4095, ODS_STATUS_CLASS_TAKEN, one},
      {"another instance's handle", false, two, 4095, ODS_STATUS_BAD_CLASS, one},
      {"the owner deregisters", false, one, 4095, SVC_OK, 0},
      {"an empty slot", false, one, 4095, SVC_OK, 0},
      {"deregistering class 4096", false, one, 4096, ODS_STATUS_BAD_CLASS, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint32_t status = step.registering ? OdsClsRegisterClass(&step.instance, step.classId)
                                             : OdsClsDeregisterClass(&step.instance, step.classId);
    EXPECT_EQ(status, step.status);
    // The lookup is made for class 4096 too, where it must answer 0 instead of reading beyond the
    // slots.
    EXPECT_EQ(OdsClsGetClassDriverHandle(step.classId), step.slotAfter);
  }
  // Starts at 7 so that the 0 checked below can only come from the call, which clears the result
  // when the class has no driver.
  SVC_HANDLE found = 7;
  EXPECT_EQ(PrvGetClassDriver(4095, &found), ODS_STATUS_BAD_CLASS);
  EXPECT_EQ(found, 0u);
}

TEST_F(ClassRegistryTest, TheAgentRegistersItsClassesAndPinsWork) {
  EXPECT_EQ(OdsClsGetClassDriverHandle(testagent::kFileClass), agent_);
  EXPECT_EQ(OdsClsGetClassDriverHandle(testagent::kDirectoryClass), agent_);
  // OdsClsGetClassEx hands out the driver's instance with a reference on it, and OdsClsPutClassEx
  // gives that reference back and sets the pointer to null. Each successful get needs its put.
  _tagSYSINS* pin = nullptr;
  ASSERT_EQ(OdsClsGetClassEx(nullptr, 0, testagent::kFileClass, &pin), SVC_OK);
  uint32_t pins = 0;
  EXPECT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_INSTANCE, agent_, &pins), SVC_OK);
  // A lower bound only, since others may hold references to the agent at the same time.
  EXPECT_GE(pins, 1u);
  EXPECT_EQ(OdsClsPutClassEx(nullptr, 0, testagent::kFileClass, &pin), SVC_OK);
  EXPECT_EQ(pin, nullptr);
  // Nobody registered class 0x604: the get fails and leaves no pointer, so there is nothing to put
  // back.
  EXPECT_EQ(OdsClsGetClassEx(nullptr, 0, 0x604, &pin), ODS_STATUS_BAD_CLASS);
  EXPECT_EQ(pin, nullptr);
  // Stopping the agent takes its classes out.
  ASSERT_EQ(SvcStopInstance(agent_), SVC_OK);
  EXPECT_EQ(OdsClsGetClassDriverHandle(testagent::kFileClass), 0u);
}

TEST_F(ClassRegistryTest, ABeginWalkWithoutDriversSetsEveryBitAndTheEndClearsThem) {
  // With the agent stopped its classes are out of the registry and the walk finds no driver to
  // ask. A class without a driver counts as begun, hence the full ODS_CLASS_COUNT bits below.
  ASSERT_EQ(SvcStopInstance(agent_), SVC_OK);
  EXPECT_EQ(PrvSendBeginClassMessage(IOCMD_ODS_BEGIN_BACKUP, task_.get(), task_->classBits,
                                     ODS_BEGIN_BACKUP),
            SVC_OK);
  EXPECT_EQ(BitsSet(ODS_BEGIN_BACKUP), ODS_CLASS_COUNT);
  // The walk touches the bit it was given and leaves the other begin bits of the same words alone.
  EXPECT_EQ(BitsSet(ODS_BEGIN_RESTORE), 0u);
  EXPECT_EQ(
      PrvSendEndClassMessage(IOCMD_ODS_END_BACKUP, task_.get(), task_->classBits, ODS_BEGIN_BACKUP),
      SVC_OK);
  EXPECT_EQ(BitsSet(ODS_BEGIN_BACKUP), 0u);
}

TEST_F(ClassRegistryTest, AFailingBeginStopsTheWalkAtItsClass) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  // The gaps are intended: classes 0 to 4 and 6 to 9 are not this driver's, yet they must get
  // their bits on the way to class 10.
  for (uint32_t classId : {5u, 10u, 11u}) ASSERT_EQ(OdsClsRegisterClass(&driver_, classId), SVC_OK);
  MessageDriver::failingClass.store(10);
  MessageDriver::failure.store(7);
  EXPECT_EQ(PrvSendBeginClassMessage(IOCMD_ODS_BEGIN_BACKUP, task_.get(), task_->classBits,
                                     ODS_BEGIN_BACKUP),
            7u);
  // The walk goes upwards: classes 0 to 9 are marked, class 10 refused with 7 and stays unmarked,
  // and from 11 on nothing was reached. The bits thus tell exactly how far the begin came.
  for (uint32_t classId = 0; classId < 20; ++classId) {
    EXPECT_EQ((task_->classBits[classId] & ODS_BEGIN_BACKUP) != 0, classId < 10) << classId;
  }
  EXPECT_EQ(MessageDriver::calls.load(), 2u);  // classes 5 and 10; 11 gets nothing
  // The walk again after the fault: classes with the bit are skipped.
  MessageDriver::failure.store(SVC_NOT_HANDLED);
  // failingClass is still 10, so this time class 10 answers SVC_NOT_HANDLED. Class 5 has its bit
  // from the first walk and is not asked again.
  MessageDriver::calls.store(0);
  EXPECT_EQ(PrvSendBeginClassMessage(IOCMD_ODS_BEGIN_BACKUP, task_.get(), task_->classBits,
                                     ODS_BEGIN_BACKUP),
            SVC_OK);
  EXPECT_EQ(MessageDriver::calls.load(), 2u);  // 10 answering 3 counts as begun, then 11
  EXPECT_EQ(BitsSet(ODS_BEGIN_BACKUP), ODS_CLASS_COUNT);
  // The end walk goes downwards and reaches every registered class once.
  MessageDriver::calls.store(0);
  EXPECT_EQ(
      PrvSendEndClassMessage(IOCMD_ODS_END_BACKUP, task_.get(), task_->classBits, ODS_BEGIN_BACKUP),
      SVC_OK);
  EXPECT_EQ(MessageDriver::calls.load(), 3u);
  // Downwards the driver hears 11, 10 and 5, so the last class seen is 5; an upward walk would
  // leave 11 here.
  EXPECT_EQ(MessageDriver::lastClass.load(), 5u);
  for (uint32_t classId : {5u, 10u, 11u})
    EXPECT_EQ(OdsClsDeregisterClass(&driver_, classId), SVC_OK);
}

TEST_F(ClassRegistryTest, TheDefaultHandlerServesStreamsAndRefusesTheRest) {
  // `stream` goes in and `streamAfter` must come out in the same argument. Streams count up to 16:
  // 0 gives 1, 15 gives 16, and 16 gives the end status with the number unchanged. Refused
  // commands leave the argument as it was.
  const struct {
    uint32_t command;
    uint32_t stream;
    uint32_t status;
    uint32_t streamAfter;
  } cases[] = {
      {IOCMD_ODS_NEXT_STREAM, 0, SVC_OK, 1},
      {IOCMD_ODS_NEXT_STREAM, 15, SVC_OK, 16},
      {IOCMD_ODS_NEXT_STREAM, 16, ODS_STATUS_END_OF_OBJECT, 16},
      {IOCMD_CONFIGURATION, 0, SVC_BAD_ARGUMENT, 0},
      {IOCMD_ODS_BEGIN_BACKUP, 0, SVC_NOT_HANDLED, 0},
      {IOCMD_ODS_SCAN_BEGIN, 0, SVC_NOT_HANDLED, 0},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << one.command << " " << one.stream);
    SVC_VARIANT arguments[2]{};
    arguments[0].type = SVC_VT_POINTER;
    arguments[1].type = SVC_VT_UINT32;
    // The second argument is input and output at once; the first is a pointer argument left null.
    arguments[1].value.u32 = one.stream;
    EXPECT_EQ(OdsClsClassIoCommand(nullptr, one.command, arguments), one.status);
    EXPECT_EQ(arguments[1].value.u32, one.streamAfter);
    if (one.status == SVC_OK) {
      // It went in as SVC_VT_UINT32, so the new type shows that a success rewrites the type of the
      // argument along with its value.
      EXPECT_EQ(arguments[1].type, uint32_t{SVC_VT_NUMBER});
    }
  }
}

TEST_F(ClassRegistryTest, ClassDataIsKeptPerTaskAndClass) {
  // A second task that is never written to, to show that the value of class 0x603 belongs to one
  // task and not to the class.
  auto other = std::make_unique<_tagODSTSK>();
  EXPECT_EQ(OdsClsSetClassData(task_.get(), 0x603, 0x1122334455667788ull), SVC_OK);
  // Storing for a class out of range or for a null task answers SVC_OK but keeps nothing; the
  // reads below find 0 there. A caller cannot tell from the status that its value was dropped.
  EXPECT_EQ(OdsClsSetClassData(task_.get(), 4096, 9), SVC_OK);
  EXPECT_EQ(OdsClsSetClassData(nullptr, 1, 9), SVC_OK);
  const struct {
    _tagODSTSK* task;
    uint32_t classId;
    uint64_t value;
  } cases[] = {
      {task_.get(), 0x603, 0x1122334455667788ull},
      {task_.get(), 0x602, 0},
      {task_.get(), 4096, 0},
      {other.get(), 0x603, 0},
      {nullptr, 0x603, 0},
  };
  for (const auto& one : cases) {
    // A value none of the cases expects, so a read that left the output alone would show. Reads
    // without stored data have to write 0.
    uint64_t value = 77;
    EXPECT_EQ(OdsClsGetClassData(one.task, one.classId, &value), SVC_OK);
    EXPECT_EQ(value, one.value);
  }
  // The 64-bit value is kept as a pointer variant, all of its bits intact.
  EXPECT_EQ(task_->classData[0x603].type, uint32_t{SVC_VT_POINTER});
  EXPECT_EQ(OdsClsGetClassData(task_.get(), 0x603, nullptr), SVC_OK);
}

}  // namespace

namespace {

TEST_F(ClassRegistryTest, CatalogReadsNeedTheTaskView) {
  _tagDTBOBJECT record{};
  _tagDTBPATH path{};
  const SVC_GUID id{};
  auto viewless = std::make_unique<_tagODSTSK>();
  auto unknownView = std::make_unique<_tagODSTSK>();
  unknownView->taskView = 0x600020000077ull;  // no such view
  // A null task and a task whose view is 0 are refused alike, before any catalog work. The cast
  // gives both list elements one type; a bare nullptr would not let the list's type be deduced.
  for (_tagODSTSK* task : {static_cast<_tagODSTSK*>(nullptr), viewless.get()}) {
    EXPECT_EQ(OdsClsGetObject(task, &id, &record), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OdsClsGetPath(task, &id, sizeof path, &path), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OdsClsGetFirstChildObject(task, 1, &id, &record), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OdsClsGetNextChildObject(task, 1, &record), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OdsClsFindObjectByName(task, 1, &id, "x", &record), SVC_BAD_ARGUMENT);
    EXPECT_EQ(OdsClsFindObjectByClassId(task, 0, &id, 0x603, &record), SVC_BAD_ARGUMENT);
  }
  // A view the catalog client does not know: its status comes back, nothing is written.
  record.classId = 0xABCD;
  // The first call's status serves as the expected one for the other two, so the test does not
  // depend on which error the catalog client gives.
  const uint32_t get = OdsClsGetObject(unknownView.get(), &id, &record);
  EXPECT_NE(get, SVC_OK);
  EXPECT_EQ(OdsClsFindObjectByClassId(unknownView.get(), 0, &id, 0x603, &record), get);
  EXPECT_EQ(OdsClsFindObjectByName(unknownView.get(), 1, &id, "x", &record), get);
  // The marker set before the calls is still there: a failed read leaves the caller's record
  // untouched.
  EXPECT_EQ(record.classId, 0xABCDu);
}

}  // namespace

namespace {

// A driver of classes 0 to 7 that refuses the begin verify of class 7 and records, in order,
// every verify command it gets.
struct VerifyDriver {
  // The highest of the registered classes, so all the lower ones have begun when the refusal
  // comes.
  static constexpr uint32_t kRefusing = 7;
  static constexpr uint32_t kRefusal = 4711;
  // Guards the list of Seen(); both the driver's entry and the test's comparison take it.
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Each pair is a command and its class, in the order of arrival.
  static std::vector<std::pair<uint32_t, uint32_t>>& Seen() {
    static std::vector<std::pair<uint32_t, uint32_t>> seen;
    return seen;
  }
  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case IOCMD_ODS_BEGIN_VERIFY:
      case IOCMD_ODS_END_VERIFY: {
        const uint32_t classId = arguments[1].value.u32;
        std::lock_guard<std::mutex> hold(Mutex());
        Seen().push_back({command, classId});
        return command == IOCMD_ODS_BEGIN_VERIFY && classId == kRefusing ? kRefusal : SVC_OK;
      }
      default:
        return SVC_NOT_HANDLED;
    }
  }
};

// Classes 0 to 6 began when class 7 refused: they are ended from 6 down to 0 and the refusal
// is the message's answer; the task is not marked as verifying.
TEST_F(ClassRegistryTest, ARefusedBeginVerifyEndsTheClassesThatBegan) {
  // The list is static and would otherwise still hold the entries of an earlier run in this
  // process.
  VerifyDriver::Seen().clear();
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "verify", ODS_AGENT_INSTANCE_TYPE, 0, VerifyDriver::Entry,
                                       &driver_),
            SVC_OK);
  ASSERT_EQ(SvcStartInstance(driver_, 0), SVC_OK);
  for (uint32_t classId = 0; classId <= VerifyDriver::kRefusing; ++classId) {
    ASSERT_EQ(OdsClsRegisterClass(&driver_, classId), SVC_OK);
  }
  // The task is allocated against the test's catalog calls; they have to be in place before
  // PrvAllocateOdsTask and are taken out only after the task is released.
  PrvOdsSetCatalogCalls(&task_catalog::kCalls);
  {
    // The block ends the pin on the support instance as soon as its object id is set, before the
    // task is allocated.
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    support->objectId = SVC_GUID{{0x1002, 9, 9, 9}};
  }
  const SVC_GUID job{{0x1002, 8, 8, 8}};
  _tagDTBTKT ticket{};
  SVC_HANDLE task = 0;
  ASSERT_EQ(PrvAllocateOdsTask(0, &job, 0x55, 0x99, 0, 0, &ticket, &task), SVC_OK);
  EXPECT_EQ(PrvOdsTaskMessage(ODS_MSG_BEGIN_VERIFY, task), VerifyDriver::kRefusal);
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  for (uint32_t classId = 0; classId <= VerifyDriver::kRefusing; ++classId) {
    expected.push_back({IOCMD_ODS_BEGIN_VERIFY, classId});
  }
  // The comparison sees 7 first and the body 6; the last body run has class 0. Class 7 gets no end
  // since it never began, which makes 8 begins and 7 ends.
  for (uint32_t classId = VerifyDriver::kRefusing; classId-- > 0;) {
    expected.push_back({IOCMD_ODS_END_VERIFY, classId});
  }
  {
    std::lock_guard<std::mutex> hold(VerifyDriver::Mutex());
    EXPECT_EQ(VerifyDriver::Seen(), expected);
  }
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(task, &record), SVC_OK);
  // The ends must also take back the bits of classes 0 to 6, so every class of the task is looked
  // at.
  for (uint32_t classId = 0; classId < ODS_CLASS_COUNT; ++classId) {
    EXPECT_EQ(record->classBits[classId].load() & ODS_BEGIN_VERIFY, 0u) << classId;
  }
  EXPECT_EQ(record->verify, 0u);
  // The reference from PrvGetOdsTaskEx is given back before the task is released.
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(task, &record));
  EXPECT_EQ(PrvReleaseOdsTask(task, 0), SVC_OK);
  PrvOdsSetCatalogCalls(nullptr);
  // Stopping this driver only changes its load state, so its classes are taken out here, before
  // TearDown releases the instance.
  for (uint32_t classId = 0; classId <= VerifyDriver::kRefusing; ++classId) {
    EXPECT_EQ(OdsClsDeregisterClass(&driver_, classId), SVC_OK);
  }
}

}  // namespace
