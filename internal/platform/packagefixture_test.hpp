// A registered desktop package on disk for the activation tests: its folder
// with the manifest and executable, the record the package query gives, and
// that query's JSON answer.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::platform::testutil {

struct Package {
  safeio::testfs::TempDir dir;
  std::string folder = dir / "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0";
  packageRecord record{"OpenAI.Codex", "26.1.2.0", folder, "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0",
                       "OpenAI.Codex_2p2nqsd0c76g0", true};
  std::string appID = "OpenAI.Codex_2p2nqsd0c76g0!App";

  Package() {
    std::filesystem::create_directories(safeio::testfs::FsPath(base::path::native::Join(folder, "app")));
    safeio::testfs::WriteFile(base::path::native::Join(folder, "AppxManifest.xml"),
                              "<Package><Identity Name=\"OpenAI.Codex\" Version=\"26.1.2.0\"/><Applications>"
                              "<Application Id=\"App\" Executable=\"app\\Codex.exe\"/></Applications></Package>");
    safeio::testfs::WriteFile(base::path::native::Join(folder, Rel("app\\Codex.exe")), Console());
  }
  // What the package query prints for this package.
  std::string QueryAnswer() const {
    base::JsonWriter w;
    w.BeginArray().BeginObject();
    w.Member("Name", record.Name).Member("Version", record.Version).Member("InstallLocation", record.InstallLocation);
    w.Member("PackageFullName", record.PackageFullName).Member("PackageFamilyName", record.PackageFamilyName);
    w.EndObject().EndArray();
    return w.Take();
  }
  Host RegisteredHost() const {
    Host h;
    h.Profile = dir.path();
    h.Desktop = Desktop{base::path::native::Join(folder, Rel("app\\Codex.exe")), "26.1.2.0", record.PackageFullName,
                        appID, true, false};
    return h;
  }
};

}  // namespace vq::platform::testutil
