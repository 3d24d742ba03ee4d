// Tests of the owned heap buffers: exact growth and shrinking with zero-filled growth, range
// checks, ownership through copies, assignments and hand-over, and the single-object pointer.
#include "sup++/kheapptr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "memory_int.h"
#include "sup++/kautoptr.h"
#include "sup++/kstring.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using kbase_fixture::ClassLayerTest;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;
using Bytes = KB::KHeapPtr<unsigned char>;

// Most cases run a lambda on a buffer and then compare the bytes that are left. One table starts
// from an empty buffer and checks the resulting size and content; the other starts from "abcd" and
// checks which method raised, or that none did. The ownership tests count the memory service's
// blocks before and after a scope or an assignment. A test that releases a block from its buffer
// must free that block itself. The tag given at construction is read back from the block through
// the memory service.
constexpr char kTag[] = "Sup++: Test buffer";

// An empty buffer has a null pointer, so it returns before the string constructor sees that
// pointer. The length comes from Size(), which keeps zero bytes inside the content.
std::string Content(Bytes const& buffer) {
  if (buffer.Size() == 0) return {};
  return std::string(static_cast<char const*>(buffer.GetVoidPtr()), buffer.Size());
}

// The tests compare two readings and never use the absolute number, so blocks that were in use
// before the test do not matter.
uint32_t BlocksInUse() {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  return statistics.blocksInUse;
}

// The block must still be allocated. The text array starts zero-filled, so a failed query marks
// the test as failed and still returns a terminated string.
std::string TagOf(void const* block) {
  char tag[64] = {};
  uint32_t size = 0;
  EXPECT_EQ(SvcGetMemoryDescription(block, sizeof tag, tag, &size), SVC_OK);
  return tag;
}

using KHeapPtrTest = ClassLayerTest;

TEST_F(KHeapPtrTest, NewBufferIsEmptyWithoutABlock) {
  Bytes buffer(kTag);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(buffer.GetVoidPtr(), nullptr);
  // Resizing an empty buffer to zero must not allocate a block of length zero; the pointer stays
  // null.
  buffer.Resize(0);
  EXPECT_EQ(buffer.GetVoidPtr(), nullptr);
}

// The steps start from an empty buffer. The expected bytes are a std::string because they may
// contain zeros, and their length is also the expected Size(). The name becomes part of the test
// name, so it must be unique in the table and use only letters, digits and underscores.
struct ResizeCase {
  char const* name;
  std::function<void(Bytes&)> steps;
  std::string bytes;
};

class KHeapPtrResizeTest : public ClassLayerTest,
                           public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(KHeapPtrResizeTest, GivesExactlyTheseBytes) {
  Bytes buffer(kTag);
  GetParam().steps(buffer);
  EXPECT_EQ(buffer.Size(), GetParam().bytes.size());
  EXPECT_EQ(Content(buffer), GetParam().bytes);
}

// The count is passed explicitly because a string built from a literal of zero characters would
// end at the first one.
std::string Zeros(size_t n) {
  return std::string(n, '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KHeapPtrResizeTest,
    ::testing::Values(
        ResizeCase{"AddBytesAndChar",
                   [](Bytes& b) {
                     b.Add("abc", 3);
                     b.Add('d');
                   },
                   "abcd"},
        ResizeCase{"AddTextWithoutTerminator",
                   [](Bytes& b) {
                     b.Add("abcd", 4);
                     b.Add(KB::KString("xy"));
                   },
                   "abcdxy"},
        ResizeCase{"GrowAfterShrinkIsZero",
                   [](Bytes& b) {
                     b.CopyAndResize("abcdef", 6);
                     // Six bytes shrink to two and then grow by four. The cut "cdef" must not come
                     // back: the four new bytes read as zero.
                     b.Shrink(4);
                     b.Grow(4);
                   },
                   "ab" + Zeros(4)},
        ResizeCase{"ResizeAfterShrinkIsZero",
                   [](Bytes& b) {
                     b.CopyAndResize("abcdefgh", 8);
                     b.Resize(1);
                     b.Resize(8);
                   },
                   "a" + Zeros(7)},
        // A block kept in place after a shrink still holds the cut bytes: what is appended
        // or copied over them is exactly what comes back.
        ResizeCase{"AddAfterShrinkOverwritesTheCutBytes",
                   [](Bytes& b) {
                     b.CopyAndResize("abcdef", 6);
                     b.Shrink(4);
                     // The append starts at the shrunken size 2, not at the old size 6, so "XY"
                     // lands right behind "ab".
                     b.Add("XY", 2);
                   },
                   "abXY"},
        ResizeCase{"CopyAfterShrinkOverwritesTheCutBytes",
                   [](Bytes& b) {
                     b.CopyAndResize("abcdefgh", 8);
                     b.Resize(2);
                     b.CopyAndResize("123456", 6);
                   },
                   "123456"},
        ResizeCase{"RefusedCopyAtAnOffsetLeavesZeroes",
                   [](Bytes& b) {
                     b.CopyAndResize("abcdefgh", 8);
                     b.Resize(2);
                     // The buffer is resized from 2 to 6 bytes before the range is checked. Six
                     // bytes at offset 1 would end at 7, so the copy is refused, but the new size
                     // stays and the four added bytes are zero instead of the old "cdef".
                     EXPECT_EQ(RaisedBy([&] { b.CopyAndResize(1, "123456", 6); }).code,
                               SVC_BAD_ARGUMENT);
                   },
                   "ab" + Zeros(4)},
        ResizeCase{"ShrinkBeyondTheSizeEmpties",
                   [](Bytes& b) {
                     b.CopyAndResize("abc", 3);
                     // Taking 10 from a size of 3 stops at zero; a plain unsigned subtraction
                     // would wrap to a huge size.
                     b.Shrink(10);
                   },
                   ""},
        ResizeCase{"WritableIndexGrows", [](Bytes& b) { *b[5] = 'z'; }, Zeros(5) + "z"},
        ResizeCase{"GrowAtOffsetKeepsOldBytesInTheGap",
                   [](Bytes& b) {
                     b.CopyAndResize("abc", 3);
                     // The buffer grows from 3 to 5 bytes and the tail "bc" moves from offset 1 to
                     // offset 3. The gap at offsets 1 and 2 is not cleared, so it still shows
                     // "bc".
                     b.GrowAtOffset(1, 2);
                   },
                   "abcbc"},
        ResizeCase{"ShrinkAtOffsetClosesTheGap",
                   [](Bytes& b) {
                     b.CopyAndResize("abcbc", 5);
                     // The tail "bc" at offset 3 moves down to offset 1 and the size drops from 5
                     // to 3, which undoes the growth in the case above.
                     b.ShrinkAtOffset(1, 3, 2);
                   },
                   "abc"},
        ResizeCase{"RemoveLeadingData",
                   [](Bytes& b) {
                     b.CopyAndResize("abcd", 4);
                     b.RemoveLeadingData(1);
                   },
                   "bcd"},
        ResizeCase{"RemoveAllLeadingData",
                   [](Bytes& b) {
                     b.CopyAndResize("abcd", 4);
                     // Removing exactly the whole size is allowed and empties the buffer; one byte
                     // more is refused, as the range table shows.
                     b.RemoveLeadingData(4);
                   },
                   ""},
        ResizeCase{"ClearKeepsTheSize",
                   [](Bytes& b) {
                     b.CopyAndResize("abc", 3);
                     b.Clear();
                   },
                   Zeros(3)},
        ResizeCase{"CopyInsideTheRange",
                   [](Bytes& b) {
                     b.CopyAndResize("abcd", 4);
                     b.Copy(2, "xy", 2);
                   },
                   "abxy"},
        ResizeCase{"CopyFromAnotherBuffer",
                   [](Bytes& b) {
                     Bytes source("0123456", 7, kTag);
                     // The length comes before the source offset: three bytes from offset 2 of
                     // "0123456" give "234".
                     b.CopyAndResize(source, 3, 2);
                   },
                   "234"},
        ResizeCase{"AppendItself",
                   [](Bytes& b) {
                     b.CopyAndResize("ab", 2);
                     // The source is the buffer that grows. If the growth moves the block, the
                     // bytes to append must still be found, so a pointer taken before the growth
                     // cannot simply be used afterwards.
                     b.Add(b);
                   },
                   "abab"},
        ResizeCase{"AppendPartOfItself",
                   [](Bytes& b) {
                     b.CopyAndResize("abcd", 4);
                     // Here the source is a raw pointer into the buffer's own block. The bytes
                     // "bc" must survive the growth from 4 to 6 bytes even if the block moves.
                     b.Add(b.GetPointer<unsigned char>() + 1, 2);
                   },
                   "abcdbc"},
        ResizeCase{"CopyPartOfItselfToTheStart",
                   [](Bytes& b) {
                     b.CopyAndResize("abcd", 4);
                     // The wanted bytes lie at offsets 2 and 3, just the part that the new size of
                     // 2 cuts off. They have to be saved or moved before the buffer shrinks.
                     b.CopyAndResize(b.GetPointer<unsigned char>() + 2, 2);
                   },
                   "cd"},
        ResizeCase{"Base64", [](Bytes& b) { b.LoadFromBase64String(KB::KString("YWJj")); }, "abc"}),
    [](auto const& info) { return std::string(info.param.name); });

// The operation is the method named in the exception, which can be an inner one: a CopyAndResize
// that fails its range check reports Copy or RawOffset. The content is compared after refused
// calls too, since some of them have already changed the size.
struct RangeCase {
  char const* name;
  std::function<void(Bytes&)> call;
  char const* operation;  // null: the call must succeed
  std::string after;
};

class KHeapPtrRangeTest : public ClassLayerTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(KHeapPtrRangeTest, ChecksTheWholeRange) {
  Bytes buffer("abcd", 4, kTag);
  Raised raised = RaisedBy([&] { GetParam().call(buffer); });
  if (GetParam().operation == nullptr) {
    EXPECT_EQ(raised.code, 0u);
  } else {
    EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
    EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
    EXPECT_EQ(raised.function, GetParam().operation);
    // Exactly one location line may be logged, so a check that fails inside a nested call is not
    // reported again by the outer method.
    EXPECT_EQ(Lines("Location:" + raised.function + ":").size(), 1u);
  }
  EXPECT_EQ(Content(buffer), GetParam().after);
}

// A range may end exactly at the size: Copy(2, 2 bytes) ends at 4 and passes, 3 bytes end at 5 and
// fail. Offset 0xFFFFFFFF plus 1 wraps to 0 in 32 bits, so comparing the plain sum with the size
// would let it through. Where the remaining bytes differ from "abcd" after a refusal, the resize
// ran before the check: CopyAndResize(1, 3 bytes) first cuts to "abc" and then finds that 1 + 3
// exceeds 3.
INSTANTIATE_TEST_SUITE_P(
    Ranges, KHeapPtrRangeTest,
    ::testing::Values(
        RangeCase{"CopyToTheEnd", [](Bytes& b) { b.Copy(2, "xy", 2); }, nullptr, "abxy"},
        RangeCase{"CopyPastTheEnd", [](Bytes& b) { b.Copy(2, "xyz", 3); }, "Copy", "abcd"},
        RangeCase{"CopyWithHugeOffset", [](Bytes& b) { b.Copy(0xFFFFFFFFu, "x", 1); }, "Copy",
                  "abcd"},
        RangeCase{"RawOffsetAtTheEnd", [](Bytes& b) { b.RawOffset<unsigned char>(4, 0); }, nullptr,
                  "abcd"},
        RangeCase{"RawOffsetPastTheEnd", [](Bytes& b) { b.RawOffset<unsigned char>(4, 1); },
                  "RawOffset", "abcd"},
        RangeCase{"ValidateTheEnd", [](Bytes& b) { b.ValidateOffset(4); }, nullptr, "abcd"},
        RangeCase{"ValidatePastTheEnd", [](Bytes& b) { b.ValidateOffset(5); }, "ValidateOffset",
                  "abcd"},
        RangeCase{"RemoveTooMuch", [](Bytes& b) { b.RemoveLeadingData(5); }, "RemoveLeadingData",
                  "abcd"},
        RangeCase{"CastToFit", [](Bytes& b) { b.Cast<uint32_t>(); }, nullptr, "abcd"},
        RangeCase{"CastTooLarge", [](Bytes& b) { b.Cast<uint64_t>(); }, "Cast", "abcd"},
        RangeCase{"CastWithSize", [](Bytes& b) { b.Cast<unsigned char>(5); }, "Cast", "abcd"},
        RangeCase{"CopyAndResizeAtAnOffset", [](Bytes& b) { b.CopyAndResize(1, "xyz", 3); }, "Copy",
                  "abc"},
        RangeCase{"CopyFromOutsideTheSource",
                  [](Bytes& b) {
                    Bytes source("01", 2, kTag);
                    // Two bytes from offset 1 end at 3, beyond the 2-byte source. The target has
                    // already been cut to 2 bytes by then, which leaves "ab".
                    b.CopyAndResize(source, 2, 1);
                  },
                  "RawOffset", "ab"},
        RangeCase{"GrowAtAnOffsetPastTheEnd", [](Bytes& b) { b.GrowAtOffset(5, 1); }, "RawOffset",
                  "abcd" + Zeros(1)},
        RangeCase{"ShrinkTowardsTheEnd", [](Bytes& b) { b.ShrinkAtOffset(3, 1, 2); },
                  "ShrinkAtOffset", "abcd"},
        RangeCase{"AppendMoreThanItselfHolds",
                  [](Bytes& b) { b.Add(b.GetPointer<unsigned char>() + 2, 3); }, "RawOffset",
                  "abcd"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(KHeapPtrTest, CheckOffsetAndPointerOffsets) {
  Bytes buffer("abcd", 4, kTag);
  EXPECT_TRUE(buffer.CheckOffset(3));
  // CheckOffset asks whether a byte exists at the offset, so 4 fails here, while ValidateOffset
  // accepts 4 as the end position.
  EXPECT_FALSE(buffer.CheckOffset(4));
  unsigned char const* start = buffer.GetPointer<unsigned char>();
  EXPECT_EQ(buffer.PtrToOffset(start + 3), 3u);
  // The address just behind the last byte counts as outside, like a pointer into unrelated memory.
  EXPECT_EQ(buffer.PtrToOffset(start + 4), Bytes::NO_OFFSET);
  char outside = 0;
  EXPECT_EQ(buffer.PtrToOffset(&outside), Bytes::NO_OFFSET);
}

TEST_F(KHeapPtrTest, ReadOnlyIndexStopsAtTheEnd) {
  Bytes const buffer("abcd", 4, kTag);
  // On a const buffer the index operator cannot grow the block; it returns null past the end and
  // does not raise.
  EXPECT_EQ(buffer[4], nullptr);
  ASSERT_NE(buffer[3], nullptr);
  EXPECT_EQ(*buffer[3], 'd');
}

// One element takes 16 bytes, so a mix-up of byte counts and element counts shows in the results.
struct Record16 {
  uint64_t first;
  uint64_t second;
};

TEST_F(KHeapPtrTest, ElementSizeDecidesCountAndIndex) {
  KB::KHeapPtr<Record16> records(kTag);
  // Writing to element 1 of an empty buffer grows it to two elements, 2 * 16 = 32 bytes. Element 0
  // is created on the way and reads as zero.
  records[1]->second = 7;
  EXPECT_EQ(records.Size(), 32u);
  EXPECT_EQ(records.Count(), 2u);
  EXPECT_EQ(records[0]->second, 0u);
  // The const reference selects the read-only index operator. Through the writable one, index 2
  // would grow the buffer instead of returning null.
  KB::KHeapPtr<Record16> const& view = records;
  EXPECT_EQ(view[1]->second, 7u);
  EXPECT_EQ(view[2], nullptr);
}

struct CompareCase {
  std::string left;
  std::string right;
  int sign;
};

TEST_F(KHeapPtrTest, CompareWholeBuffersAndPrefixes) {
  // The pair "ab" and "abc" gives -1 in both orders, so for buffers of different size the sign
  // does not tell which one is larger. With equal sizes it follows the first differing byte.
  CompareCase const cases[] = {
      {"ab", "abc", -1},  {"abc", "ab", -1}, {"abc", "abc", 0},
      {"abc", "abd", -1}, {"abd", "abc", 1}, {"", "", 0},
  };
  for (CompareCase const& c : cases) {
    Bytes left(c.left.data(), static_cast<uint32_t>(c.left.size()), kTag);
    Bytes right(c.right.data(), static_cast<uint32_t>(c.right.size()), kTag);
    int result = left.Compare(right);
    // Only the sign is compared, because the size of a nonzero result is not fixed.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.left << " / " << c.right;
    EXPECT_EQ(left == right, c.sign == 0 && c.left.size() == c.right.size());
  }
  Bytes abc("abc", 3, kTag);
  // The pointer form compares just the given length, so "ab" matches the start of "abc". A length
  // beyond the buffer's size gives -1 even though the shared bytes agree.
  EXPECT_EQ(abc.Compare("ab", 2), 0);
  EXPECT_EQ(abc.Compare("abcd", 4), -1);
  EXPECT_LT(abc.Compare("b", 1), 0);
}

TEST_F(KHeapPtrTest, Base64BothWays) {
  Bytes abc("abc", 3, kTag);
  EXPECT_EQ(std::string(static_cast<char const*>(abc.ConvertToBase64String())), "YWJj");
  Bytes empty(kTag);
  EXPECT_TRUE(empty.ConvertToBase64String().IsEmpty());
}

TEST_F(KHeapPtrTest, AllocationsCarryTheTag) {
  Bytes buffer(16, "Sup++: KVariant heap");
  EXPECT_EQ(TagOf(buffer.GetVoidPtr()), "Sup++: KVariant heap");
  buffer.Grow(1000);
  EXPECT_EQ(TagOf(buffer.GetVoidPtr()), "Sup++: KVariant heap");
  // Cut to 31 bytes at a whole character.
  std::string longTag(30, 't');
  // These two bytes are one UTF-8 character, which makes the tag 30 + 2 = 32 bytes long. A cut at
  // 31 would split the character, so it is dropped whole and 30 bytes remain.
  longTag += "\xC3\xA9";
  Bytes cut(4, longTag.c_str());
  EXPECT_EQ(TagOf(cut.GetVoidPtr()), std::string(30, 't'));
}

TEST_F(KHeapPtrTest, FailedResizeKeepsTheBlockUnlogged) {
  Bytes buffer("abcd", 4, kTag);
  void* block = buffer.GetVoidPtr();
  Mark();
  // With the system allocation refused, the one-megabyte resize below has to fail.
  PrvSetOsAllocate([](uint64_t, uint32_t, void**) -> uint32_t { return SVC_NO_MEMORY; });
  Raised raised = RaisedBy([&] { buffer.Resize(1 << 20); });
  // The hook is removed before the expectations run, so that they do not work under the refusal.
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(raised.code, SVC_NO_MEMORY);
  EXPECT_EQ(raised.mask, KB::TRACE_CRITICAL);
  // This failure names no method and writes no exception line, unlike the range errors.
  EXPECT_EQ(raised.function, "");
  EXPECT_TRUE(Lines("Exception").empty());
  // The old block may be given up only once the new one exists; the same pointer and content show
  // that it was kept.
  EXPECT_EQ(buffer.GetVoidPtr(), block);
  EXPECT_EQ(Content(buffer), "abcd");
}

TEST_F(KHeapPtrTest, GrowthPastFourGigabytesIsRefused) {
  Bytes buffer("abcd", 4, kTag);
  // 4 + 0xFFFFFFFF wraps to 3 in 32 bits, so an unchecked sum would turn this growth into a
  // shrink.
  EXPECT_EQ(RaisedBy([&] { buffer.Grow(0xFFFFFFFFu); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(Content(buffer), "abcd");
}

// Ownership: who frees which block, counted on the memory service.
TEST_F(KHeapPtrTest, DestroyingAnOwnerFreesItsBlock) {
  uint32_t before = BlocksInUse();
  {
    Bytes buffer("abcd", 4, kTag);
    EXPECT_EQ(BlocksInUse(), before + 1);
  }
  EXPECT_EQ(BlocksInUse(), before);
}

TEST_F(KHeapPtrTest, CopyIsIndependentWithTheSameTag) {
  Bytes original("abcd", 4, kTag);
  Bytes copy(original);
  // If both shared a block, the write through the copy below would also change the original, and
  // two owners would free the same memory.
  ASSERT_NE(copy.GetVoidPtr(), original.GetVoidPtr());
  EXPECT_EQ(TagOf(copy.GetVoidPtr()), kTag);
  *copy[0] = 'z';
  EXPECT_EQ(Content(original), "abcd");
  EXPECT_EQ(Content(copy), "zbcd");
}

TEST_F(KHeapPtrTest, ReleasedOwnershipLeavesTheBlockToTheCaller) {
  uint32_t before = BlocksInUse();
  void* block = nullptr;
  {
    Bytes source("abcd", 4, kTag);
    // The buffer keeps pointing at the block after the release but no longer frees it. A copy made
    // from such a non-owner comes out empty.
    block = source.ReleaseOwnership();
    EXPECT_EQ(source.GetVoidPtr(), block);
    Bytes copy(source);
    EXPECT_EQ(copy.GetVoidPtr(), nullptr);
    EXPECT_EQ(copy.Size(), 0u);
  }
  EXPECT_EQ(BlocksInUse(), before + 1);
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  // Both buffers are gone and the block is still counted, so the test has to free it.
  EXPECT_EQ(Rel_SvcReleaseMemory(block), SVC_OK);
}

TEST_F(KHeapPtrTest, AssignmentFromANonOwnerFreesTheTargetsBlock) {
  uint32_t before = BlocksInUse();
  Bytes source("abcd", 4, kTag);
  void* shown = source.ReleaseOwnership();
  {
    Bytes target("wxyz", 4, kTag);
    EXPECT_EQ(BlocksInUse(), before + 2);
    // The target's own block is freed and nothing is copied from the non-owner, which takes the
    // count from two blocks to one.
    target = source;
    EXPECT_EQ(BlocksInUse(), before + 1);
    EXPECT_EQ(target.GetVoidPtr(), nullptr);
  }
  // The non-owning target left the shown block alone.
  EXPECT_EQ(BlocksInUse(), before + 1);
  EXPECT_EQ(Rel_SvcReleaseMemory(shown), SVC_OK);
}

TEST_F(KHeapPtrTest, AssignmentFromAnOwnerCopiesOrEmpties) {
  uint32_t before = BlocksInUse();
  Bytes target("wxyz", 4, kTag);
  Bytes source("abcdef", 6, kTag);
  target = source;
  EXPECT_EQ(Content(target), "abcdef");
  EXPECT_NE(target.GetVoidPtr(), source.GetVoidPtr());
  Bytes empty(kTag);
  // Assigning an empty buffer frees the copy taken above, so only the source's block is left in
  // the count.
  target = empty;
  EXPECT_EQ(target.GetVoidPtr(), nullptr);
  EXPECT_EQ(BlocksInUse(), before + 1);
}

TEST_F(KHeapPtrTest, NonOwnerTakingAnOwnersBytesLeavesTheShownBlock) {
  Bytes shownBy("abcd", 4, kTag);
  void* shown = shownBy.ReleaseOwnership();
  Bytes owner("xy", 2, kTag);
  // The former owner gets a separate block for "xy". It must neither free the released block nor
  // write into it, since that one now belongs to the test.
  shownBy = owner;
  EXPECT_EQ(Content(shownBy), "xy");
  EXPECT_NE(shownBy.GetVoidPtr(), shown);
  EXPECT_EQ(std::memcmp(shown, "abcd", 4), 0);
  EXPECT_EQ(Rel_SvcReleaseMemory(shown), SVC_OK);
}

TEST_F(KHeapPtrTest, AddressOperatorFreesTheOldBlockFirst) {
  uint32_t before = BlocksInUse();
  Bytes buffer("abcd", 4, kTag);
  // Taking the address is not a neutral act on this class: it frees the block and hands out the
  // emptied pointer field, ready for a call that returns memory through a pointer. Do not use it
  // merely to refer to the buffer.
  unsigned char** field = &buffer;
  EXPECT_EQ(BlocksInUse(), before);
  EXPECT_EQ(*field, nullptr);
  ASSERT_EQ(Rel_SvcAllocateMemory(8, 0, kTag, reinterpret_cast<void**>(field)), SVC_OK);
  // Only the pointer was written from outside, so the size has to be found from the block itself.
  EXPECT_EQ(buffer.Size(), 8u);
}

TEST_F(KHeapPtrTest, SwapExchangesOnlyTheBlocks) {
  Bytes first("ab", 2, "Sup++: First");
  Bytes second("xyz", 3, "Sup++: Second");
  // The tags stay with their buffers. After the exchange, "xyz" sits in the first buffer, whose
  // later allocations still use "Sup++: First".
  first.Swap(second);
  EXPECT_EQ(Content(first), "xyz");
  EXPECT_EQ(Content(second), "ab");
  // A growth that moves the block allocates under the buffer's own tag.
  first.Grow(1000);
  EXPECT_EQ(TagOf(first.GetVoidPtr()), "Sup++: First");
}

// Each destruction adds one to the caller's counter, which must outlive the object.
class Counted {
 public:
  explicit Counted(int* deletions) : m_deletions(deletions) {}
  ~Counted() { ++*m_deletions; }

 private:
  int* m_deletions;
};

TEST_F(KHeapPtrTest, AutoPtrOwnsOneObject) {
  int deletions = 0;
  { KB::KAutoPtr<Counted> owner(new Counted(&deletions)); }
  EXPECT_EQ(deletions, 1);

  std::unique_ptr<Counted> taken;
  {
    KB::KAutoPtr<Counted> owner(new Counted(&deletions));
    // Release hands the object over without deleting it. The count therefore stays at 1 when the
    // owner goes out of scope and reaches 2 only when the new holder lets go.
    taken.reset(owner.Release());
  }
  EXPECT_EQ(deletions, 1);
  taken.reset();
  EXPECT_EQ(deletions, 2);

  KB::KAutoPtr<Counted> empty(nullptr);
  // Dereferencing an empty pointer raises an exception instead of touching address zero.
  Raised raised = RaisedBy([&] { *empty; });
  EXPECT_EQ(raised.code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(raised.function, "operator*");
}

}  // namespace
