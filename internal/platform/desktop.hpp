// The desktop app package of the current user: the package query through
// Windows PowerShell, its two fallbacks (the user's package repository in the
// registry, running images under WindowsApps), the manifest that turns a
// package record into a Desktop, and the helpers the rest of discovery uses
// (the discovery helper child, known images, the AUMID rule, versions).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

struct packageRecord {
  std::string Name;
  std::string Version;
  std::string InstallLocation;
  std::string PackageFullName;
  std::string PackageFamilyName;
  bool currentUserRegistration = false;  // came from the current user's query

  friend bool operator==(const packageRecord&, const packageRecord&) = default;
};

// What is read of AppxManifest.xml.
struct appManifest {
  struct extension {
    std::string Category;
    std::string Executable;
    std::vector<std::string> Aliases;
  };
  struct application {
    std::string Id;
    std::string Executable;
    std::vector<extension> Extensions;
  };
  std::string IdentityName;
  std::string IdentityVersion;
  std::vector<application> Applications;
};

inline constexpr std::string_view kPackageQueryScript =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=New-Object System.Text.UTF8Encoding($false); "
    "$items=@(Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction Stop | Select-Object "
    "Name,Version,InstallLocation,PackageFullName,PackageFamilyName); ConvertTo-Json -InputObject $items -Compress";
inline constexpr auto kPackageQueryTimeout = std::chrono::seconds(15);
inline constexpr size_t kManifestLimit = 2097152;

// The kept standard output of a helper child run by the shared conventions
// under "discovery.helper"; E_HELPER_OUTPUT past 1 MiB.
base::Result<std::string> runDiscoveryHelper(const base::Context& ctx, const std::string& executable,
                                             const std::vector<std::string>& args);

// The current user's "OpenAI.Codex" packages, asked of the system PowerShell
// (at most 15 s).
base::Result<std::vector<packageRecord>> queryPackages(const base::Context& ctx);
// The query's JSON list (one leading byte-order mark allowed), every record
// marked as the current user's registration.
base::Result<std::vector<packageRecord>> packagesFromCurrentUserQuery(std::string_view bytes);

// The decoded manifest of a package folder (at most 2 MiB are read).
base::Result<appManifest> readAppManifest(const std::string& path);
// The Desktop of one package record: the first application whose executable
// is a Codex program inside the package folder.
base::Result<Desktop> desktopFromManifest(const packageRecord& record);

// The fallbacks; they never fail (problems give fewer records).
std::vector<packageRecord> repositoryPackages();
std::vector<packageRecord> runningPackages(const std::vector<processInfo>& inventory);
std::vector<packageRecord> runningPackagesForOwner(const std::vector<processInfo>& inventory, std::string_view owner,
                                                   std::string_view windows_apps);

// Opens as a regular file of at least 64 bytes beginning with "MZ".
bool nativeExecutable(const std::string& path);
// Adds the normalised path (and its link-resolved form) to knownImages when
// nativeExecutable holds.
void addKnown(Host& host, const std::string& path);
// Family name "!" application id, or "" when a part fails its rule.
std::string registeredAppID(std::string_view full_name, std::string_view family_name, std::string_view app_id);
// Dotted decimal comparison, missing parts 0.
bool versionGreater(std::string_view a, std::string_view b);

}  // namespace vq::platform
