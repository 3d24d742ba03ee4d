// Shadow-copy objects: the header readers over the checked record views, and the restore object,
// whose bundle records each go out as data-stream buffers with their whole header set.
#include "ods++/kentodsvamobject.h"

#include "ods++/kvamheader.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace ODS {

namespace {

std::span<uint8_t const> View(KB::KHeapPtr<unsigned char> const& heap) {
  return {static_cast<uint8_t const*>(heap.GetVoidPtr()), heap.Size()};
}

constexpr uint32_t OFF_COMP_TYPE = 72;
constexpr uint32_t OFF_OFFSET = 84;

}  // namespace

// ---- the base ----

KEntOdsVamObject::KEntOdsVamObject(char const* name) : KEntOdsObject(name) {}

KEntOdsVamObject::KEntOdsVamObject(KB::KConnection const& connection, DTB::KObjId const& host,
                                   unsigned long long task, char const* name)
    : KEntOdsObject(name) {
  Allocate(connection, host, task);
}

void KEntOdsVamObject::Open(uint32_t mode, uint32_t flags, uint32_t compType, uint32_t argument,
                            DTB::KEntPath const& path, uint32_t bufferCount) {
  KEntOdsObject::Open(mode, flags, compType, argument, path, bufferCount);
  m_sizeTotal = 0;
}

void KEntOdsVamObject::Close(uint32_t flags) {
  KEntOdsObject::Close(flags);
}

KB::KQword KEntOdsVamObject::GetSizeTotal() const {
  return KB::KQword(m_sizeTotal);
}

bool KEntOdsVamObject::IsBundleObjectPath() const {
  DTB::KEntPath path = GetObjectPath();
  unsigned int count = path.GetComponentCount();
  return count != 0 && path.GetComponent(count - 1).classId == OBJ_VAM;
}

uint32_t KEntOdsVamObject::ParseFileMetaData_FileAttributes(
    KB::KHeapPtr<unsigned char> const& header) {
  return VamFileHeader::FileAttributes(View(header));
}
KB::KQword KEntOdsVamObject::ParseFileMetaData_FileSize(KB::KHeapPtr<unsigned char> const& header) {
  return KB::KQword(VamFileHeader::FileSize(View(header)));
}
KB::KQword KEntOdsVamObject::ParseFileMetaData_CreationTime(
    KB::KHeapPtr<unsigned char> const& header) {
  return KB::KQword(VamFileHeader::CreationTime(View(header)));
}
KB::KQword KEntOdsVamObject::ParseFileMetaData_LastAccessTime(
    KB::KHeapPtr<unsigned char> const& header) {
  return KB::KQword(VamFileHeader::LastAccessTime(View(header)));
}
KB::KQword KEntOdsVamObject::ParseFileMetaData_LastWriteTime(
    KB::KHeapPtr<unsigned char> const& header) {
  return KB::KQword(VamFileHeader::LastWriteTime(View(header)));
}
KB::KString KEntOdsVamObject::ParseFileMetaData_FileVolumePath(
    KB::KHeapPtr<unsigned char> const& header) {
  return KB::KString(VamFileHeader::VolumePath(View(header)));
}
KB::KQword KEntOdsVamObject::ParseFileMetaData_FileInode(
    KB::KHeapPtr<unsigned char> const& header) {
  return KB::KQword(VamFileHeader::FileInode(View(header)));
}
KB::KString KEntOdsVamObject::ParseFileMetaData_UniqueFileString(
    KB::KHeapPtr<unsigned char> const& header) {
  return KB::KString(VamFileHeader::UniqueFileString(View(header)));
}
uint32_t KEntOdsVamObject::ParseFileMetaData_ReparseType(
    KB::KHeapPtr<unsigned char> const& header) {
  return VamFileHeader::ReparseType(View(header));
}
uint32_t KEntOdsVamObject::ParseFileMetaData_GetFilePathCount(
    KB::KHeapPtr<unsigned char> const& header) {
  return VamFileHeader::PathCount(View(header));
}
KB::KString KEntOdsVamObject::ParseFileMetaData_GetFilePath(
    KB::KHeapPtr<unsigned char> const& header, unsigned int index) {
  return VamFromUtf16(VamFileHeader::FilePath(View(header), index));
}
bool KEntOdsVamObject::ParseFileMetaData_HasFileChanged(
    KB::KHeapPtr<unsigned char> const& oldHeader, KB::KHeapPtr<unsigned char> const& newHeader) {
  return VamFileHeader::HasFileChanged(View(oldHeader), View(newHeader));
}

// ---- the restore object ----

KEntOdsVamRestoreObject::KEntOdsVamRestoreObject(char const* name)
    : KEntOdsVamObject(name), m_record("KIoBuffer"), m_writer(*this) {}

KEntOdsVamRestoreObject::KEntOdsVamRestoreObject(KB::KConnection const& connection,
                                                 DTB::KObjId const& host, unsigned long long task,
                                                 char const* name)
    : KEntOdsVamRestoreObject(name) {
  Allocate(connection, host, task);
}

KEntOdsVamRestoreObject::~KEntOdsVamRestoreObject() {
  StopWorker();
}

void KEntOdsVamRestoreObject::Open(uint32_t flags, DTB::KEntPath const& path,
                                   uint32_t bufferCount) {
  KEntOdsVamObject::Open(ODS_MODE_WRITE, flags, 0, 0, path, bufferCount);
  m_writer.Reset();
}

void KEntOdsVamRestoreObject::Close(uint32_t flags) {
  if (!IsOpen()) return;
  if (IsBundleObjectPath()) {
    try {
      m_writer.SendBundleEnd();
    } catch (KB::KError const&) {
      // The close below abandons the object and raises why the restore stopped.
    }
  }
  KEntOdsVamObject::Close(flags);
}

KB::KQword KEntOdsVamRestoreObject::GetSizeTotal() const {
  return KB::KQword(m_writer.GetSizeTotal());
}

void KEntOdsVamRestoreObject::SignalPathRename(KB::KString const& from, KB::KString const& to,
                                               bool withinPath) {
  m_writer.SignalPathRename(VamToUtf16(from), VamToUtf16(to), withinPath);
}

void KEntOdsVamRestoreObject::SignalFileBegin() {
  m_writer.SignalFileBegin();
}

void KEntOdsVamRestoreObject::SignalDataBegin(uint32_t dataType, KB::KQword const& size,
                                              unsigned int streamType, unsigned char const* name) {
  m_writer.SignalDataBegin(dataType, size.GetDword64(), streamType,
                           reinterpret_cast<char const*>(name));
}

void KEntOdsVamRestoreObject::WriteData(KB::KHeapPtr<unsigned char> const& data) {
  m_writer.WriteData(View(data));
}

void KEntOdsVamRestoreObject::SignalDataEnd() {
  m_writer.SignalDataEnd();
}

void KEntOdsVamRestoreObject::SignalFileEnd() {
  m_writer.SignalFileEnd();
}

void KEntOdsVamRestoreObject::WriteVamBuffer(uint32_t streamId, uint64_t offset,
                                             std::span<uint8_t const> data) {
  auto size = static_cast<uint32_t>(data.size());
  m_record.SetData(data.data(), size, size, streamId);
  auto* packet = reinterpret_cast<uint8_t*>(m_record.operator->() + 1);
  bytes::PutU32(packet + OdsBuffer::OFF_TAG, OdsBuffer::TAG_UNCOMPRESSED);
  bytes::PutU32(packet + OFF_COMP_TYPE, 0);
  bytes::PutU64(packet + OFF_OFFSET, offset);
  Write(m_record);
}

bool KEntOdsVamRestoreObject::IsBundleObject() const {
  return IsBundleObjectPath();
}

}  // namespace ODS
