// Fuzzes the Windows classes' drive layout over arbitrary layout bytes, forms and sizes: every
// question and edit either throws or reads and writes only inside the bytes held (the sanitizer
// sees any byte past them), a count it answers has its entries inside those bytes, a copy holds
// the same bytes, and an edit changes no byte outside the field it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_int.h"
#include "oswin_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/win/kdrivelayout.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "win_sanitizer.h"

namespace KB {

struct KDriveLayoutTestAccess {
  // Holds a copy of `bytes` as a layout of `form`, in a block of exactly `size` bytes.
  static bool Hold(KDriveLayout& layout, uint32_t form, const uint8_t* bytes, uint32_t size) {
    void* copy = nullptr;
    if (SvcAllocateMemory(size == 0 ? 1 : size, 0, "Fuzz: layout", &copy) != SVC_OK) return false;
    if (size != 0) std::memcpy(copy, bytes, size);
    layout.FreeDriveLayout();
    layout.m_layout = {form, size, copy};
    return true;
  }
  static std::vector<uint8_t> Bytes(KDriveLayout const& layout) {
    const auto* data = static_cast<const uint8_t*>(layout.m_layout.data);
    return data == nullptr ? std::vector<uint8_t>()
                           : std::vector<uint8_t>(data, data + layout.m_layout.size);
  }
};

}  // namespace KB

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Runs a question or an edit; a refusal is a KError, anything else escaping is a fault.
template <typename Call>
bool Answered(Call call) {
  try {
    call();
    return true;
  } catch (KB::KError const&) {
    return false;
  }
}

constexpr size_t kExtendedHead = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
constexpr size_t kSignatureAt = offsetof(DRIVE_LAYOUT_INFORMATION_EX, Mbr.Signature);
constexpr size_t kDiskIdAt = offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt.DiskId);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    if (OsdInitMemoryManager() != SVC_OK || PrvInitMemoryManager() != SVC_OK) return false;
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  Require(started);
  if (size < 9 || size > (1u << 20)) return 0;
  const uint32_t form = data[0] & 1;
  uint64_t offset = 0;
  std::memcpy(&offset, data + 1, sizeof offset);
  const uint8_t* bytes = data + 9;
  const auto held = static_cast<uint32_t>(size - 9);

  KB::KDriveLayout layout;
  if (!KB::KDriveLayoutTestAccess::Hold(layout, form, bytes, held)) return 0;
  const bool within = oswin::LayoutEntriesWithin(form, bytes, held);
  const bool readable = form == SVC_WIN_LAYOUT_EXTENDED && within;

  unsigned long count = 0;
  Require(Answered([&] { count = layout.GetPartitionCount(); }) == readable);
  if (readable) {
    Require(kExtendedHead + static_cast<uint64_t>(count) * sizeof(PARTITION_INFORMATION_EX) <=
            held);
  }
  for (unsigned long i = 0; i < count; ++i) {
    PARTITION_INFORMATION_EX entry{};
    Require(Answered([&] { entry = layout.GetPartitionEntry(i); }));
    Require(std::memcmp(&entry, bytes + kExtendedHead + i * sizeof entry, sizeof entry) == 0);
  }
  Require(!Answered([&] { (void)layout.GetPartitionEntry(count); }));
  _PARTITION_STYLE style{};
  Require(Answered([&] { style = layout.GetLayoutStyle(); }) == readable);
  bool mbr = false;
  bool gpt = false;
  Require(Answered([&] { mbr = layout.IsMbr(); }) == readable);
  Require(Answered([&] { gpt = layout.IsGpt(); }) == readable);
  Require(!(mbr && gpt));
  if (readable) {
    Require(mbr == (style == PARTITION_STYLE_MBR));
    Require(gpt == (style == PARTITION_STYLE_GPT));
  }
  Require(Answered([&] { (void)layout.GetMbrDiskSignature(); }) == mbr);
  Require(Answered([&] { (void)layout.GetGptDiskIdentifier(); }) == gpt);

  // A copy holds the same bytes; the original is untouched by the questions.
  const KB::KDriveLayout copy(layout);
  const std::vector<uint8_t> before(bytes, bytes + held);
  Require(KB::KDriveLayoutTestAccess::Bytes(copy) == before);
  Require(KB::KDriveLayoutTestAccess::Bytes(layout) == before);

  // An edit changes only its field: the signature, the identifier, or entries' boot indicator
  // and rewrite mark.
  KB::KDriveLayout edited(copy);
  Require(Answered([&] { edited.SetMbrDiskSignature(0x4B52F022ul); }) == mbr);
  Require(Answered([&] { edited.SetGptDiskIdentifier(KB::KWinUtil::KWinGuid(GUID{})); }) == gpt);
  std::vector<uint8_t> after = KB::KDriveLayoutTestAccess::Bytes(edited);
  Require(after.size() == before.size());
  for (size_t at = 0; at < after.size(); ++at) {
    const bool signature = mbr && at >= kSignatureAt && at < kSignatureAt + 4;
    const bool identifier = gpt && at >= kDiskIdAt && at < kDiskIdAt + sizeof(GUID);
    if (!signature && !identifier) Require(after[at] == before[at]);
  }
  const bool marked = Answered([&] { edited.MarkPartitionAsActive(KB::KQword(offset)); });
  if (marked) Require(mbr);
  if (!marked) Require(KB::KDriveLayoutTestAccess::Bytes(edited) == after);
  Require(KB::KDriveLayoutTestAccess::Bytes(edited).size() == before.size());
  return 0;
}
