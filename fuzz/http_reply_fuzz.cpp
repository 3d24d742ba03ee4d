// Fuzzes the HTTP response header parsers: any bytes as a received header give a code from
// 100 to 999 or 190, and header values that are terminated inside the caller's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "http_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string header(reinterpret_cast<const char*>(data), size);
  bool complete = PrvHttpHeaderComplete(header.data(), static_cast<uint32_t>(header.size()));
  Require(!complete || header.compare(header.size() - 4, 4, "\r\n\r\n") == 0);
  uint32_t code = 1;
  uint32_t status = PrvHttpParseResponseCode(header.c_str(), &code);
  Require(status == SVC_OK ? code >= 100 && code <= 999 : status == SVC_HTTP_MISSING && code == 0);
  for (const char* name : {"Content-Length", "Location", "Transfer-Encoding", "x"}) {
    for (uint32_t capacity : {1u, 2u, 7u, 128u}) {
      char value[128];
      std::memset(value, 'z', sizeof value);
      status = PrvHttpParseHeaderValue(header.c_str(), name, capacity, value);
      Require(std::memchr(value, 0, capacity) != nullptr);
      Require(status == SVC_OK || (status == SVC_HTTP_MISSING && value[0] == '\0'));
    }
    uint32_t number = 1;
    status = PrvHttpParseHeaderNumber(header.c_str(), name, &number);
    Require(status == SVC_OK || (status == SVC_HTTP_MISSING && number == 0));
  }
  return 0;
}
