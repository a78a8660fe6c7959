// What the system relies on of the two official clients, which are another
// party's programs: the command-line client is only ever run in five ways,
// the desktop package is found, read, started and updated by these facts.
#pragma once

#include <string_view>

namespace vq::platform {

// ---- the command-line client codex.exe ----
inline constexpr std::string_view kCliVersionArgument = "--version";
// One output line: "codex-cli", blanks, the version.
inline constexpr std::string_view kCliVersionPattern =
    R"((?m)^codex-cli\s+(\d+\.\d+\.\d+(?:[-+][A-Za-z0-9.-]+)?)\s*$)";
inline constexpr std::string_view kCliAppServer = "app-server";
inline constexpr std::string_view kCliExec[] = {"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check"};
inline constexpr std::string_view kCliFeaturesList[] = {"features", "list"};
// Run from the daemon's own executable with CODEX_HOME set.
inline constexpr std::string_view kCliDaemonStop[] = {"app-server", "daemon", "stop"};
inline constexpr std::string_view kCliNpmPackage = "@openai/codex";

// ---- the desktop package ----
inline constexpr std::string_view kDesktopPackageName = "OpenAI.Codex";
inline constexpr std::string_view kDesktopManifestFile = "AppxManifest.xml";
inline constexpr std::string_view kDesktopAlias = "chatgpt-desktop.exe";
inline constexpr std::string_view kDesktopAliasCategory = "windows.appExecutionAlias";
inline constexpr std::string_view kDesktopStartArgument = "codex://threads/new?mode=codex";
inline constexpr std::string_view kDesktopAppsFolderPrefix = "shell:AppsFolder\\";
inline constexpr std::string_view kDesktopPublisher = "CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B";
inline constexpr std::string_view kDesktopStoreProductID = "9PLM9XGG6VKS";

}  // namespace vq::platform
