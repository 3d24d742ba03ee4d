// Remote files: reading and writing files of another node through its support service. A
// remote file is a FILE handle on the serving node owned by the connection that opened it;
// on the wire it travels as its low 32 bits.
#pragma once

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/txtutil.h"

struct _tagDTBTKT;

// The plain open: reading only, in the product's directories; the serving node answers it
// for a connection inside its own process, or one on which it accepted a ticket before.
SUP_STATUS PrvRfiOpenFile(SVC_HANDLE connection, PATH_MAP map, const char* path, SVC_HANDLE* file);
// A connection holding a catalog download slot may also make plain opens of exactly the files
// the catalog listed for it, without a ticket, until the catalog revokes them (its slot or the
// connection ended).
SUP_STATUS SvcAllowUnauthenticatedRead(SVC_HANDLE connection, PATH_MAP map, const char* name);
SUP_STATUS SvcRevokeUnauthenticatedReads(SVC_HANDLE connection);
// Any path beneath the path map's directory, with the file layer's open flags, for the holder
// of a catalog ticket with the node-control right.
SUP_STATUS PrvRfiOpenFileEx(SVC_HANDLE connection, const _tagDTBTKT* ticket, PATH_MAP map,
                            const char* path, uint32_t flags, SVC_HANDLE* file);
// *count is the bytes asked for and becomes the bytes read (fewer at the end of the file).
SUP_STATUS PrvRfiReadFile(SVC_HANDLE connection, SVC_HANDLE file, uint32_t offset, uint32_t* count,
                          void* buffer);
SUP_STATUS PrvRfiReadFile64(SVC_HANDLE connection, SVC_HANDLE file, const SVC_QWORD* offset,
                            uint32_t* count, void* buffer);
// *count becomes the bytes written.
SUP_STATUS PrvRfiWriteFile64(SVC_HANDLE connection, SVC_HANDLE file, const SVC_QWORD* offset,
                             uint32_t* count, const void* data);
SUP_STATUS PrvRfiCloseFile(SVC_HANDLE connection, SVC_HANDLE file);
