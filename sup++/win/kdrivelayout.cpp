// A disk's drive layout held for the disk model, the volume service's client and the boot-media
// code: read through the Windows layer, which sizes the buffer and checks the entries lie within
// the answer; edited in memory and written back whole.
#include "sup++/win/kdrivelayout.h"

#include <cstring>
#include <typeinfo>
#include <utility>

#include "kwin_int.h"
#include "oswin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kdrivelayout";
constexpr char kBufferTag[] = "Sup: IO Control Buffer";
// Reading (and writing), others reading and writing, an existing disk only.
constexpr uint32_t kOpenRead = 13;
constexpr uint32_t kOpenReadWrite = 15;
// The trace class of the active-partition search's lines.
constexpr TRACE_MESSAGE kTraceLayout = static_cast<TRACE_MESSAGE>(9);

[[noreturn]] void Raise(unsigned int code, char const* function) {
  RaiseWin(TRACE_CRITICAL, code, KErrorBase::KB_ERROR, kSourceFile, function, __LINE__);
}

}  // namespace

KDriveLayout::KDriveLayout(char const* name) : KBase(name, true), m_layout{0, 0, nullptr} {}

KDriveLayout::KDriveLayout(KDriveLayout const& other) : KBase(other), m_layout{0, 0, nullptr} {
  *this = other;
}

KDriveLayout& KDriveLayout::operator=(KDriveLayout const& other) {
  if (this == &other) return *this;
  KBase::operator=(other);
  FreeDriveLayout();
  if (other.m_layout.data == nullptr) return *this;
  void* copy = nullptr;
  if (const uint32_t status = SvcAllocateMemory(other.m_layout.size, 0, kBufferTag, &copy)) {
    Raise(status, "KB::KDriveLayout::operator=");
  }
  std::memcpy(copy, other.m_layout.data, other.m_layout.size);
  m_layout = {other.m_layout.form, other.m_layout.size, copy};
  return *this;
}

KDriveLayout::~KDriveLayout() {
  FreeDriveLayout();
}

void KDriveLayout::FreeDriveLayout() {
  if (m_layout.data != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(m_layout.data));
  m_layout.data = nullptr;
}

void KDriveLayout::GetDriveLayout(void* handle) {
  FreeDriveLayout();
  SVC_WIN_DRIVE_LAYOUT read{0, 0, nullptr};
  if (const uint32_t status = SvcExtGetDriveLayout(handle, &read)) {
    Raise(status, "KB::KDriveLayout::GetDriveLayout");
  }
  m_layout = read;
}

void KDriveLayout::GetDriveLayout(KString const& path) {
  FreeDriveLayout();
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(path, kOpenRead, &handle)) {
    Raise(status, "KB::KDriveLayout::GetDriveLayout");
  }
  try {
    GetDriveLayout(handle);
  } catch (...) {
    SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
    throw;
  }
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
}

void KDriveLayout::SetDriveLayout(KString const& path) const {
  constexpr char kFunction[] = "KB::KDriveLayout::SetDriveLayout";
  if (m_layout.data == nullptr) Raise(SVC_BAD_ARGUMENT, kFunction);
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(path, kOpenReadWrite, &handle)) {
    Raise(status, kFunction);
  }
  try {
    if (const uint32_t status = SvcExtSetDriveLayout(handle, &m_layout)) Raise(status, kFunction);
    // The refresh only hurries Windows along: a failure without a Windows error says nothing.
    try {
      (void)KWinUtil::Ioctl(handle, IOCTL_DISK_UPDATE_PROPERTIES);
    } catch (KError const& error) {
      if (error.GetType() != KErrorBase::KB_ERROR || error.GetCcode() != SVC_OS_ERROR) throw;
    }
  } catch (...) {
    SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
    throw;
  }
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
}

DRIVE_LAYOUT_INFORMATION_EX const& KDriveLayout::Extended(char const* function) const {
  // The Windows layer refuses an answer too short for its entries; a layout is never read past
  // the bytes it holds.
  if (m_layout.data == nullptr || m_layout.form != SVC_WIN_LAYOUT_EXTENDED ||
      !oswin::LayoutEntriesWithin(m_layout.form, m_layout.data, m_layout.size)) {
    Raise(SVC_BAD_ARGUMENT, function);
  }
  return *static_cast<DRIVE_LAYOUT_INFORMATION_EX const*>(m_layout.data);
}

DRIVE_LAYOUT_INFORMATION_EX& KDriveLayout::Extended(char const* function) {
  return const_cast<DRIVE_LAYOUT_INFORMATION_EX&>(std::as_const(*this).Extended(function));
}

DRIVE_LAYOUT_INFORMATION_EX& KDriveLayout::OfStyle(_PARTITION_STYLE style, char const* function) {
  const bool matches = style == PARTITION_STYLE_MBR ? IsMbr() : IsGpt();
  if (!matches) Raise(SVC_BAD_ARGUMENT, function);
  return Extended(function);
}

_PARTITION_STYLE KDriveLayout::GetLayoutStyle() const {
  return static_cast<_PARTITION_STYLE>(Extended("KB::KDriveLayout::GetLayoutStyle").PartitionStyle);
}

unsigned long KDriveLayout::GetPartitionCount() const {
  return Extended("KB::KDriveLayout::GetPartitionCount").PartitionCount;
}

PARTITION_INFORMATION_EX KDriveLayout::GetPartitionEntry(unsigned long index) const {
  DRIVE_LAYOUT_INFORMATION_EX const& layout = Extended("KB::KDriveLayout::GetPartitionEntry");
  if (index >= layout.PartitionCount)
    Raise(SVC_BAD_ARGUMENT, "KB::KDriveLayout::GetPartitionEntry");
  return layout.PartitionEntry[index];
}

bool KDriveLayout::IsGpt() const {
  if (m_layout.data == nullptr) Raise(SVC_BAD_ARGUMENT, "KB::KDriveLayout::IsGpt");
  if (m_layout.form != SVC_WIN_LAYOUT_EXTENDED) Raise(SVC_NOT_SUPPORTED, "KB::KDriveLayout::IsGpt");
  return Extended("KB::KDriveLayout::IsGpt").PartitionStyle == PARTITION_STYLE_GPT;
}

bool KDriveLayout::IsMbr() const {
  if (m_layout.data == nullptr) Raise(SVC_BAD_ARGUMENT, "KB::KDriveLayout::IsMbr");
  if (m_layout.form != SVC_WIN_LAYOUT_EXTENDED) Raise(SVC_NOT_SUPPORTED, "KB::KDriveLayout::IsMbr");
  return Extended("KB::KDriveLayout::IsMbr").PartitionStyle == PARTITION_STYLE_MBR;
}

unsigned long KDriveLayout::GetMbrDiskSignature() const {
  if (!IsMbr()) Raise(SVC_BAD_ARGUMENT, "KB::KDriveLayout::GetMbrDiskSignature");
  return Extended("KB::KDriveLayout::GetMbrDiskSignature").Mbr.Signature;
}

void KDriveLayout::SetMbrDiskSignature(unsigned long signature) {
  OfStyle(PARTITION_STYLE_MBR, "KB::KDriveLayout::SetMbrDiskSignature").Mbr.Signature =
      static_cast<ULONG>(signature);
}

KWinUtil::KWinGuid KDriveLayout::GetGptDiskIdentifier() const {
  if (!IsGpt()) Raise(SVC_BAD_ARGUMENT, "KB::KDriveLayout::GetGptDiskIdentifier");
  return KWinUtil::KWinGuid(Extended("KB::KDriveLayout::GetGptDiskIdentifier").Gpt.DiskId);
}

void KDriveLayout::SetGptDiskIdentifier(KWinUtil::KWinGuid const& identifier) {
  OfStyle(PARTITION_STYLE_GPT, "KB::KDriveLayout::SetGptDiskIdentifier").Gpt.DiskId = identifier;
}

void KDriveLayout::MarkPartitionAsActive(KQword const& offset) {
  constexpr char kFunction[] = "KB::KDriveLayout::MarkPartitionAsActive";
  DRIVE_LAYOUT_INFORMATION_EX& layout = OfStyle(PARTITION_STYLE_MBR, kFunction);
  const unsigned long long wanted = offset.GetDword64();
  KLog* logger = SvcGetGlobalLogger();
  const auto log = [&](char const* what, PARTITION_INFORMATION_EX const& entry, bool offsets) {
    if (logger == nullptr) return;
    *logger << kTraceLayout << typeid(*this) << " " << what;
    if (offsets) {
      const auto start = static_cast<unsigned long long>(entry.StartingOffset.QuadPart);
      *logger << " " << KLogTypes::HEX << wanted << " " << KLogTypes::HEX << start;
    }
    *logger << KLogTypes::ENDL;
  };
  DWORD match = layout.PartitionCount;
  for (DWORD i = 0; i < layout.PartitionCount && match == layout.PartitionCount; ++i) {
    PARTITION_INFORMATION_EX const& entry = layout.PartitionEntry[i];
    if (!entry.Mbr.RecognizedPartition) {
      log("Offset match not found not recognized", entry, false);
      continue;
    }
    const bool found = static_cast<unsigned long long>(entry.StartingOffset.QuadPart) == wanted;
    log(found ? "Offset match found" : "Offset match not found", entry, true);
    if (found) match = i;
  }
  if (match == layout.PartitionCount) Raise(SVC_NOT_FOUND, kFunction);
  // Two active entries leave a disk that does not boot: this one is the only one.
  for (DWORD i = 0; i < layout.PartitionCount; ++i) {
    PARTITION_INFORMATION_EX& entry = layout.PartitionEntry[i];
    const bool active = i == match;
    if (active || entry.Mbr.BootIndicator) entry.RewritePartition = 1;
    entry.Mbr.BootIndicator = active ? 1 : 0;
  }
}

}  // namespace KB
