// The class layer's handle on one key of the registry (the Windows build alone): opens or
// creates a key below a root, reads and writes its values by type and enumerates its sub-keys
// and values one at a time; and the in-memory form of a REG_MULTI_SZ value. Failures throw
// KB::KError after its summary has been written under the error's trace class.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kheapptr.h"
#include "sup++/kstring.h"
#include "winapi.h"

namespace KB {

// A REG_MULTI_SZ value exactly as the registry stores it, in UTF-16: every entry followed by a
// zero unit, then one more zero unit ending the list (an empty list is that zero alone). The
// buffer holds zero bytes from the list's final zero to its end, so walking an entry never
// leaves it.
class KB_EXPORT KRegistryMultiString : public KBase {
 public:
  explicit KRegistryMultiString(char const* name = "KRegistryMultiString");
  KRegistryMultiString(KRegistryMultiString const& other);
  KRegistryMultiString const& operator=(KRegistryMultiString const& other);
  ~KRegistryMultiString() override;

  // Appends one entry (an empty text gives an empty entry, where readers stop).
  KRegistryMultiString& operator+=(KString const& text);
  // Appends the other list's entries; a list appended to itself is left as it is.
  KRegistryMultiString& operator+=(KRegistryMultiString const& other);
  bool operator==(KRegistryMultiString const& other) const;
  bool operator!=(KRegistryMultiString const& other) const;

  // Takes `length` raw bytes (an empty list below 2). Values come from the registry and from
  // hives on media: an odd length is rounded up and missing final zero units are added, so an
  // append never writes over a text.
  void SetRawValue(unsigned long length, unsigned char const* data);
  unsigned char const* GetRawValuePointer() const;
  // Bytes of the raw value, its final zero included.
  unsigned long GetRawValueLength() const;
  // The first entry for null, else the entry after `previous`; null where `previous` lies
  // outside the buffer or the next entry would begin at its end.
  WCHAR const* GetNextEntry(WCHAR const* previous);
  void Clear();

 private:
  // Makes the buffer longer than `length` bytes, by the growth step beyond it.
  void Reserve(uint32_t length);

  KHeapPtr<unsigned char> m_buffer;
  uint32_t m_rawLength;
  // Bytes of the buffer's block as last grown; the buffer's size may be less.
  uint32_t m_room;
};

class KB_EXPORT KRegistry : public KBase {
 public:
  explicit KRegistry(char const* name = "KRegistry");
  // Opens `path` below `root` with full access; a failure leaves the constructor.
  KRegistry(HKEY root, KString const& path, char const* name = "KRegistry");
  KRegistry(KRegistry const&) = delete;
  KRegistry& operator=(KRegistry const&) = delete;
  ~KRegistry() override;

  // Closes any open key first. Failure: SUP_EXC with the Windows error; the object is closed.
  void Open(HKEY root, KString const& path, unsigned long options, unsigned long access);
  void Open(HKEY root, KString const& path, KString const& subKey, unsigned long options,
            unsigned long access);
  // Creates the key or opens an existing one. Failure: REG with the Windows error.
  void Create(HKEY root, KString const& path, unsigned long options, unsigned long access);
  // Keeps the root, the current names and the enumeration indexes.
  void Close();
  // REG/36 when no key is open.
  HKEY GetOpenKeyHandle() const;
  void ResetEnum();
  // Each reads the next sub-key or value (and that value's type and data) and advances the
  // index, also when the read fails; false at the end of the list.
  bool EnumKey();
  bool EnumValue();
  // Reads the value's type and data into the value type and the data buffer, which it grows to
  // a value's size while that is at most 10 MiB. Failure: SUP_EXC with the Windows error.
  void LoadKeyData(KString const& valueName) const;

  unsigned long GetValueDWORD(KString const& name) const;
  unsigned long long GetValueQWORD(KString const& name) const;
  // REG_SZ or REG_EXPAND_SZ, not expanded; up to the first zero character.
  KString GetValueString(KString const& name) const;
  void GetValueBinary(KString const& name, std::vector<unsigned char>& out) const;
  void GetValueMultiString(KString const& name, KRegistryMultiString& out) const;

  // Sets and deletes fail with REG and the Windows error.
  void SetValue(KString const& name, unsigned long type, void const* data, unsigned long size);
  void SetValueDWORD(KString const& name, unsigned long value);
  void SetValueQWORD(KString const& name, unsigned long long value);
  // REG_SZ: the text in UTF-16 with its terminating zero.
  void SetValueString(KString const& name, KString const& text);
  void SetValueBinary(KString const& name, std::vector<unsigned char> const& data);
  void SetValueMultiString(KString const& name, KRegistryMultiString const& list);
  void DeleteValue(KString const& name);
  // REG/36 when no key is open.
  void Flush();

  // The predefined root's name, else "Unknown HKEY Value: " and the handle's value.
  static KString StringFromHKEY(HKEY const& root);

  // Hives; the process needs the backup and restore privileges, which this class does not
  // enable. A load first unloads what is loaded there (errors ignored) and records the hive,
  // which the destructor unloads. Failures: REG with the Windows error.
  void LoadHive(HKEY root, KString const& subKey, KString const& file);
  // Drops the first record of the hive, then unloads it.
  void UnloadHive(HKEY root, KString const& subKey);
  // Flushes the hive (opened to read) and unloads it; the unload's error is thrown before the
  // flush's.
  void UnloadHiveInternal(HKEY root, KString const& subKey);
  // Saves the open key and all below it beside the file and renames the save over it, so that
  // a failed save keeps an earlier file (REG/85).
  void SaveKey(KString const& file);
  void RestoreKey(KString const& file);
  void ReplaceKey(HKEY root, KString const& subKey, KString const& newFile, KString const& oldFile);

  // Key security for the user of the process token; predefined roots alone (REG/36 for any
  // other). Ownership changes the owner alone; access adds the user's full-access entry to
  // the key's list, keeping every entry there.
  void TakeOwnership();
  void TakeOwnership(HKEY root, KString const& path);
  void GrantAccess();
  void GrantAccess(HKEY root, KString const& path);
  void GrantAccess(HKEY root);
  // Parents before their sub-keys; the walk enters no link and stops at 512 levels (REG/85).
  void GrantAccessToTree(HKEY root, KString const& path);
  void GrantAccessToTree();
  void GrantAccessToTree(HKEY root);
  // The key's kernel object name: the root's prefix (MACHINE\ and so on), then the path.
  KString GetKernelPath() const;

  // Opens the key to read, by the backup privilege where its list refuses the caller; changes
  // no security. False only where the key is missing (Windows error 2).
  bool DoesKeyExist(HKEY const& root, KString const& path);
  bool DoesKeyExist(HKEY const& root, KString const& path, KString const& subKey);
  bool DoesKeyExist(KString const& subKey);

  // Deletes the key and everything below it after granting access to the tree; an empty path
  // or a bare root is refused (REG/36) before anything changes.
  void DeleteKey(HKEY const& root, KString const& path);
  void DeleteKey(KString const& subKey);
  // Copies every value of the source key, read without changing its security, into the open
  // key.
  void CopyValues(HKEY sourceRoot, KString const& sourcePath);
  void CopyValues(KString const& ignored, HKEY sourceRoot, KString const& sourcePath);
  // Copies the source's sub-keys, their values and everything below them below the open key
  // (under the destination sub-path); an existing destination sub-key is deleted first with
  // `overwrite`, else left with all below it. The source key's own values are not copied.
  void CopyTree(KString const& destinationSubPath, HKEY sourceRoot, KString const& sourcePath,
                bool overwrite);
  void CopyTree(HKEY sourceRoot, KString const& sourcePath, bool overwrite);
  void CopyTree(KRegistry& source, bool overwrite);

  // A volatile link key of the native name `linkPath` (\Registry\Machine\... and so on) leading
  // to the native name `target`. Failure: REG/85.
  void CreateLink(KString const& linkPath, KString const& target);
  // "SymbolicLinkValue" as REG_LINK: the target in UTF-16 without a terminator.
  void SetValueLink(KString const& target);
  KString GetValueLink() const;

  // Read by callers after an enumeration or a read.
  KString m_path;
  HKEY m_root;
  KString m_currentKeyName;
  KString m_currentValueName;
  FILETIME m_lastWriteTime;
  uint32_t m_keyIndex;
  uint32_t m_valueIndex;
  bool m_open;
  mutable KHeapPtr<unsigned char> m_buffer;
  mutable uint32_t m_valueType;
  HKEY m_key;
  // The hives this object loaded and has not unloaded, in loading order.
  std::vector<std::pair<HKEY, KString>> m_hives;

 private:
  // Opens the key to read (by the backup privilege where its list refuses that).
  void OpenToRead(HKEY root, KString const& path);
  // Whether the key is a link (read opened as a link); false where it cannot be read.
  static bool IsLink(HKEY root, KString const& path);
  // The process token's user record.
  void ReadTokenUser(KHeapPtr<unsigned char>& user, char const* function);
  // The object is open on `key`, a handle of `path` below `root`, its enumerations restarted.
  void TakeKey(HKEY root, KString const& path, HKEY key);
  // The first bytes of the last read's data as a T (CRITICAL/36 where there are fewer).
  template <typename T>
  T ReadData() const;
  // Checks the type of the value last read; `mask` is the trace class of a mismatch.
  void ExpectType(std::initializer_list<uint32_t> types, TRACE_MESSAGE mask,
                  char const* function) const;
};

}  // namespace KB
