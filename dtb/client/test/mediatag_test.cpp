// Tests of the client's media tags against the catalog service: each tag given to a medium
// finds it again, a lookup that finds nothing still takes the reply's media id, a tag too long
// for its field is refused before anything is sent, and the encryption settings land in the
// medium's media control record.
#include "dtb/mediatag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dbsxsess_int.h"
#include "dtb/class.h"
#include "dtb/crypto.h"

namespace {

using catalog_service::ServiceTest;
using store_fixture::Same;

class MediaTagTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // Lookups search the media below the home container.
    medium_ = Add(home_, OBJ_MEDIA, "Tape 1");
    ASSERT_EQ(Put(engine_, medium_, DTB_MEDIA_PROPERTY,
                  std::vector<uint8_t>(DTB_MEDIA_PROPERTY_BYTES, 0)),
              SVC_OK);
  }
  SVC_GUID medium_{};
};

TEST_F(MediaTagTest, EachTagGivenToAMediumFindsItAgain) {
  const SVC_HANDLE view = View();
  const SVC_GUID unique{{0x11112222, 0x3333, 0x4444, 0x55556666}};
  SVC_GUID id = medium_;
  ASSERT_EQ(EntAssociateMediaUniqueId(view, &id, &unique), SVC_OK);
  ASSERT_EQ(EntAssociateMediaBarCode(view, &id, "BC0001"), SVC_OK);
  ASSERT_EQ(EntAssociateMediaSerialNumber(view, &id, "SN-42"), SVC_OK);
  EXPECT_TRUE(Same(id, medium_));

  const struct {
    const char* tag;
    uint32_t (*map)(SVC_HANDLE, const SVC_GUID*, const char*, SVC_GUID*);
  } kLookups[] = {
      {"unique id", [](SVC_HANDLE v, const SVC_GUID* u, const char*,
                       SVC_GUID* m) { return EntMapMediaUniqueId(v, u, m); }},
      {"barcode", [](SVC_HANDLE v, const SVC_GUID*, const char*,
                     SVC_GUID* m) { return EntMapMediaBarCode(v, "BC0001", m); }},
      {"serial number", [](SVC_HANDLE v, const SVC_GUID*, const char*,
                           SVC_GUID* m) { return EntMapMediaSerialNumber(v, "SN-42", m); }},
  };
  for (const auto& lookup : kLookups) {
    SCOPED_TRACE(lookup.tag);
    SVC_GUID found{};
    ASSERT_EQ(lookup.map(view, &unique, nullptr, &found), SVC_OK);
    EXPECT_TRUE(Same(found, medium_));
  }
}

TEST_F(MediaTagTest, ALookupThatFindsNothingTakesTheRepliedIdAndSendsTheCallersId) {
  const SVC_HANDLE view = View();
  const SVC_GUID given{{0x1002, 5, 6, 7}};
  SVC_GUID id = given;
  EXPECT_EQ(EntMapMediaBarCode(view, "NOWHERE", &id), SVC_NOT_FOUND);
  EXPECT_TRUE(Same(id, given)) << "the service answers with the id as given";
  const std::vector<uint8_t> body = LastBody(DTB_REQUEST_MEDIA_MAP_ASSOC);
  ASSERT_EQ(body.size(), uint32_t{DTB_MEDIA_TAG_BODY_BYTES});
  EXPECT_EQ(bytes::GetU32(body.data()), 2u);
  EXPECT_TRUE(Same(DtbGetObjectId(body.data() + 92), given));
  EXPECT_STREQ(reinterpret_cast<const char*>(body.data() + 28), "NOWHERE");
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 108, body.end()),
            std::vector<uint8_t>(body.size() - 108, 0))
      << "only the operation's fields are filled";

  // Texts that do not fit their field are refused before anything goes out.
  const uint32_t sent = Served(DTB_REQUEST_MEDIA_MAP_ASSOC);
  const std::string tooLong(64, 'b');
  EXPECT_EQ(EntMapMediaBarCode(view, tooLong.c_str(), &id), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntAssociateMediaSerialNumber(view, &id, tooLong.c_str()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntAssociateMediaEncryptionSettings(view, &id, 1, std::string(384, 'p').c_str(), "", 7),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(Served(DTB_REQUEST_MEDIA_MAP_ASSOC), sent);
  ASSERT_EQ(EntMapMediaBarCode(view, std::string(63, 'b').c_str(), &id), SVC_NOT_FOUND)
      << "63 bytes fit";
}

TEST_F(MediaTagTest, TheEncryptionSettingsGoIntoTheMediumsControlRecord) {
  const SVC_HANDLE view = View();
  SVC_GUID id = medium_;
  ASSERT_EQ(EntAssociateMediaEncryptionSettings(view, &id, DTB_CRS_MODE_SOFTWARE, "secret words",
                                                "the usual", 23),
            SVC_OK);
  std::vector<uint8_t> record(DTB_MEDIA_PROPERTY_BYTES);
  ASSERT_EQ(Get(engine_, medium_, DTB_MEDIA_PROPERTY, &record), SVC_OK);
  EXPECT_EQ(bytes::GetU32(record.data() + DTB_MEDCTL_DATA_MODE), uint32_t{DTB_CRS_MODE_SOFTWARE});
  EXPECT_EQ(bytes::GetU32(record.data() + DTB_MEDCTL_ALGORITHM), 23u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 1200), "secret words");
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 1584), "the usual");
}

}  // namespace
