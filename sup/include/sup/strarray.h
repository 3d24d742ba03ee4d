// String arrays: a comma-separated text split into items in place, and items joined back.
//
// Syntax: items are separated by ","; blanks and tabs before an item are skipped; an unquoted
// item ends at "," or ";" and is trimmed of blanks and tabs; a quoted item runs from a double
// quote to the next lone double quote, two double quotes inside standing for one; a ";"
// outside quotes or the end of the text ends the list.
#pragma once

#include "sup/base.h"

// Splits the terminated text in place into at most `limit` items; `items` has room for
// `limit` pointers into the text. 36 for a quoted item without its closing quote (the items
// before it are counted).
SUP_STATUS SvcParseStringArray(char* text, uint32_t limit, uint32_t* count, char** items);

// Joins the items with ","; an item the parser would not give back as it is (empty, holding
// ",", ";" or a double quote, or with blanks or tabs at an end) is enclosed in double quotes
// with its double quotes doubled. The text is always terminated; 96 when it had to be cut
// (at a character boundary) to fit `size` bytes.
SUP_STATUS SvcFormatStringArray(uint32_t count, const char* const* items, uint32_t size,
                                char* buffer);
