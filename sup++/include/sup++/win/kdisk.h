// One physical disk of a Windows machine as the class layer models it: geometry, size, bus,
// identification texts, partition style with its MBR signature or GPT identifier, and its
// partitions in ascending order of number. Filled from the live disk device or from records the
// recovery manager saved; failures throw KB::KError.
#pragma once

#include <cstdint>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/win/kdrivelayout.h"
#include "sup++/win/kvolumeplex.h"
#include "sup++/win/kwinutil.h"
#include "winapi.h"

namespace KB {

class KB_EXPORT KDisk : public KBase {
 public:
  struct _tagDISK_INFO {
    _PARTITION_STYLE style = PARTITION_STYLE_MBR;
    KQword cylinderCount;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
    KQword size;
    uint32_t index = 0;  // the N of "\\.\PhysicalDriveN"; all ones after a failed fill
    STORAGE_BUS_TYPE busType = BusTypeUnknown;
    KString vendor;
    KString product;
    KString revision;
    KString serial;
    bool isFixed = false;
    bool isSuperFloppy = false;
    union {
      uint32_t mbrSignature;
      GUID gptId;
    };
    _tagDISK_INFO() : gptId{} {}
  };
  struct _tagPART_INFO {
    uint32_t index = 0;  // the partition number the drive layout reports
    _PARTITION_STYLE style = PARTITION_STYLE_MBR;
    KQword offset;
    KQword length;
    union {
      struct {
        uint32_t hiddenSectors;
        uint32_t bootIndicator;
        uint8_t type;
      } mbr;
      struct {
        GUID type;
        GUID id;
        uint64_t attributes;
        WCHAR name[36];  // zero-terminated
      } gpt;
    };
    _tagPART_INFO() : gpt{} {}
  };

  explicit KDisk(char const* name = "KDisk");
  KDisk(_tagDISK_INFO const& info, char const* name = "KDisk");
  KDisk(KDisk const& other, char const* name = "KDisk");
  KDisk(KString const& path, char const* name = "KDisk");
  KDisk(unsigned long number, char const* name = "KDisk");
  KDisk& operator=(KDisk const& other);
  ~KDisk() override;

  // Clears the object, then takes the record; partitions are added one by one after it.
  void Initialize(_tagDISK_INFO const& info);
  // Fills the object from an open disk device. A failing descriptor read throws; a failure after
  // it (geometry, number, layout, the disk service's fixed and superfloppy answers) is logged
  // and leaves the disk initialised with index all ones.
  void Initialize(void* handle);
  void Initialize(KString const& path);
  void Initialize(unsigned long number);
  // Keeps the list in ascending order of number; equal numbers in the order added. A layout
  // entry is taken in the disk's own style; an empty MBR slot or a GPT entry without a
  // partition id is none.
  void AddPartition(_tagPART_INFO const& info);
  void AddPartition(PARTITION_INFORMATION_EX const& entry);
  void AddPartitions(KDriveLayout const& layout);

  // Opens a disk device with write access, shared for reading and writing; the flag changes
  // nothing.
  static void* Open(KString const& path, bool exclusive);
  static void* Open(unsigned long number, bool exclusive);
  static void* Open(KDisk const& disk, bool exclusive);
  static void Close(void* handle);

  // 36 while the disk is not initialised.
  _tagDISK_INFO GetDiskInfo() const;
  void GetPartitions(std::vector<_tagPART_INFO>& partitions) const;
  unsigned long GetPartitionCount() const;
  // 36 at or beyond the count.
  _tagPART_INFO GetPartition(unsigned long number) const;
  // The partition of the same offset and length as the extent; 64 for none.
  _tagPART_INFO GetPartition(KVolumePlex::_tagEXTENT_INFO const& extent) const;
  unsigned long GetIndex() const;
  KQword GetSize() const;
  KString GetSizeString() const;
  unsigned long GetSectorSize() const;
  _PARTITION_STYLE GetPartitionStyle() const;
  bool IsMbr() const;
  bool IsGpt() const;
  // 36 for a disk of the other style too.
  unsigned long GetMbrSignature() const;
  KWinUtil::KWinGuid GetGptDiskIdentifier() const;
  STORAGE_BUS_TYPE GetBusType() const;
  KString GetBusTypeString() const;
  bool IsFixed() const;
  bool IsSuperFloppy() const;
  // Whether a partition is an LDM one: MBR type 0x42, or the LDM data type on GPT.
  bool IsDynamic() const;
  KString GetPathString() const;
  KString GetIdentificationString() const;
  KString GetMessageLogString() const;

  // Equality is by disk number alone; order by size.
  bool operator==(KDisk const& other) const;
  bool operator!=(KDisk const& other) const;
  bool operator<(KDisk const& other) const;
  bool operator<=(KDisk const& other) const;

  // Appends every present disk, or those of one bus (BusTypeUnknown: all), in the order the
  // device interfaces come; a disk that fails to open ends the walk and throws its error, the
  // disks found before it kept.
  static void BuildDiskList(std::vector<KDisk>& disks, STORAGE_BUS_TYPE bus);

 private:
  void Clear();
  void Require(char const* function) const;

  _tagDISK_INFO m_info;
  std::vector<_tagPART_INFO> m_partitions;
  bool m_initialized = false;
};

}  // namespace KB
