// The stand-in world's distributed transaction coordinator program, placed at the path its
// service's "ImagePath" names: run with "-resetlog" as its one argument it makes a fresh log,
// "msdtc/msdtc.log" in its own folder (which is the world's system directory), as the real
// program does when told to reset its log. Any other argument list changes nothing and exits 2.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

int main(int count, char** arguments) {
  if (count != 2 || std::string(arguments[1]) != "-resetlog") return 2;
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return 3;
  const std::filesystem::path folder = self.parent_path() / "msdtc";
  std::filesystem::create_directories(folder, failed);
  if (failed) return 4;
  std::ofstream log(folder / "msdtc.log", std::ios::binary | std::ios::trunc);
  log << "reset\n";
  log.close();
  return log ? 0 : 5;
}
