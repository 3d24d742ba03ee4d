// The UTF-8 family's bounded copy, bounded append and folding comparison. The core copies and
// compares names with them (threads, work items, memory tags, the global record's texts);
// the rest of the family is the text area's (text/utf8.cpp).
#include "strfamily_int.h"
#include "sup/utf8.h"
#include "utf8lead_int.h"

namespace {

using Utf8Names = sup::StringFamily<char, sup::Utf8SizeTraits>;

}  // namespace

SUP_DEFINE_STRING_NAMES(Utf8, char, Utf8Names)
