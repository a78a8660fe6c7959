/*
 * Finds the running program and tells whether a process is alive, both by reading Linux's /proc.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testkit/testchild.hpp"

namespace vq::testkit {

std::string TestProgramPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

bool ProcessRunning(unsigned long pid) {
  // The state follows the parenthesised name in /proc/PID/stat.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' counts, as the name may contain some: "7 (a) b) S 1" gives state S.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace vq::testkit
