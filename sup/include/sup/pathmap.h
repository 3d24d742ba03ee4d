// Path maps and path texts: directories named by small numbers, the rules that turn a number
// and a relative path into a native path, and the helpers that cut and join path entries.
//
// The defined separator is "/"; only SvcHasPathSeperator and SvcConvertToDefinedPathSeperators
// also take "\" for one. Texts are UTF-8; cuts fall on whole characters.
#pragma once

#include "sup/base.h"

// A path map number, 0 to 63. 0 names no directory: a path with it is taken as it stands.
typedef uint32_t PATH_MAP;

enum : uint32_t {
  PATH_MAP_NONE = 0,
  PATH_MAP_INSTALL_PARENT = 1,  // parent of the install root
  PATH_MAP_INSTALL = 2,         // install root
  PATH_MAP_PROGRAM = 3,         // program directory
  PATH_MAP_RESOURCE = 4,        // message catalogs, pictures
  PATH_MAP_TEMP = 5,
  PATH_MAP_CONFIG = 6,  // the system profile
  PATH_MAP_LOG = 7,
  PATH_MAP_DOC = 8,
  PATH_MAP_DATABASE = 9,
  PATH_MAP_VIRTUAL_DEVICES = 10,  // disk-to-disk storage
  PATH_MAP_SCRIPTS = 11,
  PATH_MAP_FILE_SYSTEM_ROOT = 12,
  PATH_MAP_INSTALL_FROM = 16,
  PATH_MAP_INSTALL_TO = 17,
  PATH_MAP_OS_PROFILES = 18,
  PATH_MAP_DOC_ADDENDUM = 19,
  PATH_MAP_INSTALLATION_GUIDES = 21,
  PATH_MAP_TUTORIALS = 23,
  PATH_MAP_USER_GUIDES = 24,
  PATH_MAP_HELP = 25,
  PATH_MAP_COUNT = 64,
};

// Size of a native path buffer, terminator included.
enum : uint32_t { SVC_PATH_BYTES = 4096 };

// The directory of a number, cut to the buffer. 0 gives the empty text; a table number never
// set, or a number above 63, gives 36.
SUP_STATUS SvcGetPathMap(PATH_MAP map, uint32_t size, char* buffer);
// 36 for numbers above 63 and for 0, 2 and 3, which only the start-up sets; 36 for a null
// text for 6, 7 and 25, which always name a directory. A null text empties a table number.
// Setting 1 or 4 keeps a table copy that reading 1 and 4 does not show.
SUP_STATUS SvcSetPathMap(PATH_MAP map, const char* text);
// The directory (cut to 4096 bytes) with the leaf appended as an entry; a null directory is
// passed on as a null text.
SUP_STATUS SvcSetPathMapWithLeaf(PATH_MAP map, const char* directory, const char* leaf);

// The native path of a path under a number. With a number, leading blanks are skipped and a
// path that then begins with "/" is absolute and taken without the number. 96 when the result
// does not fit.
SUP_STATUS SvcGetPathName(PATH_MAP map, const char* path, uint32_t size, char* buffer);
// The form for paths that come from outside: the result always lies beneath the number's
// directory. 36 for number 0, an unset or empty directory, an absolute path, an entry "..",
// or a symbolic link on the way whose target lies outside the directory (either separator
// counts in the path); otherwise as SvcGetPathName. The link check sees the file system as it
// is at the call.
SUP_STATUS SvcGetCheckedPathName(PATH_MAP map, const char* path, uint32_t size, char* buffer);

// Appends the entry with exactly one separator between; an empty entry changes nothing.
// 96 when it does not fit.
SUP_STATUS SvcAppendPathEntry(const char* entry, uint32_t size, char* path);
// Copies the source into the buffer, then appends the entry; 96 when either does not fit.
SUP_STATUS SvcCopyAndAppendPathEntry(const char* source, const char* entry, uint32_t size,
                                     char* buffer);
// Cuts the path at its last separator (a path without one becomes empty). Always 0.
SUP_EXPORT uint32_t SvcRemovePathEntry(uint32_t unused, char* path);
// The text after the last separator, or the whole path without one.
SUP_STATUS SvcParseFileName(const char* path, uint32_t size, char* buffer);
// The text before the last separator, empty without one.
SUP_STATUS SvcParsePath(const char* path, uint32_t size, char* buffer);
// The same with every character of the set a separator; the path counts up to 4095 bytes.
SUP_STATUS SvcParsePathEx(const char* path, const char* separators, uint32_t size, char* buffer);

// 1 when the path is not empty and ends with a separator; *separator (may be null) then
// points at it, else becomes null.
SUP_EXPORT uint32_t SvcHasTrailingPathSep(const char* path, char** separator);
SUP_EXPORT uint32_t SvcHasLeadingPathSep(const char* path);
// Removes every trailing separator: 0 when one was there, 64 when none was.
SUP_STATUS SvcRemovePathSep(char* path);
// Appends one separator: 36 for a null path or size 0, 62 when one ends it already, 96 when
// it does not fit.
SUP_STATUS SvcAddPathSep(uint32_t size, char* path);
// 1 when the text holds "/" or "\".
SUP_EXPORT uint32_t SvcHasPathSeperator(const char* text);
// Replaces every "/" and "\" by the character (its low byte). Always 0.
SUP_EXPORT uint32_t SvcConvertToDefinedPathSeperators(char* text, uint32_t character);
SUP_EXPORT uint32_t SvcConvertToNativePathSeperators(char* text);
// A path longer than one character loses a leading "./". Always 0.
SUP_EXPORT uint32_t SvcRemoveLeadingCwd(char* path);
