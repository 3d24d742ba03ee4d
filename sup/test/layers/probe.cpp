// Compiled by the layer tests with one area's include folders: it includes only the header
// named by KR_PROBE_HEADER, so whether it compiles tells whether the area may see that header.
#include KR_PROBE_HEADER
