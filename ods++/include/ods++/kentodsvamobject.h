// Shadow-copy objects on a host's data stream: the common base with the running size total and
// the readers of a file's version-2 header, and the restore object, which writes a shadow-copy
// object back as the records of the bundle stream through the data-stream object's write path.
#pragma once

#include <cstdint>
#include <span>

#include "ods++/kentodsobject.h"
#include "ods++/kvambundle.h"
#include "sup++/kstring.h"

namespace ODS {

class KB_EXPORT KEntOdsVamObject : public KEntOdsObject {
 public:
  // The class of a shadow-copy manager object, whose records are bracketed by bundle records.
  static constexpr uint32_t OBJ_VAM = 1815;

  explicit KEntOdsVamObject(char const* name);
  KEntOdsVamObject(KB::KConnection const& connection, DTB::KObjId const& host,
                   unsigned long long task, char const* name);

  void Open(uint32_t mode, uint32_t flags, uint32_t compType, uint32_t argument,
            DTB::KEntPath const& path, uint32_t bufferCount) override;
  void Close(uint32_t flags) override;
  // Each subclass opens in its own mode.
  virtual void Open(uint32_t flags, DTB::KEntPath const& path, uint32_t bufferCount) = 0;
  virtual KB::KQword GetSizeTotal() const;

  // Readers of a version-2 file header; 36 for a record too short or of another kind.
  static uint32_t ParseFileMetaData_FileAttributes(KB::KHeapPtr<unsigned char> const& header);
  static KB::KQword ParseFileMetaData_FileSize(KB::KHeapPtr<unsigned char> const& header);
  static KB::KQword ParseFileMetaData_CreationTime(KB::KHeapPtr<unsigned char> const& header);
  static KB::KQword ParseFileMetaData_LastAccessTime(KB::KHeapPtr<unsigned char> const& header);
  static KB::KQword ParseFileMetaData_LastWriteTime(KB::KHeapPtr<unsigned char> const& header);
  static KB::KString ParseFileMetaData_FileVolumePath(KB::KHeapPtr<unsigned char> const& header);
  static KB::KQword ParseFileMetaData_FileInode(KB::KHeapPtr<unsigned char> const& header);
  static KB::KString ParseFileMetaData_UniqueFileString(KB::KHeapPtr<unsigned char> const& header);
  static uint32_t ParseFileMetaData_ReparseType(KB::KHeapPtr<unsigned char> const& header);
  static uint32_t ParseFileMetaData_GetFilePathCount(KB::KHeapPtr<unsigned char> const& header);
  // An index at or past the path count gives 36.
  static KB::KString ParseFileMetaData_GetFilePath(KB::KHeapPtr<unsigned char> const& header,
                                                   unsigned int index);
  static bool ParseFileMetaData_HasFileChanged(KB::KHeapPtr<unsigned char> const& oldHeader,
                                               KB::KHeapPtr<unsigned char> const& newHeader);

  // Whether the leaf of the object's path is a shadow-copy manager object.
  bool IsBundleObjectPath() const;

 protected:
  void AddSizeTotal(uint64_t bytes) { m_sizeTotal += bytes; }

 private:
  uint64_t m_sizeTotal = 0;
};

class KB_EXPORT KEntOdsVamRestoreObject : public KEntOdsVamObject, private KVamBufferSink {
 public:
  explicit KEntOdsVamRestoreObject(char const* name);
  KEntOdsVamRestoreObject(KB::KConnection const& connection, DTB::KObjId const& host,
                          unsigned long long task, char const* name);
  ~KEntOdsVamRestoreObject() override;

  using KEntOdsVamObject::Open;
  // Restore mode, no compression; the sequence numbers start again at 0.
  void Open(uint32_t flags, DTB::KEntPath const& path, uint32_t bufferCount) override;
  // A shadow-copy manager object ends with the bundle end record.
  void Close(uint32_t flags) override;
  KB::KQword GetSizeTotal() const override;

  void SignalPathRename(KB::KString const& from, KB::KString const& to, bool withinPath);
  void SignalFileBegin();
  // `name` (UTF-8) may be null.
  void SignalDataBegin(uint32_t dataType, KB::KQword const& size, unsigned int streamType,
                       unsigned char const* name);
  void WriteData(KB::KHeapPtr<unsigned char> const& data);
  void SignalDataEnd();
  void SignalFileEnd();

 private:
  void WriteVamBuffer(uint32_t streamId, uint64_t offset, std::span<uint8_t const> data) override;
  bool IsBundleObject() const override;

  KB::KIoBuffer m_record;
  KVamBundleWriter m_writer;
};

}  // namespace ODS
