// The units of work of an object's bundle streams: the stream manager makes them once per open
// and hands them round between its free list, its queue and the streams. A backup entry is one
// file to save; a restore entry one header read from the object's stream.
#pragma once

#include <cstdint>
#include <string>

#include "kfiledescriptor.h"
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

}  // namespace vam
