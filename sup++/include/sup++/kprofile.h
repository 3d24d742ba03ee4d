// One user's view of one profile file: opens it through the process's profile manager, reads
// and writes keys with typed helpers, enumerates sections and keys, and lets a command-line
// text override values read as strings. KProfileHandle keeps a profile behind a kernel handle
// of type PROFILE for the procedural profile functions; KProfileHandlePtr pins one for a call.
//
// A profile and its enumeration state belong to one thread at a time; several profiles of one
// file share its context, whose lock serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/khandle.h"
#include "sup++/khandleptr.h"
#include "sup++/kprofilecontext.h"
#include "sup++/kstring.h"
#include "sup/handle.h"

namespace KB {

class KB_EXPORT KProfile : public KBase {
 public:
  // The key and value of the line EnumKey returned last, its line id (or its 1-based place in
  // a collected list), and the header EnumSection returned last, brackets included.
  mutable KString m_currentKey;
  mutable KString m_currentValue;
  mutable unsigned int m_currentLineId;
  mutable KString m_currentSection;

  KProfile();
  explicit KProfile(KString const& path);
  KProfile(KString const& path, KString const& commandLine);
  // Shares the other's file when it is open; the command line is not copied.
  KProfile(KProfile const& other);
  ~KProfile() override;
  KProfile& operator=(KProfile const&) = delete;

  // The system profile in the configuration directory.
  void Open();
  // The path's macros are expanded; KError SUP_EXC/32 when the file cannot be read (the
  // profile then stays closed).
  void Open(KString const& path);
  void Open(KProfile const& other);
  // An existing file is read; a missing one gives an empty profile, written at the last close
  // once something was put. A file that exists but cannot be read raises as Open does.
  void Create(KString const& path);
  // The last close of a file writes it; changes that do not reach it raise CRITICAL/33.
  void Close();
  // Open, or Create when that fails.
  void SetLocation(KString const& path);
  // The profile at a relative path beneath a map's directory, read and written beneath it so
  // that no link leads out (KProfileManager::OpenBeneath; no macros are expanded): a missing
  // file raises SUP_EXC/32, or gives an empty profile with create. The profile opened before
  // is closed first.
  void OpenBeneath(KString const& directory, KString const& path, bool create);
  bool IsOpen() const { return m_context != nullptr; }

  // Every operation below that reads or changes the file raises SUP_EXC/36 on a closed
  // profile.

  // A value given for "-section.key=", "-section.key:" or "-key=" in the profile's command
  // line, then in the process's, wins as it stands; otherwise the file's value or the default.
  KString GetString(KString const& section, KString const& key, KString const& def) const;
  // CRITICAL/64 when the value is empty.
  KString GetString(KString const& section, KString const& key) const;
  void PutString(KString const& section, KString const& key, KString const& value);
  // True when the value starts with y, t, 1 or + (either case).
  bool GetYesNo(KString const& section, KString const& key, bool def) const;
  void PutYesNo(KString const& section, KString const& key, bool value);
  // Numbers see no command-line override. GetNumber for unsigned int, PutNumber for unsigned
  // int and unsigned short.
  template <typename T>
  T GetNumber(KString const& section, KString const& key, T def) const;
  template <typename T>
  void PutNumber(KString const& section, KString const& key, T value, bool hex);
  void GetSectionLines(KString const& section, std::vector<KString>& lines) const;

  // Section headers matching a ";"-separated list of wildcard patterns (without case), which
  // are matched against the whole header line, brackets included.
  void BeginSectionEnum(KString const& pattern) const;
  bool EnumSection() const;
  // With a line id: *lineId becomes the section's header (or the key's line), NO_LINE when
  // missing, and EnumKey then walks the lines after it. Without: the section's lines (or the
  // key's) are collected and EnumKey walks the collection.
  void BeginKeyEnum(KString const& section, unsigned int* lineId) const;
  void BeginKeyEnum(KString const& section, KString const& key, unsigned int* lineId) const;
  // The next line: its text before the first "=" becomes the current key, the rest the current
  // value, both expanded as macro texts when asked. False at the end; *lineId then stays.
  bool EnumKey(unsigned int* lineId, bool expand) const;

  void DeleteKey(KString const& section, KString const& key);
  void DeleteSection(KString const& section);
  void DeleteLine(unsigned int lineId);

  void PutCommandLine(KString const& commandLine);
  KString GetCommandLine() const;

  // The file holds a secret: created, it is readable by its owner only.
  void RestrictToOwner();

  class PrivateData;

 private:
  KProfileContext* Context(char const* operation) const;
  bool CommandLineValue(KString const& section, KString const& key, KString& value) const;

  KProfileContext* m_context;
  KString m_path;
  KString m_commandLine;
  std::unique_ptr<PrivateData> m_private;
};

class KB_EXPORT KProfileHandle : public KHandle<KProfile> {
 public:
  // Start flag with which profiles opened through handles are created when missing.
  static constexpr uint32_t START_FLAG_CREATE_PROFILES = 0x80000000u;

  // An empty handle object that owns what it allocates.
  KProfileHandle(KString const& path, KString const& commandLine, char const* name);
  // The same for a profile at a relative path beneath a map's directory (KProfile::OpenBeneath).
  enum class Beneath { MAP };
  KProfileHandle(Beneath, KString const& directory, KString const& path, char const* name);
  // Binds an existing PROFILE handle without owning it.
  KProfileHandle(SVC_HANDLE value, char const* name);
  ~KProfileHandle() override;

  // Allocates and readies the handle unless it is ready; the profile is opened (or created).
  void Open();
  void Create();
  KProfile* CreateType() override;

 private:
  void Ready(bool create);

  KString m_path;
  KString m_commandLine;
  KString m_directory;  // beneath a map: its directory; empty for a path
  bool m_create;
};

class KB_EXPORT KProfileHandlePtr : public KHandlePtr<KProfile> {
 public:
  KProfileHandlePtr(SVC_HANDLE value, char const* name);
};

}  // namespace KB
