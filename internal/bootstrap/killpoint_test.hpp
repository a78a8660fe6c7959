// What a kill leaves on disk, for the tests of the way back from one. A run
// counts its moments (each fault point it passes, and whatever else the test
// ticks: a gate call, a progress line); at the chosen one the folder is
// copied aside, the run goes on to its end, and Restore then puts the copy in
// the folder's place, as if the process had ended at that moment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/faultpoint.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::bootstrap::testing {

class KillAt {
 public:
  // `at` counts from 1; 0 only counts (a dry run).
  KillAt(std::string folder, int at) : s_(std::make_shared<state>()), hook_([s = s_](std::string_view p) {
    s->Tick(std::string(p));
    return base::Error();
  }) {
    s_->folder = std::move(folder);
    s_->at = at;
  }
  KillAt(const KillAt&) = delete;
  KillAt& operator=(const KillAt&) = delete;

  // A moment that is no fault point.
  void Tick(std::string what) { s_->Tick(std::move(what)); }
  // The moments passed so far, in order.
  const std::vector<std::string>& Moments() const { return s_->moments; }
  bool Hit() const { return s_->hit; }

  // The folder as the kill left it; the copy's place is emptied.
  void Restore() {
    ASSERT_TRUE(s_->hit);
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(safeio::testfs::FsPath(s_->folder), ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::rename(safeio::testfs::FsPath(s_->Aside()), safeio::testfs::FsPath(s_->folder), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

 private:
  struct state {
    std::string folder;
    int at = 0;
    bool hit = false;
    std::vector<std::string> moments;
    std::string Aside() const { return folder + ".killed"; }
    void Tick(std::string what) {
      moments.push_back(std::move(what));
      if (static_cast<int>(moments.size()) != at) return;
      namespace fs = std::filesystem;
      std::error_code ec;
      fs::remove_all(safeio::testfs::FsPath(Aside()), ec);
      if (fs::exists(safeio::testfs::FsPath(folder))) {
        fs::copy(safeio::testfs::FsPath(folder), safeio::testfs::FsPath(Aside()),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      } else {
        fs::create_directories(safeio::testfs::FsPath(Aside()), ec);
      }
      EXPECT_FALSE(ec) << "copy at " << moments.back() << ": " << ec.message();
      hit = !ec;
    }
  };
  std::shared_ptr<state> s_;
  base::ScopedFaultHook hook_;
};

}  // namespace vq::bootstrap::testing
