// Plain text from HTML: the tags of a text removed.
#pragma once

#include "sup/base.h"

// In place: every "<" and what follows it up to and including the next ">" (or the end of
// the text) is removed; a ">" that follows no "<" stays, and a text without any ">" stays
// as it is. 36 for a null text, else 0.
SUP_STATUS SvcParseHtml(char* text);
