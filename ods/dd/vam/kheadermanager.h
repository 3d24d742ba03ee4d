// The bundle header manager: writes an object's bundle stream (attribute record, begin, file
// descriptors, file data, end) through its VAM I/O on behalf of several backup streams at once,
// and reads it back header by header on restore, class-data headers passed over.
//
// Lock order: the manager's lock is taken after the stream manager's and before the pieces
// manager's; while it is held the manager takes no lock of the object tree (paths are mapped
// through the client context before it is taken). Each header, with the data of a file-data
// header, goes to the stream as one unit under the lock, so sequence ids rise in stream order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kvamheader.h"
#include "kvamio.h"
#include "ods++/kvamheader.h"
#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/klogbase.h"
#include "sup++/kstring.h"

struct _tagODSOBJECT;

namespace KB {
class KBackupFile;
}

namespace vam {

class KClientCtx;
class KFileDescriptor;

// The calling thread's header buffer, made the first time a thread asks.
class KVamHeaderStore : public KB::KThreadData<KB::KHeapPtr<unsigned char>> {
 public:
  explicit KVamHeaderStore(char const* name);
  KB::KHeapPtr<unsigned char>* Instantiate() override;
  KVamHeader& Get();
};

class KHeaderManager : public KB::KBase {
 public:
  // Largest header the reader buffers: a file-data chunk, a descriptor or class data.
  static constexpr uint32_t MAX_HEADER_DATA = 16u << 20;
  // A backup writes on one or three streams, so a restore makes at most three.
  static constexpr uint32_t MAX_BUNDLE_STREAMS = 3;

  // With a null I/O the manager makes its own KVamIo; the manager owns it either way.
  KHeaderManager(KVamIo* io, char const* name);
  ~KHeaderManager() override;

  virtual void Flush();
  // Binds the object: the sequence counter restarts at 0, the I/O at position 0.
  virtual void Initialize(_tagODSOBJECT* object, uint32_t logicalStreamId);
  // The object's attribute record, then "BBEG"; a failed attribute record writes no begin.
  virtual void SignalBegin();
  virtual void SignalEnd();
  // One file-data header and the chunk the backup file read last, straight from its buffer.
  virtual void WriteFileData(uint32_t streamId, KB::KBackupFile const& file);
  // The version-1 descriptor of the open file, its paths mapped to the live volume.
  virtual void WriteFileHeader(uint32_t streamId, KFileDescriptor const& descriptor,
                               KB::KBackupFile const& file, KClientCtx& context);
  // Nothing in a byte stream; the pieces format records the failure.
  virtual void WriteFileError(uint32_t streamId, KB::KString const& path, KB::KError const& error);
  // Reads the next header into the calling thread's buffer and sets the current type. 4055 for
  // an unknown kind (the position then 20 further), a size its kind cannot have, or a
  // descriptor or file data of a stream id a backup never writes (20 further as well).
  virtual bool ReadHeader();

  // The same writes over the bytes and fields themselves.
  void WriteFileData(uint32_t streamId, std::span<uint8_t const> data);
  void WriteFileHeader(uint32_t streamId, ODS::VamFileFields const& fields,
                       std::vector<ODS::VamPathEntry> const& entries);
  // The version-1 and version-2 descriptors built in the calling thread's buffer, not written;
  // each takes a sequence id. The caller holds the lock for BuildV2FileHeader.
  void BuildFileHeader(uint32_t streamId, ODS::VamFileFields const& fields,
                       std::vector<ODS::VamPathEntry> const& entries);
  void BuildV2FileHeader(uint32_t streamId, ODS::VamFileFields const& fields,
                         std::vector<ODS::VamPathEntry> const& entries);
  // A file's fields and entries: its live path and short path first, then each hard link
  // mapped the same way with the next short path.
  static void DescribeFile(KFileDescriptor const& descriptor, KB::KBackupFile const& file,
                           KClientCtx& context, ODS::VamFileFields& fields,
                           std::vector<ODS::VamPathEntry>& entries);

  uint32_t GetCurrentType() const { return m_currentType.load(); }
  // The calling thread's header: the last it built or read.
  KVamHeader& GetHeader() { return m_headers.Get(); }
  KVamIo& GetIo() { return *m_io; }
  KB::KCriticalSection& GetLock() { return m_lock; }
  _tagODSOBJECT* GetObject() const { return m_object; }

 protected:
  // The sequence counter, taken under the lock.
  uint32_t NextSequence() { return m_counter++; }
  // The number the counter goes on from, as after that many headers.
  void StartSequenceAt(uint32_t next) { m_counter = next; }

 private:
  void WriteBundleHeader(uint32_t type, char const* begin, char const* end);
  void ReadOneHeader();
  void CheckHeaderSize(ODS::VamBundleFields const& prefix) const;
  void CheckHeaderBody(KVamHeader const& header) const;

  std::unique_ptr<KVamIo> m_io;
  KB::KCriticalSection m_lock{"KCriticalSection"};
  KVamHeaderStore m_headers{"Thread safe bundle header in bundle header manager class"};
  // Guarded by m_lock.
  uint32_t m_counter = 0;
  _tagODSOBJECT* m_object = nullptr;
  // Written under m_lock, read by the restore loop after its ReadHeader.
  std::atomic<uint32_t> m_currentType{0};
};

}  // namespace vam
