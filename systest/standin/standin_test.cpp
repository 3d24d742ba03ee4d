// The stand-in's forwarding of the device controller's and data stream's calls, and its
// device controller requests: what a call sends reaches the stand-in whole, the scripted
// answer comes back through the out-parameters only on success, and the rescan and virtual
// loader requests keep their bodies and serve no remote caller.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conn_int.h"
#include "standin_fixture.h"

namespace {

using standin_client::Logged;
using standin_client::Scripted;
using standin_fixture::StandInTest;

// Several tests pass this handle to a call without allocating anything first. They need the same
// number to turn up in the log, or to come back from an allocation that was scripted with it.
constexpr SVC_HANDLE kDevice = 0x5150;
// The status expected when a changing request arrives on a connection that was not marked
// authenticated. It differs from the 3 of an empty script, so a refusal cannot be mistaken for a
// missing answer.
constexpr uint32_t kNoRights = 1001;

// Copies the string with its closing zero, hence size() + 1: "Virtual 1" becomes 10 bytes. The
// virtual loader requests need that zero, since a name that does not end inside the body is
// refused.
std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1);
}

// One answer is queued and two calls are made, so the first call uses the script up and the second
// finds it empty. Different slots in the two calls keep their log entries apart.
TEST_F(StandInTest, ACallCarriesItsArgumentsAndGetsTheScriptedAnswer) {
  standIn_.Script(DCS_CONTROL_MOVE, {DCS_STATUS_DESTINATION_REFUSED, {}, {}, 0, 0, 0});
  EXPECT_EQ(EntDcsMoveMedia(kDevice, 100, 1300), DCS_STATUS_DESTINATION_REFUSED);
  // Nothing scripted any more: 3, and the call is logged all the same.
  EXPECT_EQ(EntDcsMoveMedia(kDevice, 101, 1301), SVC_NOT_HANDLED);
  // The log keeps call order. The handle is recorded apart from the words, which hold the
  // remaining arguments in the order they were passed.
  const std::vector<Logged> moves = standIn_.CallsOf(DCS_CONTROL_MOVE);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].handle, kDevice);
  EXPECT_EQ(moves[0].words, (std::vector<uint64_t>{100, 1300}));
  EXPECT_EQ(moves[1].words, (std::vector<uint64_t>{101, 1301}));
}

// Answers queued for one call are taken first in, first out: the success goes to the first mount
// and 4055 to the second. The failing answer carries the words 1 and 2 on purpose, because a
// client that copied them despite the status would change the id.
TEST_F(StandInTest, OutParametersAreWrittenOnlyOnSuccess) {
  const SVC_GUID mounted{{0x1002, 9, 8, 7}};
  standIn_.Script(DCS_CONTROL_MOUNT,
                  {SVC_OK, {ZsdGuidWord(mounted, 0), ZsdGuidWord(mounted, 1)}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_MOUNT, {4055, {1, 2}, {}, 0, 0, 0});
  // The id is both input and output. It starts out different from the scripted one, so the first
  // comparison proves that the successful call wrote it.
  SVC_GUID media{{1, 1, 1, 1}};
  ASSERT_EQ(EntDcsMountMedia(kDevice, &media), SVC_OK);
  EXPECT_EQ(std::memcmp(&media, &mounted, sizeof media), 0);
  // This call sends the id the first mount returned, which is why the second log entry holds the
  // two 64-bit halves of `mounted` and not 1, 1, 1, 1.
  EXPECT_EQ(EntDcsMountMedia(kDevice, &media), 4055u);
  EXPECT_EQ(std::memcmp(&media, &mounted, sizeof media), 0);
  // The medium asked for travelled with the call.
  const std::vector<Logged> mounts = standIn_.CallsOf(DCS_CONTROL_MOUNT);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[1].words,
            (std::vector<uint64_t>{ZsdGuidWord(mounted, 0), ZsdGuidWord(mounted, 1)}));
}

// The scripted blob is built with the record writer, so the client has to decode the same layout.
// Both answers say SVC_OK; the second differs just in its length, which puts the refusal down to
// the client's own size check.
TEST_F(StandInTest, MediaParametersArriveAsTheRecordAndAShortOneIsRefused) {
  DCSMED sent{};
  std::strcpy(sent.name, "Tape 7");
  sent.mediaGuid = SVC_GUID{{5, 6, 7, 8}};
  std::vector<uint8_t> record(DCS_MEDIA_RECORD_BYTES);
  ASSERT_EQ(DcsClsPut_DCSMED(&sent, DCS_MEDIA_RECORD_BYTES, record.data()), SVC_OK);
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM), {SVC_OK, {}, record, 0, 0, 0});
  // The same record cut to its first 100 bytes, queued behind the whole one and so met by the
  // second call.
  standIn_.Script(
      ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM),
      {SVC_OK, {}, std::vector<uint8_t>(record.begin(), record.begin() + 100), 0, 0, 0});
  DCSMED got{};
  ASSERT_EQ(EntDcsGetMediaParameters(kDevice, &got), SVC_OK);
  EXPECT_STREQ(got.name, "Tape 7");
  EXPECT_EQ(got.mediaGuid.data[3], 8u);
  // A fresh zeroed structure, not `got`, so that a name decoded from the short record before the
  // refusal would show.
  DCSMED untouched{};
  EXPECT_EQ(EntDcsGetMediaParameters(kDevice, &untouched), SVC_BAD_ARGUMENT);
  EXPECT_EQ(untouched.name[0], '\0');
}

// What one walk over the alerts gathered, and what its callback answers: 0 lets the walk go on,
// another value ends it and becomes the result of the enumeration.
struct AlertWalk {
  std::vector<uint32_t> codes;
  uint32_t stopWith = 0;
};

// The code is stored before the answer is given, so the alert that stops the walk is in the list
// too.
uint32_t Collect(const DCS_TAPE_ALERT* alert, void* user) {
  auto* walk = static_cast<AlertWalk*>(user);
  walk->codes.push_back(alert->code);
  return walk->stopWith;
}

TEST_F(StandInTest, TapeAlertsSkipEmptyEntriesAndStopAtTheFirstNonZeroCallback) {
  std::vector<uint8_t> entries(36);
  // Three entries of three words: {5, 1, 0}, {0, 3, 3} and {9, 2, 1}. The first word is the code,
  // and the middle entry counts as empty for its code 0 although its other words are set. That
  // leaves 5 and 9.
  const uint32_t words[9] = {5, 1, 0, 0, 3, 3, 9, 2, 1};
  for (int i = 0; i < 9; ++i) bytes::PutU32(entries.data() + 4 * i, words[i]);
  // Each enumeration takes one answer, so the full walk and the stopped walk need one apiece.
  for (int run = 0; run < 2; ++run)
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {SVC_OK, {}, entries, 0, 0, 0});
  AlertWalk all;
  EXPECT_EQ(EntDcsEnumTapeAlerts(kDevice, 0, Collect, &all), SVC_OK);
  EXPECT_EQ(all.codes, (std::vector<uint32_t>{5, 9}));
  AlertWalk stopped;
  // The walk ends at code 5, before the empty entry and code 9 are reached, and 77 comes back
  // unchanged as the status.
  stopped.stopWith = 77;
  EXPECT_EQ(EntDcsEnumTapeAlerts(kDevice, 0, Collect, &stopped), 77u);
  EXPECT_EQ(stopped.codes, (std::vector<uint32_t>{5}));
}

// The scripted text has 20 characters and the buffer 7 bytes, so six characters and the closing
// zero fit: "Insert". The status reaches the caller together with the text.
TEST_F(StandInTest, AnImportsReturnedTextIsCutToTheCallersBufferAndThePasswordStaysHome) {
  standIn_.Script(ZSD_CALL_IMPORT_MEDIA,
                  {DCS_STATUS_RETURNED_TEXT, {}, Text("Insert the next tape"), 0, 0, 0});
  const SVC_GUID job{{1, 2, 3, 4}};
  char returned[7] = "xxxxxx";
  EXPECT_EQ(EntDcsImportMedia(kDevice, 2, 3, &job, "hunter2", "Import", &job, 1, sizeof returned,
                              returned),
            DCS_STATUS_RETURNED_TEXT);
  EXPECT_STREQ(returned, "Insert");
  const std::vector<Logged> imports = standIn_.CallsOf(ZSD_CALL_IMPORT_MEDIA);
  ASSERT_EQ(imports.size(), 1u);
  const std::string logged(imports[0].blob.begin(), imports[0].blob.end());
  // Finding the job's text first shows that the blob does hold the call's strings. Without that,
  // the missing password would prove nothing, as an empty blob would pass as well.
  EXPECT_NE(logged.find("Import"), std::string::npos);
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
}

// Two separate points: the client turns the end-of-scan status into SVC_OK, and the handle that
// the task allocation returns is the one later task calls are logged under.
TEST_F(StandInTest, TheEndOfAScanIsSuccessAndADataStreamTaskBelongsToItsCatalogTask) {
  standIn_.Script(ZSD_CALL_ODS_SCAN_OBJECTS, {ODS_STATUS_END_OF_SCAN, {}, {}, 0, 0, 0});
  EXPECT_EQ(EntOdsScanObjects(1, 2, 0, "\\Host\\C:", nullptr, nullptr), SVC_OK);
  standIn_.Script(ZSD_CALL_ODS_ALLOCATE_TASK, {SVC_OK, {0x77}, {}, 0, 0, 0});
  const SVC_GUID job{{1, 2, 3, 4}};
  const _tagDTBTKT ticket{0x5A51, 7, 11, 13};
  SVC_HANDLE streamTask = 0;
  ASSERT_EQ(EntOdsAllocateTask(1, &job, 0xAB, 0, 0, 0, &ticket, &streamTask), SVC_OK);
  EXPECT_EQ(streamTask, 0x77u);
  standIn_.Script(ZSD_CALL_ODS_RUN_BACKUP_TASK, {SVC_OK, {}, {}, 0, 0, 0});
  // The leading 1 is not what gets logged as the handle; the log entry carries the stream task's
  // 0x77.
  EXPECT_EQ(EntOdsRunBackupTask(1, streamTask, 1), SVC_OK);
  const std::vector<Logged> runs = standIn_.CallsOf(ZSD_CALL_ODS_RUN_BACKUP_TASK);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].handle, 0x77u);
}

// ---- The device controller's own requests ----

TEST_F(StandInTest, RescanAndVirtualLoaderRequestsKeepTheirBodies) {
  // Four requests get answers and the removal gets none. Had the malformed removal reached the
  // script, it would have come back with 3, so SVC_BAD_ARGUMENT shows that it was turned away
  // earlier.
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_RESCAN_DEVICES), {SVC_OK, {}, {}, 0, 0, 0});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_DEVICE_RESCAN_STATUS), {SVC_OK, {1}, {}, 0, 0, 0});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_ADD_VLD), {SVC_OK, {}, {}, 0, 0, 0});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_VLD_DEFAULT_CONFIG),
                  {SVC_OK, {}, {'c', 'f', 'g'}, 0, 0, 0});
  std::vector<uint8_t> one(4);
  bytes::PutU32(one.data(), 1);
  const auto rescan = standin_client::Ask(SVC_SERVICE_DCS, DCS_REQUEST_RESCAN_DEVICES, one);
  EXPECT_EQ(rescan.status, SVC_OK);
  EXPECT_TRUE(rescan.body.empty());
  // The script holds its words as 64-bit values, while the reply body carries the rescan state as
  // four bytes.
  const auto state = standin_client::Ask(SVC_SERVICE_DCS, DCS_REQUEST_GET_DEVICE_RESCAN_STATUS, {});
  EXPECT_EQ(state.status, SVC_OK);
  ASSERT_EQ(state.body.size(), 4u);
  EXPECT_EQ(bytes::GetU32(state.body.data()), 1u);
  EXPECT_EQ(standin_client::Ask(SVC_SERVICE_DCS, DCS_REQUEST_ADD_VLD, Text("Virtual 1")).status,
            SVC_OK);
  const auto config =
      standin_client::Ask(SVC_SERVICE_DCS, DCS_REQUEST_GET_VLD_DEFAULT_CONFIG, Text("Virtual 1"));
  EXPECT_EQ(config.status, SVC_OK);
  // The script gives three bytes, yet the reply has the fixed configuration size; the byte after
  // "cfg" is checked to be zero. The expected string needs its explicit length of 4, or it would
  // end before that zero.
  ASSERT_EQ(config.body.size(), uint32_t{DCS_VLD_DEFAULT_CONFIG_BYTES});
  EXPECT_EQ(std::string(config.body.begin(), config.body.begin() + 4), std::string("cfg\0", 4));
  const std::vector<Logged> added = standIn_.CallsOf(ZsdRequestCall(DCS_REQUEST_ADD_VLD));
  ASSERT_EQ(added.size(), 1u);
  // The request body had 10 bytes with the closing zero, and the log keeps the 9 characters of the
  // name.
  EXPECT_EQ(std::string(added[0].blob.begin(), added[0].blob.end()), "Virtual 1");
  // A name that does not end inside the body is refused before anything is logged.
  EXPECT_EQ(standin_client::Ask(SVC_SERVICE_DCS, DCS_REQUEST_REMOVE_VLD, {'V', 'L'}).status,
            SVC_BAD_ARGUMENT);
  EXPECT_TRUE(standIn_.CallsOf(ZsdRequestCall(DCS_REQUEST_REMOVE_VLD)).empty());
  // The data stream serves none of them.
  EXPECT_EQ(standin_client::Ask(SVC_SERVICE_ODS, DCS_REQUEST_RESCAN_DEVICES, one).status,
            SVC_NOT_HANDLED);
}

// The connection is a server-side one that nothing has marked as authenticated. Serve takes the
// connection as an argument, so the test decides who the caller is.
TEST_F(StandInTest, ARemoteCallerCannotChangeTheNodesDevices) {
  SVC_HANDLE remote = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &remote), SVC_OK);
  std::vector<uint8_t> one(4);
  bytes::PutU32(one.data(), 1);
  for (uint32_t id : {uint32_t{DCS_REQUEST_RESCAN_DEVICES}, uint32_t{DCS_REQUEST_ADD_VLD},
                      uint32_t{DCS_REQUEST_REMOVE_VLD}}) {
    // A success is queued and the body below is well formed, so nothing but the caller can be the
    // cause of the refusal. The empty log then shows that the script was not consulted.
    standIn_.Script(ZsdRequestCall(id), {SVC_OK, {}, {}, 0, 0, 0});
    const auto body = id == DCS_REQUEST_RESCAN_DEVICES ? one : Text("Virtual 1");
    EXPECT_EQ(standIn_.Serve(remote, id, body).status, kNoRights) << id;
    EXPECT_TRUE(standIn_.CallsOf(ZsdRequestCall(id)).empty()) << id;
  }
  // Reading the rescan state changes nothing and is served.
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_DEVICE_RESCAN_STATUS), {SVC_OK, {0}, {}, 0, 0, 0});
  EXPECT_EQ(standIn_.Serve(remote, DCS_REQUEST_GET_DEVICE_RESCAN_STATUS, {}).status, SVC_OK);
  EXPECT_EQ(PrvReleaseConnection(remote), SVC_OK);
}

// The counterpart of the test before: same kind of connection, same request and body, with the
// authentication mark as the one difference.
TEST_F(StandInTest, ARemoteCallerOnAnAuthenticatedConnectionRescans) {
  SVC_HANDLE remote = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &remote), SVC_OK);
  {
    void* record = nullptr;
    // The record is borrowed through its handle and has to be given back with the matching put,
    // which happens before the request is served.
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, remote, &record), SVC_OK);
    PrvSetConnectionAuthenticated(static_cast<_tagSYSCON*>(record));
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, remote, &record), SVC_OK);
  }
  std::vector<uint8_t> one(4);
  bytes::PutU32(one.data(), 1);
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_RESCAN_DEVICES), {SVC_OK, {}, {}, 0, 0, 0});
  EXPECT_EQ(standIn_.Serve(remote, DCS_REQUEST_RESCAN_DEVICES, one).status, SVC_OK);
  EXPECT_EQ(standIn_.CallsOf(ZsdRequestCall(DCS_REQUEST_RESCAN_DEVICES)).size(), 1u);
  EXPECT_EQ(PrvReleaseConnection(remote), SVC_OK);
}

// The device controller's client takes a catalog view for its allocations: a login context in
// its place fails as the shipped client fails it (5), before anything reaches the device
// controller; the context's view gets the scripted answer.
TEST_F(StandInTest, AnAllocationGoesThroughACatalogViewNotALoginContext) {
  const SVC_GUID library{{0x1002, 0x5A, 1, 1}};
  // Pairs the id a call is scripted and logged under with a way to send it, so that the loop can
  // try the same call on both handles.
  struct Allocation {
    uint32_t call;
    std::function<uint32_t(SVC_HANDLE)> send;
  };
  // The lambdas write here by reference. After the loader's turn it holds the handle that has to
  // be released.
  SVC_HANDLE out = 0;
  const std::vector<Allocation> allocations = {
      {ZSD_CALL_ALLOCATE_DEVICE,
       [&](SVC_HANDLE h) { return EntDcsAllocateDevice(h, &library, 0, 0, &out); }},
      {ZSD_CALL_ALLOCATE_DEVICE_EX,
       [&](SVC_HANDLE h) { return EntDcsAllocateDeviceEx(h, &library, 0, 1, &out); }},
      {ZSD_CALL_ALLOCATE_LOADER,
       [&](SVC_HANDLE h) { return EntDcsAllocateLoader(h, &library, 0, &out); }},
      {ZSD_CALL_BIND_LOADER_DEVICES,
       [&](SVC_HANDLE h) { return EntDcsBindLoaderDevices(h, &library, 0); }},
  };
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  {
    // The guard covers the context's allocation and ends with this block, before the first call to
    // the device controller. The context and its view come from the same call and are released
    // together at the end.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAllocateContext(nullptr, &context, &view, nullptr), SVC_OK);
  }
  for (const Allocation& allocation : allocations) {
    // One answer serves both attempts. If the try with the login context used it up, the view
    // would get 3 in place of SVC_OK.
    standIn_.Script(allocation.call, {SVC_OK, {kDevice}, {}, 0, 0, 0});
    EXPECT_EQ(allocation.send(context), uint32_t{SVC_TYPE_MISMATCH}) << allocation.call;
    EXPECT_TRUE(standIn_.CallsOf(allocation.call).empty()) << allocation.call;
    EXPECT_EQ(allocation.send(view), SVC_OK) << allocation.call;
    EXPECT_EQ(standIn_.CallsOf(allocation.call).size(), 1u) << allocation.call;
    // Each loader handed out goes again, so the next allocation is not beside it.
    if (allocation.call == ZSD_CALL_ALLOCATE_LOADER) {
      // An empty answer means SVC_OK with no words. The release needs one too, since a call
      // without an answer gets 3.
      standIn_.Script(ZSD_CALL_RELEASE_LOADER_EX, {});
      EXPECT_EQ(EntDcsReleaseLoaderEx(out, 1), SVC_OK);
    }
  }
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsReleaseContext(context, view, nullptr), SVC_OK);
}

// The device controller serves a library's drives' calls only on a drive's handle: on the
// loader's own handle they answer 36 whatever the script says, and leave the script to the
// drive. Beside the allocated loader, a drive of it is allocated only under a reservation key
// (4000 with key 0); once the loader goes, key 0 is the script's again.
TEST_F(StandInTest, ALoaderTakesNoDrivesCallsAndItsDrivesNeedAKeyBesideIt) {
  // Different from kDevice, so the test can tell the loader's handle from the drive's.
  constexpr SVC_HANDLE kLoader = 0x5A01;
  const SVC_GUID library{{0x1002, 0x5A, 2, 2}};
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAllocateContext(nullptr, &context, &view, nullptr), SVC_OK);
  }
  standIn_.Script(ZSD_CALL_ALLOCATE_LOADER, {SVC_OK, {kLoader}, {}, 0, 0, 0});
  SVC_HANDLE loader = 0;
  ASSERT_EQ(EntDcsAllocateLoader(view, &library, 0, &loader), SVC_OK);
  ASSERT_EQ(loader, kLoader);

  // One answer for each of the four calls, though the list is run twice. The refused round on the
  // loader must leave them all, or the round on the drive would end in 3.
  standIn_.Script(ZSD_CALL_SET_LOADER_INIT_STATE, {});
  standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
  standIn_.Script(ZSD_CALL_GET_ELEMENT_STATUS, {SVC_OK, {1, 0}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_MOVE, {});
  // Filled from the first scripted word of the element status, and therefore still 0 until the
  // drive's round succeeds.
  uint32_t full = 0;
  const std::vector<std::function<uint32_t(SVC_HANDLE)>> drivesCalls = {
      [](SVC_HANDLE h) { return EntDcsSetLoaderInitState(h, 1, 0); },
      [](SVC_HANDLE h) { return EntDcsInitializeLoader(h, 1); },
      [&](SVC_HANDLE h) { return EntDcsGetElementStatus(h, 0, &full, nullptr, 0, nullptr); },
      [](SVC_HANDLE h) { return EntDcsMoveMedia(h, 0, 100); },
  };
  for (const auto& call : drivesCalls) EXPECT_EQ(call(loader), uint32_t{SVC_BAD_ARGUMENT});

  // A single answer for three attempts. Key 0 and the plain form are refused as busy without
  // touching it, and the attempt with key 1 takes it and returns kDevice.
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE_EX, {SVC_OK, {kDevice}, {}, 0, 0, 0});
  SVC_HANDLE robot = 0;
  EXPECT_EQ(EntDcsAllocateDeviceEx(view, &library, 0, 0, &robot), DCS_STATUS_DEVICE_BUSY);
  EXPECT_EQ(EntDcsAllocateDevice(view, &library, 0, 1, &robot), DCS_STATUS_DEVICE_BUSY)
      << "the plain form sends no key, whatever its unused argument";
  ASSERT_EQ(EntDcsAllocateDeviceEx(view, &library, 0, 1, &robot), SVC_OK);
  EXPECT_EQ(robot, kDevice);
  for (const auto& call : drivesCalls) EXPECT_EQ(call(robot), SVC_OK);
  EXPECT_EQ(full, 1u);

  standIn_.Script(ZSD_CALL_RELEASE_LOADER_EX, {});
  EXPECT_EQ(EntDcsReleaseLoaderEx(loader, 1), SVC_OK);
  // The answer went to the attempt with key 1, so the script is empty now. Getting 3 where the
  // same call was busy before proves that the request reaches the script again once the loader is
  // released.
  EXPECT_EQ(EntDcsAllocateDeviceEx(view, &library, 0, 0, &robot), uint32_t{SVC_NOT_HANDLED});
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsReleaseContext(context, view, nullptr), SVC_OK);
}

}  // namespace
