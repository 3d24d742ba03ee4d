// The shadow-copy agent manager's driver beside the data stream in one process, on stand-in
// worlds of several versions: autodetection, registration held back while the manager
// initialises, the classes and service its start registers, the class commands its empty tree
// answers, what leaves its guarded boundaries, the mapping of shadow-copy results, and who may
// ask its pieces service.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "kpiecesmanager.h"
#include "ods++/kvampieces.h"
#include "osux_fixture.h"
#include "stranger_table.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/pinned.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// ---- Autodetection ----

// Each build's own rule is tabled in its build test; this is the newer build's.
#if KR_VAM_VSS == 60

struct DetectRow {
  int major;
  int minor;
  uint32_t status;
};

class VamDetectTest : public VamTest, public ::testing::WithParamInterface<DetectRow> {
 protected:
  std::string WorldVersion() const override { return Version(GetParam().major, GetParam().minor); }
};

TEST_P(VamDetectTest, OnlyWindowsSixAndLaterGetAnInstance) {
  SVC_VARIANT arguments[8]{};
  EXPECT_EQ(vam::IoEntry(nullptr, IOCMD_AUTODETECT, arguments), GetParam().status);
  if (GetParam().status != SVC_OK) return;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, vam::kShortName, "v601", &v60_), SVC_OK);
  EXPECT_NE(Manager(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Versions, VamDetectTest,
                         ::testing::Values(DetectRow{5, 2, SVC_NOT_SUPPORTED},
                                           DetectRow{5, 255, SVC_NOT_SUPPORTED},
                                           DetectRow{6, 0, SVC_OK}, DetectRow{6, 1, SVC_OK}));
#endif

// ---- Registration and start ----

TEST_F(VamTest, RegistrationWaitsForTheManagersInitialisationWhichItsStartBegins) {
  InitGate::Set(false);
  vam::SetInitializeHook(InitGate::Wait);
  const int entered = InitGate::Entered();
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, vam::kShortName, "v601", &v60_), SVC_OK);
  std::vector<SVC_VARIANT> arguments;
  EXPECT_EQ(Command(IOCMD_PRE_REGISTER, &arguments), SVC_NOT_RUNNING);
  // The kernel names the instance (its profile section) only once the allocation has returned:
  // nothing of the initialisation runs before the start.
  EXPECT_EQ(InitGate::Entered(), entered);
  ASSERT_EQ(SvcStartInstance(v60_, 0), SVC_OK);
  ASSERT_TRUE(InitGate::WaitEntered(entered + 1));
  EXPECT_EQ(Command(IOCMD_PRE_REGISTER, &arguments), SVC_NOT_RUNNING);
  InitGate::Set(true);
  Manager()->JoinInitialize();
  EXPECT_EQ(InitGate::Entered(), entered + 1);
  // The base's answer, which registration counts as success.
  EXPECT_EQ(Command(IOCMD_PRE_REGISTER, &arguments), SVC_NOT_HANDLED);
}

TEST_F(VamTest, StartRegistersTheServiceAndTheThreeClasses) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  SVC_HANDLE served = 0;
  EXPECT_EQ(SvcGetServiceInstance(vam::kServiceId, &served), SVC_OK);
  EXPECT_EQ(served, v60_);
  for (uint32_t classId : {vam::kClassContainer, vam::kClassObject, vam::kClassPathMapper}) {
    EXPECT_EQ(OdsClsGetClassDriverHandle(classId), v60_) << classId;
  }
  ASSERT_EQ(SvcStopInstance(v60_), SVC_OK);
  EXPECT_NE(SvcGetServiceInstance(vam::kServiceId, &served), SVC_OK);
  for (uint32_t classId : {vam::kClassContainer, vam::kClassObject, vam::kClassPathMapper}) {
    EXPECT_EQ(OdsClsGetClassDriverHandle(classId), 0u) << classId;
  }
  ASSERT_EQ(SvcStartInstance(v60_, 0), SVC_OK);
}

TEST_F(VamTest, AnInstanceNeedsTheMessageCatalog) {
  fs::remove(ProgramDirectory() / "resource" / "krxxxvam.msg");
  EXPECT_NE(SvcAllocateInstance(0, INSTANCE_ANY, vam::kShortName, "v601", &v60_), SVC_OK);
  v60_ = 0;
}

// ---- Class commands of a tree without objects ----

struct CommandRow {
  uint32_t command;
  uint32_t status;
};

// The driver's manager has its root, and no writer of this world gives its containers an
// object.
TEST_F(VamTest, ATreeWithoutObjectsAnswersEveryClassCommand) {
  ASSERT_NO_FATAL_FAILURE(LeaveOutEventLogs());
  ASSERT_NO_FATAL_FAILURE(StartManager());
  _tagODSOBJECT object{};
  const CommandRow rows[] = {
      {IOCMD_ODS_OBJECT_READ, SVC_NOT_HANDLED},
      {IOCMD_ODS_OBJECT_WRITE, SVC_NOT_HANDLED},
      // A scan command without its scan record is refused; a scan's close is served.
      {IOCMD_ODS_SCAN_BEGIN, SVC_BAD_ARGUMENT},
      {IOCMD_ODS_SCAN_NEXT, SVC_BAD_ARGUMENT},
      {IOCMD_ODS_SCAN_END, SVC_OK},
      // An object of no path: an open or close outside a backup does nothing, its data has no
      // object to go to.
      {IOCMD_ODS_OBJECT_OPEN, SVC_OK},
      {IOCMD_ODS_OBJECT_CLOSE, SVC_OK},
      {IOCMD_ODS_SERVICE_READ, SVC_NOT_FOUND},
      {IOCMD_ODS_SERVICE_WRITE, SVC_NOT_FOUND},
      // The mapping is served; a request without its path and output texts is refused.
      {vam::kIoMapSnapshotPath, SVC_BAD_ARGUMENT},
      // The data stream's default answer, no stream for an object it never opened.
      {IOCMD_ODS_NEXT_STREAM, 3085},
  };
  const auto send = [&](const CommandRow& row, void* pointer) {
    std::vector<SVC_VARIANT> arguments(8);
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = pointer;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = vam::kClassContainer;
    EXPECT_EQ(Command(row.command, &arguments), row.status) << std::hex << row.command;
  };
  for (const CommandRow& row : rows) send(row, &object);
  // The configuration goes to the root, where no top-level container owns the page; a type of
  // no configuration is refused.
  for (const auto& [type, status] :
       {std::pair<uint32_t, uint32_t>{1, SVC_OK}, {2, SVC_OK}, {3, SVC_NOT_HANDLED}}) {
    std::vector<SVC_VARIANT> arguments(8);
    for (SVC_VARIANT& argument : arguments) argument.type = SVC_VT_NUMBER;
    arguments[0].value.u32 = type;
    arguments[3].type = SVC_VT_POINTER;
    EXPECT_EQ(Command(vam::kIoConfig, &arguments), status) << type;
  }
  // A task's signals, in the order the data stream sends them, on a task of the data stream
  // (of a verify job, whose verify makes a context of its own).
  _tagODSTSK* const task = NewTask(vam::kJobClassVerifyJob);
  const CommandRow signals[] = {
      {IOCMD_ODS_BEGIN_BACKUP, SVC_OK},      {IOCMD_ODS_BEGIN_SNAPSHOT, SVC_OK},
      {IOCMD_ODS_END_SNAPSHOT, SVC_OK},      {IOCMD_ODS_END_BACKUP, SVC_OK},
      {IOCMD_ODS_BEGIN_RESTORE, SVC_OK},     {IOCMD_ODS_END_RESTORE, SVC_OK},
      {IOCMD_ODS_BEGIN_VERIFY, SVC_OK},      {IOCMD_ODS_END_VERIFY, SVC_OK},
      {IOCMD_ODS_RESTORE_SELECTION, SVC_OK},
  };
  for (const CommandRow& row : signals) send(row, task);
}

// ---- The driver's tree on a world with writers ----

// The registry's and the management instrumentation's writers of the system state, a
// lightweight directory instance, the event-log writer (a table's in the older build only) and
// a writer no table knows.
class VamWritersTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    const std::string component = "[component]\ntype=2\nname=Registry\n";
    return {
        {"vss",
         vam_test::WriterSection("{22222222-0000-0000-0000-000000000004}",
                                 "{afbab4a2-367d-4d15-a586-71dbb18f8485}", "Registry Writer",
                                 component) +
             vam_test::WriterSection("{22222222-0000-0000-0000-000000000007}",
                                     "{a6ad56c2-b509-4e6c-bb19-49d8f43532f0}", "WMI Writer") +
             vam_test::WriterSection("{22222222-0000-0000-0000-000000000019}",
                                     "{dd846aaa-a1b6-42a8-aaf8-03dcb6114bfd}",
                                     "ADAM (inst1) Writer") +
             vam_test::WriterSection("{22222222-0000-0000-0000-000000000009}",
                                     "{eee8c692-67ed-4250-8d86-390603070d00}", "Event Log Writer") +
             vam_test::WriterSection("{22222222-0000-0000-0000-0000000000ff}",
                                     "{0fffffff-0000-0000-0000-00000000ffff}", "Nobody's Writer")}};
  }

  // What a scan of the path below the machine lists, in order.
  std::vector<std::string> Listed(std::vector<uint32_t> const& names) {
    _tagDTBPATH path{};
    _tagDTBCOMP host{};
    host.classId = 1027;
    std::strcpy(host.name, "win-node");
    EXPECT_EQ(EntAppendPathComponent(&path, &host, sizeof path), SVC_OK);
    for (uint32_t name : names) {
      _tagDTBCOMP component{};
      component.classId = vam::kClassContainer;
      std::strncpy(component.name, SvcGetMessagePtr(name), sizeof component.name - 1);
      EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    std::vector<std::string> listed;
    ODS_SCAN_HEAD scan{};
    uint32_t command = IOCMD_ODS_SCAN_BEGIN;
    for (;;) {
      std::memset(&scan.current, 0, sizeof scan.current);
      const uint32_t status =
          vam_test::StatusOf([&] { Manager()->ScanControl(command, &path, &scan); });
      if (status != SVC_OK) {
        EXPECT_EQ(status, SVC_NO_MORE);
        break;
      }
      listed.emplace_back(scan.current.name);
      command = IOCMD_ODS_SCAN_NEXT;
    }
    return listed;
  }
};

// The driver's manager shows below the machine the top-level containers its writers fill: the
// system state with the event logs, the registry and the management instrumentation by their
// tables' names, the lightweight directory with the instance its writer's name holds; an empty
// container is not listed, a writer of no table gets no object. The newer builds' event logs are
// no writer's, on every machine and before the writers' objects; the older build's are their
// writer's object, in the table's order.
TEST_F(VamWritersTest, TheTreeBelowTheMachineShowsWhatTheTablesAndTheWritersGive) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  EXPECT_TRUE(Manager()->FindFixedContainer());
  EXPECT_EQ(Listed({}),
            (std::vector<std::string>{SvcGetMessagePtr(0x39001D), SvcGetMessagePtr(0x39001B)}));
#if KR_VAM_VSS == 51
  const std::vector<std::string> state = {SvcGetMessagePtr(0x390004), SvcGetMessagePtr(0x390007),
                                          SvcGetMessagePtr(0x39000F)};
#else
  const std::vector<std::string> state = {SvcGetMessagePtr(0x39000F), SvcGetMessagePtr(0x390004),
                                          SvcGetMessagePtr(0x390007)};
#endif
  EXPECT_EQ(Listed({0x39001D}), state);
  EXPECT_EQ(Listed({0x39001B}), (std::vector<std::string>{"inst1"}));
  EXPECT_EQ(Listed({0x39001C}), (std::vector<std::string>{}));
  std::vector<vam::KSysObjImp*> objects;
  Manager()->CollectObjects(&objects);
  std::vector<std::string> names;
  for (vam::KSysObjImp* object : objects) names.emplace_back(object->GetName());
  std::vector<std::string> all = state;
  all.emplace_back("inst1");
  EXPECT_EQ(names, all);
}

// An object whose open flags ask for pieces gets a pieces manager under a handle, which its close
// releases; another open gets none. The open then goes to the tree, which does nothing outside a
// backup; an open again of a record that kept its manager replaces it.
TEST_F(VamTest, AnOpenInPiecesHasAPiecesManagerUntilItsClose) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const std::pair<uint32_t, bool> rows[] = {
      {vam::kOpenInPieces, true},
      {vam::kOpenInPieces | 1u, true},
      {1u, false},
  };
  for (const auto& [flags, pieces] : rows) {
    SVC_HANDLE handle = 0;
    ASSERT_EQ(PrvAllocateObjectHandleFor(0, 0, &handle), SVC_OK);
    {
      const PrvPinned<_tagODSOBJECT, vam::kHandleStreamObject> object(handle);
      ASSERT_NE(object.get(), nullptr);
      object->objectFlags = flags;
      std::vector<SVC_VARIANT> arguments(1);
      arguments[0].type = SVC_VT_POINTER;
      arguments[0].value.pointer = object.get();
      const auto registered = [&] {
        try {
          return vam::Driver()->GetVamPiecesManagerHandle(object.get()) != 0;
        } catch (KB::KError const& error) {
          EXPECT_EQ(error.GetCcode(), SVC_NOT_FOUND);
          return false;
        }
      };
      for (int open = 0; open < 2; ++open) {
        EXPECT_EQ(Command(IOCMD_ODS_OBJECT_OPEN, &arguments), SVC_OK) << std::hex << flags;
        EXPECT_EQ(registered(), pieces) << std::hex << flags;
        EXPECT_EQ(HandleCount(vam::kHandlePiecesManager), pieces ? 1u : 0u) << std::hex << flags;
      }
      EXPECT_EQ(Command(IOCMD_ODS_OBJECT_CLOSE, &arguments), SVC_OK) << std::hex << flags;
      EXPECT_FALSE(registered()) << std::hex << flags;
      EXPECT_EQ(HandleCount(vam::kHandlePiecesManager), 0u) << std::hex << flags;
    }
    EXPECT_EQ(PrvReleaseObjectHandle(handle), SVC_OK);
  }
}

// The data stream does not close an object whose open failed: its pieces manager goes with the
// open (a backup open of an object the tree does not hold).
TEST_F(VamTest, AFailedOpenInPiecesLeavesNoPiecesManager) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  SVC_HANDLE handle = 0;
  ASSERT_EQ(PrvAllocateObjectHandleFor(0, 0, &handle), SVC_OK);
  {
    const PrvPinned<_tagODSOBJECT, vam::kHandleStreamObject> object(handle);
    ASSERT_NE(object.get(), nullptr);
    object->objectFlags = vam::kOpenInPieces;
    object->readFlag = 1;
    std::vector<SVC_VARIANT> arguments(1);
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = object.get();
    EXPECT_NE(Command(IOCMD_ODS_OBJECT_OPEN, &arguments), SVC_OK);
    EXPECT_EQ(HandleCount(vam::kHandlePiecesManager), 0u);
    EXPECT_THROW((void)vam::Driver()->GetVamPiecesManagerHandle(object.get()), KB::KError);
    object->readFlag = 0;
  }
  EXPECT_EQ(PrvReleaseObjectHandle(handle), SVC_OK);
}

TEST_F(VamTest, NoFileIsCoveredByTheManagersObjects) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  for (uint32_t before : {0u, 1u, 7u}) {
    std::vector<SVC_VARIANT> arguments(8);
    arguments[1].type = SVC_VT_PUTF8;
    arguments[1].value.text = "C:\\";
    arguments[2].type = SVC_VT_PUTF8;
    arguments[2].value.text = "C:\\Windows\\win.ini";
    arguments[vam::kIsFileHandledAnswerAt].type = SVC_VT_NUMBER;
    arguments[vam::kIsFileHandledAnswerAt].value.u32 = before;
    EXPECT_EQ(Command(vam::kIoIsFileHandled, &arguments), SVC_OK);
    EXPECT_EQ(arguments[vam::kIsFileHandledAnswerAt].type, vam::kVariantYesNo);
    EXPECT_EQ(arguments[vam::kIsFileHandledAnswerAt].value.u32, 0u);
  }
}

// ---- What leaves a boundary ----

enum class Thrown { kNothing, kError, kNoMemory, kStandard, kOther };

void Throw(Thrown what) {
  switch (what) {
    case Thrown::kNothing:
      return;
    case Thrown::kError:
      throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), 5116,
                       KB::KErrorBase::KB_ERROR, 1, "f", "m", nullptr);
    case Thrown::kNoMemory:
      throw std::bad_alloc();
    case Thrown::kStandard:
      throw std::runtime_error("the volume went away");
    case Thrown::kOther:
      throw 7;
  }
}

bool HasCriticalLine(osux_fixture::TraceCapture& trace, std::string const& text) {
  for (std::string const& line : trace.Texts(vam::kTraceCritical)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(VamTest, OnlyAKErrorLeavesAGuardedBody) {
  struct Row {
    Thrown what;
    uint32_t status;       // 0: nothing leaves
    const char* critical;  // the line an unexpected exception leaves; null: none
  };
  const Row rows[] = {
      {Thrown::kNothing, 0, nullptr},
      {Thrown::kError, 5116, nullptr},
      {Thrown::kNoMemory, SVC_NO_MEMORY, nullptr},
      {Thrown::kStandard, vam::kStatusOtherFailure,
       "KVamDriver GuardedTest ended by an unexpected exception the volume went away"},
      {Thrown::kOther, vam::kStatusOtherFailure,
       "KVamDriver GuardedTest ended by an unexpected exception"},
  };
  for (const Row& row : rows) {
    osux_fixture::TraceCapture trace;
    uint32_t status = 0;
    bool ran = false;
    try {
      vam::Guarded("GuardedTest", [&] {
        ran = true;
        Throw(row.what);
      });
    } catch (KB::KError const& error) {
      status = error.GetCcode();
    } catch (...) {
      ADD_FAILURE() << "not a KError left the body " << static_cast<int>(row.what);
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(status, row.status) << static_cast<int>(row.what);
    EXPECT_EQ(HasCriticalLine(trace, "unexpected exception"), row.critical != nullptr)
        << static_cast<int>(row.what);
    if (row.critical != nullptr) {
      EXPECT_TRUE(HasCriticalLine(trace, row.critical)) << static_cast<int>(row.what);
    }
  }
}

// ---- Shadow-copy results ----

struct MapRow {
  KB::KErrorBase::ERROR_TYPE type;
  uint32_t code;
  uint32_t status;          // 0: the error's own mapping
  const char* description;  // null: not the trace module's
};

// The trace module's texts as the system keeps them: line breaks, runs of blanks and tabs,
// blanks at either end, and one text of nothing but breaks.
class VamTextTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    std::string modules = VolumeModules();
    modules.insert(std::strlen(kModules),
                   "message.0x8004231D=\\x20\\tThe volume  is\\tbusy.\\x20\\r\\n\\r\\n"
                   "\\x20 Try again later.\\x20\\x20\\r\\n\n"
                   "message.0x80042306=Provider\\r\\nvetoed\\r\\n\\r\\nthe operation.\n"
                   "message.0x800423F4=\\r\\n\\x20\\t\\r\\n\n");
    return {{"modules", modules}};
  }
};

TEST_F(VamTextTest, ShadowCopyResultsMapToTheSystemsStatuses) {
  const MapRow rows[] = {
      {KB::KErrorBase::COM_ERROR, 0x80042301, 5090, "The writer cannot be reached."},
      {KB::KErrorBase::COM_ERROR, 0x8004231D, 3013, "The volume is busy. Try again later."},
      {KB::KErrorBase::COM_ERROR, 0x80042306, 5093, "Provider vetoed the operation."},
      // A text of nothing but breaks leaves the error's own description.
      {KB::KErrorBase::COM_ERROR, 0x800423F4, 5080, nullptr},
      {KB::KErrorBase::COM_ERROR, 0x8004230D, 62, nullptr},
      {KB::KErrorBase::COM_ERROR, 0x80042399, 5120, nullptr},
      {KB::KErrorBase::COM_ERROR, 0x80040000, 5120, nullptr},
      {KB::KErrorBase::COM_ERROR, 0x80070005, 0, nullptr},
      {KB::KErrorBase::KB_ERROR, 0x80042301, 0, nullptr},
      {KB::KErrorBase::KB_ERROR, SVC_NOT_FOUND, SVC_NOT_FOUND, nullptr},
  };
  for (const MapRow& row : rows) {
    const KB::KError plain(KB::TRACE_CRITICAL, row.code, row.type, 1, "f", "m", nullptr);
    const KB::KError mapped(KB::TRACE_CRITICAL, row.code, row.type, 1, "f", "m", vam::Driver());
    EXPECT_EQ(mapped.GetCcode(), row.status != 0 ? row.status : plain.GetCcode())
        << std::hex << row.code;
    if (row.status != 0) {
      EXPECT_EQ(mapped.GetOriginalCcode(), row.code);
    }
    if (row.description != nullptr) {
      EXPECT_STREQ(mapped.GetDescription(), row.description) << std::hex << row.code;
    } else {
      EXPECT_STREQ(mapped.GetDescription(), plain.GetDescription()) << std::hex << row.code;
    }
  }
}

// ---- The pieces service ----

std::vector<uint8_t> GetBody(uint32_t flag, uint64_t object, size_t pieces) {
  std::vector<uint8_t> body(12 + pieces * vam::kPieceRecordBytes, 0);
  bytes::PutU32(body.data(), flag);
  bytes::PutU64(body.data() + 4, object);
  return body;
}

std::vector<uint8_t> SendBody(uint64_t object, size_t pieces) {
  std::vector<uint8_t> body(8 + pieces * vam::kPieceRecordBytes, 0);
  bytes::PutU64(body.data(), object);
  return body;
}

TEST_F(VamTest, ThePiecesServiceChecksTheRequestBeforeItLooks) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  SVC_HANDLE object = 0;
  ASSERT_EQ(PrvAllocateObjectHandleFor(0, 0, &object), SVC_OK);
  const SVC_HANDLE local = Local();
  const uint32_t getFixed = vam::kGetPiecesFixedBytes;
  const uint32_t sendFixed = vam::kSendPiecesFixedBytes;
  struct Row {
    const char* what;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t length;  // 0: the body's
    uint32_t status;
  };
  const Row rows[] = {
      {"get, no piece", vam::kServiceGetPieces, GetBody(0, object, 0), 0, SVC_NOT_FOUND},
      {"get, two pieces", vam::kServiceGetPieces, GetBody(1, object, 2), 0, SVC_NOT_FOUND},
      {"get, flag 2", vam::kServiceGetPieces, GetBody(2, object, 0), 0, SVC_BAD_ARGUMENT},
      {"get, part of a piece", vam::kServiceGetPieces, GetBody(0, object, 1), getFixed + 55,
       SVC_BAD_ARGUMENT},
      {"get, short", vam::kServiceGetPieces, GetBody(0, object, 0), getFixed - 1, SVC_BAD_ARGUMENT},
      {"get, header only", vam::kServiceGetPieces, {}, 0, SVC_BAD_ARGUMENT},
      {"get, beyond the buffer", vam::kServiceGetPieces, GetBody(0, object, 0), 0x100000,
       SVC_BAD_ARGUMENT},
      {"get, no object", vam::kServiceGetPieces, GetBody(0, object + 1, 0), 0,
       vam::kStatusNoRights},
      {"get, a connection's handle", vam::kServiceGetPieces, GetBody(0, local, 0), 0,
       vam::kStatusNoRights},
      {"send, one piece", vam::kServiceSendPieces, SendBody(object, 1), 0, SVC_NOT_FOUND},
      {"send, no piece", vam::kServiceSendPieces, SendBody(object, 0), 0, SVC_NOT_FOUND},
      {"send, part of a piece", vam::kServiceSendPieces, SendBody(object, 1), sendFixed + 1,
       SVC_BAD_ARGUMENT},
      {"send, short", vam::kServiceSendPieces, SendBody(object, 0), sendFixed - 4,
       SVC_BAD_ARGUMENT},
      {"send, no object", vam::kServiceSendPieces, SendBody(0, 0), 0, vam::kStatusNoRights},
      {"other command", 3, SendBody(object, 0), 0, SVC_NOT_HANDLED},
      {"command 0", 0, SendBody(object, 0), 0, SVC_NOT_HANDLED},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Service(local, row.command, row.body, row.length), row.status) << row.what;
  }
  // Every pin was given back: the object goes at once.
  EXPECT_EQ(PrvReleaseObjectHandle(object), SVC_OK);
}

// An object is served to the connection that made it and to one whose accepted ticket is its
// task's, as the data stream serves its objects; no object has a pieces manager here (64).
TEST_F(VamTest, ThePiecesServiceRefusesStrangers) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const SVC_HANDLE stranger = Remote();
  const SVC_HANDLE owner = Remote();
  const SVC_HANDLE taskOwner = Remote();
  const SVC_HANDLE holder = Remote();
  const SVC_HANDLE otherHolder = Remote();
  const SVC_HANDLE flagged = Remote();
  SVC_HANDLE own = 0;
  SVC_HANDLE other = 0;
  SVC_HANDLE ofTask = 0;
  const _tagDTBTKT ticket{0x11, 0x22, 0x33, 0x44};
  const _tagDTBTKT another{0x11, 0x22, 0x33, 0x45};
  SVC_HANDLE task = 0;
  PrvOdsSetCatalogCalls(&task_catalog::kCalls);
  ASSERT_EQ(PrvAllocateObjectHandleFor(owner, 0, &own), SVC_OK);
  ASSERT_EQ(PrvAllocateObjectHandleFor(0, 0, &other), SVC_OK);
  ASSERT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &task), SVC_OK);
  ASSERT_EQ(SvcSetOwner(ODS_HANDLE_TASK, task, HANDLE_TYPE_CONNECTION, taskOwner), SVC_OK);
  ASSERT_EQ(PrvAllocateObjectHandleFor(0, task, &ofTask), SVC_OK);
  ASSERT_EQ(SvcSetConnectionTicketLogin(holder, &ticket), SVC_OK);
  ASSERT_EQ(SvcSetConnectionTicketLogin(otherHolder, &another), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(Authenticate(flagged));
  struct Row {
    const char* what;
    SVC_HANDLE connection;
    SVC_HANDLE object;
    uint32_t status;
  };
  const Row rows[] = {
      {"its maker", owner, own, SVC_NOT_FOUND},
      {"a stranger, another's object", stranger, other, vam::kStatusNoRights},
      {"a stranger, the maker's object", stranger, own, vam::kStatusNoRights},
      {"authenticated without a ticket, the task's object", flagged, ofTask, vam::kStatusNoRights},
      {"the task's owner without its ticket", taskOwner, ofTask, vam::kStatusNoRights},
      {"another ticket, the task's object", otherHolder, ofTask, vam::kStatusNoRights},
      {"the task's ticket, the task's object", holder, ofTask, SVC_NOT_FOUND},
      // An object of no task is the host's own data.
      {"a ticket, an object of no task", holder, other, vam::kStatusNoRights},
      {"its maker, no object", owner, own + 1000, vam::kStatusNoRights},
  };
  for (const Row& row : rows) {
    for (uint32_t command : {vam::kServiceGetPieces, vam::kServiceSendPieces}) {
      const std::vector<uint8_t> body =
          command == vam::kServiceGetPieces ? GetBody(0, row.object, 1) : SendBody(row.object, 1);
      EXPECT_EQ(Service(row.connection, command, body), row.status) << row.what << " " << command;
    }
  }
  // A request too short to name an object is refused for who asks, not for its length.
  EXPECT_EQ(Service(stranger, vam::kServiceGetPieces, {}), vam::kStatusNoRights);
  EXPECT_EQ(Service(owner, vam::kServiceGetPieces, {}), vam::kStatusNoRights);
  EXPECT_EQ(Service(flagged, vam::kServiceGetPieces, {}), SVC_BAD_ARGUMENT);
  // One that names an object it may not use, for who asks also when its length is wrong.
  EXPECT_EQ(Service(stranger, vam::kServiceSendPieces, SendBody(own, 1), 28 + 55),
            vam::kStatusNoRights);
  EXPECT_EQ(Service(owner, vam::kServiceSendPieces, SendBody(own, 1), 28 + 55), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvReleaseObjectHandle(other), SVC_OK);
  EXPECT_EQ(PrvReleaseObjectHandle(ofTask), SVC_OK);
  EXPECT_EQ(PrvReleaseDummyOdsTask(task), SVC_OK);
  PrvOdsSetCatalogCalls(nullptr);
}

// The pieces of an object opened in pieces, through the service: what its producer queued is in
// the reply in the connection's buffer, a stranger's refusal applies nothing, and once the
// producer is done and all is fetched the request ends with 5118.
TEST_F(VamTest, ThePiecesServiceAnswersFromTheObjectsPiecesManager) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const SVC_HANDLE local = Local();
  const SVC_HANDLE stranger = Remote();
  SVC_HANDLE handle = 0;
  ASSERT_EQ(PrvAllocateObjectHandleFor(0, 0, &handle), SVC_OK);
  {
    const PrvPinned<_tagODSOBJECT, vam::kHandleStreamObject> object(handle);
    ASSERT_NE(object.get(), nullptr);
    object->objectFlags = vam::kOpenInPieces;
    std::vector<SVC_VARIANT> arguments(1);
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = object.get();
    ASSERT_EQ(Command(IOCMD_ODS_OBJECT_OPEN, &arguments), SVC_OK);
    const auto setOpen = [&](uint32_t mode) {
      const SvcLockGuard guard(object->lockHandle, object->lock);
      ASSERT_TRUE(guard.held());
      object->openMode = mode;
    };
    ASSERT_NO_FATAL_FAILURE(setOpen(1));
    ODS::VamPieceHeader header;
    header.fileId = 0;
    header.groupId = 1;
    header.dataType = ODS::VamPieces::DATA_FILE;
    std::vector<uint8_t> begin(ODS::VamDataBeginSize(nullptr));
    ODS::PutVamDataBegin(begin, header, nullptr);
    header.sequenceId = 1;
    std::vector<uint8_t> end(ODS::VamPieces::GROUP_END_SIZE);
    ODS::PutVamGroupEnd(end, header);
    KB::KHandlePtr<vam::KPiecesManager> manager(
        static_cast<KB::HANDLE_TYPE>(vam::kHandlePiecesManager),
        vam::Driver()->GetVamPiecesManagerHandle(object.get()), "KHandlePtr");
    manager->AddHeader(begin);
    manager->AddHeader(end);
    const auto reply = [&](uint32_t command, std::vector<uint8_t> const& body) {
      std::vector<uint32_t> types;
      const uint32_t status = Service(local, command, body);
      EXPECT_EQ(status, SVC_OK);
      uint8_t* packet = nullptr;
      uint32_t capacity = 0;
      uint32_t length = 0;
      EXPECT_EQ(SvcGetConnectionBuffer(local, &capacity, &packet), SVC_OK);
      EXPECT_EQ(SvcGetCommandLength(packet, &length), SVC_OK);
      if (status != SVC_OK || packet == nullptr || length < SVC_PACKET_HEADER_BYTES) return types;
      for (ODS::VamPiece const& piece : ODS::SplitVamPieces(
               {packet + SVC_PACKET_HEADER_BYTES, length - SVC_PACKET_HEADER_BYTES})) {
        types.push_back(bytes::GetU32(piece.record + ODS::VamPieces::OFF_TYPE));
      }
      return types;
    };
    std::vector<uint8_t> decline;
    ODS::AppendGiveBackEntry(decline, {begin.data(), static_cast<uint32_t>(begin.size())});
    bytes::PutU32(decline.data() + ODS::VamPieces::OFF_SKIP, 1);
    std::vector<uint8_t> body = SendBody(handle, 0);
    body.insert(body.end(), decline.begin(), decline.end());
    EXPECT_EQ(Service(stranger, vam::kServiceSendPieces, body), vam::kStatusNoRights);
    EXPECT_EQ(reply(vam::kServiceGetPieces, GetBody(0, handle, 0)),
              (std::vector<uint32_t>{ODS::VamPieces::DATA_BEGIN}));
    EXPECT_EQ(reply(vam::kServiceGetPieces, GetBody(1, handle, 0)),
              (std::vector<uint32_t>{ODS::VamPieces::INFO_GROUP_END}));
    EXPECT_EQ(reply(vam::kServiceSendPieces, SendBody(handle, 0)), std::vector<uint32_t>{});
    manager->SignalComplete();
    EXPECT_EQ(Service(local, vam::kServiceGetPieces, GetBody(1, handle, 0)),
              vam::kStatusNoPiecesLeft);
    manager.Put();
    ASSERT_NO_FATAL_FAILURE(setOpen(0));
    EXPECT_EQ(Command(IOCMD_ODS_OBJECT_CLOSE, &arguments), SVC_OK);
    EXPECT_EQ(HandleCount(vam::kHandlePiecesManager), 0u);
  }
  EXPECT_EQ(PrvReleaseObjectHandle(handle), SVC_OK);
}

static_assert(stranger_table::kPiecesServiceId == vam::kServiceId);
static_assert(stranger_table::kPiecesGet == vam::kServiceGetPieces);
static_assert(stranger_table::kPiecesSend == vam::kServiceSendPieces);

// The pieces service's rows of the node's stranger table, asked with the zeroed body the data
// stream's rows get; no pin of the stranger's asking remains.
TEST_F(VamTest, EverySlotOfThePiecesServiceRefusesAStranger) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const SVC_HANDLE stranger = Remote();
  const std::vector<uint8_t> body(stranger_table::kBodyBytes, 0);
  SVC_HANDLE object = 0;
  ASSERT_EQ(PrvAllocateObjectHandleFor(0, 0, &object), SVC_OK);
  size_t asked = 0;
  for (const stranger_table::Row& row : stranger_table::kRows) {
    if (row.service != vam::kServiceId) continue;
    ++asked;
    EXPECT_EQ(Service(stranger, row.command, body), row.status) << row.command << " " << row.name;
    // Naming a real object of no task changes nothing for who asks.
    const std::vector<uint8_t> named =
        row.command == vam::kServiceGetPieces ? GetBody(0, object, 1) : SendBody(object, 1);
    EXPECT_EQ(Service(stranger, row.command, named), row.status) << row.command << " " << row.name;
  }
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(PrvReleaseObjectHandle(object), SVC_OK);
}

}  // namespace
