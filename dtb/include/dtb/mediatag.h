// Media tags of a client view: finding the medium that carries a unique id, barcode or serial
// number, giving a medium one, and storing its encryption settings.
//
// MEDIA_MAP_ASSOC (32), 1,012 bytes after the 20-byte header: 0 u32 operation (0 find by
// unique id, 1 give the unique id, 2 find by barcode, 3 give the barcode, 4 find by serial
// number, 5 give the serial number, 6 store the encryption settings); 4 u64 server view; 12
// unique id (16); 28 barcode or serial number (64, terminated); 92 media object id (16); 108
// first encryption text (384, terminated); 492 passphrase hint (512, terminated); 1004 u32
// algorithm id; 1008 u32 data mode. Only the operation's fields are filled. Reply, 108 bytes:
// 92 the media object id found or used.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_MEDIA_MAP_ASSOC = 32,
  DTB_MEDIA_TAG_BODY_BYTES = 1012,
  DTB_MEDIA_TAG_REPLY_BYTES = 108,
  DTB_MEDIA_TAG_TEXT_BYTES = 64,
  DTB_MEDIA_FIRST_TEXT_BYTES = 384,
  DTB_MEDIA_HINT_BYTES = 512,
};

// Each sends what the caller's media id holds and, once the service answered (a lookup that
// finds nothing included), takes the reply's media id into it. A text that does not fit its
// field (63 bytes for a tag, 383 and 511 for the encryption texts) gives 36 and sends nothing.
SUP_STATUS EntMapMediaUniqueId(SVC_HANDLE view, const SVC_GUID* uniqueId, SVC_GUID* mediaId);
SUP_STATUS EntAssociateMediaUniqueId(SVC_HANDLE view, SVC_GUID* mediaId, const SVC_GUID* uniqueId);
SUP_STATUS EntMapMediaBarCode(SVC_HANDLE view, const char* barcode, SVC_GUID* mediaId);
SUP_STATUS EntAssociateMediaBarCode(SVC_HANDLE view, SVC_GUID* mediaId, const char* barcode);
SUP_STATUS EntMapMediaSerialNumber(SVC_HANDLE view, const char* serial, SVC_GUID* mediaId);
SUP_STATUS EntAssociateMediaSerialNumber(SVC_HANDLE view, SVC_GUID* mediaId, const char* serial);
// The first text holds the medium's secret: the request's copy is wiped after the reply.
SUP_STATUS EntAssociateMediaEncryptionSettings(SVC_HANDLE view, SVC_GUID* mediaId,
                                               uint32_t dataMode, const char* firstText,
                                               const char* hint, uint32_t algorithmId);
