// Media lookup and association: the medium found by unique id, barcode or serial number below
// the containers that may hold media, the key and encryption stores with the caller's own
// rights, and request MEDIA_MAP_ASSOC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxmedmap_int.h"
#include "dbsxsess_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kCmdMediaMapAssoc = 32;
constexpr uint32_t kMediaContainer = 0x360;
constexpr uint32_t kScripts = 0x2A0;  // a container that holds no media

// Both texts must be non-null and fit their property field with the terminator, since Medium
// copies them with strcpy.
struct Keys {
  SVC_GUID unique;
  const char* barcode;
  const char* serial;
};

class MediaMapTest : public StoreTest {
 protected:
  // A fatal assertion in the base SetUp ends just that function, so its failure is asked for here;
  // without the return, the media container would be added below a home_ that may not be set.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    media_ = Add(home_, kMediaContainer, "Media");
  }

  // The property starts zero-filled, so the fields not written here, the encryption ones among
  // them, read back as zero or empty text. The check is an EXPECT because the ASSERT macros need a
  // function that returns void.
  SVC_GUID Medium(const SVC_GUID& parent, const char* name, const Keys& keys) {
    const SVC_GUID id = Add(parent, OBJ_MEDIA, name);
    std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
    PutId(property, DTB_MEDIA_UNIQUE_ID_AT, keys.unique);
    std::strcpy(reinterpret_cast<char*>(&property[DTB_MEDIA_BARCODE_AT]), keys.barcode);
    std::strcpy(reinterpret_cast<char*>(&property[DTB_MEDIA_SERIAL_AT]), keys.serial);
    EXPECT_EQ(Put(engine_, id, DTB_MEDIA_PROPERTY, property), SVC_OK);
    return id;
  }

  std::vector<uint8_t> Property(const SVC_GUID& id) {
    std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
    EXPECT_EQ(Get(engine_, id, DTB_MEDIA_PROPERTY, &property), SVC_OK);
    return property;
  }

  // Reads up to the first zero byte, so the field at `at` must hold its terminator.
  static std::string Text(const std::vector<uint8_t>& property, uint32_t at) {
    return std::string(reinterpret_cast<const char*>(&property[at]));
  }

  // Offsets count from the start of the packet, so kHeader is taken off each. As the tests use
  // them, operations 1, 3 and 5 store the unique id, barcode and serial number, 2 and 4 look a
  // medium up by barcode and serial number, and 6 stores encryption settings.
  static std::vector<uint8_t> Body(uint32_t operation, const SVC_GUID& unique, const char* text,
                                   const SVC_GUID& medium) {
    std::vector<uint8_t> body(1032 - kHeader);
    Put32(body.data(), operation);
    PutId(body, 32 - kHeader, unique);
    // No terminator is copied; the zero-filled body supplies it. The field runs from 48 to 111, so
    // a text of 64 characters just fits but is left without a terminator, and a longer one would
    // run into the medium's id at 112.
    std::memcpy(&body[48 - kHeader], text, std::strlen(text));
    PutId(body, 112 - kHeader, medium);
    return body;
  }

  SVC_GUID media_{};
};

TEST_F(MediaMapTest, TheFirstMediumWithTheKeyIsFoundAndAnEmptyIdentityNever) {
  const SVC_GUID first = Medium(media_, "A", {{{1, 2, 3, 4}}, "BC1", "S1"});
  // Shares its barcode with the first medium, so that lookup has to settle on one of them, while
  // the serial number and unique id still tell the two apart.
  const SVC_GUID second = Medium(media_, "B", {{{5, 6, 7, 8}}, "BC1", "S2"});
  const SVC_GUID blank = Medium(media_, "C", {{{0, 0, 0, 0}}, "BLANK", "S3"});
  const SVC_GUID elsewhere = Add(home_, kScripts, "Scripts");
  Medium(elsewhere, "D", {{{9, 9, 9, 9}}, "HIDDEN", "S4"});
  ASSERT_NE(blank.data[3], 0u);

  // The first non-null key picks the lookup: barcode, then serial number, then unique id. An empty
  // string is not null, so it does reach its lookup, and the two lookups answer it with different
  // statuses.
  const struct {
    const char* name;
    const char* barcode;
    const char* serial;
    SVC_GUID unique;
    uint32_t status;
    SVC_GUID found;
  } cases[] = {
      {"a barcode two media share", "BC1", nullptr, {}, SVC_OK, first},
      {"a serial number", nullptr, "S2", {}, SVC_OK, second},
      {"a unique id", nullptr, nullptr, {{5, 6, 7, 8}}, SVC_OK, second},
      {"a medium without identity", "BLANK", nullptr, {}, SVC_NOT_FOUND, {}},
      {"its serial number neither", nullptr, "S3", {}, SVC_NOT_FOUND, {}},
      {"below a container that holds no media", "HIDDEN", nullptr, {}, SVC_NOT_FOUND, {}},
      {"an empty barcode", "", nullptr, {}, SVC_BAD_ARGUMENT, {}},
      {"an empty serial number", nullptr, "", {}, SVC_NOT_FOUND, {}},
      {"an unknown unique id", nullptr, nullptr, {{1, 2, 3, 5}}, SVC_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_GUID found{};
    uint32_t status = 0;
    {
      // The lookups run under the database lock; the inner block gives it back before the results
      // are compared and the next case takes it again.
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = c.barcode != nullptr  ? DtbClsMapMediaBarCode(&engine_, c.barcode, &found)
               : c.serial != nullptr ? DtbClsMapMediaSerialNumber(&engine_, c.serial, &found)
                                     : DtbClsMapMediaUniqueId(&engine_, &c.unique, &found);
    }
    EXPECT_EQ(status, c.status);
    if (c.status == SVC_OK) {
      EXPECT_TRUE(Same(found, c.found));
    }
  }
}

TEST_F(MediaMapTest, TheRequestTrimsItsTextAndLooksWithTheCallersRights) {
  const SVC_GUID medium = Medium(media_, "A", {{{1, 2, 3, 4}}, "BC1", "S1"});
  // Matches no medium made here, so the reply shows whether the lookup replaced the id or left it
  // alone.
  const SVC_GUID given{{0x1002, 7, 7, 7}};
  const SVC_HANDLE reader = Client(kFullRights);
  Reply reply = Request(reader, kCmdMediaMapAssoc, Body(2, {}, " \tBC1\t ", given));
  ASSERT_EQ(reply.status, SVC_OK);
  // The reply stops right behind the medium's id, at 112 + 16 = 128, although the request is 1032
  // bytes long.
  ASSERT_EQ(reply.length, 128u);
  EXPECT_TRUE(Same(GetId(&reply.body[112 - kHeader]), medium));

  // Found nothing: the id as the request gave it.
  reply = Request(reader, kCmdMediaMapAssoc, Body(4, {}, "S9", given));
  EXPECT_EQ(reply.status, SVC_NOT_FOUND);
  ASSERT_EQ(reply.length, 128u);
  EXPECT_TRUE(Same(GetId(&reply.body[112 - kHeader]), given));

  const SVC_HANDLE stranger = Client(0);
  EXPECT_EQ(Request(stranger, kCmdMediaMapAssoc, Body(2, {}, "BC1", given)).status, 1001u)
      << "a caller who may not see the home container finds nothing below it";

  reply = Request(reader, kCmdMediaMapAssoc, Body(7, {}, "", given));
  EXPECT_EQ(reply.status, SVC_NOT_HANDLED);
  EXPECT_EQ(reply.length, 128u);
  std::vector<uint8_t> shortBody(100);
  EXPECT_EQ(Request(reader, kCmdMediaMapAssoc, shortBody).status, SVC_BAD_ARGUMENT);
}

TEST_F(MediaMapTest, KeysAreStoredOnlyWithTheModifyRight) {
  const SVC_GUID medium = Medium(media_, "A", {{{1, 2, 3, 4}}, "OLD", "S1"});
  // This client does hold a right, just not the modify right, so the refusals below turn on that
  // one right.
  const SVC_HANDLE reader = Client(DTB_RIGHT_CREATE);
  const SVC_HANDLE writer = Client(DTB_RIGHT_MODIFY);

  EXPECT_EQ(Request(reader, kCmdMediaMapAssoc, Body(3, {}, "NEW", medium)).status, 1001u);
  EXPECT_EQ(Request(reader, kCmdMediaMapAssoc, Body(1, {{9, 9, 9, 9}}, "", medium)).status, 1001u);
  std::vector<uint8_t> property = Property(medium);
  EXPECT_EQ(Text(property, DTB_MEDIA_BARCODE_AT), "OLD");
  EXPECT_TRUE(Same(GetId(&property[DTB_MEDIA_UNIQUE_ID_AT]), SVC_GUID{{1, 2, 3, 4}}));

  EXPECT_EQ(Request(writer, kCmdMediaMapAssoc, Body(3, {}, "  NEW  ", medium)).status, SVC_OK);
  EXPECT_EQ(Request(writer, kCmdMediaMapAssoc, Body(5, {}, "SER-2", medium)).status, SVC_OK);
  EXPECT_EQ(Request(writer, kCmdMediaMapAssoc, Body(1, {{9, 8, 7, 6}}, "", medium)).status, SVC_OK);
  // Read after all three stores, so it also shows that storing one key leaves the other two as
  // they were.
  property = Property(medium);
  EXPECT_EQ(Text(property, DTB_MEDIA_BARCODE_AT), "NEW");
  EXPECT_EQ(Text(property, DTB_MEDIA_SERIAL_AT), "SER-2");
  EXPECT_TRUE(Same(GetId(&property[DTB_MEDIA_UNIQUE_ID_AT]), SVC_GUID{{9, 8, 7, 6}}));

  // A barcode filling the whole field leaves no room for its terminator.
  const std::string full(64, 'X');
  EXPECT_EQ(Request(writer, kCmdMediaMapAssoc, Body(3, {}, full.c_str(), medium)).status,
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(Text(Property(medium), DTB_MEDIA_BARCODE_AT), "NEW");
}

TEST_F(MediaMapTest, EncryptionSettingsAreStoredAndNeverSentBack) {
  const SVC_GUID medium = Medium(media_, "A", {{{1, 2, 3, 4}}, "BC1", "S1"});
  const SVC_HANDLE writer = Client(DTB_RIGHT_MODIFY);
  std::vector<uint8_t> body = Body(6, {}, "", medium);
  const std::string passphrase = "correct horse battery staple";
  const std::string hint = "the usual";
  // The passphrase field starts at 128, exactly where the reply ends, and runs to 511, which makes
  // 384 bytes.
  std::memcpy(&body[128 - kHeader], passphrase.data(), passphrase.size());
  std::memcpy(&body[512 - kHeader], hint.data(), hint.size());
  // The two words cross over: the one at 1024 is stored as WORD2 and the one at 1028 as WORD1.
  // Different values make a mix-up visible.
  Put32(&body[1024 - kHeader], 0x22);
  Put32(&body[1028 - kHeader], 0x11);
  const Reply reply = Request(writer, kCmdMediaMapAssoc, body);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, 128u);
  const std::string sent(reply.body.begin(), reply.body.end());
  EXPECT_EQ(sent.find(passphrase), std::string::npos);

  const std::vector<uint8_t> property = Property(medium);
  EXPECT_EQ(Get32(&property[DTB_MEDIA_ENCRYPTION_WORD1_AT]), 0x11u);
  EXPECT_EQ(Get32(&property[DTB_MEDIA_ENCRYPTION_WORD2_AT]), 0x22u);
  EXPECT_EQ(Text(property, DTB_MEDIA_ENCRYPTION_TEXT1_AT), passphrase);
  EXPECT_EQ(Text(property, DTB_MEDIA_ENCRYPTION_TEXT2_AT), hint);
  EXPECT_EQ(Text(property, DTB_MEDIA_BARCODE_AT), "BC1") << "the keys stay";

  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // One byte more than the 384 of the field. The string itself has 28 characters, so the length
  // has to be refused before anything is copied.
  EXPECT_EQ(DtbClsAssociateEncryptedMediaInfo(&engine_, &medium, 1, passphrase.data(), 385, nullptr,
                                              0, 2),
            SVC_BAD_ARGUMENT)
      << "longer than its field";
}

}  // namespace
