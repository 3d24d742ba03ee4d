// Recurring Windows chores of the Windows classes (the Windows build alone): handle owners,
// privileges, environment and path forms, encodings, the safe-boot mode, GUID values and their
// text form. Texts are UTF-8; failures throw KB::KError.
#pragma once

#include <cstdint>

#include "sup++/kstring.h"
#include "winapi.h"

namespace KB {
namespace KWinUtil {

// One GUID in the Windows layout; the null GUID has all 16 bytes zero.
class KB_EXPORT KWinGuid {
 public:
  KWinGuid();
  KWinGuid(uint32_t first, uint16_t second, uint16_t third, uint8_t b0, uint8_t b1, uint8_t b2,
           uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7);
  explicit KWinGuid(GUID const* guid);
  KWinGuid(GUID const& guid);  // NOLINT(google-explicit-constructor): a GUID is one
  // GuidFromString of the text; throws as it does.
  explicit KWinGuid(KString const& text);

  KWinGuid& operator=(GUID const& guid);
  operator GUID() const;  // NOLINT(google-explicit-constructor)

  bool IsNull() const;
  void Clear();
  KString GetString() const;

 private:
  GUID m_guid;
};
static_assert(sizeof(KWinGuid) == 16);

// Owns one Windows handle; INVALID_HANDLE_VALUE is "none", a null handle is a handle. Owners
// move and never copy, so each handle is closed once.
class KB_EXPORT KWinHandle {
 public:
  KWinHandle() = default;
  explicit KWinHandle(HANDLE handle) : m_handle(handle) {}
  KWinHandle(KWinHandle&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = INVALID_HANDLE_VALUE;
  }
  KWinHandle& operator=(KWinHandle&& other) noexcept;
  KWinHandle(KWinHandle const&) = delete;
  KWinHandle& operator=(KWinHandle const&) = delete;
  ~KWinHandle() { Release(); }

  operator HANDLE() const { return m_handle; }  // NOLINT(google-explicit-constructor)
  HANDLE Value() const { return m_handle; }
  // The field's address, for a call that writes a handle into it; the handle there is not
  // closed first.
  HANDLE* Pointer() { return &m_handle; }
  HANDLE* operator&() { return &m_handle; }
  HANDLE* operator*() { return &m_handle; }
  // Closes the handle unless it is none.
  void Release();
  // Closes the handle held, then takes this one.
  KWinHandle& operator=(HANDLE handle);

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// Owns one search handle of FindFirstFile, closed with FindClose.
class KB_EXPORT KFindHandle {
 public:
  explicit KFindHandle(HANDLE handle) : m_handle(handle) {}
  KFindHandle(KFindHandle&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = INVALID_HANDLE_VALUE;
  }
  KFindHandle& operator=(KFindHandle&& other) noexcept;
  KFindHandle(KFindHandle const&) = delete;
  KFindHandle& operator=(KFindHandle const&) = delete;
  ~KFindHandle();

  operator HANDLE() const { return m_handle; }  // NOLINT(google-explicit-constructor)

 private:
  HANDLE m_handle;
};

// One synchronous device control on an open handle: Ioctl with an input and an output buffer
// (either may be none), IoctlIn with an output buffer alone, IoctlOut with an input buffer
// alone. Each returns the bytes the device returned; a failure throws CRITICAL with the Windows
// error (type WIN32), or with 122 (type KB) where the failure leaves no Windows error.
KB_EXPORT unsigned long Ioctl(HANDLE handle, unsigned long code, void* in = nullptr,
                              unsigned long inSize = 0, void* out = nullptr,
                              unsigned long outSize = 0);
KB_EXPORT unsigned long IoctlIn(HANDLE handle, unsigned long code, void* out,
                                unsigned long outSize);
KB_EXPORT unsigned long IoctlOut(HANDLE handle, unsigned long code, void* in, unsigned long inSize);

// Enables the backup, restore, security, take-ownership and symbolic-link privileges; one the
// account lacks stays off.
KB_EXPORT void AdjustPrivileges();
// The text with the environment's variables expanded, whole up to 32,767 units.
KB_EXPORT KString ExpandEnvironmentMacros(KString const& text);
// The short form of the path without a trailing separator; a failure throws CRITICAL with the
// Windows error.
KB_EXPORT KString Shortify(KString const& path);
// The final path of a reparse point; a path that is none throws SUP_EXC/36.
KB_EXPORT KString GetSymbolicLinkTarget(KString const& path);
// "x86", "amd64", or empty for another processor.
KB_EXPORT KString GetWindowsOsProc();
// Whether the text survives the conversion to the other encoding and back unchanged.
KB_EXPORT bool IsValidEncoding(unsigned char const* text);
KB_EXPORT bool IsValidEncoding(WCHAR const* text);
// The UTF-8 text of a COM string; null gives the empty text.
KB_EXPORT KString BSTR2WString(WCHAR const* text);
// Whether Windows runs in a safe mode ("OptionValue" 1, 2 or 3 of the safe-boot option key,
// read with read access alone).
KB_EXPORT bool IsActiveDirectoryRestoreMode();
// The volume Windows started from: "X:\" in Windows PE unless the command line holds
// "-drDebug", else the GUID path of the volume "SystemPartition" of HKLM's "SYSTEM\Setup"
// names (read with read access alone).
KB_EXPORT KString GetBootVolume();
// The MBR signature of the boot volume's disk, read through the volume opened as a device;
// a GPT disk throws CRITICAL/36.
KB_EXPORT unsigned long GetBootDriveId();

// The firewall rule that lets the program at `program` accept connections on the product's
// TCP port: on Vista and later a rule of the advanced firewall named `name` for the current
// profiles (public only where it is the one current profile), before that an authorised
// application of the current profile. COM must be initialised on the calling thread. A failing
// firewall call throws CRITICAL with its COM result (type COM); every interface obtained until
// then is released.
KB_EXPORT void AddApplicationFirewallRule(KString const& program, KString const& name);
// Removes the rule named `text` (Vista and later) or the authorised application whose program is
// `text` (before); throws as AddApplicationFirewallRule does.
KB_EXPORT void RemoveApplicationFirewallRule(KString const& text);

// The volume a path names by its text alone: "C:", "\\?\Volume{...}", "\\?\C:", a snapshot
// device the global object has registered (as registered; `isSnapshot`, when given, tells
// which) or "\\?\GlobalRoot\Device\HarddiskVolumeN" (prefixes compared without case). Any
// other path (UNC, relative, empty) throws CRITICAL/205 after the "Unrecognized volume path "
// line.
KB_EXPORT KString GetVolumeFromPath(KString const& path, bool* isSnapshot);
// The path without its volume and the separator behind it, at its start only; a path that
// does not go on from its volume with "\\" comes back unchanged.
KB_EXPORT KString RemoveVolumeFromPath(KString const& path);
// Whether the path names a volume and nothing else.
KB_EXPORT bool IsPathVolume(KString const& path);

// "\\?\" in front of the path, unless it is shorter than two characters or begins with two
// backslashes already ("\\?\", "\\.\" or a UNC path).
KB_EXPORT KString PrependLongPathPrefix(KString const& path);

// The 36 upper-case characters 6B29FC40-CA47-1067-B31D-00DD010662DA, no braces.
KB_EXPORT KString GuidToString(GUID const& guid);
// Eight, four, four, four and twelve hexadecimal digits joined by "-", bare or in one pair of
// braces. The empty text throws CRITICAL/176, any other text that is not such a GUID SUP_EXC/176.
KB_EXPORT GUID GuidFromString(KString const& text);
// The text form of a new GUID; a failure of CoCreateGuid throws CRITICAL with its COM result.
KB_EXPORT KString GetGuidString();

}  // namespace KWinUtil
}  // namespace KB
