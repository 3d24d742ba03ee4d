// Internals of the message catalogs: the manager's start and stop, the reload after a
// language change, and the OS layer that reads catalog files from the resource directory.
#pragma once

#include <cstdint>

// Nothing to set up or tear down: the message table is static. Both 0.
[[nodiscard]] uint32_t PrvInitMessageManager(void);
uint32_t PrvDeinitMessageManager(void);
// Loads every loaded catalog again in the current language; catalogs whose file is closed
// keep their texts. 0.
uint32_t PrvReloadMessageFiles(void);

// Loads and unloads the support library's own message catalog, module "xxxsup" of the
// support group.
[[nodiscard]] uint32_t PrvSupLoadMessage(void);
uint32_t PrvSupUnloadMessage(void);

// Catalog files, opened read-only in the resource directory. File values are never 0.
// Opening gives 29 when the file cannot be opened.
[[nodiscard]] uint32_t OsdOpenCatalogFile(const char* name, uint64_t* file);
[[nodiscard]] uint32_t OsdGetCatalogFileSize(uint64_t file, uint64_t* size);
// Reads up to `count` bytes at `offset`; *done is the number read (fewer at the end of file).
[[nodiscard]] uint32_t OsdReadCatalogFile(uint64_t file, uint64_t offset, uint32_t count,
                                          void* buffer, uint32_t* done);
void OsdCloseCatalogFile(uint64_t file);

// The resource directory of the catalogs; null restores the default, the directory of the
// running program.
void PrvSetResourceDirectory(const char* directory);
// The resource directory into `directory` of `size` bytes; false where it cannot be told.
[[nodiscard]] bool PrvResourceDirectory(char* directory, uint32_t size);
