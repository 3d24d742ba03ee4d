// The command a connector's end to end gives its connector: "connrecord FILE WHAT ARG..."
// appends one record to FILE: its arguments after FILE, one a line, then the task's macros as
// its environment holds them, then an empty line. One write a record keeps records whole.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int count, char** arguments) {
  if (count < 3) return 2;
  std::string record;
  for (int at = 2; at < count; ++at) record += std::string("arg ") + arguments[at] + "\n";
  for (const char* name : {"taskName", "taskClassId", "completionCode"}) {
    const char* value = std::getenv(name);
    record +=
        std::string("env ") + name + (value == nullptr ? "" : std::string("=") + value) + "\n";
  }
  record += "\n";
  const int file = ::open(arguments[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) return 1;
  const bool whole =
      ::write(file, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  return ::close(file) == 0 && whole ? 0 : 1;
}
