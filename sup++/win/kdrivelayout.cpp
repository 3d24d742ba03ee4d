// A disk's drive layout held for the questions of the boot-media code, read through the
// Windows layer, which sizes the buffer and checks the entries lie within the answer.
#include "sup++/win/kdrivelayout.h"

#include <cstring>

#include "kwin_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kdrivelayout";
constexpr char kBufferTag[] = "Sup: IO Control Buffer";
// Reading, others reading and writing, an existing disk only.
constexpr uint32_t kOpenRead = 13;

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

DRIVE_LAYOUT_INFORMATION_EX const& KDriveLayout::Extended(char const* function) const {
  if (m_layout.data == nullptr || m_layout.form != SVC_WIN_LAYOUT_EXTENDED) {
    Raise(SVC_BAD_ARGUMENT, function);
  }
  return *static_cast<DRIVE_LAYOUT_INFORMATION_EX const*>(m_layout.data);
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

}  // namespace KB
