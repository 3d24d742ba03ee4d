// A loopback mail server's script for the script server: it answers each SMTP step from a table
// and records every command line, the whole data as one record, and "closed" or "silent" last.
#pragma once

#include <map>
#include <string>

#include "script_server.h"

namespace mailbox {

// Replies by step; a step missing from the map ends the script (the server falls silent).
using Replies = std::map<std::string, std::string>;

inline Replies Accepting() {
  return {{"greeting", "220 loop ready\r\n"}, {"HELO", "250 hello\r\n"},
          {"MAIL", "250 sender ok\r\n"},      {"RCPT", "250 rcpt ok\r\n"},
          {"DATA", "354 go ahead\r\n"},       {"END", "250 queued\r\n"}};
}

inline script_server::Server::Script Mailbox(Replies replies) {
  return [replies](script_server::Connection& connection, size_t) {
    auto reply = [&](const std::string& step) {
      auto found = replies.find(step);
      if (found == replies.end()) return false;
      connection.Send(found->second);
      return found->second.rfind("2", 0) == 0 || found->second.rfind("3", 0) == 0;
    };
    if (replies.count("greeting") == 0) connection.Record("silent");
    for (bool accepted = reply("greeting"); accepted;) {
      std::string line;
      if (!connection.ReadUntil("\r\n", &line)) break;
      connection.Record(line);
      std::string step = line.substr(0, 4);
      if (step == "QUIT") break;
      auto found = replies.find(step);
      if (found != replies.end() && found->second.empty()) return;  // hangs up at once
      accepted = reply(step);
      if (step == "DATA" && accepted) {
        std::string data;
        if (!connection.ReadUntil("\r\n.\r\n", &data)) break;
        connection.Record(data);
        accepted = reply("END");
      }
    }
    std::string rest;
    connection.Drain(&rest);
    connection.Record(rest.empty() ? "closed" : "after: " + rest);
  };
}

}  // namespace mailbox
