// Media lookup and association: the media object that carries a unique id, barcode or serial
// number, the stores of those keys and of a medium's encryption settings on its media
// property, and request MEDIA_MAP_ASSOC.
//
// MEDIA_MAP_ASSOC (32), offsets from the packet's start: 20 operation; 24 view (not read);
// 32 unique id; 48 barcode or serial number (64, blanks and tabs around it trimmed); 112 media
// object id; 128 encryption text 1 (384); 512 encryption text 2 (512); 1024 encryption word 2;
// 1028 encryption word 1; 1032 bytes in all. Reply: the media object id at 112 (found, else as
// given), 128 bytes in all.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxmedidx_int.h"

enum : uint32_t {
  DTB_MEDIA_ENCRYPTION_WORD2_AT = 1192,
  DTB_MEDIA_ENCRYPTION_WORD1_AT = 1196,
  DTB_MEDIA_ENCRYPTION_TEXT1_AT = 1200,
  DTB_MEDIA_ENCRYPTION_TEXT1_BYTES = 384,
  DTB_MEDIA_ENCRYPTION_TEXT2_AT = 1584,
  DTB_MEDIA_ENCRYPTION_TEXT2_BYTES = 512,
};

// The first media object below the home container, in enumeration order, whose media property
// holds the key and a unique id that is not all zero; only media the request may see are
// looked at. 64 when none; 36 for an empty barcode, 64 for an empty serial number.
[[nodiscard]] uint32_t DtbClsMapMediaUniqueId(const _tagDTBRQU* request, const SVC_GUID* uniqueId,
                                              SVC_GUID* mediaId) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsMapMediaBarCode(const _tagDTBRQU* request, const char* barcode,
                                             SVC_GUID* mediaId) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsMapMediaSerialNumber(const _tagDTBRQU* request, const char* serial,
                                                  SVC_GUID* mediaId)
    SUP_REQUIRES(PrvDatabaseLock());
// The same answer from the walk alone, reading every medium below home.
[[nodiscard]] uint32_t PrvWalkForMedia(const _tagDTBRQU* request, const char* barcode,
                                       const char* serial, const SVC_GUID* uniqueId,
                                       SVC_GUID* mediaId) SUP_REQUIRES(PrvDatabaseLock());
// Stores the key in the medium's media property; the request needs the modify right on it.
[[nodiscard]] uint32_t DtbClsAssociateMediaUniqueId(const _tagDTBRQU* request,
                                                    const SVC_GUID* mediaId,
                                                    const SVC_GUID* uniqueId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsAssociateMediaBarCode(const _tagDTBRQU* request,
                                                   const SVC_GUID* mediaId, const char* barcode)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsAssociateMediaSerialNumber(const _tagDTBRQU* request,
                                                        const SVC_GUID* mediaId, const char* serial)
    SUP_REQUIRES(PrvDatabaseLock());
// Stores the two words and the texts (at most 384 and 512 bytes); the property copies read
// here are wiped before they are given back.
[[nodiscard]] uint32_t DtbClsAssociateEncryptedMediaInfo(const _tagDTBRQU* request,
                                                         const SVC_GUID* mediaId, uint32_t word1,
                                                         const void* text1, uint32_t length1,
                                                         const void* text2, uint32_t length2,
                                                         uint32_t word2)
    SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_MEDIA_MAP_ASSOC(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet);
