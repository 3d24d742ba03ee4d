// What the XML parser may be handed. It recurses once for each level of elements and steps over
// a multi-byte character's whole length as its lead byte gives it, so a text from a damaged or
// forged file nested deep enough overflows the stack, and one with a cut character at its end
// carries the parser past the terminator.
#pragma once

namespace vam {

// Whether every character of the text is whole and no element lies deeper than `depthLimit`.
bool IsParsableXml(char const* text, unsigned depthLimit);

}  // namespace vam
