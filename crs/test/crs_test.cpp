// The encryption driver's core: derived keys and ciphertext against libcrypto computed here
// directly, unit numbering, the check record, the configuration page, autodetect, and that
// secrets are wiped and never traced.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crs_int.h"
#include "sup/status.h"
#include "trace_int.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator calls; the compiler's headers do not all declare them.
extern "C" {
// The free hook is handed only a pointer, so this call is what tells SearchFreedBlock how many
// bytes it may read.
size_t __sanitizer_get_allocated_size(const volatile void* block);
// Answers zero when the pair of hooks could not be put in; SetUpTestSuite keeps that answer in
// g_hooked, and SetUp fails the test on it.
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
}
#endif

namespace {

// Ten characters, and CrsRecordTest searches for exactly that many with a literal 10. Another text
// or length here also needs a new kGoldenKey, and the near misses in the tests ("Tape-pass2",
// "tape-pass1") must stay different from it.
constexpr char kPassphrase[] = "Tape-pass1";
constexpr SVC_GUID kGuid = {{0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00}};
// PBKDF2-HMAC-SHA256 of kPassphrase over the default domain passphrase and kGuid, 100,000
// iterations, 32 bytes, as the openssl command line computes it.
constexpr uint8_t kGoldenKey[32] = {
    0x28, 0x11, 0x7A, 0xBD, 0xB2, 0x9A, 0xF9, 0x34, 0xD9, 0xCB, 0xB3, 0x6B, 0x46, 0xC9, 0x8E, 0x35,
    0x16, 0xC8, 0x85, 0xAB, 0x19, 0xB7, 0x14, 0x99, 0x41, 0xD6, 0x43, 0x8A, 0x7B, 0x43, 0xF7, 0x34};

using Bytes = std::vector<uint8_t>;

// Goes through the serializer, so the driver is given the record's byte form and not the struct.
// Failures are EXPECTed because a function that returns a value cannot use ASSERT.
Bytes Media(uint32_t kind, uint64_t algorithm, uint32_t keyBits, const char* passphrase,
            SVC_GUID guid = kGuid) {
  DCSMED record{};
  record.encryptionMode = kind;
  record.encryptionAlgorithm = algorithm;
  record.keyBits = keyBits;
  // snprintf cuts and terminates, so a text that fills its field without a terminator cannot be
  // made here. The tests that need one overwrite the serialized bytes afterwards.
  std::snprintf(record.keyText, sizeof record.keyText, "%s", passphrase);
  record.mediaGuid = guid;
  std::snprintf(record.name, sizeof record.name, "%s", "Volume 7");
  Bytes bytes(DCS_MEDIA_RECORD_BYTES);
  EXPECT_EQ(DcsClsPut_DCSMED(&record, DCS_MEDIA_RECORD_BYTES, bytes.data()), SVC_OK);
  return bytes;
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  // i * 7 alone repeats every 256 bytes, which would make all 512-byte units equal. Adding i / 256
  // shifts each stretch: byte 0 is 0, byte 256 is 1793, stored as 1, and byte 512 is stored as 2.
  // Swapped or wrongly numbered units therefore show.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return bytes;
}

// The salt is the domain text without its terminator, followed by a tail: the medium's guid for a
// data key, the hint for a check record, or nothing when the hint is empty (null with length 0).
Bytes Salt(const std::string& domain, const uint8_t* tail, size_t tailLength) {
  Bytes salt(domain.begin(), domain.end());
  salt.insert(salt.end(), tail, tail + tailLength);
  return salt;
}

Bytes GuidBytes(SVC_GUID guid) {
  Bytes bytes;
  for (uint32_t word : guid.data) {
    // Each word goes out low byte first whatever the host's byte order: 0x11223344 becomes 44 33
    // 22 11. The derived key depends on this order.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

// Takes the iteration count from the driver's own constant, so a changed count would alter both
// sides of most comparisons alike. The fixed kGoldenKey is what would catch it.
Bytes Pbkdf2(const std::string& passphrase, const Bytes& salt, size_t length) {
  Bytes out(length);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                              static_cast<int>(salt.size()), kCrsDerivationIterations, EVP_sha256(),
                              static_cast<int>(length), out.data()),
            1);
  return out;
}

// PBKDF2 makes its output in 32-byte blocks that do not depend on the length asked for, so a
// shorter key is a prefix of a longer one. That is why 64 bytes from here can be compared with the
// 32 bytes of kGoldenKey.
Bytes KeyMaterial(const std::string& passphrase, size_t length, SVC_GUID guid = kGuid) {
  const Bytes id = GuidBytes(guid);
  return Pbkdf2(passphrase, Salt(kCrsDefaultDomainPassphrase, id.data(), id.size()), length);
}

// libcrypto alone: unit n of the buffer with tweak n (AES) or the vector E(iv ^ n) (DES).
class Reference {
 public:
  // Single DES lives in the legacy provider. Once a provider is loaded explicitly the default one
  // no longer comes by itself, so both are named. Loading them into a private library context
  // keeps the process-wide one without legacy, which a later test checks.
  Reference() {
    library_ = OSSL_LIB_CTX_new();
    defaultProvider_ = OSSL_PROVIDER_load(library_, "default");
    legacyProvider_ = OSSL_PROVIDER_load(library_, "legacy");
  }
  // The providers belong to the library context, so they are unloaded before it is freed.
  ~Reference() {
    OSSL_PROVIDER_unload(legacyProvider_);
    OSSL_PROVIDER_unload(defaultProvider_);
    OSSL_LIB_CTX_free(library_);
  }
  // For AES the material is the XTS key pair as a whole. For DES the first 8 bytes are the key and
  // the next 8 are the value mixed into the unit number before it is encrypted into the vector.
  Bytes Transform(const char* type, const Bytes& material, int encode, uint64_t first,
                  uint32_t unit, Bytes data) {
    const bool des = std::strcmp(type, kCrsTypeDes) == 0;
    const char* name =
        des ? "DES-CBC" : (std::strcmp(type, kCrsTypeAes128) == 0 ? "AES-128-XTS" : "AES-256-XTS");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(library_, name, nullptr);
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(library_, "DES-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* whitener = EVP_CIPHER_CTX_new();
    // Keyed with the first 8 bytes for every type to keep the code in one path; its output is used
    // for DES alone.
    EXPECT_EQ(EVP_CipherInit_ex2(whitener, ecb, material.data(), nullptr, 1, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(whitener, 0);
    // The unit number moves on with the offset: 4096 bytes in units of 512 starting at 3 are units
    // 3 to 10. The last unit may be shorter than the rest.
    for (size_t offset = 0; offset < data.size(); offset += unit, ++first) {
      const int bytes = static_cast<int>(std::min<size_t>(unit, data.size() - offset));
      uint8_t iv[16] = {};
      // The number is written low byte first and the upper 8 bytes stay zero: unit 10 is 0A
      // followed by fifteen zero bytes. XTS takes all 16 as its tweak, while DES uses the first 8.
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(first >> (8 * i));
      if (des) {
        uint8_t mixed[8];
        for (int i = 0; i < 8; ++i) mixed[i] = iv[i] ^ material[8 + i];
        int out = 0;
        // The encrypted block replaces the plain number in iv, so the DES vector cannot be read
        // off the position without the key.
        EXPECT_EQ(EVP_CipherUpdate(whitener, iv, &out, mixed, 8), 1);
      }
      // Set up again for each unit, so no CBC chaining or XTS tweak runs on from the unit before.
      // This is what lets the driver transform units in separate calls and get the same bytes.
      EXPECT_EQ(EVP_CipherInit_ex2(ctx, cipher, material.data(), iv, encode, nullptr), 1);
      // With padding on, a decrypting update holds back its last block and the byte count below
      // would come short. The final call is never made, so nothing may be left pending.
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      int out = 0;
      EXPECT_EQ(EVP_CipherUpdate(ctx, data.data() + offset, &out, data.data() + offset, bytes), 1);
      EXPECT_EQ(out, bytes);
    }
    EVP_CIPHER_CTX_free(whitener);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(ecb);
    EVP_CIPHER_free(cipher);
    return data;
  }

 private:
  OSSL_LIB_CTX* library_;
  OSSL_PROVIDER* defaultProvider_;
  OSSL_PROVIDER* legacyProvider_;
};

// The material is longer than the cipher's nominal key: DES takes 16 bytes (8 of key, 8 for the
// vector), AES-128 takes 32 and AES-256 takes 64, because XTS uses two keys.
struct Cipher {
  const char* type;
  uint32_t algorithm;
  uint32_t keyBits;
  size_t material;
};
const Cipher kCiphers[] = {{kCrsTypeDes, CRS_ALGORITHM_DES, 64, 16},
                           {kCrsTypeAes128, CRS_ALGORITHM_AES128, 128, 32},
                           {kCrsTypeAes256, CRS_ALGORITHM_AES256, 256, 64}};

// Owns one implementation for a scope. Declare it before the contexts made from it: locals go in
// reverse order, so the contexts are then released first. The constructor can only EXPECT, so
// get() may be null after a failure.
class Implementation {
 public:
  explicit Implementation(const char* type) {
    EXPECT_EQ(CrsCreateImplementation(type, &imp_), SVC_OK) << type;
  }
  ~Implementation() { CrsDeleteImplementation(imp_); }
  CCrsImp* get() const { return imp_; }
  CCrsImp* operator->() const { return imp_; }

 private:
  CCrsImp* imp_ = nullptr;
};

// Keeps the status of the allocation without judging it, so the same class serves tests that
// expect a refusal. Tests that go on to use the context must assert on status() first.
class Context {
 public:
  Context(const CCrsImp* imp, const Bytes& media, uint32_t direction) {
    status_ = imp->AllocateContext(media.data(), direction, kCrsDefaultDomainPassphrase, &ctx_);
  }
  ~Context() { CrsReleaseContext(&ctx_); }
  uint32_t status() const { return status_; }
  CCrsCtx* get() const { return ctx_; }

 private:
  uint32_t status_;
  CCrsCtx* ctx_ = nullptr;
};

// Transforms a copy of `data` in calls of `units` units each.
Bytes Transformed(CCrsCtx* ctx, uint32_t block, uint32_t unit, Bytes data, uint32_t units) {
  // The position advances by units, not bytes. Three units of 512 from block 4 with `units` 1 make
  // calls at blocks 4, 5 and 6; with `units` 3 they make one call at block 4. Both must give the
  // same bytes.
  const uint32_t step = units * unit;
  for (uint32_t offset = 0; offset < data.size(); offset += step, block += units) {
    const uint32_t length = std::min<uint32_t>(step, static_cast<uint32_t>(data.size()) - offset);
    EXPECT_EQ(CrsTransform(ctx, block, unit, length, data.data() + offset), SVC_OK);
  }
  return data;
}

// A chain of checks: the key fixed in kGoldenKey confirms the helper's derivation, the driver's
// copied key must match it, and the ciphertext must match libcrypto under the same material. A
// fault in a helper shows at the first link and is not blamed on the driver.
TEST(CrsKnownAnswer, KeyAndCiphertextAtBlocksZeroAndTen) {
  const Bytes material = KeyMaterial(kPassphrase, 64);
  ASSERT_TRUE(std::equal(std::begin(kGoldenKey), std::end(kGoldenKey), material.begin()));

  // A hardware context is used here because it is the kind that hands out its derived key; a
  // software context answers SVC_NOT_HANDLED to the same call.
  Implementation hardware(kCrsTypeHardware);
  Context key(hardware.get(), Media(CRS_MODE_HARDWARE, 0, 256, kPassphrase), CRS_ENCODE);
  ASSERT_EQ(key.status(), SVC_OK);
  uint8_t copied[32] = {};
  ASSERT_EQ(CrsCopyDerivedKey(key.get(), sizeof copied, copied), SVC_OK);
  EXPECT_TRUE(std::equal(std::begin(copied), std::end(copied), std::begin(kGoldenKey)));

  Implementation aes(kCrsTypeAes256);
  Context ctx(aes.get(), Media(CRS_MODE_SOFTWARE, CRS_ALGORITHM_AES256, 256, kPassphrase),
              CRS_ENCODE);
  ASSERT_EQ(ctx.status(), SVC_OK);
  Reference reference;
  // One context serves both positions, so the second result also shows that nothing of block 0 is
  // carried into block 10.
  for (uint32_t block : {0u, 10u}) {
    const Bytes plain = Pattern(512);
    EXPECT_EQ(Transformed(ctx.get(), block, 512, plain, 1),
              reference.Transform(kCrsTypeAes256, material, 1, block, 512, plain))
        << block;
  }
}

class CrsCipherTest : public ::testing::TestWithParam<Cipher> {
 protected:
  Bytes MediaRecord() const {
    return Media(CRS_MODE_SOFTWARE, GetParam().algorithm, GetParam().keyBits, kPassphrase);
  }
  // googletest sets the parameter before it constructs the fixture, so GetParam() may be used in a
  // member initializer. Each test gets its own implementation.
  Implementation imp_{GetParam().type};
};

// A round trip alone would also pass for a transform that does nothing or is wrong the same way in
// both directions. The comparison with the plain text and with libcrypto rules those out, and the
// second encoding context shows that the output depends on no state of one context.
TEST_P(CrsCipherTest, RoundTripMatchesLibcryptoAndRepeats) {
  const Bytes plain = Pattern(4096);
  Context encode(imp_.get(), MediaRecord(), CRS_ENCODE);
  Context again(imp_.get(), MediaRecord(), CRS_ENCODE);
  Context decode(imp_.get(), MediaRecord(), CRS_DECODE);
  ASSERT_EQ(encode.status(), SVC_OK);
  ASSERT_EQ(again.status(), SVC_OK);
  ASSERT_EQ(decode.status(), SVC_OK);
  const Bytes cipher = Transformed(encode.get(), 3, 512, plain, 8);
  EXPECT_NE(cipher, plain);
  EXPECT_EQ(Transformed(again.get(), 3, 512, plain, 8), cipher);
  Reference reference;
  EXPECT_EQ(cipher,
            reference.Transform(GetParam().type, KeyMaterial(kPassphrase, GetParam().material), 1,
                                3, 512, plain));
  EXPECT_EQ(Transformed(decode.get(), 3, 512, cipher, 8), plain);
}

TEST_P(CrsCipherTest, UnitsAreNumberedFromTheBlockPosition) {
  Context ctx(imp_.get(), MediaRecord(), CRS_ENCODE);
  ASSERT_EQ(ctx.status(), SVC_OK);
  const Bytes plain = Pattern(16 * 512);
  // One call of 16 units at block 10 against two calls of 8 at blocks 10 and 18: how a caller
  // splits the data must not show in the result.
  EXPECT_EQ(Transformed(ctx.get(), 10, 512, plain, 16), Transformed(ctx.get(), 10, 512, plain, 8));
  const Bytes three = Pattern(1536);
  EXPECT_EQ(Transformed(ctx.get(), 4, 512, three, 3), Transformed(ctx.get(), 4, 512, three, 1));
  EXPECT_NE(Transformed(ctx.get(), 4, 512, three, 3), Transformed(ctx.get(), 5, 512, three, 3));
  // Equal units at different positions differ.
  const Bytes zeros(1024, 0);
  const Bytes out = Transformed(ctx.get(), 0, 512, zeros, 2);
  EXPECT_FALSE(std::equal(out.begin(), out.begin() + 512, out.begin() + 512));
}

// Each of the two other contexts changes a single input, the last character of the passphrase or
// the guid, so each is shown to reach the key by itself.
TEST_P(CrsCipherTest, OtherPassphraseOrMediumGivesOtherBytes) {
  Context ctx(imp_.get(), MediaRecord(), CRS_ENCODE);
  Context other(imp_.get(),
                Media(CRS_MODE_SOFTWARE, GetParam().algorithm, GetParam().keyBits, "Tape-pass2"),
                CRS_ENCODE);
  Context medium(imp_.get(),
                 Media(CRS_MODE_SOFTWARE, GetParam().algorithm, GetParam().keyBits, kPassphrase,
                       {{1, 2, 3, 4}}),
                 CRS_ENCODE);
  const Bytes plain = Pattern(512);
  const Bytes cipher = Transformed(ctx.get(), 0, 512, plain, 1);
  EXPECT_NE(Transformed(other.get(), 0, 512, plain, 1), cipher);
  EXPECT_NE(Transformed(medium.get(), 0, 512, plain, 1), cipher);
}

TEST_P(CrsCipherTest, AllocationRefusesBadArguments) {
  // Starts as a non-null pointer that is no context, so the null found after the refusal must have
  // been written by AllocateContext.
  CCrsCtx* ctx = reinterpret_cast<CCrsCtx*>(this);
  EXPECT_EQ(imp_->AllocateContext(MediaRecord().data(), 5, kCrsDefaultDomainPassphrase, &ctx),
            CRS_STATUS_BAD_DIRECTION);
  EXPECT_EQ(ctx, nullptr);
  Bytes unterminated = MediaRecord();
  // The passphrase text starts at byte 72 of the serialized record. Filling the whole field leaves
  // no terminator, and the driver must refuse it and not read on into the next field.
  std::memset(unterminated.data() + 72, 'x', CRS_PASSPHRASE_BYTES);
  EXPECT_EQ(
      imp_->AllocateContext(unterminated.data(), CRS_ENCODE, kCrsDefaultDomainPassphrase, &ctx),
      CRS_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(imp_->AllocateContext(nullptr, CRS_ENCODE, kCrsDefaultDomainPassphrase, &ctx),
            CRS_STATUS_BAD_ARGUMENT);
  // As many characters as the buffer has bytes, so the terminator no longer fits: one more than
  // the longest domain passphrase accepted.
  const std::string longDomain(CRS_DOMAIN_PASSPHRASE_BYTES, 'A');
  EXPECT_EQ(imp_->AllocateContext(MediaRecord().data(), CRS_ENCODE, longDomain.c_str(), &ctx),
            CRS_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(ctx, nullptr);
}

// The threads share the implementation, but each makes its own context and writes only its own
// slot of `results`. The eight rounds give the two time to overlap.
TEST_P(CrsCipherTest, ContextsOfOneImplementationRunOnThreadsAlike) {
  const Bytes plain = Pattern(64 * 1024);
  Context first(imp_.get(), MediaRecord(), CRS_ENCODE);
  ASSERT_EQ(first.status(), SVC_OK);
  const Bytes expected = Transformed(first.get(), 0, 4096, plain, 16);
  Bytes results[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      Context ctx(imp_.get(), MediaRecord(), CRS_ENCODE);
      // Leaves this thread's result empty, which the comparison after the join reports as a
      // failure.
      if (ctx.status() != SVC_OK) return;
      for (int round = 0; round < 8; ++round) {
        results[t] = Transformed(ctx.get(), 0, 4096, plain, 16);
      }
    });
  }
  // The results may be read only after both threads have ended; a thread object destroyed while
  // joinable would also terminate the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results[0], expected);
  EXPECT_EQ(results[1], expected);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CrsCipherTest, ::testing::ValuesIn(kCiphers),
                         [](const auto& info) {
                           std::string name = info.param.type;
                           // googletest accepts only letters, digits and underscores in a
                           // parameter's name, so a type such as "256-bit AES" becomes 256bitAES.
                           // The names must still differ after this.
                           name.erase(std::remove_if(name.begin(), name.end(),
                                                     [](char c) { return !std::isalnum(c); }),
                                      name.end());
                           return name;
                         });

struct UnitCase {
  const char* type;
  uint32_t unit;
  uint32_t length;
  uint32_t status;
};

// A refusal must come before the first unit is transformed. With unit 512 and length 520 the first
// unit is fine and only the 8-byte rest is not, yet the whole buffer must stay as it was.
TEST(CrsUnits, SizesThatCannotBeTransformedAreRefusedUntouched) {
  // XTS needs at least 16 bytes in each unit, but takes tails that are not whole blocks: 530
  // leaves 18. DES needs whole 8-byte blocks: 528 leaves 16 and passes, 530 leaves 18 and fails,
  // and so does a unit of 20. A lone 8-byte DES unit is a whole block and is refused all the same.
  const UnitCase cases[] = {
      {kCrsTypeAes256, 512, 0, SVC_OK},
      {kCrsTypeAes256, 0, 512, CRS_STATUS_BAD_ARGUMENT},
      {kCrsTypeAes256, 8, 512, CRS_STATUS_BAD_ARGUMENT},
      {kCrsTypeAes256, 512, 520, CRS_STATUS_BAD_ARGUMENT},  // last unit 8 bytes
      {kCrsTypeAes256, 512, 528, SVC_OK},                   // last unit 16 bytes
      {kCrsTypeAes256, 512, 100, SVC_OK},                   // one short unit
      {kCrsTypeAes128, 512, 530, SVC_OK},                   // XTS steals for odd tails
      {kCrsTypeDes, 512, 0, SVC_OK},
      {kCrsTypeDes, 512, 528, SVC_OK},
      {kCrsTypeDes, 512, 530, CRS_STATUS_BAD_ARGUMENT},
      {kCrsTypeDes, 20, 40, CRS_STATUS_BAD_ARGUMENT},
      {kCrsTypeDes, 24, 48, SVC_OK},
      {kCrsTypeDes, 512, 8, CRS_STATUS_BAD_ARGUMENT},
  };
  for (const UnitCase& c : cases) {
    // Compares the pointers and not the text, which works because both tables are filled from the
    // same constants. A case with its type written as a separate literal might match nothing, and
    // the result is dereferenced without a check.
    const Cipher& cipher = *std::find_if(std::begin(kCiphers), std::end(kCiphers),
                                         [&](const Cipher& k) { return k.type == c.type; });
    Implementation imp(c.type);
    Context ctx(imp.get(), Media(CRS_MODE_SOFTWARE, cipher.algorithm, cipher.keyBits, kPassphrase),
                CRS_ENCODE);
    ASSERT_EQ(ctx.status(), SVC_OK);
    // At least one byte even for length 0, because an empty vector may give a null pointer and the
    // case is about the length.
    Bytes data = Pattern(std::max<uint32_t>(c.length, 1));
    const Bytes before = data;
    EXPECT_EQ(CrsTransform(ctx.get(), 0, c.unit, c.length, data.data()), c.status)
        << c.type << " " << c.unit << " " << c.length;
    // Success with length 0 is the one accepted case in which the buffer must not change.
    const bool changes = c.status == SVC_OK && c.length != 0;
    EXPECT_EQ(data != before, changes) << c.type << " " << c.unit << " " << c.length;
  }
  EXPECT_EQ(CrsTransform(nullptr, 0, 512, 512, nullptr), CRS_STATUS_BAD_ARGUMENT);
}

TEST(CrsHardware, KeyCopyOnlyOfItsOwnSize) {
  Implementation hardware(kCrsTypeHardware);
  Context ctx(hardware.get(), Media(CRS_MODE_HARDWARE, 0, 128, kPassphrase), CRS_ENCODE);
  ASSERT_EQ(ctx.status(), SVC_OK);
  uint8_t key[32] = {};
  // The key is 128 bits, so 16 is the only size accepted. A larger buffer is refused and not
  // partly filled, and a smaller one does not get a cut key.
  EXPECT_EQ(CrsCopyDerivedKey(ctx.get(), 32, key), CRS_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(CrsCopyDerivedKey(ctx.get(), 8, key), CRS_STATUS_BAD_ARGUMENT);
  ASSERT_EQ(CrsCopyDerivedKey(ctx.get(), 16, key), SVC_OK);
  EXPECT_EQ(Bytes(key, key + 16), KeyMaterial(kPassphrase, 16));
  // The drive transforms the data itself; nothing here pretends to.
  Bytes data = Pattern(512);
  EXPECT_EQ(CrsTransform(ctx.get(), 0, 512, 512, data.data()), SVC_NOT_HANDLED);
  EXPECT_EQ(data, Pattern(512));

  // Zero bits give no key, 12 bits are not a whole number of bytes, and 1024 bits would be 128
  // bytes; each is refused when the context is made, with no context left behind.
  for (uint32_t bits : {0u, 12u, 1024u}) {
    Context bad(hardware.get(), Media(CRS_MODE_HARDWARE, 0, bits, kPassphrase), CRS_ENCODE);
    EXPECT_EQ(bad.status(), CRS_STATUS_BAD_ARGUMENT) << bits;
    EXPECT_EQ(bad.get(), nullptr);
  }

  Implementation aes(kCrsTypeAes128);
  Context software(aes.get(), Media(CRS_MODE_SOFTWARE, CRS_ALGORITHM_AES128, 128, kPassphrase),
                   CRS_ENCODE);
  ASSERT_EQ(software.status(), SVC_OK);
  EXPECT_EQ(CrsCopyDerivedKey(software.get(), 16, key), SVC_NOT_HANDLED);
}

// The check record.
class CrsRecordTest : public ::testing::Test {
 protected:
  // The buffer starts as 0xAA, so a byte the builder fails to write differs from the zero the
  // layout test expects.
  Bytes Build(const char* passphrase, uint32_t size = CRS_CHECK_RECORD_BYTES) {
    Bytes record(size, 0xAA);
    EXPECT_EQ(imp_->BuildCheckRecord(
                  Media(CRS_MODE_SOFTWARE, CRS_ALGORITHM_AES256, 256, passphrase).data(), size,
                  record.data(), kCrsDefaultDomainPassphrase),
              SVC_OK);
    return record;
  }
  uint32_t Check(const Bytes& record, const char* passphrase, std::string* hint = nullptr,
                 uint32_t hintSize = CRS_HINT_BYTES) {
    // Eight bytes more than a hint may take, all '#': a hint handed back without its terminator
    // would be read here with '#' behind it.
    char buffer[CRS_HINT_BYTES + 8];
    std::memset(buffer, '#', sizeof buffer);
    const uint32_t status = imp_->CheckPassphrase(
        static_cast<uint32_t>(record.size()), record.data(), passphrase, hintSize,
        hint != nullptr ? buffer : nullptr, kCrsDefaultDomainPassphrase);
    if (hint != nullptr) *hint = std::string(buffer, strnlen(buffer, sizeof buffer));
    return status;
  }
  Implementation imp_{kCrsTypeAes256};
};

uint32_t Word(const Bytes& record, size_t offset) {
  uint32_t value = 0;
  // Reads low byte first by starting from the highest: the bytes 00 01 00 00 give 256.
  for (int i = 3; i >= 0; --i) value = value << 8 | record[offset + i];
  return value;
}

// The layout as it is stored: four words (version, kind, algorithm, key bits), the hint from 16 to
// 527 and a 20-byte digest from 528 to 547. The digest's salt is the domain passphrase alone here,
// as the hint is empty; the medium's guid has no part in it.
TEST_F(CrsRecordTest, BuiltRecordLayoutAndDigest) {
  const Bytes record = Build(kPassphrase, 1000);
  EXPECT_EQ(Word(record, 0), 1u);
  EXPECT_EQ(Word(record, 4), uint32_t{CRS_MODE_SOFTWARE});
  EXPECT_EQ(Word(record, 8), uint32_t{CRS_ALGORITHM_AES256});
  EXPECT_EQ(Word(record, 12), 256u);
  EXPECT_EQ(Bytes(record.begin() + 528, record.begin() + 548),
            Pbkdf2(kPassphrase, Salt(kCrsDefaultDomainPassphrase, nullptr, 0), 20));
  EXPECT_TRUE(std::all_of(record.begin() + 16, record.begin() + 528, [](uint8_t b) { return !b; }));
  // The record was built into 1000 bytes, and the builder clears everything behind the digest to
  // the end of the size it was given.
  EXPECT_TRUE(std::all_of(record.begin() + 548, record.end(), [](uint8_t b) { return !b; }));
  // The passphrase is not in the record.
  EXPECT_EQ(std::search(record.begin(), record.end(), kPassphrase, kPassphrase + 10), record.end());
}

TEST_F(CrsRecordTest, CheckAnswersAndHandsTheHintBack) {
  // A record as another node wrote it, with a hint.
  Bytes record(CRS_CHECK_RECORD_BYTES, 0);
  // Only the version, hint and digest are set. Kind, algorithm and key bits stay zero, which shows
  // that the check does not look at them.
  record[0] = 1;
  const std::string hint = "the usual one";
  std::memcpy(record.data() + 16, hint.data(), hint.size());
  // The hint's characters follow the domain passphrase in the salt, without a terminator. Changing
  // the hint of a stored record therefore makes its digest match no longer.
  const Bytes digest = Pbkdf2(
      kPassphrase,
      Salt(kCrsDefaultDomainPassphrase, reinterpret_cast<const uint8_t*>(hint.data()), hint.size()),
      20);
  std::copy(digest.begin(), digest.end(), record.begin() + 528);

  struct Case {
    const char* passphrase;
    uint32_t status;
  } cases[] = {{kPassphrase, SVC_OK},
               {"Tape-pass2", CRS_STATUS_WRONG_PASSPHRASE},
               {"", CRS_STATUS_WRONG_PASSPHRASE}};
  for (const Case& c : cases) {
    std::string back;
    EXPECT_EQ(Check(record, c.passphrase, &back), c.status) << c.passphrase;
    // The hint comes back with a wrong passphrase as well as with the right one.
    EXPECT_EQ(back, hint);
  }
  std::string back;
  // The hint has 13 characters, so room for 13 is refused because the terminator does not fit, and
  // room for 14 is enough.
  EXPECT_EQ(Check(record, kPassphrase, &back, static_cast<uint32_t>(hint.size())),
            CRS_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Check(record, kPassphrase, &back, static_cast<uint32_t>(hint.size() + 1)), SVC_OK);
  EXPECT_EQ(back, hint);
}

TEST_F(CrsRecordTest, BuiltRecordChecks) {
  const Bytes record = Build(kPassphrase);
  EXPECT_EQ(Check(record, kPassphrase), SVC_OK);
  EXPECT_EQ(Check(record, "tape-pass1"), CRS_STATUS_WRONG_PASSPHRASE);
  // An empty passphrase is a value like any other here: its record is built, and it matches only
  // the empty text.
  const Bytes empty = Build("");
  EXPECT_EQ(Check(empty, ""), SVC_OK);
  EXPECT_EQ(Check(empty, kPassphrase), CRS_STATUS_WRONG_PASSPHRASE);
  const std::string tooLong(CRS_PASSPHRASE_BYTES, 'p');
  // A text without room for its terminator is a bad argument and not a wrong passphrase, so
  // callers can tell the two apart.
  EXPECT_EQ(Check(record, tooLong.c_str()), CRS_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Check(record, nullptr), CRS_STATUS_BAD_ARGUMENT);
}

TEST_F(CrsRecordTest, MalformedRecordsAreRefused) {
  const Bytes good = Build(kPassphrase);
  Bytes shorter(good.begin(), good.begin() + 951);
  Bytes version2 = good;
  version2[0] = 2;
  Bytes unterminated = good;
  // Fills the whole hint field, so no terminator is found before the digest that follows.
  std::memset(unterminated.data() + 16, 'h', CRS_HINT_BYTES);
  struct Case {
    const Bytes* record;
    uint32_t status;
  } cases[] = {{&shorter, CRS_STATUS_BAD_ARGUMENT},
               {&version2, CRS_STATUS_BAD_VERSION},
               {&unterminated, CRS_STATUS_BAD_ARGUMENT}};
  for (const Case& c : cases) {
    EXPECT_EQ(Check(*c.record, kPassphrase), c.status);
    // Starts with zero kind, algorithm and key size, so a reader that filled fields before
    // finishing its checks would change the bytes compared below.
    Bytes media = Media(0, 0, 0, "");
    const Bytes before = media;
    EXPECT_EQ(
        CrsReadCheckRecord(static_cast<uint32_t>(c.record->size()), c.record->data(), media.data()),
        c.status);
    EXPECT_EQ(media, before);
  }
  EXPECT_EQ(imp_->CheckPassphrase(CRS_CHECK_RECORD_BYTES, nullptr, kPassphrase, 0, nullptr,
                                  kCrsDefaultDomainPassphrase),
            CRS_STATUS_BAD_ARGUMENT);

  Bytes record(951, 0xAA);
  const Bytes media = Media(CRS_MODE_SOFTWARE, CRS_ALGORITHM_AES256, 256, kPassphrase);
  EXPECT_EQ(imp_->BuildCheckRecord(media.data(), 951, record.data(), kCrsDefaultDomainPassphrase),
            CRS_STATUS_BAD_ARGUMENT);
  // The size is checked before the buffer is cleared or written.
  EXPECT_EQ(record, Bytes(951, 0xAA));
  record.resize(CRS_CHECK_RECORD_BYTES, 0xAA);
  // The media record holds a 64-bit algorithm and the check record a 32-bit word. A value of 1 <<
  // 32 would be cut to 0 there, so it is refused just like 0 itself.
  for (const Bytes& bad : {Media(CRS_MODE_SOFTWARE, 0, 256, kPassphrase),
                           Media(CRS_MODE_SOFTWARE, uint64_t{1} << 32, 256, kPassphrase)}) {
    EXPECT_EQ(imp_->BuildCheckRecord(bad.data(), CRS_CHECK_RECORD_BYTES, record.data(),
                                     kCrsDefaultDomainPassphrase),
              CRS_STATUS_BAD_ARGUMENT);
  }
  Bytes unterminatedMedia = media;
  std::memset(unterminatedMedia.data() + 72, 'x', CRS_PASSPHRASE_BYTES);
  EXPECT_EQ(imp_->BuildCheckRecord(unterminatedMedia.data(), CRS_CHECK_RECORD_BYTES, record.data(),
                                   kCrsDefaultDomainPassphrase),
            CRS_STATUS_BAD_ARGUMENT);
}

TEST_F(CrsRecordTest, ReadFillsKindAlgorithmAndKeySizeOnly) {
  Bytes record = Build(kPassphrase);
  // Five bytes, to include the terminator. The hint is valid but must not turn up in the media
  // record.
  std::memcpy(record.data() + 16, "hint", 5);
  Bytes media = Media(0, 0, 0, "secret text");
  Bytes expected = media;
  ASSERT_EQ(CrsReadCheckRecord(CRS_CHECK_RECORD_BYTES, record.data(), media.data()), SVC_OK);
  // In the serialized media record the mode is at 52, the 8-byte algorithm at 56 and the key size
  // at 64. All other bytes, the passphrase text among them, must keep what they held before.
  expected[52] = CRS_MODE_SOFTWARE;
  const uint64_t algorithm = CRS_ALGORITHM_AES256;
  for (int i = 0; i < 8; ++i) expected[56 + i] = static_cast<uint8_t>(algorithm >> (8 * i));
  expected[64] = 0x00;
  expected[65] = 0x01;  // 256
  EXPECT_EQ(media, expected);
}

// The configuration page and the implementations' information records.
TEST(CrsConfiguration, PageHoldsTheInformationRecord) {
  struct Case {
    const char* type;
    uint32_t words[4];
  } cases[] = {{kCrsTypeDes, {1, 1, 64, 0x80000002}},
               {kCrsTypeAes128, {1, 2, 128, 0x80000003}},
               {kCrsTypeAes256, {1, 3, 256, 0x80000004}},
               {kCrsTypeHardware, {2, 0, 0, 0}}};
  for (const Case& c : cases) {
    Implementation imp(c.type);
    // Four bytes more than the record, which must keep their 0xEE: a buffer that is too large is
    // accepted, but only the record's own bytes are written.
    Bytes page(CRS_INFO_RECORD_BYTES + 4, 0xEE);
    ASSERT_EQ(CrsConfigurationPage(imp.get(), CRS_CONFIG_GET, static_cast<uint32_t>(page.size()),
                                   page.data()),
              SVC_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Word(page, 4 * i), c.words[i]) << c.type << i;
    Bytes name(CRS_INFO_NAME_BYTES, 0);
    std::memcpy(name.data(), c.type, std::strlen(c.type));
    EXPECT_EQ(Bytes(page.begin() + 16, page.begin() + 80), name);
    EXPECT_EQ(Bytes(page.begin() + 80, page.end()), Bytes(4, 0xEE));

    // A record shorter than the page is another page's: nothing is written into it.
    Bytes other(CRS_INFO_RECORD_BYTES, 0xEE);
    EXPECT_EQ(
        CrsConfigurationPage(imp.get(), CRS_CONFIG_GET, CRS_INFO_RECORD_BYTES - 1, other.data()),
        SVC_BAD_ARGUMENT);
    EXPECT_EQ(CrsConfigurationPage(imp.get(), CRS_CONFIG_GET, 0, other.data()), SVC_BAD_ARGUMENT);
    // An operation other than the get is answered with success and leaves the buffer alone.
    EXPECT_EQ(CrsConfigurationPage(imp.get(), 2, CRS_INFO_RECORD_BYTES, other.data()), SVC_OK);
    EXPECT_EQ(other, Bytes(CRS_INFO_RECORD_BYTES, 0xEE));
  }
}

TEST(CrsConfiguration, DesComesFromTheImplementationsOwnLibraryContext) {
  Implementation des(kCrsTypeDes);
  ASSERT_NE(des.get(), nullptr);
  EXPECT_NE(des->Library(), nullptr);
  EXPECT_EQ(OSSL_PROVIDER_available(des->Library(), "legacy"), 1);
  // The process-wide context stays as the program set it up.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

struct TraceCapture {
  TraceCapture() { PrvSetTraceSink(&Sink, this); }
  // Takes the sink away before `lines` and `mutex` are destroyed, so no later trace line reaches a
  // dead object.
  ~TraceCapture() { PrvSetTraceSink(nullptr, nullptr); }
  static void Sink(uint32_t, const char* line, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    // The driver may trace from more than one thread, and the vector cannot take two additions at
    // once.
    std::lock_guard<std::mutex> hold(self->mutex);
    self->lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(CrsConfiguration, UnknownTypeIsRefusedWithACriticalLine) {
  TraceCapture trace;
  // The match is exact and heeds case: "256-bit aes" is as unknown as the empty text.
  for (const char* type : {"512-bit AES", "", "256-bit aes"}) {
    CCrsImp* imp = reinterpret_cast<CCrsImp*>(&trace);
    EXPECT_EQ(CrsCreateImplementation(type, &imp), CRS_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(imp, nullptr);
    EXPECT_EQ(trace.lines.back(), std::string("Crs: Invalid implementation type ") + type);
  }
}

TEST(CrsConfiguration, AutodetectMakesFourInstancesUnlessATypeIsSet) {
  using Started = std::vector<std::pair<std::string, std::string>>;
  // A lambda without captures, so that it converts to the plain function pointer the call takes;
  // the list travels through `user` instead.
  auto record = [](const char* commandLine, const char* name, void* user) -> uint32_t {
    static_cast<Started*>(user)->emplace_back(commandLine, name);
    return CRS_STATUS_BAD_ARGUMENT;  // one failing start does not stop the others
  };
  Started started;
  EXPECT_EQ(CrsAutodetect("", record, &started), SVC_BAD_ARGUMENT);
  EXPECT_EQ(
      started,
      (Started{
          {"-encryptionSettings.implementationType=\"56-bit DES\"",
           "Encryption Driver (56-bit DES)"},
          {"-encryptionSettings.implementationType=\"128-bit AES\"",
           "Encryption Driver (128-bit AES)"},
          {"-encryptionSettings.implementationType=\"256-bit AES\"",
           "Encryption Driver (256-bit AES)"},
          {"-encryptionSettings.implementationType=\"Hardware\"", "Encryption Driver (Hardware)"},
      }));
  started.clear();
  // With a type configured nothing is started from here, and the answer is success.
  EXPECT_EQ(CrsAutodetect("256-bit AES", record, &started), SVC_OK);
  EXPECT_TRUE(started.empty());
}

// Secrets: no memory the driver gives back holds one. Every block freed while the watch is
// armed is read as the allocator takes it back, through the sanitizer's free hook, and searched
// for the passphrase, the derivation's salt and the derived key.
#if defined(__SANITIZE_ADDRESS__)
struct Needle {
  // Borrowed from the test's own buffers and not copied, so those must live until the watch is
  // disarmed.
  const uint8_t* bytes;
  size_t size;
  const char* what;
};
// Freed fills this many slots and passes over further needles without a word, so raise it before
// handing in more.
constexpr size_t kNeedles = 4;
Needle g_needles[kNeedles];
// Atomic because the hook runs on whichever thread frees a block.
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_freed{0};
std::atomic<const char*> g_found{nullptr};
bool g_hooked = false;

// The sanitizer takes hooks in pairs; allocations are of no interest.
void IgnoreAllocation(const volatile void*, size_t) {}

// Runs inside the allocator: it allocates nothing and takes no lock.
void SearchFreedBlock(const volatile void* block) {
  // The hook stays in for the rest of the process, so outside a watch it has to return at once.
  if (!g_armed.load()) return;
  const auto* bytes = const_cast<const uint8_t*>(static_cast<const volatile uint8_t*>(block));
  const size_t size = __sanitizer_get_allocated_size(
      const_cast<const void*>(static_cast<const volatile void*>(block)));
  g_freed.fetch_add(1);
  for (const Needle& needle : g_needles) {
    // memmem finds an empty needle in anything, so an unused slot has to be skipped by its size or
    // every block would count as a find.
    if (needle.size != 0 && size >= needle.size &&
        memmem(bytes, size, needle.bytes, needle.size) != nullptr) {
      g_found.store(needle.what);
    }
  }
}

class FreedSecretsTest : public ::testing::Test {
 protected:
  // The sanitizer keeps a handful of hooks for the whole process: this one goes in once.
  static void SetUpTestSuite() {
    if (!g_hooked)
      g_hooked = __sanitizer_install_malloc_and_free_hooks(IgnoreAllocation, SearchFreedBlock) != 0;
  }
  void SetUp() override { ASSERT_TRUE(g_hooked); }
  void TearDown() override {
    // Disarmed before the needles are cleared, because by now the buffers they point to are gone
    // with the test's locals.
    g_armed = false;
    for (Needle& needle : g_needles) needle = {};
  }

  // Watches the blocks freed while `run` runs; the needle found in one of them, or null.
  template <typename Run>
  const char* Freed(const std::vector<std::pair<const Bytes*, const char*>>& needles, Run run) {
    // Every slot is set before the watch is armed, the unused ones to an empty needle, so the hook
    // never reads a slot that is being written.
    for (size_t i = 0; i < kNeedles; ++i) {
      g_needles[i] = i < needles.size() ? Needle{needles[i].first->data(), needles[i].first->size(),
                                                 needles[i].second}
                                        : Needle{};
    }
    g_found = nullptr;
    g_freed = 0;
    g_armed = true;
    run();
    g_armed = false;
    // A null result means nothing if the hook never ran, so at least one block must have been
    // seen.
    EXPECT_NE(g_freed.load(), 0u) << "the watch saw no block given back";
    return g_found.load();
  }
};

// The counter-test for the one below: a block freed with the secret still in it must be reported.
// The copy sits at offset 5, so a search of the block's start alone would fail here.
TEST_F(FreedSecretsTest, TheWatchFindsASecretInABlockGivenBack) {
  const Bytes passphrase(kPassphrase, kPassphrase + std::strlen(kPassphrase));
  EXPECT_STREQ(Freed({{&passphrase, "passphrase"}},
                     [&] {
                       auto* copy = new uint8_t[64]();
                       std::memcpy(copy + 5, passphrase.data(), passphrase.size());
                       delete[] copy;
                     }),
               "passphrase");
}

TEST_F(FreedSecretsTest, NoBlockTheDriverGivesBackHoldsAPassphraseSaltOrKey) {
  struct Case {
    const char* type;
    uint32_t kind;
    uint32_t algorithm;
    uint32_t keyBits;
    size_t material;  // 0: the context is refused
  };
  // The last case asks for 7 key bits and is refused, which puts the cleanup on the failing path
  // under the watch too.
  const Case cases[] = {
      {kCrsTypeDes, CRS_MODE_SOFTWARE, CRS_ALGORITHM_DES, 64, 16},
      {kCrsTypeAes128, CRS_MODE_SOFTWARE, CRS_ALGORITHM_AES128, 128, 32},
      {kCrsTypeAes256, CRS_MODE_SOFTWARE, CRS_ALGORITHM_AES256, 256, 64},
      {kCrsTypeHardware, CRS_MODE_HARDWARE, 0, 256, 32},
      {kCrsTypeHardware, CRS_MODE_HARDWARE, 0, 7, 0},
  };
  const Bytes passphrase(kPassphrase, kPassphrase + std::strlen(kPassphrase));
  const Bytes id = GuidBytes(kGuid);
  const Bytes salt = Salt(kCrsDefaultDomainPassphrase, id.data(), id.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.keyBits));
    Implementation imp(c.type);
    // This record holds the passphrase itself. It is made before the watch is armed and freed
    // after it ends; a Media call inside the watched code would be reported as if the driver had
    // leaked.
    const Bytes media = Media(c.kind, c.algorithm, c.keyBits, kPassphrase);
    // A refused context has no material length, yet 16 bytes are derived for it: an empty needle
    // would be skipped and the case would search for no key at all.
    const Bytes key = KeyMaterial(kPassphrase, c.material == 0 ? 16 : c.material);
    const Bytes data = Pattern(1024);
    Bytes record(CRS_CHECK_RECORD_BYTES);
    Bytes working = data;
    const char* found =
        Freed({{&passphrase, "passphrase"}, {&salt, "salt"}, {&key, "derived key"}}, [&] {
          {
            // The inner block ends the context's life while the watch is still armed, so what its
            // release frees is searched as well.
            Context ctx(imp.get(), media, CRS_DECODE);
            EXPECT_EQ(ctx.status(),
                      c.material == 0 ? uint32_t{CRS_STATUS_BAD_ARGUMENT} : uint32_t{SVC_OK});
            if (c.kind == CRS_MODE_SOFTWARE) {
              EXPECT_EQ(CrsTransform(ctx.get(), 1, 512, 1024, working.data()), SVC_OK);
            }
          }
          EXPECT_EQ(imp->BuildCheckRecord(media.data(), CRS_CHECK_RECORD_BYTES, record.data(),
                                          kCrsDefaultDomainPassphrase),
                    c.algorithm == 0 ? uint32_t{CRS_STATUS_BAD_ARGUMENT} : uint32_t{SVC_OK});
          // Asks only for something other than success: in the hardware cases the build above was
          // refused, so the record is still all zeros and the check may fail for another reason
          // than the passphrase.
          EXPECT_NE(imp->CheckPassphrase(CRS_CHECK_RECORD_BYTES, record.data(), "wrong", 0, nullptr,
                                         kCrsDefaultDomainPassphrase),
                    SVC_OK);
        });
    EXPECT_EQ(found, nullptr) << found;
  }
}
#endif

TEST(CrsTrace, NoLineHoldsAPassphrase) {
  TraceCapture trace;
  constexpr char kSecret[] = "Correct-Horse-Battery";
  for (const Cipher& cipher : kCiphers) {
    Implementation imp(cipher.type);
    const Bytes media = Media(CRS_MODE_SOFTWARE, cipher.algorithm, cipher.keyBits, kSecret);
    Context ctx(imp.get(), media, CRS_ENCODE);
    ASSERT_EQ(ctx.status(), SVC_OK);
    Bytes data = Pattern(512);
    // Drives a refusal on purpose, since failing calls are where a trace line is likely to mention
    // its arguments.
    EXPECT_EQ(CrsTransform(ctx.get(), 0, 512, 520, data.data()), CRS_STATUS_BAD_ARGUMENT);
    Bytes record(CRS_CHECK_RECORD_BYTES);
    ASSERT_EQ(imp->BuildCheckRecord(media.data(), CRS_CHECK_RECORD_BYTES, record.data(),
                                    kCrsDefaultDomainPassphrase),
              SVC_OK);
    // The wrong passphrase is a prefix of the right one, so the single search for "Correct-Horse"
    // below covers both.
    EXPECT_EQ(imp->CheckPassphrase(CRS_CHECK_RECORD_BYTES, record.data(), "Correct-Horse", 0,
                                   nullptr, kCrsDefaultDomainPassphrase),
              CRS_STATUS_WRONG_PASSPHRASE);
  }
  CCrsImp* imp = nullptr;
  // The trailing space makes the type unknown, which is known to trace a line. The check that
  // follows therefore cannot pass over an empty list.
  EXPECT_EQ(CrsCreateImplementation("Hardware ", &imp), CRS_STATUS_BAD_ARGUMENT);
  ASSERT_FALSE(trace.lines.empty());
  for (const std::string& line : trace.lines) {
    EXPECT_EQ(line.find("Correct-Horse"), std::string::npos) << line;
    // The first 16 characters are enough to spot the domain passphrase even if a line were to hold
    // only part of it.
    EXPECT_EQ(line.find(std::string(kCrsDefaultDomainPassphrase, 16)), std::string::npos) << line;
  }
}

}  // namespace
