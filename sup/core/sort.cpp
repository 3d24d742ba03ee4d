// SvcSort: an iterative quicksort over fixed-width elements with a short selection sort for
// small parts; the larger part waits on a small stack while the smaller is sorted first.
#include "sup/sort.h"

#include <cstring>

#include "sup/status.h"

namespace {

constexpr uint32_t kSwapArea = 512;
constexpr uint64_t kShortSortLimit = 8;
// A part waits only while a part of at most half its parent's size is sorted, and only
// parts of more than 8 elements are split, so a count below 2^32 needs at most 29 places.
constexpr uint32_t kStackDepth = 30;

class Sorter {
 public:
  Sorter(void* base, uint32_t width, SVC_SORT_COMPARE compare, void* context)
      : base_(static_cast<char*>(base)), width_(width), compare_(compare), context_(context) {}

  void Sort(uint64_t count) {
    uint64_t pendingLo[kStackDepth];
    uint64_t pendingHi[kStackDepth];
    uint32_t depth = 0;
    uint64_t lo = 0;
    uint64_t hi = count - 1;
    for (;;) {
      if (SplitOrFinish(&lo, &hi, pendingLo, pendingHi, &depth)) continue;
      if (depth == 0) return;
      --depth;
      lo = pendingLo[depth];
      hi = pendingHi[depth];
    }
  }

 private:
  char* At(uint64_t index) const { return base_ + index * width_; }

  int32_t Compare(uint64_t element, uint64_t pivot) const {
    return compare_(At(element), At(pivot), context_);
  }

  void Swap(uint64_t a, uint64_t b) const {
    if (a == b) return;
    char area[kSwapArea];
    char* first = At(a);
    char* second = At(b);
    for (uint32_t done = 0; done < width_;) {
      uint32_t piece = width_ - done < kSwapArea ? width_ - done : kSwapArea;
      std::memcpy(area, first + done, piece);
      std::memcpy(first + done, second + done, piece);
      std::memcpy(second + done, area, piece);
      done += piece;
    }
  }

  // Repeatedly moves the largest remaining element (the first of equal maxima) to the end.
  void ShortSort(uint64_t lo, uint64_t hi) const {
    while (hi > lo) {
      uint64_t largest = lo;
      for (uint64_t p = lo + 1; p <= hi; ++p) {
        if (Compare(p, largest) > 0) largest = p;
      }
      Swap(largest, hi);
      --hi;
    }
  }

  // Partitions lo..hi around its middle element; the left part ends before *high, the
  // right part starts at *low.
  void Partition(uint64_t lo, uint64_t hi, uint64_t* low, uint64_t* high) const {
    Swap(lo + (hi - lo + 1) / 2, lo);
    uint64_t up = lo;
    uint64_t down = hi + 1;
    for (;;) {
      do {
        ++up;
      } while (up <= hi && Compare(up, lo) <= 0);
      do {
        --down;
      } while (down > lo && Compare(down, lo) >= 0);
      if (down < up) break;
      Swap(up, down);
    }
    Swap(lo, down);
    *low = up;
    *high = down;
  }

  // Sorts a small part, or splits a large one: true with the next part to work on in
  // *lo..*hi, false when a waiting part must be taken.
  bool SplitOrFinish(uint64_t* lo, uint64_t* hi, uint64_t* pendingLo, uint64_t* pendingHi,
                     uint32_t* depth) const {
    if (*hi - *lo + 1 <= kShortSortLimit) {
      ShortSort(*lo, *hi);
      return false;
    }
    uint64_t low = 0;
    uint64_t high = 0;
    Partition(*lo, *hi, &low, &high);
    bool leftHasTwo = *lo + 1 < high;
    bool rightHasTwo = low < *hi;
    bool leftSmaller =
        static_cast<int64_t>(high - *lo) <= static_cast<int64_t>(*hi) - static_cast<int64_t>(low);
    if (leftSmaller) {
      if (rightHasTwo) Push(low, *hi, pendingLo, pendingHi, depth);
      if (!leftHasTwo) return false;
      *hi = high - 1;
      return true;
    }
    if (leftHasTwo) Push(*lo, high - 1, pendingLo, pendingHi, depth);
    if (!rightHasTwo) return false;
    *lo = low;
    return true;
  }

  static void Push(uint64_t lo, uint64_t hi, uint64_t* pendingLo, uint64_t* pendingHi,
                   uint32_t* depth) {
    pendingLo[*depth] = lo;
    pendingHi[*depth] = hi;
    ++*depth;
  }

  char* base_;
  uint32_t width_;
  SVC_SORT_COMPARE compare_;
  void* context_;
};

}  // namespace

uint32_t SvcSort(void* base, uint32_t count, uint32_t width, SVC_SORT_COMPARE compare,
                 void* context) {
  if (count < 2 || width == 0) return SVC_OK;
  Sorter(base, width, compare, context).Sort(count);
  return SVC_OK;
}
