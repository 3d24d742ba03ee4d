// The secret buffer: its bytes are gone after destruction, after reuse and after a move, read
// back through the memory the secret occupied; it never shares bytes with a copy.
#include "sup/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint8_t kMark = 0xA5;

bool AllZero(const volatile uint8_t* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool Contains(const volatile uint8_t* bytes, size_t size, uint8_t value) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == value) return true;
  }
  return false;
}

// The storage a secret object lives in, so that the object's own bytes can be read after it
// is destroyed.
struct Probe {
  alignas(PrvSecret) unsigned char storage[sizeof(PrvSecret)];
  PrvSecret* Make() { return new (storage) PrvSecret(); }
  const volatile uint8_t* bytes() const { return storage; }
};

uint32_t Fill(PrvSecret* secret, size_t size) {
  uint32_t status = secret->Allocate(size);
  if (status == 0) std::fill(secret->data(), secret->data() + size, kMark);
  return status;
}

// Reads the first `size` bytes of heap memory that was just given back. The allocator keeps
// its own words at the start of a freed block, so the probe starts after them.
constexpr size_t kAllocatorWords = 32;
bool FreedBlockWiped(const uint8_t* block, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(block, size);
#endif
  bool wiped = AllZero(block, kAllocatorWords, size);
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(block, size);
#endif
  return wiped;
}

TEST(SecretTest, InlineBytesAreWipedAtDestruction) {
  Probe probe;
  PrvSecret* secret = probe.Make();
  ASSERT_EQ(Fill(secret, PrvSecret::kInlineBytes), 0u);
  ASSERT_TRUE(Contains(probe.bytes(), sizeof(probe.storage), kMark));
  secret->~PrvSecret();
  EXPECT_FALSE(Contains(probe.bytes(), sizeof(probe.storage), kMark));
}

TEST(SecretTest, HeapBytesAreWipedBeforeTheyAreGivenBack) {
  // Sizes past the inline room; each is released by one of the paths that gives memory back.
  struct Case {
    const char* path;
    void (*give)(PrvSecret*);
  };
  const Case cases[] = {
      {"release", [](PrvSecret* s) { s->Release(); }},
      {"reallocation", [](PrvSecret* s) { ASSERT_EQ(s->Allocate(8), 0u); }},
      {"assignment", [](PrvSecret* s) { ASSERT_EQ(s->Assign("x", 1), 0u); }},
      {"destruction",
       [](PrvSecret* s) {
         s->~PrvSecret();
         new (s) PrvSecret();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PrvSecret secret;
    constexpr size_t kSize = 256;
    ASSERT_EQ(Fill(&secret, kSize), 0u);
    const uint8_t* block = secret.data();
    c.give(&secret);
    EXPECT_TRUE(FreedBlockWiped(block, kSize));
  }
}

TEST(SecretTest, ReuseWipesTheFormerInlineBytes) {
  Probe probe;
  PrvSecret* secret = probe.Make();
  ASSERT_EQ(Fill(secret, 48), 0u);
  ASSERT_EQ(secret->Assign("ab", 2), 0u);
  EXPECT_EQ(secret->size(), 2u);
  EXPECT_FALSE(Contains(probe.bytes(), sizeof(probe.storage), kMark));
  secret->~PrvSecret();
}

TEST(SecretTest, AMoveWipesItsSourceAndKeepsTheBytes) {
  for (size_t size : {size_t{16}, size_t{300}}) {
    SCOPED_TRACE(size);
    Probe probe;
    PrvSecret* source = probe.Make();
    ASSERT_EQ(Fill(source, size), 0u);
    PrvSecret target(std::move(*source));
    EXPECT_TRUE(source->empty());
    EXPECT_FALSE(Contains(probe.bytes(), sizeof(probe.storage), kMark));
    ASSERT_EQ(target.size(), size);
    EXPECT_TRUE(
        std::all_of(target.data(), target.data() + size, [](uint8_t b) { return b == kMark; }));
    source->~PrvSecret();
  }
}

TEST(SecretTest, AnExplicitCopySharesNoBytes) {
  PrvSecret original;
  ASSERT_EQ(Fill(&original, 100), 0u);
  PrvSecret copy;
  ASSERT_EQ(copy.CopyFrom(original), 0u);
  ASSERT_EQ(copy.size(), 100u);
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(std::memcmp(copy.data(), original.data(), 100), 0);
  original.Release();
  EXPECT_EQ(copy.data()[99], kMark);
}

TEST(SecretTest, TextsMustFitTheirCapacity) {
  struct Case {
    std::string text;
    size_t capacity;
    uint32_t status;
  };
  const Case cases[] = {
      {"", 64, SVC_OK},
      {std::string(63, 'p'), 64, SVC_OK},
      {std::string(64, 'p'), 64, SVC_BAD_ARGUMENT},
      {"abc", 0, SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    PrvSecret secret;
    ASSERT_EQ(Fill(&secret, 8), 0u);
    EXPECT_EQ(secret.AssignText(c.text.c_str(), c.capacity), c.status);
    if (c.status == SVC_OK) {
      EXPECT_EQ(secret.size(), c.capacity);
      EXPECT_EQ(std::string(secret.text()), c.text);
      EXPECT_TRUE(AllZero(secret.data(), c.text.size(), c.capacity));
    } else {
      EXPECT_TRUE(secret.empty());
      EXPECT_STREQ(secret.text(), "");
    }
  }
}

}  // namespace
