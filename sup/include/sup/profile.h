// The profile functions: INI-style configuration files reached through 64-bit PROFILE
// handles. Texts are zero-terminated UTF-8 (a null text counts as empty); buffer sizes count
// bytes with the terminator, and copies into buffers take whole characters only.
//
// Changes stay in memory until the last handle of a file in the process is closed; that close
// writes the file, replacing it whole. Get functions return 0 and deliver the caller's default
// when a value cannot be read. Put and delete functions return 0, or the status of why the
// change was not made (a closed or bad handle, a text that cannot stand in a line: CR, LF, a
// key beginning with "[" or holding "="); the close reports changes that did not reach the
// file (33).
#pragma once

#include "sup/base.h"

enum : uint32_t {
  PROFILE_NO_LINE = 0xFFFFFFFFu,  // line id of no line
  PROFILE_PASSWORD_BYTES = 255,   // longest password the stored form holds
};

// The path is the path map's directory joined with the name (a name beginning with "/" is
// taken as it is; map 0 takes the name as it is). The command line (may be null) overrides
// values read as strings (see SvcGetProfileString). On failure *profile is 0; 32 when the
// file cannot be read.
SUP_STATUS SvcOpenProfile(uint32_t map, const char* name, const char* commandLine,
                          SVC_HANDLE* profile);
SUP_STATUS SvcOpenSystemProfile(SVC_HANDLE* profile);
// As SvcOpenProfile, but a missing file gives an empty profile, written at the close once
// something was put into it.
SUP_STATUS SvcCreateProfile(uint32_t map, const char* name, const char* commandLine,
                            SVC_HANDLE* profile);
// Closes the profile and releases its handle; the flags are not read.
SUP_STATUS SvcCloseProfileEx(SVC_HANDLE profile, uint32_t flags);
SUP_STATUS SvcCloseProfile(SVC_HANDLE profile);
SUP_STATUS SvcCloseSystemProfile(SVC_HANDLE profile);
// Opens another file behind the same handle (created empty when missing).
SUP_STATUS SvcSetProfileLocation(SVC_HANDLE profile, uint32_t map, const char* name);

// The value up to its first ";" that no backslash protects, "\;" read as ";", trimmed; the
// default when it is missing or empty. A program argument "-section.key=value",
// "-section.key:value" or "-key=value" in the profile's command line, then in the process's,
// wins over the file. The flags of the Ex forms are not read.
SUP_STATUS SvcGetProfileString(SVC_HANDLE profile, const char* section, const char* key,
                               const char* def, uint32_t size, char* buffer);
SUP_STATUS SvcGetProfileStringEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                 const char* key, const char* def, uint32_t size, char* buffer);
// A ";" in the value is stored protected, so that it reads back unchanged.
SUP_STATUS SvcPutProfileString(SVC_HANDLE profile, const char* section, const char* key,
                               const char* value);
SUP_STATUS SvcPutProfileStringEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                 const char* key, const char* value);
// The string value read as a number: "0x" or "0X" and hexadecimal digits, else decimal, up to
// the first other character; the default when there is none or the number does not fit.
SUP_STATUS SvcGetProfileDword(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t def, uint32_t* value);
// Decimal, or with hex not 0 "0x" and lower-case digits.
SUP_STATUS SvcPutProfileDword(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t hex, uint32_t value);
SUP_STATUS SvcGetProfileWord(SVC_HANDLE profile, const char* section, const char* key, uint16_t def,
                             uint16_t* value);
SUP_STATUS SvcPutProfileWord(SVC_HANDLE profile, const char* section, const char* key, uint32_t hex,
                             uint16_t value);
// 1 when the value starts with y, t, 1 or + (either case), else 0; the default when it is
// missing or empty. Written as "Yes" or "No".
SUP_STATUS SvcGetProfileYesNo(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t def, uint32_t* flag);
SUP_STATUS SvcPutProfileYesNo(SVC_HANDLE profile, const char* section, const char* key,
                              uint32_t flag);
// "{XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX}". A missing, empty or malformed value gives the
// default, or leaves *guid as it was when there is none.
SUP_STATUS SvcGetProfileGuid(SVC_HANDLE profile, const char* section, const char* key,
                             const SVC_GUID* def, SVC_GUID* guid);
SUP_STATUS SvcPutProfileGuid(SVC_HANDLE profile, const char* section, const char* key,
                             const SVC_GUID* guid);

// The value read into the buffer and split there into at most maxCount items (pointers into
// the buffer); the parser's status (36 for an unterminated quote, or a zero size).
SUP_STATUS SvcGetProfileStringArrayEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                      const char* key, uint32_t maxCount, uint32_t size,
                                      uint32_t* count, char** items, char* buffer);
SUP_STATUS SvcGetProfileStringArray(SVC_HANDLE profile, const char* section, const char* key,
                                    uint32_t maxCount, uint32_t size, uint32_t* count, char** items,
                                    char* buffer);
// The items joined by ","; 96 without writing when the list does not fit 1,024 bytes.
SUP_STATUS SvcPutProfileStringArrayEx(SVC_HANDLE profile, uint32_t flags, const char* section,
                                      const char* key, uint32_t count, const char* const* items);
SUP_STATUS SvcPutProfileStringArray(SVC_HANDLE profile, const char* section, const char* key,
                                    uint32_t count, const char* const* items);
SUP_STATUS SvcFormatProfileStringArray(uint32_t count, const char* const* items, uint32_t size,
                                       char* buffer);
SUP_STATUS SvcParseProfileStringArray(char* text, uint32_t maxCount, uint32_t* count, char** items);

// A password is kept scrambled, one key per byte: prefix0, prefix1 ... each 768 plus the
// byte, and after the last byte one key holding 768. At most length - 1 bytes are read back
// and terminated (length 0 writes nothing). A password longer than 255 bytes, or a prefix
// longer than 124 bytes, is refused (36). A file that gets its first password is created
// readable by its owner only.
SUP_STATUS SvcGetProfilePassword(SVC_HANDLE profile, const char* section, const char* prefix,
                                 uint32_t length, char* buffer);
SUP_STATUS SvcPutProfilePassword(SVC_HANDLE profile, const char* section, const char* prefix,
                                 const char* password);

SUP_STATUS SvcDeleteProfileKey(SVC_HANDLE profile, const char* section, const char* key);
// 64 for a line id that is not below the number of lines.
SUP_STATUS SvcDeleteProfileLine(SVC_HANDLE profile, uint32_t lineId);
// 64 for a missing section.
SUP_STATUS SvcDeleteProfileSection(SVC_HANDLE profile, const char* section);

// Walks the key lines of a section in file order (comment and empty lines skipped): key and
// value are the text before and after the first "=", macro-expanded, copied into the buffers
// that are not null. *lineId carries the walk. 64 at the end or on any error.
SUP_STATUS SvcFindFirstProfileKeyInSectionEx(SVC_HANDLE profile, uint32_t flags,
                                             const char* section, uint32_t keySize, char* key,
                                             uint32_t valueSize, char* value, uint32_t* lineId);
SUP_STATUS SvcFindFirstProfileKeyInSection(SVC_HANDLE profile, const char* section,
                                           uint32_t keySize, char* key, uint32_t valueSize,
                                           char* value, uint32_t* lineId);
SUP_STATUS SvcFindNextProfileKeyInSectionEx(SVC_HANDLE profile, uint32_t flags, uint32_t keySize,
                                            char* key, uint32_t valueSize, char* value,
                                            uint32_t* lineId);
SUP_STATUS SvcFindNextProfileKeyInSection(SVC_HANDLE profile, uint32_t keySize, char* key,
                                          uint32_t valueSize, char* value, uint32_t* lineId);
// The id of the first line of the key in its section, from the key's first line on, whose
// value equals the given one (without case; any value when null); PROFILE_NO_LINE when there
// is none. Returns 0.
SUP_STATUS SvcFindProfileLine(SVC_HANDLE profile, const char* section, const char* key,
                              const char* value, uint32_t* lineId);

SUP_STATUS SvcGetCommandLineFromProfile(SVC_HANDLE profile, uint32_t size, char* buffer);
SUP_STATUS SvcPutCommandLineInProfile(SVC_HANDLE profile, const char* commandLine);

// Turns the system profile's catalog domain list into the current layout: each key of section
// "domainList" with a value becomes a key named by the value; after a change the key
// "lastDomain" of section "configuration" goes. 0 once the profile opened.
SUP_STATUS SvcConvertIniFile(void);

// The scrambling of stored passwords: two addends, two masks and the step of its running
// offset, in the order addend 1, mask 1, addend 2, mask 2, step. The system profile's section
// "security", key "passwordScramble" (ten hexadecimal digits in that order) replaces the
// built-in values at the profile start; null restores them. Set it before other threads use
// profiles.
enum : uint32_t { PROFILE_SCRAMBLE_BYTES = 5 };
void PrvSetPasswordScramble(const uint8_t* constants);

// Start and stop of profiles.
[[nodiscard]] uint32_t PrvInitProfileManager(void);
uint32_t PrvDeinitProfileManager(void);
