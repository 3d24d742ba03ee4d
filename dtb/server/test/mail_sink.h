// Test helper of the catalog's mail tests: a loopback mail sink's script that accepts one
// message per connection and records each recipient ("<address>") and each body ("body:"
// and the text after the message's head, its end marker included).
#pragma once

#include <string>

#include "script_server.h"

namespace mail_sink {

inline void Sink(script_server::Connection& connection, size_t) {
  connection.Send("220 sink ready\r\n");
  std::string line;
  while (line.clear(), connection.ReadUntil("\r\n", &line)) {
    if (line.rfind("RCPT TO:", 0) == 0) connection.Record(line.substr(8, line.size() - 10));
    if (line.rfind("QUIT", 0) == 0) {
      connection.Send("221 bye\r\n");
      return;
    }
    if (line.rfind("DATA", 0) == 0) {
      connection.Send("354 go ahead\r\n");
      std::string data;
      if (!connection.ReadUntil("\r\n.\r\n", &data)) return;
      connection.Record("body:" + data.substr(data.find("\r\n\r\n") + 4));
    }
    connection.Send("250 ok\r\n");
  }
}

}  // namespace mail_sink
