/*
 * Gives tests the paths of their helper programs and checks whether processes listed in a file
 * have ended.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/testkit/guidouble.hpp"
#include "internal/testkit/testchild.hpp"
#include "testkit_paths.hpp"

namespace vq::testkit {

std::string TestChildPath() { return build::kTestChildPath; }

std::string GuiDoublePath() { return build::kGuiDoublePath; }

// A missing file gives an empty list, and reading stops at the first text that is not a number.
std::vector<unsigned long> ProcessIdsIn(const std::string& file) {
  std::ifstream in(std::filesystem::u8path(file));
  std::vector<unsigned long> pids;
  for (unsigned long pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Polls up to 200 times, 100 ms apart, so ids still running after about 20 seconds are returned.
std::vector<unsigned long> StillRunning(std::vector<unsigned long> pids) {
  for (int i = 0; i < 200 && !pids.empty(); ++i) {
    std::erase_if(pids, [](unsigned long pid) { return !ProcessRunning(pid); });
    if (!pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pids;
}

}  // namespace vq::testkit
