// Throughput of the encryption driver's in-place transform on 1 MiB buffers in 4,096-byte units
// against libcrypto driven directly with the same cipher, units and tweaks (AES in XTS, DES in
// CBC with a vector per unit), and the time of one key derivation against PBKDF2 alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <vector>

#include "crs_int.h"
#include "sup/status.h"

namespace {

// Times the encryption driver and libcrypto side by side. Driver and Libcrypto each encrypt one 1
// MiB buffer in place over and over, so a pass takes the previous pass's output as its input, and
// both advance the unit number across passes. DriverDerivation and Pbkdf2Derivation time the
// set-up of a key instead. Media builds the record from which the driver's contexts are allocated,
// while the libcrypto side uses a fixed key pattern.
constexpr uint32_t kBuffer = 1 << 20;
// kBuffer has to stay a whole multiple of this: Libcrypto passes a full unit at each offset and
// would otherwise run past the buffer's end.
constexpr uint32_t kUnit = 4096;
constexpr char kPassphrase[] = "Tape-pass1";

struct Cipher {
  const char* type;
  uint32_t algorithm;
  uint32_t keyBits;
  const char* evpName;
  // Key bytes for libcrypto: XTS takes two keys, so AES-128 needs 2 * 16 = 32; DES takes 8 for the
  // cipher and 8 to mix into the vector.
  size_t material;
};
const Cipher kDes = {kCrsTypeDes, CRS_ALGORITHM_DES, 64, "DES-CBC", 16};
const Cipher kAes128 = {kCrsTypeAes128, CRS_ALGORITHM_AES128, 128, "AES-128-XTS", 32};
const Cipher kAes256 = {kCrsTypeAes256, CRS_ALGORITHM_AES256, 256, "AES-256-XTS", 64};

std::vector<uint8_t> Media(const Cipher& cipher) {
  DCSMED record{};
  record.encryptionMode = CRS_MODE_SOFTWARE;
  record.encryptionAlgorithm = cipher.algorithm;
  record.keyBits = cipher.keyBits;
  // sizeof takes the terminating NUL along: 11 bytes for the 10 characters.
  std::memcpy(record.keyText, kPassphrase, sizeof kPassphrase);
  record.mediaGuid = SVC_GUID{{1, 2, 3, 4}};
  std::vector<uint8_t> bytes(DCS_MEDIA_RECORD_BYTES);
  if (DcsClsPut_DCSMED(&record, DCS_MEDIA_RECORD_BYTES, bytes.data()) != SVC_OK) bytes.clear();
  return bytes;
}

void Driver(benchmark::State& state, const Cipher& cipher) {
  CCrsImp* imp = nullptr;
  CCrsCtx* ctx = nullptr;
  const std::vector<uint8_t> media = Media(cipher);
  if (CrsCreateImplementation(cipher.type, &imp) != SVC_OK ||
      imp->AllocateContext(media.data(), CRS_ENCODE, kCrsDefaultDomainPassphrase, &ctx) != SVC_OK) {
    state.SkipWithError("no context");
    CrsDeleteImplementation(imp);
    return;
  }
  std::vector<uint8_t> buffer(kBuffer, 0x5A);
  uint32_t block = 0;
  for (auto _ : state) {
    if (CrsTransform(ctx, block, kUnit, kBuffer, buffer.data()) != SVC_OK) {
      state.SkipWithError("transform failed");
      break;
    }
    // Moves on 256 units a pass (0, 256, 512), so no pass repeats the previous one's unit numbers.
    block += kBuffer / kUnit;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
  CrsReleaseContext(&ctx);
  CrsDeleteImplementation(imp);
}

// libcrypto alone: one keyed context, each unit sets its tweak (DES: its vector) and runs.
void Libcrypto(benchmark::State& state, const Cipher& cipher) {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(library, "default");
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(library, "legacy");
  EVP_CIPHER* evp = EVP_CIPHER_fetch(library, cipher.evpName, nullptr);
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(library, "DES-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* whitener = EVP_CIPHER_CTX_new();
  // XTS refuses a double key whose halves are equal.
  std::vector<uint8_t> key(cipher.material);
  // The halves differ: for AES-256, byte 0 is 1 and byte 32 is 32 * 37 + 1 = 1185, which is 161 in
  // a byte.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 1);
  const bool des = cipher.algorithm == CRS_ALGORITHM_DES;
  // The vector given here is a placeholder, replaced before each unit. Padding is off because DES
  // in CBC would otherwise append 8 bytes to each full unit, over the start of the next.
  if (EVP_CipherInit_ex2(ctx, evp, key.data(), key.data() + 8, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      (des && (EVP_CipherInit_ex2(whitener, ecb, key.data(), nullptr, 1, nullptr) != 1 ||
               EVP_CIPHER_CTX_set_padding(whitener, 0) != 1))) {
    // No return is needed: after an error the timed loop runs no pass, and control still reaches
    // the frees below.
    state.SkipWithError("no cipher");
  }
  std::vector<uint8_t> buffer(kBuffer, 0x5A);
  uint64_t unit = 0;
  bool ok = true;
  for (auto _ : state) {
    for (uint32_t offset = 0; offset < kBuffer && ok; offset += kUnit, ++unit) {
      uint8_t iv[16] = {};
      // Lowest byte first: unit 258 gives 2, 1 and then zeros.
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(unit >> (8 * i));
      int out = 0;
      // The DES vector is the unit number XORed with key bytes 8 to 15, then encrypted in ECB
      // under bytes 0 to 7.
      if (des) {
        uint8_t mixed[8];
        for (int i = 0; i < 8; ++i) mixed[i] = iv[i] ^ key[8 + i];
        ok = EVP_CipherUpdate(whitener, iv, &out, mixed, 8) == 1;
      }
      // Null cipher and key with -1 for the direction change the vector alone, so the key schedule
      // isn't rebuilt for each unit.
      ok = ok && EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) == 1 &&
           EVP_CipherUpdate(ctx, buffer.data() + offset, &out, buffer.data() + offset, kUnit) == 1;
      // With padding off and a unit of whole blocks, this writes nothing; it only closes the unit.
      if (ok && des) ok = EVP_CipherFinal_ex(ctx, buffer.data() + offset + out, &out) == 1;
    }
    if (!ok) {
      state.SkipWithError("transform failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer);
  EVP_CIPHER_CTX_free(whitener);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(ecb);
  EVP_CIPHER_free(evp);
  // Providers go after the ciphers fetched from them and before the library context they were
  // loaded into.
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(base);
  OSSL_LIB_CTX_free(library);
}

// One context allocation: the derivation and keying of the cipher.
void DriverDerivation(benchmark::State& state) {
  CCrsImp* imp = nullptr;
  const std::vector<uint8_t> media = Media(kAes256);
  if (CrsCreateImplementation(kAes256.type, &imp) != SVC_OK) {
    state.SkipWithError("no implementation");
    return;
  }
  for (auto _ : state) {
    CCrsCtx* ctx = nullptr;
    if (imp->AllocateContext(media.data(), CRS_ENCODE, kCrsDefaultDomainPassphrase, &ctx) !=
        SVC_OK) {
      state.SkipWithError("allocation failed");
      break;
    }
    // Released within the pass, so contexts don't pile up and the release counts in the measured
    // time.
    CrsReleaseContext(&ctx);
  }
  CrsDeleteImplementation(imp);
}

void Pbkdf2Derivation(benchmark::State& state) {
  // The salt's content is filler; its length is what bears on the cost.
  std::vector<uint8_t> salt(std::strlen(kCrsDefaultDomainPassphrase) + CRS_IDENTIFIER_BYTES, 0x41);
  uint8_t out[64];
  for (auto _ : state) {
    // 64 bytes are two SHA-256 outputs, so the full iteration count runs twice, yielding as much
    // as AES-256 in XTS needs.
    if (PKCS5_PBKDF2_HMAC(kPassphrase, sizeof kPassphrase - 1, salt.data(),
                          static_cast<int>(salt.size()), kCrsDerivationIterations, EVP_sha256(),
                          sizeof out, out) != 1) {
      state.SkipWithError("derivation failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// Each driver row is followed by its libcrypto counterpart, so the two can be compared directly.
BENCHMARK_CAPTURE(Driver, aes128, kAes128);
BENCHMARK_CAPTURE(Libcrypto, aes128, kAes128);
BENCHMARK_CAPTURE(Driver, aes256, kAes256);
BENCHMARK_CAPTURE(Libcrypto, aes256, kAes256);
BENCHMARK_CAPTURE(Driver, des, kDes);
BENCHMARK_CAPTURE(Libcrypto, des, kDes);
BENCHMARK(DriverDerivation)->Unit(benchmark::kMillisecond);
BENCHMARK(Pbkdf2Derivation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
