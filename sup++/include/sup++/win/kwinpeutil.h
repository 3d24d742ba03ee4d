// Windows PE mode and the translation of recorded paths to where their volumes lie while a
// machine is rebuilt (the Windows build alone). Outside the mode every path comes back as it
// is; in it, a path goes through the restore map, whose key must begin the path (without
// regard to letter case) and end there or at a "\\"; the longest such key wins.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KWinpeUtil : public KBase {
 public:
  explicit KWinpeUtil(char const* name = "KWinpeUtil");
  KWinpeUtil(KWinpeUtil const&) = delete;
  KWinpeUtil& operator=(KWinpeUtil const&) = delete;
  ~KWinpeUtil() override;

  bool IsWinpeMode() const;
  // The mode goes from off to on only.
  void SetWinpeMode();
  // Starts the network first where asked (the tool's failure is thrown before anything
  // changes), waits for every running "wpeutil.exe" (traced every 180 s), switches the mode on
  // and maps the Windows PE system drive to its volume name.
  void InitializePE(bool initializeNetwork);
  // The recorded path maps to the restore path with the recorded path's part below its volume
  // (C:\Windows with E:\ gives E:\Windows); an entry of the same key is replaced.
  void AddWinpeRestoreMap(KString const& path, KString const& restorePath);
  // The path on the volume where it now lies; a volume GUID path comes back as it is. No
  // entry: CRITICAL/126, after a second run that traces every key tried.
  KString MapWinpeRestorePath(KString const& path) const;
  void SetRestoredSystemHive(KString const& path);
  // CRITICAL/36 while none is set.
  KString GetRestoredSystemHive() const;
  void SetRestoredBootDrive(KString const& drive);
  KString GetRestoredBootDrive() const;

  // The Windows PE tools, each named by its path in the system folder, the only text expanded;
  // a path goes to the tool as one argument, as it is. A tool waited for that fails to start,
  // outlasts its wait or ends with a code other than 0 throws (the code: CRITICAL, type 2).
  // A page file only where the command line holds "-drPageFile".
  static void EnablePagefile(KString const& path);
  // Waits 60 s at most.
  static void LoadDriver(KString const& infPath);
  // Not waited for; nothing it meets is thrown.
  static void CreateConsoleBox();
  static void Reboot();

 private:
  // The restore path of the longest key that begins `path` ("" where none does), in the
  // pass of the keys as given or of the keys and values without their trailing "\\".
  // `folded` is `path` with its letters folded.
  bool Lookup(std::u16string const& path, std::u16string const& folded, bool stripped, bool traced,
              std::u16string* out) const;

  std::atomic<bool> m_mode;
  // Guards everything below.
  KCriticalSection m_lock;
  KString m_bootDrive;
  KString m_systemHive;
  // Keys in UTF-8 byte order, values whole; and each key as the lookups find it, its letters
  // folded (with and without its trailing "\\"), to its entry.
  std::map<std::string, std::u16string> m_map;
  // Hashed, so that each prefix of a path costs one look-up whatever the map's size.
  struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view text) const {
      return std::hash<std::u16string_view>()(text);
    }
  };
  using FoldedIndex = std::unordered_map<std::u16string, std::string, FoldedHash, std::equal_to<>>;
  FoldedIndex m_folded;
  FoldedIndex m_foldedStripped;
};

}  // namespace KB
