// Message catalogs: loading a group's catalog file, reference counted, and the lookup of its
// texts by message id (group in bits 16-31, number in bits 0-15; numbers with bit 0x8000 are
// loadable texts, read from the file on demand). Lookups never fail: a missing text is a
// marker text.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  MSG_LOADABLE = 0x8000,  // bit of a message number: the text stays in the file
  MSG_GROUP_MAX = 255,
};

// Marker texts handed out instead of a missing message.
#define MSG_MARKER_BAD_GROUP "*BADGRP*"    // group 0 or above 255, or no catalog for it
#define MSG_MARKER_NOT_STATIC "*NOTSTC*"   // a loadable id where a resident text is asked for
#define MSG_MARKER_MAX_ID "*MAXMID*"       // the number is not below the catalog's count
#define MSG_MARKER_BAD_ID "*BADMID*"       // no text for the number in the language in use
#define MSG_MARKER_NOT_DYNAMIC "*NOTDYN*"  // a loadable text after the file was closed

// Loads the catalog "kr<name>.msg" (name cut to six characters) of the resource directory
// for the group, or counts one more user of a loaded one. 29 when the file cannot be opened;
// 14, 18 or 22 when it cannot be read or is damaged (the group then stays unloaded).
SUP_STATUS SvcLoadMessage(uint32_t group, const char* name);
// Counts one user less; the last one frees the texts and closes the file. Always 0.
SUP_STATUS SvcUnloadMessage(uint32_t group);
// Closes the file but keeps the resident texts. Always 0.
SUP_STATUS SvcCloseMessageFile(uint32_t group);

// Read-only resident text, valid until the group is unloaded or reloaded; never null.
SUP_EXPORT const char* SvcGetMessagePtr(uint32_t id);
// Copies a loadable text (read from the file) or a resident text, cut to whole characters
// within `size` bytes and terminated. Always 0.
SUP_STATUS SvcGetLoadableMessage(uint32_t id, uint32_t size, char* text);
// Copies a resident text in the language of the given language id (entry 0 of the catalog
// when it has none), cut and terminated as above. Always 0.
SUP_STATUS SvcGetLanguageMessage(uint32_t languageId, uint32_t id, uint32_t size, char* text);
