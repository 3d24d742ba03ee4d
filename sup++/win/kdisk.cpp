// The disk model: filled from a disk device through the Windows layer (descriptor, geometry,
// number and drive layout) or from saved records, and the questions the recovery programs and
// the volume service's client ask of it.
#include "sup++/win/kdisk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "kglobal.h"
#include "kwin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/kutil.h"
#include "sup/osdwindevice.h"
#include "sup/osdwindisk.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kdisk";
// Write access, others reading and writing, an existing device only.
constexpr uint32_t kOpenDevice = 14;
constexpr uint32_t kTextBytes = 512;
constexpr uint32_t kPathBytes = 512;
constexpr uint32_t kNoIndex = 0xFFFFFFFF;
constexpr uint32_t kNoMoreItems = 164;
// Present devices, device interfaces.
constexpr uint32_t kPresentInterfaces = 0x12;
constexpr GUID kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kLdmDataType = {
    0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
constexpr uint8_t kLdmMbrType = 0x42;
// A GPT name keeps its first 35 units and its terminator.
constexpr size_t kNameUnits = 35;

[[noreturn]] void Raise(TRACE_MESSAGE mask, unsigned int code, char const* function,
                        unsigned int line) {
  RaiseWin(mask, code, KErrorBase::KB_ERROR, kSourceFile, function, line);
}

KString DevicePath(unsigned long number) {
  char path[40];
  std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%lu", number);
  return KString(path);
}

bool IsNullGuid(GUID const& guid) {
  static constexpr unsigned char kZero[sizeof(GUID)] = {};
  return std::memcmp(&guid, kZero, sizeof(GUID)) == 0;
}

}  // namespace

KDisk::KDisk(char const* name) : KBase(name, true) {}

KDisk::KDisk(_tagDISK_INFO const& info, char const* name) : KBase(name, true) {
  Initialize(info);
}

KDisk::KDisk(KDisk const& other, char const* name)
    : KBase(name, true),
      m_info(other.m_info),
      m_partitions(other.m_partitions),
      m_initialized(other.m_initialized) {}

KDisk::KDisk(KString const& path, char const* name) : KBase(name, true) {
  Initialize(path);
}

KDisk::KDisk(unsigned long number, char const* name) : KBase(name, true) {
  Initialize(number);
}

KDisk& KDisk::operator=(KDisk const& other) {
  if (this == &other) return *this;
  m_info = other.m_info;
  m_partitions = other.m_partitions;
  m_initialized = other.m_initialized;
  return *this;
}

KDisk::~KDisk() = default;

void KDisk::Clear() {
  m_info = _tagDISK_INFO{};
  m_partitions.clear();
  m_initialized = false;
}

void KDisk::Require(char const* function) const {
  if (!m_initialized) Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, function, __LINE__);
}

void KDisk::Initialize(_tagDISK_INFO const& info) {
  Clear();
  m_info = info;
  m_initialized = true;
}

void KDisk::Initialize(void* handle) {
  constexpr char kFunction[] = "KB::KDisk::Initialize";
  Clear();
  char vendor[kTextBytes] = {};
  char product[kTextBytes] = {};
  char revision[kTextBytes] = {};
  char serial[kTextBytes] = {};
  uint32_t bus = 0;
  if (const uint32_t status =
          SvcExtScsiGetInquiryInfoByHandle(handle, kTextBytes, vendor, kTextBytes, product,
                                           kTextBytes, revision, kTextBytes, serial, &bus)) {
    Raise(TRACE_CRITICAL, status, kFunction, __LINE__);
  }
  m_info.busType = static_cast<STORAGE_BUS_TYPE>(bus);
  m_info.vendor = vendor;
  m_info.product = product;
  m_info.revision = revision;
  m_info.serial = serial;
  try {
    DISK_GEOMETRY_EX geometry{};
    uint32_t returned = 0;
    if (const uint32_t status = SvcExtIoctl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0,
                                            &geometry, sizeof geometry, &returned, nullptr)) {
      Raise(TRACE_SUP_EXC, status, kFunction, __LINE__);
    }
    // The answer is the device's: a short one holds no geometry to take.
    if (returned < offsetof(DISK_GEOMETRY_EX, Data))
      Raise(TRACE_SUP_EXC, SVC_OS_ERROR, kFunction, __LINE__);
    m_info.cylinderCount = static_cast<unsigned long long>(geometry.Geometry.Cylinders.QuadPart);
    m_info.tracksPerCylinder = geometry.Geometry.TracksPerCylinder;
    m_info.sectorsPerTrack = geometry.Geometry.SectorsPerTrack;
    m_info.bytesPerSector = geometry.Geometry.BytesPerSector;
    m_info.size = static_cast<unsigned long long>(geometry.DiskSize.QuadPart);
    uint32_t index = 0;
    if (const uint32_t status = SvcExtGetDiskIndex(handle, &index)) {
      Raise(TRACE_CRITICAL, status, kFunction, __LINE__);
    }
    m_info.index = index;
    KDriveLayout layout("KDriveLayout");
    layout.GetDriveLayout(handle);
    m_info.style = layout.GetLayoutStyle();
    if (layout.IsMbr()) {
      m_info.mbrSignature = static_cast<uint32_t>(layout.GetMbrDiskSignature());
    } else if (layout.IsGpt()) {
      m_info.gptId = layout.GetGptDiskIdentifier();
    }
    AddPartitions(layout);
    const KVdsApi local("KVdsApi");
    KVdsApi const& vds = VdsClient(local);
    m_info.isFixed = vds.IsDiskFixed(index);
    m_info.isSuperFloppy = vds.IsDiskSuperFloppy(index);
  } catch (KError const& error) {
    m_info.index = kNoIndex;
    if (KLog* logger = SvcGetGlobalLogger()) {
      *logger << TRACE_SUP_EXC << typeid(*this) << " Failed to fully initialize disk class "
              << error << KLogTypes::ENDL;
    }
  }
  m_initialized = true;
}

void KDisk::Initialize(KString const& path) {
  void* handle = Open(path, false);
  try {
    Initialize(handle);
  } catch (...) {
    Close(handle);
    throw;
  }
  Close(handle);
}

void KDisk::Initialize(unsigned long number) {
  Initialize(DevicePath(number));
}

void KDisk::AddPartition(_tagPART_INFO const& info) {
  const auto after = std::upper_bound(
      m_partitions.begin(), m_partitions.end(), info.index,
      [](uint32_t number, _tagPART_INFO const& listed) { return number < listed.index; });
  m_partitions.insert(after, info);
}

void KDisk::AddPartition(PARTITION_INFORMATION_EX const& entry) {
  _tagPART_INFO info;
  info.index = entry.PartitionNumber;
  info.offset = static_cast<unsigned long long>(entry.StartingOffset.QuadPart);
  info.length = static_cast<unsigned long long>(entry.PartitionLength.QuadPart);
  info.style = m_info.style;
  if (m_info.style == PARTITION_STYLE_MBR) {
    if (entry.Mbr.PartitionType == 0) return;
    info.mbr.hiddenSectors = entry.Mbr.HiddenSectors;
    info.mbr.bootIndicator = entry.Mbr.BootIndicator ? 1 : 0;
    info.mbr.type = entry.Mbr.PartitionType;
  } else if (m_info.style == PARTITION_STYLE_GPT) {
    if (IsNullGuid(entry.Gpt.PartitionId)) return;
    info.gpt.type = entry.Gpt.PartitionType;
    info.gpt.id = entry.Gpt.PartitionId;
    info.gpt.attributes = entry.Gpt.Attributes;
    for (size_t unit = 0; unit < kNameUnits && entry.Gpt.Name[unit] != 0; ++unit) {
      info.gpt.name[unit] = entry.Gpt.Name[unit];
    }
  }
  AddPartition(info);
}

void KDisk::AddPartitions(KDriveLayout const& layout) {
  const unsigned long count = layout.GetPartitionCount();
  for (unsigned long i = 0; i < count; ++i) AddPartition(layout.GetPartitionEntry(i));
}

void* KDisk::Open(KString const& path, bool) {
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(path, kOpenDevice, &handle)) {
    const KError error = MakeWinError(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kSourceFile,
                                      "KB::KDisk::Open", __LINE__);
    Msg(TRACE_CRITICAL, "Failed to intiialize disk class with path %s %s",
        static_cast<char const*>(path), static_cast<char const*>(error.GetSummary()));
    throw error;
  }
  return handle;
}

void* KDisk::Open(unsigned long number, bool exclusive) {
  return Open(DevicePath(number), exclusive);
}

void* KDisk::Open(KDisk const& disk, bool exclusive) {
  return Open(static_cast<unsigned long>(disk.GetDiskInfo().index), exclusive);
}

void KDisk::Close(void* handle) {
  SUP_IGNORE_STATUS(SvcExtCloseFile(handle));
}

KDisk::_tagDISK_INFO KDisk::GetDiskInfo() const {
  Require("KB::KDisk::GetDiskInfo");
  return m_info;
}

void KDisk::GetPartitions(std::vector<_tagPART_INFO>& partitions) const {
  Require("KB::KDisk::GetPartitions");
  partitions = m_partitions;
}

unsigned long KDisk::GetPartitionCount() const {
  return static_cast<unsigned long>(m_partitions.size());
}

KDisk::_tagPART_INFO KDisk::GetPartition(unsigned long number) const {
  if (number >= m_partitions.size())
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "KB::KDisk::GetPartition", __LINE__);
  return m_partitions[number];
}

KDisk::_tagPART_INFO KDisk::GetPartition(KVolumePlex::_tagEXTENT_INFO const& extent) const {
  for (_tagPART_INFO const& partition : m_partitions) {
    if (partition.offset.GetDword64() == extent.offset &&
        partition.length.GetDword64() == extent.size) {
      return partition;
    }
  }
  Raise(TRACE_CRITICAL, SVC_NOT_FOUND, "KB::KDisk::GetPartition", __LINE__);
}

unsigned long KDisk::GetIndex() const {
  return m_info.index;
}

KQword KDisk::GetSize() const {
  return m_info.size;
}

KString KDisk::GetSizeString() const {
  return KUtil::ConvertToDisplaySize(m_info.size);
}

unsigned long KDisk::GetSectorSize() const {
  Require("KB::KDisk::GetSectorSize");
  return m_info.bytesPerSector;
}

_PARTITION_STYLE KDisk::GetPartitionStyle() const {
  Require("KB::KDisk::GetPartitionStyle");
  return m_info.style;
}

bool KDisk::IsMbr() const {
  return GetPartitionStyle() == PARTITION_STYLE_MBR;
}

bool KDisk::IsGpt() const {
  return GetPartitionStyle() == PARTITION_STYLE_GPT;
}

unsigned long KDisk::GetMbrSignature() const {
  if (!m_initialized || m_info.style != PARTITION_STYLE_MBR)
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "KB::KDisk::GetMbrSignature", __LINE__);
  return m_info.mbrSignature;
}

KWinUtil::KWinGuid KDisk::GetGptDiskIdentifier() const {
  if (!m_initialized || m_info.style != PARTITION_STYLE_GPT)
    Raise(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "KB::KDisk::GetGptDiskIdentifier", __LINE__);
  return KWinUtil::KWinGuid(m_info.gptId);
}

STORAGE_BUS_TYPE KDisk::GetBusType() const {
  Require("KB::KDisk::GetBusType");
  return m_info.busType;
}

KString KDisk::GetBusTypeString() const {
  static constexpr char const* kTexts[] = {"Unknown", "Scsi",  "Atapi", "Ata",  "1394",
                                           "Ssa",     "Fibre", "Usb",   "RAID", "iScsi",
                                           "Sas",     "Sata",  "Sd",    "Mmc"};
  const STORAGE_BUS_TYPE bus = GetBusType();
  return KString(bus < std::size(kTexts) ? kTexts[bus] : kTexts[0]);
}

bool KDisk::IsFixed() const {
  Require("KB::KDisk::IsFixed");
  return m_info.isFixed;
}

bool KDisk::IsSuperFloppy() const {
  Require("KB::KDisk::IsSuperFloppy");
  return m_info.isSuperFloppy;
}

bool KDisk::IsDynamic() const {
  Require("KB::KDisk::IsDynamic");
  return std::any_of(m_partitions.begin(), m_partitions.end(), [](_tagPART_INFO const& one) {
    if (one.style == PARTITION_STYLE_GPT)
      return std::memcmp(&one.gpt.type, &kLdmDataType, sizeof(GUID)) == 0;
    return one.style == PARTITION_STYLE_MBR && one.mbr.type == kLdmMbrType;
  });
}

KString KDisk::GetPathString() const {
  Require("KB::KDisk::GetPathString");
  char path[40];
  std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%lu",
                static_cast<unsigned long>(m_info.index));
  return KString(path);
}

KString KDisk::GetIdentificationString() const {
  Require("KB::KDisk::GetIdentificationString");
  return m_info.vendor + " " + m_info.product + " (" + GetSizeString() + ")";
}

KString KDisk::GetMessageLogString() const {
  char index[16];
  std::snprintf(index, sizeof index, "%lu", GetIndex());
  return KString("name: ") + GetIdentificationString() + " index: " + index +
         " bus type: " + GetBusTypeString() + " size: " + GetSizeString();
}

bool KDisk::operator==(KDisk const& other) const {
  return m_info.index == other.m_info.index;
}

bool KDisk::operator!=(KDisk const& other) const {
  return !(*this == other);
}

bool KDisk::operator<(KDisk const& other) const {
  return m_info.size.GetDword64() < other.m_info.size.GetDword64();
}

bool KDisk::operator<=(KDisk const& other) const {
  return m_info.size.GetDword64() <= other.m_info.size.GetDword64();
}

void KDisk::BuildDiskList(std::vector<KDisk>& disks, STORAGE_BUS_TYPE bus) {
  constexpr char kFunction[] = "KB::KDisk::BuildDiskList";
  // The kernel's GUID record holds the Windows GUID's bytes as they lie in memory.
  SVC_GUID diskInterface{};
  std::memcpy(&diskInterface, &kDiskInterface, sizeof diskInterface);
  void* set = nullptr;
  if (const uint32_t status = SvcExtSetDiGetClassDevs(&diskInterface, kPresentInterfaces, &set)) {
    Raise(TRACE_CRITICAL, status, kFunction, __LINE__);
  }
  uint32_t result = SVC_OK;
  KLog* logger = SvcGetGlobalLogger();
  for (uint32_t member = 0; result == SVC_OK; ++member) {
    char path[kPathBytes] = {};
    result =
        SvcExtSetDiEnumDeviceInterfaces(set, &diskInterface, member, kPathBytes, path, nullptr);
    if (result != SVC_OK) break;
    if (logger != nullptr) *logger << TRACE_SOFTBUS << "Found disk " << path << KLogTypes::ENDL;
    try {
      KDisk disk{KString(path), "KDisk"};
      if (bus == BusTypeUnknown || disk.GetBusType() == bus) disks.push_back(disk);
    } catch (KError const& error) {
      result = error.GetCcode();
    }
  }
  SUP_IGNORE_STATUS(SvcExtSetDiDestroyDeviceInfoList(set));
  if (result != SVC_OK && result != kNoMoreItems)
    Raise(TRACE_CRITICAL, result, kFunction, __LINE__);
}

}  // namespace KB
