// Conversions of a catalog written by an older release, run by the catalog's start: which
// steps run from which stored version, what the old property records become, that a step
// interrupted midway raises no version, and how a failing object step resumes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "conn_int.h"
#include "dbsxcvt_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxfixed_int.h"
#include "dbsxlogin_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpwd_int.h"
#include "dbsxrec_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "fault_int.h"
#include "server_fixture.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/record.h"
#include "sup/scramble.h"

namespace {

using server_fixture::Reply;
using server_fixture::ServerTest;

constexpr uint32_t kCmdLogin = 24;

// The progress texts the start raised, in order.
class Progress {
 public:
  static uint32_t Handler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
    if (eventId != SVC_EVENT_PROGRESS || arguments == nullptr ||
        arguments[0].type != SVC_VT_PUTF8 || arguments[0].value.pointer == nullptr)
      return SVC_NOT_HANDLED;
    auto* self = static_cast<Progress*>(user->value.pointer);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->texts_.emplace_back(static_cast<const char*>(arguments[0].value.pointer));
    if (self->onObjects_ && self->texts_.back() == SvcGetMessagePtr(DTB_MSG_CONVERT_OBJECTS))
      self->onObjects_();
    return SVC_NOT_HANDLED;
  }
  uint32_t Count(uint32_t message) {
    std::lock_guard<std::mutex> hold(mutex_);
    uint32_t count = 0;
    for (const std::string& text : texts_) count += text == SvcGetMessagePtr(message) ? 1 : 0;
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    texts_.clear();
  }
  // Called on the start-up thread as an object step begins.
  void OnObjectStep(std::function<void()> call) { onObjects_ = std::move(call); }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::function<void()> onObjects_;
};

class ConvertTest : public ServerTest {
 protected:
  void SetUp() override {
    SetUpNode(true, "passwordIterations=1000\n");
    if (HasFatalFailure()) return;
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &progress_;
    ASSERT_EQ(SvcAllocateEventHandler(&Progress::Handler, "Test: Progress", 0, &user, &handler_),
              SVC_OK);
    ASSERT_EQ(StartCatalog(), SVC_OK);
  }
  void TearDown() override {
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    for (SVC_HANDLE connection : connections_) {
      EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
    }
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    ServerTest::TearDown();
  }

  const _tagDTBRQU* Engine() { return &DtbGlobals().globalRequest; }

  // Stops the catalog and starts it again; the progress texts are those of the new start.
  uint32_t Restart() {
    EXPECT_EQ(StopCatalog(), SVC_OK);
    SUP_IGNORE_STATUS(SvcSetFatalError(0));
    progress_.Clear();
    return StartCatalog();
  }

  // The version word of a catalog file's header, read while the catalog runs.
  uint32_t Version(SVC_HANDLE file) {
    uint8_t header[RECORD_HEADER_BYTES] = {};
    EXPECT_EQ(SvcGetRecordFileHeader(file, header), SVC_OK);
    return bytes::GetU32(header + DTB_HEADER_VERSION);
  }
  std::vector<uint8_t> Header(SVC_HANDLE file) {
    std::vector<uint8_t> header(RECORD_HEADER_BYTES);
    EXPECT_EQ(SvcGetRecordFileHeader(file, header.data()), SVC_OK);
    return header;
  }

  void Locked(const std::function<void()>& work) {
    PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    work();
  }

  SVC_GUID AddObject(const SVC_GUID& parent, uint32_t classId, const char* name) {
    SVC_GUID id{};
    Locked([&] {
      EXPECT_EQ(
          DtbClsAddSimpleObject(Engine(), &parent, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
          SVC_OK)
          << name;
    });
    return id;
  }
  void Put(const SVC_GUID& id, uint32_t property, const std::vector<uint8_t>& data) {
    Locked([&] {
      // Stored as an old catalog holds it, without asking a driver.
      EXPECT_EQ(DtbClsPutProperty(Engine(), &id, property, static_cast<uint32_t>(data.size()),
                                  DTB_PUT_NO_CONFIGURATION, data.data()),
                SVC_OK)
          << std::hex << property;
    });
  }
  // The property, or an empty vector with the status when it cannot be read.
  std::vector<uint8_t> Get(const SVC_GUID& id, uint32_t property, uint32_t bytes,
                           uint32_t* status = nullptr) {
    std::vector<uint8_t> data(bytes);
    uint32_t result = SVC_OK;
    Locked([&] { result = DtbClsGetProperty(Engine(), &id, property, bytes, 0, data.data()); });
    if (status != nullptr) *status = result;
    if (result != SVC_OK) data.clear();
    return data;
  }
  void Delete(const SVC_GUID& id, uint32_t property) {
    Locked([&] {
      EXPECT_EQ(DtbClsDeleteProperty(Engine(), &id, DTB_OPTION_UNCHECKED, property), SVC_OK);
    });
  }
  void SetPropertyVersion(uint32_t version) {
    Locked([&] { EXPECT_EQ(DtbClsChangePropertyVersion(version), SVC_OK); });
  }
  void SetObjectVersion(uint32_t version) {
    Locked([&] { EXPECT_EQ(DtbClsChangeObjectVersion(version), SVC_OK); });
  }

  Reply LogInAs(const std::string& name, const std::string& password) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    connections_.push_back(connection);
    std::vector<uint8_t> body(400);
    std::memcpy(body.data(), name.data(), name.size());
    EXPECT_EQ(SvcEncrypt2(reinterpret_cast<char*>(body.data() + 256), password.c_str(),
                          DTB_PASSWORD_FIELD_BYTES),
              SVC_OK);
    return Request(connection, kCmdLogin, body);
  }

  Progress progress_;
  SVC_HANDLE handler_ = 0;
  std::vector<SVC_HANDLE> connections_;
};

std::string Text(const std::vector<uint8_t>& record, size_t at, size_t bytes) {
  const char* text = reinterpret_cast<const char*>(record.data() + at);
  return std::string(text, strnlen(text, bytes));
}

std::string Unscrambled(const std::vector<uint8_t>& record, size_t at) {
  char clear[256] = {};
  EXPECT_EQ(SvcDecrypt2(clear, reinterpret_cast<const char*>(record.data() + at), sizeof clear),
            SVC_OK);
  return clear;
}

// ---- The property chain ----

TEST_F(ConvertTest, EachStoredPropertyVersionRunsTheStepsAboveIt) {
  const struct {
    uint32_t stored;
    uint32_t steps;
  } kCases[] = {{0, 5}, {3, 2}, {9, 1}, {10, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    SetPropertyVersion(c.stored);
    ASSERT_EQ(Restart(), SVC_OK);
    EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_PROPERTIES), c.steps);
    EXPECT_EQ(Version(DtbGlobals().fileControl), 10u);
  }
}

// Old records with a clear text field: the new record holds the text scrambled, twice as
// long, and the old record is gone.
TEST_F(ConvertTest, OldTextFieldsBecomeScrambledInTheirNewRecords) {
  const SVC_GUID holder = AddObject(DtbWellKnownIds().root, 0x230, "Old records");
  const struct {
    const char* text;
  } kCases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"}, {"Tape-pass1"}, {""}};
  std::vector<SVC_GUID> objects;
  for (const auto& c : kCases) {
    const SVC_GUID id = AddObject(holder, 0x230, c.text[0] != 0 ? c.text : "empty");
    std::vector<uint8_t> old(352);
    for (size_t i = 0; i < 288; ++i) old[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(old.data() + 288, c.text, std::strlen(c.text));
    Put(id, 0x10209, old);
    objects.push_back(id);
  }
  SetPropertyVersion(0);
  ASSERT_EQ(Restart(), SVC_OK);
  for (size_t n = 0; n < objects.size(); ++n) {
    const std::string text = kCases[n].text;
    SCOPED_TRACE(text);
    const std::vector<uint8_t> made = Get(objects[n], 0x10212, 416);
    ASSERT_EQ(made.size(), 416u);
    for (size_t i = 0; i < 288; ++i) ASSERT_EQ(made[i], static_cast<uint8_t>(i * 7 + 1)) << i;
    const std::string letters = Text(made, 288, 128);
    EXPECT_EQ(letters.size(), 2 * text.size());
    EXPECT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
    EXPECT_EQ(Unscrambled(made, 288), text);
    for (size_t i = 288 + letters.size(); i < 416; ++i) ASSERT_EQ(made[i], 0) << i;
    uint32_t status = SVC_OK;
    EXPECT_TRUE(Get(objects[n], 0x10209, 352, &status).empty());
    EXPECT_EQ(status, SVC_NOT_FOUND);
  }
}

TEST_F(ConvertTest, LaterPropertyStepsRewriteFiltersAndJobOptions) {
  const SVC_GUID holder = AddObject(DtbWellKnownIds().root, 0x230, "Old records");
  struct Filter {
    uint32_t type;
    uint32_t count;
    uint32_t countAfter;
  };
  const Filter kFilters[] = {{0x81, 3, 4}, {0x82, 0, 1}, {0x81, 64, 64}, {0x7, 3, 3}};
  std::vector<SVC_GUID> filters;
  std::vector<std::vector<uint8_t>> written;
  for (const Filter& f : kFilters) {
    const SVC_GUID id =
        AddObject(holder, 0x230, ("filter " + std::to_string(filters.size())).c_str());
    std::vector<uint8_t> record(3378);
    bytes::PutU32(record.data(), f.type);
    bytes::PutU32(record.data() + 1580, f.count);
    for (uint32_t i = 0; i < 192; ++i) bytes::PutU32(record.data() + 1584 + 4 * i, 0xA000 + i);
    Put(id, 0x1031F, record);
    filters.push_back(id);
    written.push_back(record);
  }
  const uint32_t kJobValues[][2] = {{5, 1}, {0, 0}, {1, 1}};
  std::vector<SVC_GUID> jobs;
  for (const auto& value : kJobValues) {
    const SVC_GUID id =
        AddObject(holder, 0x230, ("options " + std::to_string(jobs.size())).c_str());
    std::vector<uint8_t> record(31);
    bytes::PutU32(record.data() + 16, value[0]);
    record[30] = 0x5A;
    Put(id, 0x10208, record);
    jobs.push_back(id);
  }
  SetPropertyVersion(2);
  ASSERT_EQ(Restart(), SVC_OK);
  for (size_t n = 0; n < filters.size(); ++n) {
    const Filter& f = kFilters[n];
    SCOPED_TRACE(n);
    std::vector<uint8_t> expected = written[n];
    if (f.countAfter != f.count) {
      const uint32_t appended[3] = {19, 0, 100};
      for (uint32_t t = 0; t < 3; ++t)
        bytes::PutU32(expected.data() + 1584 + 4 * (64 * t + f.count), appended[t]);
      bytes::PutU32(expected.data() + 1580, f.countAfter);
    }
    EXPECT_EQ(Get(filters[n], 0x1031F, 3378), expected);
  }
  for (size_t n = 0; n < jobs.size(); ++n) {
    const std::vector<uint8_t> record = Get(jobs[n], 0x10208, 31);
    ASSERT_EQ(record.size(), 31u);
    EXPECT_EQ(bytes::GetU32(record.data() + 16), kJobValues[n][1]) << n;
    EXPECT_EQ(record[30], 0x5A);
  }
}

// Step 9 builds the current filter record from the old one; bytes the old record has no
// field for keep what the current record held.
TEST_F(ConvertTest, StepNineMovesTheOldFilterIntoTheCurrentRecord) {
  const SVC_GUID job = AddObject(DtbWellKnownIds().root, 0x230, "Old filter");
  std::vector<uint8_t> old(2226);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 5 + 3);
  std::memset(old.data() + 1200, 0, 510);
  std::strcpy(reinterpret_cast<char*>(old.data() + 1200), "alpha");
  std::strcpy(reinterpret_cast<char*>(old.data() + 1455), "beta");
  Put(job, 0x10200, old);
  std::vector<uint8_t> current(3378, 0xC5);
  Put(job, 0x1031F, current);
  SetPropertyVersion(3);
  ASSERT_EQ(Restart(), SVC_OK);
  EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_PROPERTIES), 2u);
  const std::vector<uint8_t> made = Get(job, 0x1031F, 3378);
  ASSERT_EQ(made.size(), 3378u);
  const struct {
    uint32_t to;
    uint32_t from;
    uint32_t bytes;
  } kMoves[] = {{0, 0, 136},       {1416, 264, 72}, {1488, 336, 16}, {1504, 352, 32},
                {1536, 384, 12},   {1548, 396, 28}, {1576, 424, 4},  {1580, 428, 772},
                {2862, 1710, 512}, {3374, 2222, 4}};
  for (const auto& m : kMoves)
    EXPECT_EQ(std::memcmp(made.data() + m.to, old.data() + m.from, m.bytes), 0) << m.to;
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(bytes::GetU32(made.data() + 136 + 20 * i), bytes::GetU32(old.data() + 136 + 4 * i));
    EXPECT_EQ(made[136 + 20 * i + 4], 0xC5) << "the rest of an entry stays";
  }
  EXPECT_EQ(Text(made, 2352, 255), "alpha");
  EXPECT_EQ(Text(made, 2607, 255), "beta");
  EXPECT_EQ(Get(job, 0x10200, 2226), old) << "the old record stays";
}

// An old user record's clear passwords become digests; nothing of the old record is left and
// the user logs in with the password it had.
TEST_F(ConvertTest, AnOldUsersPlainPasswordBecomesADigestItLogsInWith) {
  SVC_GUID user{};
  Locked([&] {
    ASSERT_EQ(
        DtbClsAddSimpleObject(Engine(), &DtbWellKnownIds().security, 0, OBJ_USER, 0, "ada", &user),
        SVC_OK);
  });
  const std::vector<uint8_t> current = Get(user, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  ASSERT_EQ(current.size(), size_t{DTB_USER_RECORD_BYTES});
  std::vector<uint8_t> old(2728);
  std::memcpy(old.data(), current.data(), 104);
  bytes::PutU32(old.data() + DTB_UR_PASSWORD_EXPIRY, 0);
  std::strcpy(reinterpret_cast<char*>(old.data() + 104), "Old-Secret-7");
  std::strcpy(reinterpret_cast<char*>(old.data() + 168), "History-one");
  for (uint32_t i = 0; i < 16; ++i) old[680 + i] = static_cast<uint8_t>(0x40 + i);
  Delete(user, DTB_USER_RECORD_PROPERTY);
  Put(user, 0x10010103, old);
  SetPropertyVersion(0);
  ASSERT_EQ(Restart(), SVC_OK);

  uint32_t status = SVC_OK;
  EXPECT_TRUE(Get(user, 0x10010103, 2728, &status).empty());
  EXPECT_EQ(status, SVC_NOT_FOUND);
  const std::vector<uint8_t> made = Get(user, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  ASSERT_EQ(made.size(), size_t{DTB_USER_RECORD_BYTES});
  EXPECT_EQ(std::memcmp(made.data(), old.data(), 104), 0);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(made[DTB_UR_NODES + i], 0x40 + i);
  EXPECT_EQ(Text(made, DTB_UR_PASSWORD, 128).rfind("$pbkdf2-sha256$", 0), 0u);
  EXPECT_EQ(Text(made, DTB_UR_HISTORY, 128).rfind("$pbkdf2-sha256$", 0), 0u);
  EXPECT_EQ(Text(made, DTB_UR_HISTORY + 128, 128), "");
  const std::string all(made.begin(), made.end());
  EXPECT_EQ(all.find("Old-Secret-7"), std::string::npos);
  EXPECT_EQ(all.find("History-one"), std::string::npos);
  PrvSecret clear;
  ASSERT_EQ(PrvPasswordFromText("History-one", &clear), SVC_OK);
  EXPECT_TRUE(PrvPasswordMatches(made.data() + DTB_UR_HISTORY, clear, nullptr));

  EXPECT_EQ(LogInAs("ada", "Old-Secret-7").status, SVC_OK);
  EXPECT_NE(LogInAs("ada", "Old-Secret-8").status, SVC_OK);
}

// The walk stopped by a callback's 64 has not reached the end of the index: the step fails,
// the version stays, and the next start converts what was left.
TEST_F(ConvertTest, AStepStoppedMidwayKeepsItsVersion) {
  const SVC_GUID holder = AddObject(DtbWellKnownIds().root, 0x230, "Old records");
  std::vector<SVC_GUID> objects;
  for (const char* name : {"first", "second"}) {
    const SVC_GUID id = AddObject(holder, 0x230, name);
    std::vector<uint8_t> old(352);
    std::strcpy(reinterpret_cast<char*>(old.data() + 288), name);
    Put(id, 0x10209, old);
    objects.push_back(id);
  }
  SetPropertyVersion(0);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  SUP_IGNORE_STATUS(SvcSetFatalError(0));
  PrvArmNthTestFault(kDtbStoreWriteFault, 1, SVC_NOT_FOUND);
  EXPECT_EQ(StartCatalog(), uint32_t{DTB_STATUS_CONVERT_PROPERTIES});
  PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);

  SUP_IGNORE_STATUS(SvcSetFatalError(0));
  progress_.Clear();
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The failed start left version 0: every step runs again.
  EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_PROPERTIES), 5u);
  for (size_t n = 0; n < objects.size(); ++n) {
    const std::vector<uint8_t> made = Get(objects[n], 0x10212, 416);
    ASSERT_EQ(made.size(), 416u);
    EXPECT_EQ(Unscrambled(made, 288), n == 0 ? "first" : "second");
    uint32_t status = SVC_OK;
    EXPECT_TRUE(Get(objects[n], 0x10209, 352, &status).empty());
  }
}

// ---- The object chain ----

TEST_F(ConvertTest, EachStoredObjectVersionRunsTheStepsAboveIt) {
  const struct {
    uint32_t stored;
    uint32_t steps;
  } kCases[] = {{0, 8}, {1, 8}, {9, 2}, {10, 1}, {11, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    SetObjectVersion(c.stored);
    ASSERT_EQ(Restart(), SVC_OK) << ::testing::PrintToString(Lines("Cvt:"));
    EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_OBJECTS), c.steps);
    EXPECT_EQ(Version(DtbGlobals().fileObject), 11u);
  }
}

TEST_F(ConvertTest, ACurrentCatalogWritesItsObjectHeaderBackUnchanged) {
  ASSERT_EQ(Restart(), SVC_OK);
  const std::vector<uint8_t> before = Header(DtbGlobals().fileObject);
  ASSERT_EQ(Restart(), SVC_OK);
  EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_OBJECTS), 0u);
  EXPECT_EQ(Header(DtbGlobals().fileObject), before);
}

// A group without a login record fails step 7: the header keeps 6, and the next start runs
// step 7 first.
TEST_F(ConvertTest, AFailingObjectStepResumesThereAtTheNextStart) {
  const SVC_GUID group = AddObject(DtbWellKnownIds().security, OBJ_GROUP, "Old group");
  uint32_t status = SVC_OK;
  SUP_IGNORE_STATUS(Get(group, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES, &status));
  if (status == SVC_OK) Delete(group, DTB_USER_RECORD_PROPERTY);
  SetObjectVersion(5);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  progress_.Clear();
  EXPECT_EQ(StartCatalog(), uint32_t{DTB_STATUS_CONVERT_OBJECTS});
  EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_OBJECTS), 2u);

  SUP_IGNORE_STATUS(SvcSetFatalError(0));
  progress_.Clear();
  EXPECT_EQ(StartCatalog(), uint32_t{DTB_STATUS_CONVERT_OBJECTS});
  EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_OBJECTS), 1u);
}

// Step 4: commands of the old root form point at the root, the second exchange elements
// become their current class, and the root's old mail settings move to their new property.
TEST_F(ConvertTest, StepFourRewritesCommandsElementsAndTheRootsMail) {
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  const SVC_GUID root = known.root;
  SVC_GUID commands[2]{};
  const uint32_t kCommandKinds[2] = {0xFF2006, 0xFF2007};
  for (int i = 0; i < 2; ++i) {
    _tagDTBOBJECT command{};
    command.classId = OBJ_COMMAND;
    command.otherInfo[0] = kCommandKinds[i];
    command.otherInfo[5] = 0x77;
    std::snprintf(command.name, sizeof command.name, "Old command %d", i);
    Locked([&] {
      ASSERT_EQ(
          DtbClsAddObject(Engine(), &known.home, DTB_OPTION_UNCHECKED, &command, &commands[i]),
          SVC_OK);
    });
  }
  const struct {
    uint32_t oldClass;
    uint32_t newClass;
  } kElements[] = {{0x255, 0x254}, {0x264, 0x263}, {0x254, 0x254}};
  std::vector<SVC_GUID> elements;
  for (const auto& e : kElements)
    elements.push_back(AddObject(known.control, e.oldClass,
                                 ("element " + std::to_string(elements.size())).c_str()));
  std::vector<uint8_t> mail(520);
  for (size_t i = 0; i < mail.size(); ++i) mail[i] = static_cast<uint8_t>(i * 3 + 1);
  Put(root, 0x80F0403, mail);
  SetObjectVersion(3);
  ASSERT_EQ(Restart(), SVC_OK) << ::testing::PrintToString(Lines("Cvt:"));
  EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_OBJECTS), 7u);

  _tagDTBOBJECT read{};
  Locked([&] { ASSERT_EQ(DtbClsGetObject(Engine(), &commands[0], 0, &read), SVC_OK); });
  EXPECT_EQ(read.otherInfo[1], 1u);
  for (int w = 0; w < 4; ++w) EXPECT_EQ(read.otherInfo[4 + w], root.data[w]) << w;
  Locked([&] { ASSERT_EQ(DtbClsGetObject(Engine(), &commands[1], 0, &read), SVC_OK); });
  EXPECT_EQ(read.otherInfo[1], 0u);
  EXPECT_EQ(read.otherInfo[5], 0x77u);
  for (size_t i = 0; i < elements.size(); ++i) {
    Locked([&] { ASSERT_EQ(DtbClsGetObject(Engine(), &elements[i], 0, &read), SVC_OK); });
    EXPECT_EQ(read.classId, kElements[i].newClass) << i;
  }
  const std::vector<uint8_t> moved = Get(root, 0x10221, 516);
  EXPECT_EQ(moved, std::vector<uint8_t>(mail.begin(), mail.begin() + 516));
  uint32_t status = SVC_OK;
  EXPECT_TRUE(Get(root, 0x80F0403, 520, &status).empty());
  EXPECT_EQ(status, SVC_NOT_FOUND);
}

// Step 7: an old format job's media move into the user's folder for formatted media and the
// emptied job goes; a job whose move fails, or that has nothing to move, keeps its children
// and stays, the failure reported.
TEST_F(ConvertTest, StepSevenDeletesOnlyOldMediaJobsItEmptied) {
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  SVC_GUID admin{};
  Locked(
      [&] { ASSERT_EQ(DtbClsFindObject(Engine(), &known.security, "admin", 0, &admin), SVC_OK); });
  const std::vector<uint8_t> login = Get(admin, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  ASSERT_EQ(login.size(), size_t{DTB_USER_RECORD_BYTES});
  const SVC_GUID home = DtbGetObjectId(login.data() + DTB_UR_CONTAINER);
  const SVC_GUID emptied = AddObject(home, 0x350, "Old format job");
  const SVC_GUID medium = AddObject(emptied, OBJ_MEDIA, "Formatted tape");
  const SVC_GUID refused = AddObject(home, 0x350, "Old format job 2");
  const SVC_GUID stranger = AddObject(refused, 0x230, "Not a medium");
  const SVC_GUID erase = AddObject(home, 0x352, "Old erase job");
  const SVC_GUID kept = AddObject(erase, OBJ_MEDIA, "Erased tape");
  SetObjectVersion(6);
  ASSERT_EQ(Restart(), SVC_OK) << ::testing::PrintToString(Lines("Cvt:"));
  // The conversion made the user's default folders where they were missing.
  const std::vector<uint8_t> after = Get(admin, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  ASSERT_EQ(after.size(), size_t{DTB_USER_RECORD_BYTES});
  const SVC_GUID formatted = DtbGetObjectId(after.data() + DTB_UR_ACTION_MEDIA);
  ASSERT_EQ(EntCheckObjectId(&formatted), SVC_OK);

  // Read from the object file, whatever the object's class makes of a get.
  auto exists = [&](const SVC_GUID& id, SVC_GUID* parent) {
    DTBOBJ_PRI primary{};
    uint32_t status = SVC_OK;
    Locked([&] { status = DtbClsReadPrimary(Engine(), &id, &primary); });
    if (parent != nullptr) *parent = primary.parentObjectId;
    return status == SVC_OK;
  };
  SVC_GUID parent{};
  EXPECT_FALSE(exists(emptied, nullptr));
  ASSERT_TRUE(exists(medium, &parent));
  EXPECT_TRUE(DtbSameObjectId(parent, formatted));
  EXPECT_TRUE(exists(refused, nullptr));
  ASSERT_TRUE(exists(stranger, &parent));
  EXPECT_TRUE(DtbSameObjectId(parent, refused));
  EXPECT_TRUE(exists(erase, nullptr));
  ASSERT_TRUE(exists(kept, &parent));
  EXPECT_TRUE(DtbSameObjectId(parent, erase));
  EXPECT_EQ(Lines("Failed to move objects of old media job Old format job 2").size(), 1u);
}

// ---- Single object steps: each fixture is planted in a catalog stored one version below
// its step, the catalog restarted twice from that version; both starts leave the same state.

class ObjectStepTest : public ConvertTest {
 protected:
  // The object as the object file holds it, read through the link itself.
  bool Read(const SVC_GUID& id, _tagDTBOBJECT* object) {
    uint32_t status = SVC_OK;
    Locked([&] { status = DtbClsGetObject(Engine(), &id, DTB_OPTION_LINK_ITSELF, object); });
    return status == SVC_OK;
  }
  bool Exists(const SVC_GUID& id) {
    DTBOBJ_PRI primary{};
    uint32_t status = SVC_OK;
    Locked([&] { status = DtbClsReadPrimary(Engine(), &id, &primary); });
    return status == SVC_OK;
  }
  // Sets and clears object flags in the stored record as an older release left them; the
  // container flag is part of the object's key, which follows it.
  void ChangeFlags(const SVC_GUID& id, uint32_t set, uint32_t clear) {
    Locked([&] {
      _tagDTBOBJECT object{};
      ASSERT_EQ(DtbClsGetObject(Engine(), &id, DTB_OPTION_LINK_ITSELF, &object), SVC_OK);
      DTBOBJ_PRI primary{};
      ASSERT_EQ(DtbClsReadPrimary(Engine(), &id, &primary), SVC_OK);
      const uint32_t flags = (primary.flags | set) & ~clear;
      if (((flags ^ primary.flags) & DTB_OBJECT_FLAG_CONTAINER) != 0) {
        ASSERT_EQ(PrvDeleteObjectKey(object), SVC_OK);
        object.flags = flags;
        SVC_GUID holder = id;
        ASSERT_EQ(PrvAddObjectKey(object, &holder), SVC_OK);
      }
      primary.flags = flags;
      ASSERT_EQ(DtbClsWritePrimary(Engine(), &id, &primary), SVC_OK);
    });
  }
  // Gives the object a short name as an older release stored it, past the checks a new name
  // gets, and keys it under that name.
  void SetStoredName(const SVC_GUID& id, const char* name) {
    ASSERT_LE(std::strlen(name), size_t{DTB_PRIMARY_NAME_BYTES});
    Locked([&] {
      _tagDTBOBJECT object{};
      ASSERT_EQ(DtbClsGetObject(Engine(), &id, DTB_OPTION_LINK_ITSELF, &object), SVC_OK);
      DTBOBJ_PRI primary{};
      ASSERT_EQ(DtbClsReadPrimary(Engine(), &id, &primary), SVC_OK);
      ASSERT_EQ(primary.firstName, DTB_NO_RECORD);
      ASSERT_EQ(PrvDeleteObjectKey(object), SVC_OK);
      std::snprintf(object.name, sizeof object.name, "%s", name);
      SVC_GUID holder = id;
      ASSERT_EQ(PrvAddObjectKey(object, &holder), SVC_OK);
      std::snprintf(primary.name, sizeof primary.name, "%s", name);
      ASSERT_EQ(DtbClsWritePrimary(Engine(), &id, &primary), SVC_OK);
    });
  }
  // Plants the fixture, then starts twice from the version below the step; `check` holds
  // after both starts.
  void RunTwice(uint32_t stored, const std::function<void()>& check) {
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      SetObjectVersion(stored);
      ASSERT_EQ(Restart(), SVC_OK) << ::testing::PrintToString(Lines("Cvt:"));
      ASSERT_EQ(Version(DtbGlobals().fileObject), 11u);
      check();
    }
  }
};

// Step 3: an old backup job becomes a container and its rotation folder moves below it (where
// step 4 gives it its current name); a job that already is a container keeps its neighbour.
TEST_F(ObjectStepTest, StepThreeMakesOldJobsContainersWithTheirRotationFolder) {
  const SVC_GUID& home = DtbWellKnownIds().home;
  const SVC_GUID oldJob = AddObject(home, 0x340, "Nightly");
  const SVC_GUID folder =
      AddObject(home, 0x360, PrvExpandCatalogText(0x28089A, "Nightly", 0).c_str());
  const SVC_GUID oldCopy = AddObject(home, 0x35D, "Copy");
  const SVC_GUID copyFolder =
      AddObject(home, 0x360, PrvExpandCatalogText(0x28089A, "Copy", 0).c_str());
  const SVC_GUID current = AddObject(home, 0x340, "Weekly");
  const SVC_GUID currentFolder =
      AddObject(home, 0x360, PrvExpandCatalogText(0x28089A, "Weekly", 0).c_str());
  ChangeFlags(oldJob, 0, DTB_OBJECT_FLAG_CONTAINER);
  ChangeFlags(oldCopy, 0, DTB_OBJECT_FLAG_CONTAINER);
  _tagDTBOBJECT read{};
  ASSERT_TRUE(Read(oldJob, &read));
  ASSERT_EQ(read.flags & DTB_OBJECT_FLAG_CONTAINER, 0u);
  RunTwice(2, [&] {
    for (const SVC_GUID& job : {oldJob, oldCopy, current}) {
      ASSERT_TRUE(Read(job, &read));
      EXPECT_NE(read.flags & DTB_OBJECT_FLAG_CONTAINER, 0u) << read.name;
    }
    SVC_GUID found{};
    Locked([&] {
      EXPECT_EQ(DtbClsFindObject(Engine(), &home, "Nightly", 0, &found), SVC_OK)
          << "the job keeps its key";
    });
    EXPECT_TRUE(DtbSameObjectId(found, oldJob));
    ASSERT_TRUE(Read(folder, &read));
    EXPECT_TRUE(DtbSameObjectId(read.parentObjectId, oldJob));
    EXPECT_STREQ(read.name, SvcGetMessagePtr(0x280899));
    // Only backup jobs take their folder; a current job's neighbour is not its old folder.
    for (const SVC_GUID& stays : {copyFolder, currentFolder}) {
      ASSERT_TRUE(Read(stays, &read));
      EXPECT_TRUE(DtbSameObjectId(read.parentObjectId, home)) << read.name;
    }
  });
}

// Step 5: old service containers go, and so do the drivers of an old system container that
// no registration makes reachable; the container and what reads as reachable stay.
TEST_F(ObjectStepTest, StepFiveDeletesOldServicesAndUnregisteredDrivers) {
  const SVC_GUID& root = DtbWellKnownIds().root;
  const SVC_GUID services = AddObject(root, 0x404, "Old services");
  const SVC_GUID system = AddObject(root, 0x408, "Old system");
  const SVC_GUID kept = AddObject(system, 0x230, "kept object");
  const SVC_GUID dropped = AddObject(system, 0x508, "old driver");
  _tagDTBOBJECT read{};
  ASSERT_TRUE(Read(kept, &read));
  ASSERT_NE(read.flags & 0x40000000, 0u);
  ASSERT_TRUE(Read(dropped, &read));
  ASSERT_EQ(read.flags & 0x40000000, 0u);
  RunTwice(4, [&] {
    EXPECT_FALSE(Exists(services));
    EXPECT_TRUE(Exists(system));
    EXPECT_TRUE(Exists(kept));
    EXPECT_FALSE(Exists(dropped));
  });
}

// Step 6: the old database container takes its current name in the display name space; one
// below the devices is not entered and keeps its name.
TEST_F(ObjectStepTest, StepSixRenamesTheOldDatabaseContainer) {
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  const SVC_GUID database = AddObject(known.root, 0x670, "Old catalog");
  const SVC_GUID devices = AddObject(known.root, 0x405, "Old devices");
  const SVC_GUID skipped = AddObject(devices, 0x670, "Device catalog");
  SetStoredName(database, "Old catalog");
  SetStoredName(skipped, "Device catalog");
  RunTwice(5, [&] {
    _tagDTBOBJECT read{};
    ASSERT_TRUE(Read(database, &read));
    EXPECT_STREQ(read.name, SvcGetMessagePtr(0x280959));
    EXPECT_EQ(read.nameSpace, 5u);
    ASSERT_TRUE(Read(skipped, &read));
    EXPECT_STREQ(read.name, "Device catalog");
  });
}

// Step 8: users lose the old flag 0x4000 and keep every other flag; other objects keep it.
TEST_F(ObjectStepTest, StepEightClearsTheOldUserFlag) {
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  SVC_GUID user{};
  Locked([&] {
    ASSERT_EQ(DtbClsAddSimpleObject(Engine(), &known.security, 0, OBJ_USER, 0, "flagged", &user),
              SVC_OK);
  });
  const SVC_GUID other = AddObject(known.root, 0x230, "Not a user");
  ChangeFlags(user, 0x4000, 0);
  ChangeFlags(other, 0x4000, 0);
  _tagDTBOBJECT before{};
  ASSERT_TRUE(Read(user, &before));
  ASSERT_NE(before.flags & 0x4000, 0u);
  RunTwice(7, [&] {
    _tagDTBOBJECT read{};
    ASSERT_TRUE(Read(user, &read));
    EXPECT_EQ(read.flags, before.flags & ~0x4000u);
    EXPECT_STREQ(read.name, "flagged");
    ASSERT_TRUE(Read(other, &read));
    EXPECT_NE(read.flags & 0x4000, 0u);
  });
}

// Step 10: a workgroup whose stored name holds a path separator is renamed to that name in
// the display name space, which leaves no separator in it; one without a separator is left
// as it was.
TEST_F(ObjectStepTest, StepTenRenamesNamesWithSeparatorsInTheDisplayNameSpace) {
  const SVC_GUID& root = DtbWellKnownIds().root;
  const struct {
    const char* stored;
    const char* converted;
    bool renamed;
  } kCases[] = {{"Sales/North", "Sales-North", true}, {"Sales", "Sales", false}};
  std::vector<SVC_GUID> groups;
  std::vector<uint32_t> before;
  for (const auto& c : kCases) {
    groups.push_back(AddObject(root, 0x402, "Workgroup"));
    SetStoredName(groups.back(), c.stored);
    _tagDTBOBJECT read{};
    ASSERT_TRUE(Read(groups.back(), &read));
    ASSERT_STREQ(read.name, c.stored);
    ASSERT_NE(read.nameSpace, 5u) << c.stored;
    before.push_back(read.nameSpace);
  }
  RunTwice(9, [&] {
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto& c = kCases[i];
      SCOPED_TRACE(c.stored);
      _tagDTBOBJECT read{};
      ASSERT_TRUE(Read(groups[i], &read));
      EXPECT_STREQ(read.name, c.converted);
      EXPECT_EQ(read.nameSpace, c.renamed ? 5u : before[i]);
      SVC_GUID found{};
      Locked([&] { EXPECT_EQ(DtbClsFindObject(Engine(), &root, c.converted, 0, &found), SVC_OK); });
      EXPECT_TRUE(DtbSameObjectId(found, groups[i]));
    }
  });
}

// A new catalog is stamped with 10: its first start runs step 11 once and adds, deletes and
// renames nothing.
TEST_F(ConvertTest, AFreshCatalogRunsTheLastStepOnceAndChangesNoObject) {
  ASSERT_EQ(StopCatalog(), SVC_OK);
  std::filesystem::remove_all(database_);
  uint32_t serialAtStep = 0;
  uint32_t recordsAtStep = 0;
  progress_.OnObjectStep([&] {
    serialAtStep = DtbGlobals().objectSerialNumber.load();
    SUP_IGNORE_STATUS(SvcGetNumberActiveRecords(DtbGlobals().fileObject, &recordsAtStep));
  });
  progress_.Clear();
  ASSERT_EQ(StartCatalog(), SVC_OK);
  progress_.OnObjectStep(nullptr);
  ASSERT_TRUE(DtbIsNewCatalog());
  EXPECT_EQ(progress_.Count(DTB_MSG_CONVERT_OBJECTS), 1u);
  EXPECT_EQ(Version(DtbGlobals().fileObject), 11u);
  EXPECT_NE(serialAtStep, 0u);
  EXPECT_EQ(DtbGlobals().objectSerialNumber.load(), serialAtStep);
  uint32_t records = 0;
  ASSERT_EQ(SvcGetNumberActiveRecords(DtbGlobals().fileObject, &records), SVC_OK);
  EXPECT_EQ(records, recordsAtStep);
}

}  // namespace
