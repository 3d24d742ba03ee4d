// Where a restore of the Exchange agent may write: names from the stream become files and
// directories only as plain components beneath the folder the restore writes into (the restore
// log folder, the redirect folder, this machine's MTA folders); anything else is a malformed
// stream (3201) before it is written. Paths are Windows paths in UTF-16, "\" (or "/") between
// components; comparisons are exact, as the folders' own spelling is what the files take.
#pragma once

#include <string>
#include <string_view>

// One plain component: not empty, not "." or "..", not only dots and blanks, no separator,
// drive or stream colon, wildcard or control character.
bool ExcIsPlainComponent(std::u16string_view name);
// The file name and extension of a path: what follows its last separator.
std::u16string_view ExcFileNameOf(std::u16string_view path);
// A relative path of plain components joined by "\" (no leading, trailing or doubled one).
bool ExcIsPlainRelative(std::u16string_view path);
// `path` is `folder` (which ends with a separator) followed by a plain relative path.
bool ExcIsBeneath(std::u16string_view folder, std::u16string_view path);
// A folder an administrator configured: a drive letter, ":\" and plain components (a trailing
// separator allowed). Whether a link on the way leads out is the file system's to tell.
bool ExcIsAbsoluteFolder(std::u16string_view folder);
// A configured folder as this machine writes it: an administrative share "\\server\X$\rest"
// names the drive path "X:\rest"; any other path beginning with two separators (another share,
// a bare server, a device form) is refused as empty; anything else comes back unchanged, for
// ExcIsAbsoluteFolder to judge.
std::u16string ExcLocalFolder(std::u16string_view folder);
// `folder` with one separator at its end.
std::u16string ExcWithSeparator(std::u16string_view folder);
