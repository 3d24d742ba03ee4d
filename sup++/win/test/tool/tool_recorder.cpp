// A Windows PE tool as the tests install it in the stand-in's system folder: appends a line to
// "tools.log" beside its file, its name without the extension and then every argument in
// brackets, and ends with the code its file "<name>.exit" holds (0 without one).
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int count, char** arguments) {
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 100;
  const std::filesystem::path file(std::string(self, static_cast<size_t>(length)));
  std::string line = file.stem().string();
  for (int i = 1; i < count; ++i) line += std::string("<") + arguments[i] + ">";
  std::ofstream(file.parent_path() / "tools.log", std::ios::app) << line << "\n";
  std::ifstream exit(file.string() + ".exit");
  int code = 0;
  return exit >> code ? code : 0;
}
