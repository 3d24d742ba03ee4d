// The children's tests' program: "exit N" ends with code N, "args FILE ..." writes every argument
// it got (its own name first), each ended by a zero byte, into FILE, "env FILE" writes its whole
// environment the same way, and "wait" waits until it is ended, for at most a minute so that a
// failed test leaves no process behind.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int count, char** arguments) {
  if (count < 2) return 100;
  const std::string mode = arguments[1];
  if (mode == "exit" && count == 3) return std::atoi(arguments[2]);
  if (mode == "args" && count >= 3) {
    std::ofstream out(arguments[2], std::ios::binary);
    for (int i = 0; i < count; ++i) out.write(arguments[i], std::strlen(arguments[i]) + 1);
    return out.good() ? 0 : 101;
  }
  if (mode == "env" && count == 3) {
    std::ofstream out(arguments[2], std::ios::binary);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      out.write(*entry, std::strlen(*entry) + 1);
    }
    return out.good() ? 0 : 101;
  }
  if (mode == "wait") {
    alarm(60);
    for (;;) pause();
  }
  return 102;
}
