// A volume by its unique volume name, found from a path beneath it, and the lookup of a path's
// unique volume name through the volume path and mount-point calls.
#include "sup++/win/kvolume.h"

#include <vector>

#include "kwin_int.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kvolume";
constexpr DWORD kPathUnits = 260;

[[noreturn]] void Raise(unsigned int code, KErrorBase::ERROR_TYPE type, char const* function) {
  RaiseWin(TRACE_CRITICAL, code, type, kSourceFile, function, __LINE__);
}

}  // namespace

KVolume::KVolume(char const* name) : KBase(name, true) {}

KVolume::KVolume(KString const& path, char const* name) : KBase(name, true) {
  Initialize(path);
}

KVolume::KVolume(KVolume const& other, char const* name) : KBase(name, true) {
  *this = other;
}

KVolume& KVolume::operator=(KVolume const& other) {
  if (this == &other) return *this;
  KBase::operator=(other);
  m_guid = other.m_guid;
  m_driveType = other.m_driveType;
  m_initialized = other.m_initialized;
  return *this;
}

KVolume::~KVolume() = default;

void KVolume::Initialize() {
  m_guid.Empty();
  m_driveType = 0;
  m_initialized = false;
}

void KVolume::Initialize(KString const& path) {
  Initialize();
  if (path.IsEmpty()) return;
  KString expanded = AppendWinPathSep(path);
  if (expanded.Find(static_cast<unsigned char>('%')) != KString::NOT_FOUND) {
    expanded = KWinUtil::ExpandEnvironmentMacros(expanded);
  }
  bool snapshot = false;
  const KString volume = KWinUtil::GetVolumeFromPath(expanded, &snapshot);
  unsigned long type = DRIVE_FIXED;
  KString guid = volume;
  if (!snapshot) {
    type = ::GetDriveTypeW(WideText(AppendWinPathSep(volume)).c_str());
    // A network drive is known by its designation; every other volume by its unique name.
    if (type != DRIVE_REMOTE) guid = GetUniqueVolumeNameForPath(expanded);
  }
  m_guid = guid;
  m_driveType = type;
  m_initialized = true;
}

unsigned long KVolume::GetDriveTypeW() const {
  if (!m_initialized) Raise(SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, "KB::KVolume::GetDriveTypeW");
  return m_driveType;
}

KString KVolume::GetUniqueVolumeNameForPath(KString const& path) {
  std::u16string wide = WideText(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  const DWORD missing = GetLastError();
  if (attributes == INVALID_FILE_ATTRIBUTES && ::GetDriveTypeW(wide.c_str()) == DRIVE_UNKNOWN) {
    const DWORD error = missing;
    Msg(TRACE_CRITICAL, "Failed to get unique volume name for path %s",
        static_cast<char const*>(path));
    Raise(error, KErrorBase::WIN32_ERROR, "KB::KVolume::GetUniqueVolumeNameForPath");
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (wide.empty() || wide.back() != u'\\')) {
    wide += u'\\';
  }
  Msg(TRACE_SOFTBUS, "Getting path name %s", static_cast<char const*>(path));
  std::vector<WCHAR> mountPoint(kPathUnits);
  if (!::GetVolumePathNameW(wide.c_str(), mountPoint.data(), kPathUnits)) {
    Raise(GetLastError(), KErrorBase::WIN32_ERROR, "KB::KVolume::GetUniqueVolumeNameForPath");
  }
  std::vector<WCHAR> name(kPathUnits);
  if (!::GetVolumeNameForVolumeMountPointW(mountPoint.data(), name.data(), kPathUnits)) {
    const DWORD error = GetLastError();
    Msg(TRACE_CRITICAL, "Failed to get unique volume name for mount point: %s %lu",
        static_cast<char const*>(TextOfUnits(mountPoint.data(), kPathUnits)),
        static_cast<unsigned long>(error));
    Raise(error, KErrorBase::WIN32_ERROR, "KB::KVolume::GetUniqueVolumeNameForPath");
  }
  return TextOfUnits(name.data(), kPathUnits);
}

}  // namespace KB
