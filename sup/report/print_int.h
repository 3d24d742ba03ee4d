// Internals of printing: the page layout of a printer stream's spool records, the files of
// the private print folder, and the program runner of the Linux printer layer.
#pragma once

#include <cstdint>

#include "stream_int.h"
#include "sup/print.h"

// Lays the stream's spool records out on pages (title, rules, footer with the page number)
// and prints them through the printer layer, as many copies as the stream asks for; only the
// pages of the stream's range reach the printer. The first failure of the copies, else the
// status of ending the document (which runs the print command). 36 for a page size outside
// the PRINT_*_PAGE_* bounds, a malformed spool record or one that runs past the end of the
// file.
[[nodiscard]] uint32_t PrvPrintStream(SVC_STREAM* stream);

// Creates a new, empty file named prefix, eight random hex digits and suffix in the private
// print folder of the temporary directory, and opens it with the file layer's flags (no
// create flag is needed). `path` receives the native path; on failure *file is 0 and no file
// is left.
[[nodiscard]] uint32_t PrvCreatePrintFile(const char* prefix, const char* suffix, uint32_t flags,
                                          uint32_t size, char* path, SVC_HANDLE* file);

// Linux side.

// Makes sure `folder` is a directory of this user's own that no one else may enter (created
// with mode 0700, an existing one narrowed to it; 99 for a link, another kind of entry or
// another owner), then creates in it a file of a name no entry has, exclusively and without
// following a link. The name is prefix, eight random hex digits and suffix; `path` receives
// folder and name. 96 when the path does not fit; else the mapped system error.
[[nodiscard]] uint32_t OsdCreatePrivateFile(const char* folder, const char* prefix,
                                            const char* suffix, uint32_t size, char* path);

// Test point (sup/fault.h) of the longest wait for a print command, 600,000 ms.
constexpr char kPrvPrintCommandTimeoutPoint[] = "print command timeout";
