// The version 7 records on media: exact bytes, round trips, truncations, the media header
// decode and the media password check.
#include "ltf7rec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "byte_store.h"
#include "sup/scramble.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The numeric fields that follow the texts mostly hold values of their own, and the two guids
// count on from 1 to 8, so a field written to the wrong place shows up in the golden bytes. The
// encryption mode is 1, which makes the decode ask for a key record as well.
LTF_MEDIA_INFO SampleInfo() {
  LTF_MEDIA_INFO info{};
  std::strcpy(info.name, "Weekly 12");
  info.compression = 1;
  info.encryptionMode = 1;
  info.valueA = 0x11223344;
  info.valueB = 0x0102030405060708;
  info.creationTime = 0x5F000000;
  info.mediaGuid = SVC_GUID{{1, 2, 3, 4}};
  info.previousGuid = SVC_GUID{{5, 6, 7, 8}};
  return info;
}

// The media header of SampleInfo without password, laid out by hand.
Bytes GoldenMediaHeader(uint32_t revision) {
  // The record is a 64-byte block header and a body of 386 bytes, 450 in all; the body length
  // appears at 12 and again in the two size words at 36 and 40.
  Bytes b(450, 0);
  PutChars(b, 0, "F700");
  PutChars(b, 8, "MHDR");
  PutWord(b, 12, 386);
  PutWord(b, 36, 386);
  PutWord(b, 40, 386);
  PutWord(b, 52, 7300);
  PutWord(b, 56, revision);
  PutChars(b, 64, "M700");
  // The name's field runs from 68 to 324 and the password's from 325 to 389. The password stays
  // all zeros here, which means a medium without one.
  PutChars(b, 68, "Weekly 12");
  // The fields are packed without alignment: 325 + 65 puts the first word after the password at
  // 390.
  PutWord(b, 390, 1);
  PutWord(b, 394, 1);
  PutWord(b, 398, 0x11223344);
  for (uint32_t i = 0; i < 4; ++i) PutWord(b, 402 + 4 * i, i + 1);
  for (uint32_t i = 0; i < 4; ++i) PutWord(b, 418 + 4 * i, i + 5);
  PutWord(b, 434, 0x5F000000);
  PutWords(b, 438, 0x0102030405060708);
  PutChars(b, 446, "007M");
  return b;
}

// The body of 960 bytes is a guard word at 64, the 952 key bytes from 68, and a second guard word
// at 1020, which ends the record at 1024. The key bytes follow the same pattern as Key(), so the
// two must change together.
Bytes GoldenKeyRecord(uint32_t revision) {
  Bytes b(1024, 0);
  PutChars(b, 0, "F700");
  PutChars(b, 8, "TyrC");
  PutWord(b, 12, 960);
  PutWord(b, 36, 960);
  PutWord(b, 40, 960);
  PutWord(b, 52, 7300);
  PutWord(b, 56, revision);
  PutWord(b, 64, 0xBEEFDEAD);
  for (uint32_t i = 0; i < 952; ++i) b[68 + i] = static_cast<uint8_t>(i * 7);
  PutWord(b, 1020, 0xDEADFEEB);
  return b;
}

Bytes Key() {
  Bytes key(952);
  // The product wraps at 256, so index 37 gives 259 and is stored as 3.
  for (uint32_t i = 0; i < 952; ++i) key[i] = static_cast<uint8_t>(i * 7);
  return key;
}

// Each field gets a value of its own so that swapped fields are noticed. The options value 9 must
// occur in no other byte of the header, since a test counts the nines on media.
LTF_BUFFER SampleBuffer() {
  LTF_BUFFER buffer{};
  buffer.options = 9;
  buffer.tag = LtfTag("DATU");
  buffer.logStrId = 0x21;
  buffer.phyStrId = 0x22;
  buffer.compType = 0x23;
  buffer.cmpSize = 0x24;
  buffer.uncSize = 0x25;
  buffer.offset = 0x2627282930313233;
  return buffer;
}

TEST(Lf7Records, ObjectHeaderHasItsGoldenBytesAndNoStreamNumber) {
  LTF7_HEADER header;
  Lf7BuildObjectHeader(SampleBuffer(), 0x0A0B0C0D, &header);
  Bytes bytes(64);
  ASSERT_EQ(Lf7PutHeader(header, 64, bytes.data()), SVC_OK);
  // Words are little-endian: the sequence 0x0A0B0C0D appears at 4 as 0D 0C 0B 0A, and the 64-bit
  // offset starts at 44 with its lowest byte, 0x33. The words at 12, 32, 52, 56 and 60 stay zero
  // in an object header.
  const Bytes golden = {'F', '7',  '0',  '0', 0x0D, 0x0C, 0x0B, 0x0A, 'O',  'H',  'D',  'R',  0,
                        0,   0,    0,    'D', 'A',  'T',  'U',  0x21, 0,    0,    0,    0x22, 0,
                        0,   0,    0x23, 0,   0,    0,    0,    0,    0,    0,    0x24, 0,    0,
                        0,   0x25, 0,    0,   0,    0x33, 0x32, 0x31, 0x30, 0x29, 0x28, 0x27, 0x26,
                        0,   0,    0,    0,   0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(bytes, golden);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 9), 0) << "the stream number is not on media";
}

TEST(Lf7Records, SessionMarkersAndContinuation) {
  LTF_BUFFER begin{};
  begin.tag = LTF7_BEGIN_SESSION;
  begin.logStrId = 77;
  LTF7_HEADER header;
  Lf7BuildObjectHeader(begin, 3, &header);
  Bytes bytes(64);
  ASSERT_EQ(Lf7PutHeader(header, 64, bytes.data()), SVC_OK);
  Bytes golden(64, 0);
  PutChars(golden, 0, "F700");
  PutWord(golden, 4, 3);
  PutChars(golden, 8, "OHDR");
  PutChars(golden, 16, "BSES");
  // The session number travels in the word at 20, the place of logStrId in any object header.
  PutWord(golden, 20, 77);
  EXPECT_EQ(bytes, golden);

  // The same header variable is used again, so the comparison also proves that the build clears
  // the 77 left by the begin marker.
  Lf7BuildContinuation(12, &header);
  ASSERT_EQ(Lf7PutHeader(header, 64, bytes.data()), SVC_OK);
  golden.assign(64, 0);
  PutChars(golden, 0, "F700");
  PutWord(golden, 4, 12);
  PutChars(golden, 8, "OHDR");
  PutChars(golden, 16, "CSES");
  EXPECT_EQ(bytes, golden);
}

TEST(Lf7Records, MediaHeaderHasItsGoldenBytes) {
  LTF7_MEDIA_HEADER record;
  ASSERT_EQ(Lf7BuildMediaHeader(SampleInfo(), "", 512, 7300, &record), SVC_OK);
  Bytes bytes(450);
  ASSERT_EQ(Lf7PutMediaHeader(record, 450, bytes.data()), SVC_OK);
  // Building with version 7300 must give revision 3, and the empty password must leave its whole
  // field zero.
  EXPECT_EQ(bytes, GoldenMediaHeader(3));
}

TEST(Lf7Records, KeyRecordHasItsGoldenBytes) {
  LTF7_KEY_RECORD record;
  Lf7BuildKeyRecord(Key().data(), 7300, &record);
  Bytes bytes(1024);
  ASSERT_EQ(Lf7PutKeyRecord(record, 1024, bytes.data()), SVC_OK);
  EXPECT_EQ(bytes, GoldenKeyRecord(3));
}

// The body is 16320 bytes, the rest of a 16384-byte area after its 64-byte header, plus the image
// rounded up to sectors of 2048. An image of 3 MiB and 5 bytes takes 1536 + 1 sectors.
TEST(Lf7Records, BootImageHeaderCountsTheRestOfTheAreaAndWholeSectors) {
  struct Case {
    uint64_t image;
    // A body of 0 marks an image that has to be refused.
    uint64_t body;
  };
  // The largest accepted image gives 4294950912 + 16320 = 4294967232, which is 64 below 2^32. One
  // byte more adds a whole sector and no longer fits the 32-bit body length.
  const Case cases[] = {
      {0, 16320},
      {1, 16320 + 2048},
      {2048, 16320 + 2048},
      {3 * 1024 * 1024 + 5, 16320 + (1536 + 1) * 2048ull},
      {2097144ull * 2048, 16320 + 2097144ull * 2048},  // the largest that fits 32 bits
      {2097144ull * 2048 + 1, 0},
  };
  for (const Case& c : cases) {
    LTF7_HEADER header{};
    uint32_t status = Lf7BuildBootImageHeader(5, c.image, &header);
    if (c.body == 0) {
      EXPECT_EQ(status, SVC_BAD_ARGUMENT) << c.image;
      continue;
    }
    ASSERT_EQ(status, SVC_OK) << c.image;
    Bytes bytes(64);
    ASSERT_EQ(Lf7PutHeader(header, 64, bytes.data()), SVC_OK);
    Bytes golden(64, 0);
    PutChars(golden, 0, "F700");
    PutWord(golden, 4, 5);
    PutChars(golden, 8, "DRIM");
    PutWord(golden, 12, static_cast<uint32_t>(c.body));
    EXPECT_EQ(bytes, golden) << c.image;
  }
}

// Each record decodes and encodes back to the same bytes, and no shorter input decodes.
TEST(Lf7Records, RoundTripsAndRefusesEveryTruncation) {
  Bytes object(64);
  LTF7_HEADER built;
  Lf7BuildObjectHeader(SampleBuffer(), 1, &built);
  built.word32 = 0x99;  // words outside the format's fields travel as they are
  built.word60 = 0x98;
  ASSERT_EQ(Lf7PutHeader(built, 64, object.data()), SVC_OK);
  Bytes media = GoldenMediaHeader(3);
  Bytes key = GoldenKeyRecord(3);

  for (uint32_t n = 0; n < 64; ++n) {
    LTF7_HEADER header;
    EXPECT_NE(Lf7GetHeader(object.data(), n, &header), SVC_OK) << n;
  }
  for (uint32_t n = 0; n < 450; ++n) {
    LTF7_MEDIA_HEADER record;
    LTF_MEDIA_INFO info;
    EXPECT_NE(Lf7GetMediaHeader(media.data(), n, &record), SVC_OK) << n;
    // The key record is complete here, so the refusal can only come from the short media header.
    EXPECT_EQ(Lf7DecodeMediaHeader(media.data(), n, key.data(), 1024, &info), 4014u) << n;
  }
  // The golden media header says encryption mode 1, so the decode needs the key record and must
  // refuse each shorter length of it.
  for (uint32_t n = 0; n < 1024; ++n) {
    LTF7_KEY_RECORD record;
    LTF_MEDIA_INFO info;
    EXPECT_NE(Lf7GetKeyRecord(key.data(), n, &record), SVC_OK) << n;
    EXPECT_EQ(Lf7DecodeMediaHeader(media.data(), 450, key.data(), n, &info), 4014u) << n;
  }

  LTF7_HEADER header;
  ASSERT_EQ(Lf7GetHeader(object.data(), 64, &header), SVC_OK);
  Bytes again(64);
  ASSERT_EQ(Lf7PutHeader(header, 64, again.data()), SVC_OK);
  EXPECT_EQ(again, object);

  LTF7_MEDIA_HEADER mediaRecord;
  ASSERT_EQ(Lf7GetMediaHeader(media.data(), 450, &mediaRecord), SVC_OK);
  // The room starts as 0xEE because most of the golden record is zero: a zero byte that the put
  // left out would otherwise go unnoticed.
  again.assign(450, 0xEE);
  ASSERT_EQ(Lf7PutMediaHeader(mediaRecord, 450, again.data()), SVC_OK);
  EXPECT_EQ(again, media);

  LTF7_KEY_RECORD keyRecord;
  ASSERT_EQ(Lf7GetKeyRecord(key.data(), 1024, &keyRecord), SVC_OK);
  again.assign(1024, 0);
  ASSERT_EQ(Lf7PutKeyRecord(keyRecord, 1024, again.data()), SVC_OK);
  EXPECT_EQ(again, key);

  // Puts refuse short room and write nothing there.
  Bytes room(1023, 0xAB);
  // Each put gets one byte less than its record needs. The count below then proves that not even a
  // first part was written.
  EXPECT_EQ(Lf7PutHeader(header, 63, room.data()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Lf7PutMediaHeader(mediaRecord, 449, room.data()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Lf7PutKeyRecord(keyRecord, 1023, room.data()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(std::count(room.begin(), room.end(), 0xAB), 1023);
}

// One decode of a golden media header with a golden key record, after the listed words have been
// overwritten. The mode and word2 columns count only when the expected status is SVC_OK.
struct DecodeCase {
  const char* name;
  uint32_t revision;
  // Pairs of a byte offset and the word to put there; {394, 0}, for instance, turns the encryption
  // mode off.
  std::vector<std::pair<size_t, uint32_t>> mediaEdits;  // word edits of the media header
  // Without effect when zeroKey is set, as the golden key record is then not built at all.
  uint32_t keyRevision;
  std::vector<std::pair<size_t, uint32_t>> keyEdits;
  bool zeroKey;  // 1024 zero bytes where the encryption record would be
  uint32_t status;
  uint32_t mode;
  uint32_t word2;
};

class Lf7Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Lf7Decode, GivesTheMediaParameters) {
  const DecodeCase& c = GetParam();
  Bytes media = GoldenMediaHeader(c.revision);
  for (auto [at, word] : c.mediaEdits) PutWord(media, at, word);
  Bytes key = c.zeroKey ? Bytes(1024, 0) : GoldenKeyRecord(c.keyRevision);
  for (auto [at, word] : c.keyEdits) PutWord(key, at, word);
  LTF_MEDIA_INFO info{};
  // A value no decode gives, so that a failed decode that still wrote to the result is caught.
  info.formatId = 0xEEEE;
  // The ASSERT ends the case on a wrong status; going on would compare fields that were perhaps
  // never filled.
  ASSERT_EQ(Lf7DecodeMediaHeader(media.data(), 450, key.data(), 1024, &info), c.status);
  if (c.status != SVC_OK) {
    EXPECT_EQ(info.formatId, 0xEEEEu) << "nothing is written on failure";
    return;
  }
  EXPECT_EQ(info.formatId, 4u);
  EXPECT_EQ(info.revision, c.revision);
  EXPECT_EQ(info.segmentSize, 64u);
  EXPECT_EQ(info.compression, 1u);
  EXPECT_EQ(info.encryptionMode, c.mode);
  EXPECT_EQ(info.valueA, 0x11223344u);
  EXPECT_EQ(info.valueB, 0x0102030405060708u);
  EXPECT_EQ(info.creationTime, 0x5F000000u);
  EXPECT_EQ(info.mediaGuid.data[0], 1u);
  EXPECT_EQ(info.mediaGuid.data[3], 4u);
  EXPECT_EQ(info.previousGuid.data[0], 5u);
  EXPECT_EQ(info.previousGuid.data[3], 8u);
  EXPECT_STREQ(info.name, "Weekly 12");
  EXPECT_EQ(info.formatWord1, 0x30003u);
  EXPECT_EQ(info.formatWord2, c.word2);
  // The key is reported for each mode other than 0, and only then are its 952 bytes compared.
  EXPECT_EQ(info.hasKey, c.mode != 0 ? 1u : 0u);
  if (c.mode != 0) {
    EXPECT_EQ(Bytes(info.key, info.key + 952), Key());
  }
}

Bytes Unterminated(size_t size) {
  return Bytes(size, 'x');
}

// Revision 3 gives 128 for the second format word and the older ones 8. A revision 1 medium is
// taken as not encrypted even though its mode word is 1, so zeros in place of the key record do no
// harm there. The refused cases each spoil a single thing, such as one character of a magic or one
// guard word, to show that each check works by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lf7Decode,
    ::testing::Values(
        DecodeCase{"Revision3Encrypted", 3, {}, 3, {}, false, SVC_OK, 1, 128},
        DecodeCase{"Revision2Encrypted", 2, {}, 2, {}, false, SVC_OK, 1, 8},
        DecodeCase{"Revision1IgnoresTheMode", 1, {}, 1, {}, true, SVC_OK, 0, 8},
        DecodeCase{"PlainNeverLooksAtTheZeros", 3, {{394, 0}}, 3, {}, true, SVC_OK, 0, 128},
        DecodeCase{"DriveEncrypted", 3, {{394, 2}}, 3, {}, false, SVC_OK, 2, 128},
        DecodeCase{"NoBodyMagic", 3, {{64, 0x30303744}}, 3, {}, false, 4014, 0, 0},
        DecodeCase{"NoTrailer", 3, {{446, 0x4D373031}}, 3, {}, false, 4014, 0, 0},
        DecodeCase{"NoBlockMagic", 3, {{0, 0}}, 3, {}, false, 4014, 0, 0},
        DecodeCase{"KeyRecordRevision1", 3, {}, 1, {}, false, 4014, 0, 0},
        DecodeCase{"KeyRecordFrontGuard", 3, {}, 3, {{64, 0xBEEFDEAE}}, false, 4014, 0, 0},
        DecodeCase{"KeyRecordBackGuard", 3, {}, 3, {{1020, 0}}, false, 4014, 0, 0},
        DecodeCase{"EncryptedWithZeros", 3, {}, 3, {}, true, 4014, 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Lf7DecodeTexts, NameAndPasswordMustEndInsideTheirFields) {
  struct Case {
    size_t at;
    size_t size;
  };
  // The two fields adjoin: the name is 257 bytes from 68, which ends where the password's 65 bytes
  // begin at 325.
  for (Case c : {Case{68, 257}, Case{325, 65}}) {
    Bytes media = GoldenMediaHeader(3);
    Bytes fill = Unterminated(c.size);
    std::copy(fill.begin(), fill.end(), media.begin() + static_cast<long>(c.at));
    Bytes key = GoldenKeyRecord(3);
    LTF_MEDIA_INFO info;
    // The byte after the full name field is the zero of the empty password, so a search for the
    // terminator that ran past the field would wrongly find one.
    EXPECT_EQ(Lf7DecodeMediaHeader(media.data(), 450, key.data(), 1024, &info), 4014u) << c.at;
    // One byte shorter ends inside the field.
    media[c.at + c.size - 1] = 0;
    // The longest texts that still fit are thus 256 characters for the name and 64 for the
    // password.
    EXPECT_EQ(Lf7DecodeMediaHeader(media.data(), 450, key.data(), 1024, &info), SVC_OK) << c.at;
  }
}

// An empty password seals to an empty field, and such a field accepts each candidate tried,
// whatever the revision.
TEST(Lf7Password, MediumWithoutPasswordMatchesAnyCandidate) {
  char field[65] = {};
  ASSERT_EQ(Lf7SealPassword("", 512, field), SVC_OK);
  EXPECT_EQ(field[0], 0);
  for (const char* candidate : {"", "anything", "OKBHCLDA"}) {
    for (uint32_t revision : {0u, 1u, 3u}) {
      EXPECT_EQ(Lf7CheckPassword(field, revision, candidate), SVC_OK) << candidate << revision;
    }
  }
}

TEST(Lf7Password, TheHeaderHoldsASaltedCheckTextNeverThePassword) {
  // The password contains a control character, and the escape ends before the letter t because t
  // is no hex digit. SvcEncrypt then turns the text into its stored form in place.
  char stored[512] = "s3cr\x01t";
  ASSERT_EQ(SvcEncrypt(stored), SVC_OK);
  LTF7_MEDIA_HEADER one;
  LTF7_MEDIA_HEADER two;
  ASSERT_EQ(Lf7BuildMediaHeader(SampleInfo(), stored, sizeof stored, 1, &one), SVC_OK);
  ASSERT_EQ(Lf7BuildMediaHeader(SampleInfo(), stored, sizeof stored, 1, &two), SVC_OK);
  EXPECT_EQ(std::string(one.password).rfind("$pbkdf2-sha256$", 0), 0u) << one.password;
  // The check text is exactly 64 characters, so with its terminator it fills the 65-byte field; a
  // longer salt or hash would no longer fit.
  EXPECT_EQ(std::strlen(one.password), 64u);
  EXPECT_STRNE(one.password, two.password) << "each medium draws its own salt";
  Bytes bytes(450);
  ASSERT_EQ(Lf7PutMediaHeader(one, 450, bytes.data()), SVC_OK);
  std::string onMedia(bytes.begin(), bytes.end());
  // Neither the stored form nor the readable start of the password may appear anywhere in the 450
  // bytes.
  EXPECT_EQ(onMedia.find(stored), std::string::npos);
  EXPECT_EQ(onMedia.find("s3cr"), std::string::npos);

  // The two check texts differ through their salts, yet the same stored password has to match
  // both.
  EXPECT_EQ(Lf7CheckPassword(one.password, 3, stored), SVC_OK);
  EXPECT_EQ(Lf7CheckPassword(two.password, 3, stored), SVC_OK);
  // Differs from the right password only in the case of its last letter.
  char wrong[512] = "s3cr\x01T";
  ASSERT_EQ(SvcEncrypt(wrong), SVC_OK);
  EXPECT_EQ(Lf7CheckPassword(one.password, 3, wrong), 4412u);
  EXPECT_EQ(Lf7CheckPassword(one.password, 3, ""), 4412u);
  // The check text survives the trip through the media header's decode.
  LTF_MEDIA_INFO info;
  // SampleInfo asks for encryption mode 1, so the decode succeeds only with a valid key record
  // beside the header.
  ASSERT_EQ(Lf7DecodeMediaHeader(bytes.data(), 450, GoldenKeyRecord(3).data(), 1024, &info),
            SVC_OK);
  EXPECT_EQ(Lf7CheckPassword(info.password, info.revision, stored), SVC_OK);
  EXPECT_EQ(Lf7CheckPassword(info.password, info.revision, wrong), 4412u);
}

TEST(Lf7Password, StoredPasswordMustEndInsideItsField) {
  char stored[8];
  // All 8 bytes are filled, which leaves no terminator within the size given. The seal must refuse
  // this, and the media header build must pass the refusal on.
  std::memset(stored, 'a', sizeof stored);
  char field[65];
  EXPECT_EQ(Lf7SealPassword(stored, sizeof stored, field), SVC_BAD_ARGUMENT);
  LTF7_MEDIA_HEADER record;
  EXPECT_EQ(Lf7BuildMediaHeader(SampleInfo(), stored, sizeof stored, 1, &record), SVC_BAD_ARGUMENT);
}

TEST(Lf7Password, ACandidateIsReadAsAtMost128Bytes) {
  char sealed[65];
  ASSERT_EQ(Lf7SealPassword("stored", 512, sealed), SVC_OK);
  // An unsealed field leads to the older compare and the sealed one to the check text, so both
  // ways of reading the candidate are covered.
  char older[65] = "stored";
  // Exactly 128 bytes without a terminator: AddressSanitizer sees any read past them.
  std::vector<char> candidate(128, 'A');
  for (uint32_t revision : {0u, 1u, 3u}) {
    EXPECT_EQ(Lf7CheckPassword(older, revision, candidate.data()), 4412u) << revision;
    EXPECT_EQ(Lf7CheckPassword(sealed, revision, candidate.data()), 4412u) << revision;
  }
}

// Older media carry the stored form; revision 0 receives the candidate in transport letters.
TEST(Lf7Password, OlderMediaKeepTheirCompare) {
  char stored[65] = "tape pass";
  ASSERT_EQ(SvcEncrypt(stored), SVC_OK);
  char letters[140];
  ASSERT_EQ(SvcEncrypt2(letters, "tape pass", sizeof letters), SVC_OK);
  char wrongLetters[140];
  ASSERT_EQ(SvcEncrypt2(wrongLetters, "tape pasS", sizeof wrongLetters), SVC_OK);
  // Revision 0 matches the transport letters against the stored form, while revision 1 expects the
  // candidate already in that stored form. Letters given to revision 2 are therefore a wrong
  // password.
  EXPECT_EQ(Lf7CheckPassword(stored, 0, letters), SVC_OK);
  EXPECT_EQ(Lf7CheckPassword(stored, 0, wrongLetters), 4412u);
  EXPECT_EQ(Lf7CheckPassword(stored, 1, stored), SVC_OK);
  EXPECT_EQ(Lf7CheckPassword(stored, 2, letters), 4412u);
  // The stored text is a true prefix of this candidate, so a compare that stopped at the end of
  // the field would accept it.
  std::string longer = std::string(stored) + "x";
  EXPECT_EQ(Lf7CheckPassword(stored, 1, longer.c_str()), 4412u);
}

}  // namespace
