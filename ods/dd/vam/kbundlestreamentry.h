// The units of work of an object's bundle streams: the stream manager makes them once per open
// and hands them round between its free list, its queue and the streams. A backup entry is one
// file to save; a restore entry one header read from the object's stream.
#pragma once

#include <cstdint>
#include <string>

#include "kfiledescriptor.h"
#include "kvamheader.h"
#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace vam {

class KBundleEntryQueue;

class KBundleStreamEntry : public KB::KBase {
 public:
  KBundleStreamEntry(KBundleEntryQueue* owner, char const* name)
      : KBase(name, true), m_owner(owner) {}
  ~KBundleStreamEntry() override = default;
  KBundleStreamEntry(KBundleStreamEntry const&) = delete;
  KBundleStreamEntry& operator=(KBundleStreamEntry const&) = delete;

  KBundleEntryQueue* GetOwner() const { return m_owner; }
  // The entry as the stream traces show it, lines ended by a line feed.
  virtual std::string Describe() const = 0;

 private:
  KBundleEntryQueue* m_owner;
};

class KBundleBackupEntry : public KBundleStreamEntry {
 public:
  explicit KBundleBackupEntry(KBundleEntryQueue* owner)
      : KBundleStreamEntry(owner, "KBundleBackupEntry") {}

  void Set(KB::KString const& path, uint64_t size, KFileDescriptor const& descriptor);
  // By size alone: the queue of several streams is kept in ascending size.
  bool operator<(KBundleBackupEntry const& other) const { return m_size < other.m_size; }

  uint64_t GetSize() const { return m_size; }
  KFileDescriptor const& GetDescriptor() const { return m_descriptor; }
  KB::KString const& GetPath() const { return m_path; }
  std::string Describe() const override;

 private:
  uint64_t m_size = 0;
  KFileDescriptor m_descriptor{"KFileDescriptor"};
  KB::KString m_path;
};

// One header read from the object's stream, for the restore stream whose id it carries: a file
// descriptor with how its file is to be placed and opened, or a chunk of file data (the
// defaults: mode 0, option 1, no alternate path, no transaction).
class KBundleRestoreEntry : public KBundleStreamEntry {
 public:
  explicit KBundleRestoreEntry(KBundleEntryQueue* owner)
      : KBundleStreamEntry(owner, "CBundleRestoreEntry") {}

  // The alternate path is emptied when null.
  void Set(KVamHeader const& header, uint32_t alternateMode, uint32_t openOption,
           KB::KString const* alternatePath, void* transaction);

  KVamHeader const& GetHeader() const { return m_header; }
  // The header's stream id; 0 for a buffer shorter than a header prefix.
  uint32_t GetStreamId() const;
  uint32_t GetOpenOption() const { return m_openOption; }
  uint32_t GetAlternateMode() const { return m_alternateMode; }
  KB::KString const& GetAlternatePath() const { return m_alternatePath; }
  void* GetTransaction() const { return m_transaction; }
  std::string Describe() const override;
  // The handle of no transaction, as the backup file takes it.
  static void* NoTransaction() { return reinterpret_cast<void*>(~uintptr_t{0}); }

 private:
  KVamHeader m_header;
  uint32_t m_openOption = 1;
  uint32_t m_alternateMode = 0;
  KB::KString m_alternatePath;
  void* m_transaction = NoTransaction();
};

}  // namespace vam
