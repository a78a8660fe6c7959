// The compatibility update of an installed desktop app that is too old for a
// catalog URL: the official release feed names the newest package of the
// machine's architecture, which is downloaded, proven by its manifest
// identity and its signature, deployed with Add-AppxPackage as an official
// installer child under the guarded job and the deployment journal, and then
// found registered by a fresh discovery. Best effort: what cannot be done or
// proven is one warning line and a failure record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bootstrap/package_source.hpp"
#include "internal/bootstrap/runner.hpp"
#include "internal/platform/records.hpp"

namespace vq::bootstrap {

// ---------- messages ----------

inline constexpr std::string_view kMsgDesktopRepair = "E_DESKTOP_REPAIR: Desktop existente não encontrado";
inline constexpr std::string_view kMsgDesktopRepairDisk =
    "E_DESKTOP_REPAIR_DISK: espaço insuficiente para preparar pacote oficial";
inline constexpr std::string_view kMsgDesktopNoNewer =
    "E_DESKTOP_REPAIR_VERSION: não há pacote oficial mais recente comprovado";
inline constexpr std::string_view kMsgDesktopChanged =
    "E_DESKTOP_REPAIR_VERSION: pacote instalado mudou durante a preparação";
inline constexpr std::string_view kMsgDesktopReceipt =
    "E_DESKTOP_REPAIR_RECEIPT: helper sem comprovante de operação concluída";
inline constexpr std::string_view kMsgDesktopRegistration =
    "E_DESKTOP_REPAIR_VERIFY: registro após atualização não confirmado";
inline constexpr std::string_view kMsgDesktopVersionMissing =
    "E_DESKTOP_REPAIR_VERIFY: versão esperada não registrada";
inline constexpr std::string_view kLineDesktopPreparing = "Preparando a atualização de compatibilidade do Desktop.";
inline constexpr std::string_view kWarnDesktopRepair =
    "A atualização de compatibilidade do Desktop não foi concluída; a versão disponível será verificada novamente.";

inline constexpr std::string_view kPackageFileName = "ChatGPT.msix";
inline constexpr std::string_view kPackageFolderPrefix = ".desktop-msix-";
inline constexpr std::string_view kDesktopIdentityName = "OpenAI.Codex";
inline constexpr std::string_view kDesktopPublisher = "CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B";
inline constexpr int64_t kDesktopPackageLimit = 1073741824;  // 1 GiB
inline constexpr uint64_t kDesktopRepairSpace = 1342177280;  // 1280 MiB
inline constexpr uint64_t kMaxPackageEntries = 100000;
inline constexpr size_t kMaxManifest = 1048576;
inline constexpr auto kCleanupWait = std::chrono::milliseconds(100);

// ---------- versions and the feed ----------

// Four dot-separated numbers 0 to 65535 in canonical decimal form.
bool packageVersionParts(std::string_view text, std::array<uint16_t, 4>& parts);

// Whether `candidate` is newer than `installed`; an invalid side fails with
// ErrBootstrapMetadata.
base::Result<bool> newerDesktopVersion(std::string_view candidate, std::string_view installed);

struct desktopFeedPackage {
  std::string version;
  std::string architecture;  // the feed's word: "x64" or "arm64"
  std::string url;
  friend bool operator==(const desktopFeedPackage&, const desktopFeedPackage&) = default;
};

// The one package of the architecture in a release feed document.
base::Result<desktopFeedPackage> parseDesktopRepairFeed(std::string_view body, std::string_view architecture,
                                                        std::string_view feed = desktopFeedOrigin());

// GETs the release feed under 20 s and parses it.
base::Result<desktopFeedPackage> latestDesktopRepairPackage(const base::Context& ctx, const OfficialClient& client,
                                                            std::string_view architecture,
                                                            std::string_view feed = desktopFeedOrigin());

// ---------- the package ----------

// The package's AppxManifest.xml names the official identity, the version
// and the architecture (ErrBootstrapIntegrity otherwise).
base::Error validateDesktopPackageManifest(const std::string& package, std::string_view version,
                                           std::string_view architecture);

// Removes <...>\.desktop-msix-*\ChatGPT.msix and then its folder when empty;
// any other path is left alone.
void cleanupPreparedDesktopPackage(const std::string& package);

using PackageCleanup = std::function<void(const std::string&)>;

// Runs the cleanup in a task of its own and waits at most 100 ms: true when
// it finished by then (also when there is none).
bool cleanupDesktopRepairPackageBounded(const std::string& package, const PackageCleanup& cleanup);

// ---------- the deployment receipt ----------

struct desktopRepairReceipt {
  int64_t schema = 0;
  std::string operation;
  std::string state;
  bool succeeded = false;
  int64_t hresult = 0;
  std::string message;
  bool Completed() const { return schema == 1 && operation == "Add-AppxPackage" && state == "completed"; }
};

// The receipt the deployment script prints; an error when it is no such JSON.
base::Result<desktopRepairReceipt> decodeDesktopRepairReceipt(std::string_view out);

// "E_DESKTOP_REPAIR_TERMINAL: Add-AppxPackage HRESULT 0x%08x: %s" of a
// receipt whose Add-AppxPackage failed.
std::string desktopRepairTerminal(const desktopRepairReceipt& r);

// ---------- preparation ----------

// What the preparation asks of the system besides the file system.
struct prepareOps {
  OfficialClient client;
  std::function<base::Result<std::string>(const base::Context&, std::string_view script, std::string_view input)>
      powershell;
};

// Downloads the feed's package into a new private ".desktop-msix-" folder
// and proves its manifest identity and its signature; every failure removes
// the package and its folder again.
base::Result<std::string> prepareDesktopRepairPackage(const base::Context& ctx, const desktopFeedPackage& pkg,
                                                      const Progress& progress, const platform::Host& host,
                                                      const prepareOps& ops);

// ---------- deployment ----------

// How the deployment child runs: mutatingCommandAt's shape.
using DeployRunner = std::function<runResult(const base::Context&, std::string_view program,
                                             const std::vector<std::string>& args, const Progress&,
                                             std::string_view input, std::string_view dir, std::string_view root)>;

// Add-AppxPackage in the system Windows PowerShell as a mutating official
// child; a completed receipt whatever its outcome, otherwise a classified
// error (not started, uncertain, pending or cancelled).
base::Result<desktopRepairReceipt> deployDesktopRepairPackage(const base::Context& ctx, const std::string& package,
                                                              const Progress& progress, const platform::Host& host,
                                                              const DeployRunner& run = mutatingCommandAt);

// ---------- the flow ----------

// What RepairDesktopCompatibility hands to repairDesktopCompatibility.
struct desktopRepairOps {
  std::function<base::Result<desktopFeedPackage>(const base::Context&, std::string_view architecture)> feed;
  std::function<base::Result<std::string>(const base::Context&, const desktopFeedPackage&, const Progress&,
                                          const platform::Host&)>
      prepare;
  std::function<base::Result<desktopRepairReceipt>(const base::Context&, const std::string& package,
                                                   const Progress&, const platform::Host&)>
      deploy;
  std::function<base::Error(const base::Context&, platform::Host&)> discovery;
  std::function<base::Error(const platform::Host&)> mutationGate;
  PackageCleanup cleanup;
};

struct desktopRepairResult {
  platform::Host host;                // the record of the last accepted discovery
  std::vector<std::string> warnings;  // empty, or the one warning line
  base::Error err;                    // empty whenever a warning is returned
};

desktopRepairResult repairDesktopCompatibility(const base::Context& ctx, const Progress& progress,
                                               const desktopRepairOps& ops, const platform::Host& host);

// The real operations of the update.
desktopRepairOps nativeDesktopRepairOperations();

// The update on the real operations: its warnings (none or the one line);
// `host` becomes the record of the last discovery the flow accepted.
base::Result<std::vector<std::string>> RepairDesktopCompatibility(const base::Context& ctx, const Progress& progress,
                                                                  platform::Host& host);

}  // namespace vq::bootstrap
