// Tests of the virtual-loader requests through the "dcs" instance: names refused before
// anything is touched, the default configuration in golden bytes, removal that deletes only
// the loader's own directory and keeps its key when that fails, the bounded registration wait
// of an add, the node-control gate, and the cartridge list of a loader the caller holds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dcs/devclass.h"
#include "dcs/loader.h"
#include "dcs_fixture.h"
#include "dcsxldr_int.h"
#include "dtb/client.h"
#include "sup/pathmap.h"
#include "sup/taglist.h"
#include "thread_int.h"

namespace {

using namespace dcs_fixture;

// The tests read and write this file directly inside the virtual device folder, so its text shows
// which loader keys a request added or removed.
constexpr char kVldProfile[] = "krmodules.ini";

// A virtual loader driver of this process: one drive element and 25 slots, no drives found,
// and a cartridge list of as many records as the test asks for.
struct VldDriver {
  // Read anew at each list request, so a test can change it between two requests to the same
  // running loader.
  uint32_t cartridges = 0;
  uint32_t listCalls = 0;
  uint32_t releaseCalls = 0;
  uint32_t lastCommand = 0;
  SVC_GUID lastCartridge{};
  // Written only by command 0x901000B; the other cartridge commands leave the earlier value
  // standing.
  uint32_t lastFlags = 0;
  bool registers = true;  // marks itself registered at its start
};
// The module entry gets no context argument, so it finds the running test's driver here. The
// pointer must be set before the loader can start and stay set until its instance is stopped.
VldDriver* g_vld = nullptr;

// Writes each field at a fixed offset from the start of the list item, the same offsets the
// cartridge list test reads back from the reply. The name's 256 bytes run from 44 to 300, where
// the caller has put the cartridge's id. Index 2 is the one degraded cartridge, so a list needs at
// least three entries to cover that case.
void FillRecord(uint8_t* item, uint32_t index) {
  std::snprintf(reinterpret_cast<char*>(item) + 44, 256, "VTC%03u", index);
  bytes::PutU32(item + 316, 1 + index);   // extents
  bytes::PutU32(item + 320, index);       // slot
  bytes::PutU32(item + 328, index == 2);  // degraded
  bytes::PutU32(item + 332, index == 2 ? 4021 : 0);
  bytes::PutU32(item + 336, 7);  // first folder's extents
  // The last word of the 428-byte record (424 + 4), so a record cut short in transit shows up
  // here.
  bytes::PutU32(item + 424, 0x1000 + index);
}

// Stands in for a real loader driver. It answers the commands the tests look at, lets other
// physical commands succeed without effect, and hands the rest to the loader class handler, so
// that the class code under test still runs.
uint32_t VldEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_START: {
      uint32_t status = DcsClsLoaderClassIoCommand(instance, code, arguments);
      // The instance is reported as running only after the class handler has accepted the start; a
      // failure of either step is returned and skips the registration below.
      if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      if (status == SVC_OK && g_vld->registers) {
        SVC_INSTANCE_FACTS facts{};
        SUP_IGNORE_STATUS(SvcGetInstanceFacts(instance, &facts));
        PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(facts.handle);
        // Sets one bit and keeps the rest of the state word. With registers false the start still
        // succeeds, so an add sees a running instance that lacks this flag and has to run into its
        // time limit.
        record->stateWord.fetch_or(INSTANCE_FLAG_OBJECT_ID_VALID);
      }
      return status;
    }
    case IOCMD_STOP:
      // The class handler's status is ignored so that the instance reaches the stopped state even
      // if its own stop fails.
      SUP_IGNORE_STATUS(DcsClsLoaderClassIoCommand(instance, code, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case DCS_IOCMD_PHY_GEOMETRY: {
      auto* iopb = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
      DcsIopbPut32(iopb, DCS_IOPB_GEOMETRY, 1);
      DcsIopbPut32(iopb, DCS_IOPB_GEOMETRY + 4, 25);
      return SVC_OK;
    }
    case DCS_IOCMD_PHY_FIND_DRIVE:
      return SVC_NOT_HANDLED;
    case 0x9010007: {
      ++g_vld->listCalls;
      auto* list = static_cast<SVC_TAGGED_LIST*>(arguments[0].value.pointer);
      for (uint32_t i = 0; i < g_vld->cartridges; ++i) {
        // Only the first word varies, which keeps the tags distinct: cartridge 2 gets 0xC0DE0002,
        // 1, 2, 3.
        const SVC_GUID tag{{0xC0DE0000 + i, 1, 2, 3}};
        void* item = nullptr;
        uint32_t status = SvcAddTaggedItemToList(list, &tag, &item);
        if (status != SVC_OK) return status;
        // This pointer shares its name with the bytes namespace. A name in front of :: is looked
        // up among namespaces and types only, so the bytes::PutU32 calls below still resolve.
        auto* bytes = static_cast<uint8_t*>(item);
        for (uint32_t w = 0; w < 4; ++w) bytes::PutU32(bytes + 300 + 4 * w, tag.data[w]);
        FillRecord(bytes, i);
      }
      return SVC_OK;
    }
    case 0x9010008: {
      // Counted so that a test can match every list handed out with one that came back.
      ++g_vld->releaseCalls;
      return SvcReleaseTaggedList(static_cast<SVC_TAGGED_LIST*>(arguments[0].value.pointer));
    }
    case 0x9010009:
    case 0x901000A:
    case 0x901000B:
    case 0x901000C:
      g_vld->lastCommand = code;
      // The id is copied, not kept as a pointer, because the test looks at it after the request
      // has ended.
      g_vld->lastCartridge = *static_cast<SVC_GUID*>(arguments[0].value.pointer);
      if (code == 0x901000B) g_vld->lastFlags = arguments[1].value.u32;
      return SVC_OK;
    default:
      // Physical start and stop are left out of this shortcut and go to the class handler, like
      // every code without the physical bit.
      if ((code & DCS_IOCMD_PHYSICAL) != 0 && code != DCS_IOCMD_PHY_START &&
          code != DCS_IOCMD_PHY_STOP) {
        return SVC_OK;
      }
      return DcsClsLoaderClassIoCommand(instance, code, arguments);
  }
}

// One static record serves all tests of this file, so each test registers it in SetUp and must
// deregister it in TearDown before the next one starts.
_tagSYSMOD g_vldModule = {0,
                          DCS_CLASS_VIR_LOADER,
                          DCS_LOADER_INSTANCE_BYTES,
                          "vld",
                          MODULE_FLAG_REENTRANT,
                          "Test virtual loader",
                          "",
                          "",
                          VldEntry,
                          nullptr,
                          nullptr,
                          0,
                          nullptr,
                          nullptr};

// A test clock: each pause moves time on by what was asked, at once.
uint32_t g_now = 0;
uint64_t FakeNow(void*) {
  return g_now;
}
// Because a pause only adds to g_now, a 30-second wait finishes without real delay, and g_now
// afterwards tells how long the code believed it had waited.
void FakeDelay(uint32_t milliseconds, void*) {
  g_now += milliseconds;
}

class VldTest : public DcsTest {
 protected:
  // The driver pointer and the fake clock go in before the module is registered and the controller
  // starts, so nothing started here can meet a null driver or the real clock.
  void SetUp() override {
    DcsTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    g_vld = &driver_;
    g_now = 0;
    PrvSetKernelClock(FakeNow, nullptr);
    PrvSetKernelSleep(FakeDelay, nullptr);
    ASSERT_EQ(memdrive::RegisterInProcess(&g_vldModule), SVC_OK);
    char directory[512];
    ASSERT_EQ(SvcGetPathMap(PATH_MAP_VIRTUAL_DEVICES, sizeof directory, directory), SVC_OK);
    mapDir_ = directory;
    ASSERT_FALSE(mapDir_.empty());
    fs::create_directories(mapDir_);
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
  }
  // Undoes SetUp from the outside in: the controller stops first, while the module, the fake clock
  // and the driver it may call are still in place. The driver pointer is cleared only after the
  // module is gone.
  void TearDown() override {
    if (dcs_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(dcs_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(dcs_));
      dcs_ = 0;
    }
    // A SetUp that ended early may not have registered the module; a zero handle skips the call.
    if (g_vldModule.moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(&g_vldModule));
    PrvSetKernelSleep(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    g_vld = nullptr;
    DcsTest::TearDown();
  }

  // Builds the fixed-size name field of a request. The string's terminator is not copied; it comes
  // from the zero fill, so a name as long as the field is sent without one.
  static std::vector<uint8_t> NameBody(const std::string& name) {
    std::vector<uint8_t> body(DCS_VLD_NAME_BYTES);
    std::memcpy(body.data(), name.data(), std::min<size_t>(name.size(), body.size()));
    return body;
  }

  // A missing profile reads as empty text, so HasKey then answers false instead of failing.
  std::string ProfileText() {
    std::ifstream in(fs::path(mapDir_) / kVldProfile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A key line of the profile, with or without its empty value.
  bool HasKey(const std::string& name) {
    std::istringstream lines(ProfileText());
    for (std::string line; std::getline(lines, line);) {
      // The key must be the whole line or be followed directly by "=", so "lib1" does not match a
      // line "lib10=". Section headings are not taken into account.
      if (line == name || line.rfind(name + "=", 0) == 0) return true;
    }
    return false;
  }
  void WriteProfile(const std::string& text) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // next request sees the full text. Earlier content is replaced.
    std::ofstream(fs::path(mapDir_) / kVldProfile) << text;
  }

  // The test framework builds a new fixture object for each test, so the counters start from zero
  // every time.
  VldDriver driver_;
  std::string mapDir_;
};

TEST_F(VldTest, NamesThatAreNoSingleEntryAreRefusedAndTouchNothing) {
  // A real folder and key "x" give a refused name something to damage: code that merely stripped
  // the brackets from "[x]" would hit them.
  fs::create_directories(fs::path(mapDir_) / "x");
  WriteProfile("[virtualLoaders]\nx=\n");
  const std::string before = ProfileText();
  // Covers the empty name, the parent folder, both path separators, the characters with a meaning
  // in the profile's syntax, and control characters including 0x7F.
  const std::string names[] = {"",    "..",  "../x",      "a/b",    "x\\y",
                               "a=b", "[x]", "tab\there", "del\x7f"};
  SVC_HANDLE client = Local();
  for (const std::string& name : names) {
    // The explicit uint32_t gives the braced list a single element type, whatever type the request
    // constants have.
    for (uint32_t request : {uint32_t{DCS_REQUEST_ADD_VLD}, uint32_t{DCS_REQUEST_REMOVE_VLD},
                             uint32_t{DCS_REQUEST_GET_VLD_DEFAULT_CONFIG}}) {
      EXPECT_EQ(Send(client, request, NameBody(name)).status, SVC_BAD_ARGUMENT)
          << request << " '" << name << "'";
    }
  }
  // A name without its terminator inside the field.
  std::vector<uint8_t> unterminated(DCS_VLD_NAME_BYTES, 'a');
  EXPECT_EQ(Send(client, DCS_REQUEST_REMOVE_VLD, unterminated).status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(ProfileText(), before);
  EXPECT_TRUE(fs::exists(fs::path(mapDir_) / "x"));
  EXPECT_EQ(driver_.listCalls, 0u);
}

TEST_F(VldTest, DefaultConfigurationOfLib1) {
  const DcsReply reply = Send(Local(), DCS_REQUEST_GET_VLD_DEFAULT_CONFIG, NameBody("lib1"));
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, DCS_GET_VLD_DEFAULT_CONFIG_REPLY_BYTES);
  ASSERT_EQ(reply.packet.size(), 3076u);
  // The record follows the reply's 20-byte header; all offsets below count from the record's
  // start.
  const uint8_t* record = reply.packet.data() + 20;
  // Pairs of byte offset and expected word.
  const std::pair<uint32_t, uint32_t> words[] = {
      {0, 1}, {4, 25}, {8, 0}, {12, 15}, {16, 0}, {20, 32}, {60, 100}, {76, 2048}, {2140, 2048}};
  for (const auto& [offset, value] : words) {
    EXPECT_EQ(bytes::GetU32(record + offset), value) << offset;
  }
  // The library id is the network container's fixed id, an object the catalog resolves.
  const uint32_t networkId[] = {0x1002, 0, 0, 0xFFFF0002};
  SVC_GUID library{};
  for (uint32_t w = 0; w < 4; ++w) {
    library.data[w] = bytes::GetU32(record + 24 + 4 * w);
    EXPECT_EQ(library.data[w], networkId[w]) << w;
  }
  // The fixed id has to lead to a real object, so the well-known network id is pointed at a
  // container added here, looked up, and put back. Only EXPECT checks stand in between, since an
  // ASSERT would return with the swapped id still in place.
  const SVC_GUID network = Add(root_, CNT_NETWORK, "Network");
  const SVC_GUID kept = DtbWellKnownIds().network;
  DtbWellKnownIds().network = network;
  _tagDTBOBJECT object{};
  {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &library, 0, &object), SVC_OK);
  }
  DtbWellKnownIds().network = kept;
  EXPECT_TRUE(DtbSameObjectId(object.objectId, network));
  const std::string path(reinterpret_cast<const char*>(record + 92));
  EXPECT_EQ(path, (fs::path(mapDir_) / "lib1").string());
  // Everything not named stays zero.
  std::vector<uint8_t> rest(record + 92 + path.size(), record + 2140);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 0), static_cast<long>(rest.size()));
}

TEST_F(VldTest, RemoveDeletesOnlyItsOwnDirectoryAndKey) {
  const fs::path outside = fs::path(mapDir_).parent_path() / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.dat") << "kept";
  fs::create_directories(fs::path(mapDir_) / "lib1");
  std::ofstream(fs::path(mapDir_) / "lib1" / "VTC001.vtc") << "data";
  // The link lies inside the folder to be deleted. Removal has to drop the link itself; following
  // it would empty the folder outside.
  fs::create_directory_symlink(outside, fs::path(mapDir_) / "lib1" / "link");
  fs::create_directories(fs::path(mapDir_) / "lib2");
  WriteProfile("[virtualLoaders]\nlib1=\nlib2=\n");
  SVC_HANDLE client = Local();
  EXPECT_EQ(Send(client, DCS_REQUEST_REMOVE_VLD, NameBody("lib1")).status, SVC_OK);
  EXPECT_FALSE(fs::exists(fs::path(mapDir_) / "lib1"));
  EXPECT_TRUE(fs::exists(fs::path(mapDir_) / "lib2"));
  EXPECT_TRUE(fs::exists(outside / "keep.dat")) << "a link's target stays";
  const std::string text = ProfileText();
  EXPECT_FALSE(HasKey("lib1")) << text;
  EXPECT_TRUE(HasKey("lib2")) << text;
  // A name that was never added: nothing changes, not even a directory of that name.
  fs::create_directories(fs::path(mapDir_) / "lib3");
  // The folder exists but the profile has no such key. The request still succeeds, and the missing
  // key is what protects the folder.
  EXPECT_EQ(Send(client, DCS_REQUEST_REMOVE_VLD, NameBody("lib3")).status, SVC_OK);
  EXPECT_TRUE(fs::exists(fs::path(mapDir_) / "lib3"));
  EXPECT_EQ(ProfileText(), text);
}

TEST_F(VldTest, AFailedDeleteKeepsTheKeyForARetry) {
  const fs::path outside = fs::path(mapDir_).parent_path() / "configured";
  fs::create_directories(outside);
  std::ofstream(outside / "VTC001.vtc") << "data";
  // The loader's entry is a link to a folder configured elsewhere: it is never emptied.
  fs::create_directory_symlink(outside, fs::path(mapDir_) / "lib1");
  WriteProfile("[virtualLoaders]\nlib1=\n");
  // Any failure status will do. Unlike a link inside the loader's folder, a link in place of that
  // folder makes the removal fail, and the key has to outlive the failure.
  EXPECT_NE(Send(Local(), DCS_REQUEST_REMOVE_VLD, NameBody("lib1")).status, SVC_OK);
  EXPECT_TRUE(fs::exists(outside / "VTC001.vtc"));
  EXPECT_TRUE(HasKey("lib1"));
}

TEST_F(VldTest, AddStartsTheLoaderAndWaitsForItsRegistration) {
  SVC_HANDLE client = Local();
  ASSERT_EQ(Send(client, DCS_REQUEST_ADD_VLD, NameBody("lib1")).status, SVC_OK);
  SVC_HANDLE lib1 = Instance("lib1");
  ASSERT_NE(lib1, 0u);
  EXPECT_TRUE(HasKey("lib1")) << ProfileText();
  EXPECT_EQ(g_now, 0u) << "registered at once: no wait";
  // A second add of a running loader changes nothing.
  EXPECT_EQ(Send(client, DCS_REQUEST_ADD_VLD, NameBody("lib1")).status, SVC_OK);
  // One that never registers: 38 after 30 s of the clock, and its key stays for the next start.
  driver_.registers = false;
  EXPECT_EQ(Send(client, DCS_REQUEST_ADD_VLD, NameBody("lib2")).status, SVC_NOT_RUNNING);
  // Nothing had moved the clock before this add, so g_now is the length of its wait. The upper
  // limit leaves room for a last pause that oversteps 30 seconds by less than one.
  EXPECT_GE(g_now, 30000u);
  EXPECT_LT(g_now, 31000u);
  EXPECT_TRUE(HasKey("lib2")) << ProfileText();
  // Removal stops the instance.
  EXPECT_EQ(Send(client, DCS_REQUEST_REMOVE_VLD, NameBody("lib1")).status, SVC_OK);
  EXPECT_EQ(Instance("lib1"), 0u);
}

TEST_F(VldTest, RemoteCallersWithoutNodeControlChangeNothing) {
  WriteProfile("[virtualLoaders]\nlib1=\n");
  fs::create_directories(fs::path(mapDir_) / "lib1");
  const std::string before = ProfileText();
  SVC_HANDLE remote = Remote();
  for (uint32_t request : {uint32_t{DCS_REQUEST_ADD_VLD}, uint32_t{DCS_REQUEST_REMOVE_VLD},
                           uint32_t{DCS_REQUEST_GET_VLD_DEFAULT_CONFIG}}) {
    // One configured loader and one unknown name get the same status, so the answer does not tell
    // a caller without rights which loaders exist.
    for (const char* name : {"lib1", "lib9"}) {
      EXPECT_EQ(Send(remote, request, NameBody(name)).status, DTB_STATUS_NO_RIGHTS)
          << request << " " << name;
    }
  }
  EXPECT_EQ(ProfileText(), before);
  EXPECT_TRUE(fs::exists(fs::path(mapDir_) / "lib1"));
  EXPECT_EQ(Instance("lib9"), 0u);
}

// Adds a running loader "lib1" that client_ has allocated, the state in which cartridge requests
// are accepted.
class VtcTest : public VldTest {
 protected:
  void SetUp() override {
    VldTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = Local();
    ASSERT_EQ(Send(client_, DCS_REQUEST_ADD_VLD, NameBody("lib1")).status, SVC_OK);
    lib1_ = Instance("lib1");
    ASSERT_NE(lib1_, 0u);
    // The loader must carry the catalog object's id before the allocation below, which asks for it
    // by that object.
    SetObjectId(lib1_, Object("B"));
    const Allocation held = Allocate(client_, 4, Object("B"), _tagDTBTKT{});
    ASSERT_EQ(held.status, SVC_OK);
    handle_ = held.handle;
  }

  // The device handle alone, the whole body of a list request.
  std::vector<uint8_t> DeviceBody() {
    std::vector<uint8_t> body(8);
    bytes::PutU64(body.data(), handle_);
    return body;
  }

  SVC_HANDLE client_ = 0;
  SVC_HANDLE lib1_ = 0;
  uint64_t handle_ = 0;
};

TEST_F(VtcTest, TheCartridgeListGoesOutFieldByField) {
  const struct {
    uint32_t cartridges;
    // A 24-byte start plus one 428-byte record per cartridge and a closing one: 24 + 428 = 452 for
    // none, 24 + 4 * 428 = 1736 for three.
    uint32_t length;
  } cases[] = {{0, 452}, {3, 1736}};
  for (const auto& c : cases) {
    driver_.cartridges = c.cartridges;
    const DcsReply reply = Send(client_, DCS_REQUEST_ENUM_VTC_INFO, DeviceBody());
    ASSERT_EQ(reply.status, SVC_OK) << c.cartridges;
    // These checks are fatal because the reads below rely on the packet holding all the records.
    ASSERT_EQ(reply.length, c.length);
    ASSERT_EQ(reply.packet.size(), c.length);
    EXPECT_EQ(bytes::GetU32(reply.packet.data() + 20), c.cartridges);
    // Runs one past the cartridges on purpose, to reach the closing record.
    for (uint32_t i = 0; i <= c.cartridges; ++i) {
      const uint8_t* record = reply.packet.data() + 24 + i * 428;
      // The sender's list header and extent-list head never travel.
      EXPECT_EQ(std::count(record, record + 44, 0), 44) << i;
      EXPECT_EQ(std::count(record + 384, record + 420, 0), 36) << i;
      if (i == c.cartridges) {
        EXPECT_EQ(std::count(record, record + 428, 0), 428) << "the closing record is empty";
        continue;
      }
      char name[16];
      std::snprintf(name, sizeof name, "VTC%03u", i);
      EXPECT_STREQ(reinterpret_cast<const char*>(record + 44), name);
      EXPECT_EQ(bytes::GetU32(record + 300), 0xC0DE0000 + i);
      EXPECT_EQ(bytes::GetU32(record + 316), 1 + i);
      EXPECT_EQ(bytes::GetU32(record + 320), i);
      EXPECT_EQ(bytes::GetU32(record + 328), i == 2 ? 1u : 0u);
      EXPECT_EQ(bytes::GetU32(record + 332), i == 2 ? 4021u : 0u);
      EXPECT_EQ(bytes::GetU32(record + 336), 7u);
      EXPECT_EQ(bytes::GetU32(record + 424), 0x1000 + i);
    }
  }
  // One call per case: the empty list is asked for and given back as well.
  EXPECT_EQ(driver_.listCalls, 2u);
  EXPECT_EQ(driver_.releaseCalls, 2u) << "the list goes back every time";
}

TEST_F(VtcTest, CartridgeRequestsReachTheDriverOnlyForTheHolder) {
  const SVC_GUID cartridge{{0xC0DE0001, 1, 2, 3}};
  auto body = [&](uint32_t request) {
    // The 8-byte handle and 16-byte id make 24 bytes; a delete carries one more word between them,
    // which makes 28.
    std::vector<uint8_t> out(request == DCS_REQUEST_DELETE_VTC ? 28 : 24);
    bytes::PutU64(out.data(), handle_);
    uint8_t* guid = out.data() + 8;
    if (request == DCS_REQUEST_DELETE_VTC) {
      bytes::PutU32(guid, 5);
      guid += 4;
    }
    for (uint32_t w = 0; w < 4; ++w) bytes::PutU32(guid + 4 * w, cartridge.data[w]);
    return out;
  };
  // Each request with the driver command it must turn into; the commands do not follow the order
  // of the requests.
  const std::pair<uint32_t, uint32_t> requests[] = {{DCS_REQUEST_IMPORT_VTC, 0x901000A},
                                                    {DCS_REQUEST_EXPORT_VTC, 0x9010009},
                                                    {DCS_REQUEST_REPAIR_VTC, 0x901000C},
                                                    {DCS_REQUEST_DELETE_VTC, 0x901000B}};
  // A second local connection that sends the very same handle. Being local and knowing the handle
  // is not enough, since the allocation belongs to client_.
  SVC_HANDLE stranger = Local();
  for (const auto& [request, command] : requests) {
    // Reset in each round so that the previous round's command cannot be mistaken for this one's.
    driver_.lastCommand = 0;
    EXPECT_EQ(Send(stranger, request, body(request)).status, DTB_STATUS_NO_RIGHTS) << request;
    EXPECT_EQ(driver_.lastCommand, 0u) << "nothing reached the driver";
    const DcsReply reply = Send(client_, request, body(request));
    EXPECT_EQ(reply.status, SVC_OK) << request;
    EXPECT_EQ(reply.length, 20u);
    EXPECT_EQ(driver_.lastCommand, command);
    EXPECT_EQ(driver_.lastCartridge.data[0], cartridge.data[0]);
  }
  // The extra word of the delete request, put in at offset 8 above, arrives as the command's
  // second argument.
  EXPECT_EQ(driver_.lastFlags, 5u);
  EXPECT_EQ(Send(stranger, DCS_REQUEST_ENUM_VTC_INFO, DeviceBody()).status, DTB_STATUS_NO_RIGHTS);
}

}  // namespace
