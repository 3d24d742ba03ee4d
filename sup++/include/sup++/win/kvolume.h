// A volume of the machine by its unique volume name ("\\?\Volume{...}\"), found from any path
// beneath it, and the lookup of a path's unique volume name. Failures throw KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KVolume : public KBase {
 public:
  explicit KVolume(char const* name = "KVolume");
  KVolume(KString const& path, char const* name = "KVolume");
  KVolume(KVolume const& other, char const* name = "KVolume");
  KVolume& operator=(KVolume const& other);
  ~KVolume() override;

  // Clears the object.
  void Initialize();
  // The volume that holds `path` (environment macros expanded): its unique volume name, or
  // for a network drive its drive designation. An empty path leaves the object cleared; an
  // error leaves it not initialised.
  void Initialize(KString const& path);

  KString const& GetGuidPath() const { return m_guid; }
  operator KString() const { return m_guid; }  // NOLINT(google-explicit-constructor)
  // The volume's drive type; 36 for a volume not initialised.
  unsigned long GetDriveTypeW() const;
  bool IsInitialized() const { return m_initialized; }

  // The unique volume name of the volume holding `path`, with its trailing separator. A path
  // that is not there on a drive Windows does not know throws its Windows error as KB::KError.
  static KString GetUniqueVolumeNameForPath(KString const& path);

 private:
  KString m_guid;
  unsigned long m_driveType = 0;
  bool m_initialized = false;
};

}  // namespace KB
