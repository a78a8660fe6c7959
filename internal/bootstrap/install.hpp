// The managed install of the official command-line client when the machine
// has no Codex client at all: the newest official platform package is looked
// up, downloaded against its SHA-512, unpacked into a private stage folder,
// swapped in as <LocalAppData>\veltrasquimore\cli, proven to be a 64-bit
// console image that reports exactly the expected version, and found again
// by a fresh discovery. PATH is never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bootstrap/extract.hpp"
#include "internal/bootstrap/package_source.hpp"
#include "internal/platform/records.hpp"

namespace vq::bootstrap {

// ---------- messages ----------

inline constexpr std::string_view kMsgPlatform = "E_PLATFORM: somente Windows 10/11 e suportado";
inline constexpr std::string_view kMsgProfile = "E_BOOTSTRAP_PROFILE: perfil original nao foi comprovado";
inline constexpr std::string_view kMsgClient = "E_BOOTSTRAP_CLIENT: selecione desktop ou cli antes de instalar";
inline constexpr std::string_view kMsgDesktopManual =
    "E_DESKTOP_MANUAL: baixe o Desktop pelo link oficial; instalação automática indisponível";
inline constexpr std::string_view kMsgDisk =
    "E_BOOTSTRAP_DISK: espaco disponivel insuficiente para preparar a atualizacao com backup";
inline constexpr std::string_view kMsgVerify =
    "E_BOOTSTRAP_VERIFY: instalador oficial terminou, mas o cliente nao foi encontrado e validado para este usuario";

inline constexpr std::string_view kLineLookup = "Consultando a versao oficial mais recente do Codex CLI.";
inline constexpr std::string_view kLineDownload = "Baixando o pacote oficial do CLI e conferindo SHA-512.";
inline constexpr std::string_view kLinePrepare = "Preparando executavel, recursos e licencas do CLI.";
inline constexpr std::string_view kLineInstalled = "CLI oficial instalado e versao medida. PATH nao foi alterado.";
inline constexpr std::string_view kLineNoShortcut =
    "Aviso: atalho nao foi criado; o CLI continua disponivel no caminho gerenciado.";

inline constexpr std::string_view kShortcutName = "Codex CLI (veltrasquimore).lnk";
inline constexpr int64_t kTarballLimit = 268435456;     // 256 MiB
inline constexpr uint64_t kSwapSpare = 402653184;       // 384 MiB beyond the unpacked size
inline constexpr auto kVersionTimeout = std::chrono::seconds(8);

// ---------- the entry ----------

// Nothing when the requested client ("cli" or "desktop") is there, or the
// managed command-line client was installed and found again; on that success
// `host` becomes the fresh discovery record, otherwise it stays as it was.
base::Error Ensure(const base::Context& ctx, std::string_view client, const Progress& progress, platform::Host& host);

// The platform gate: Windows 10/11 build 19045 or later on amd64 or arm64,
// and an absolute profile and local application data folder.
base::Error validateHost(const platform::Host& host);

// True when the client word names a client that the record holds.
bool present(std::string_view client, const platform::Host& host);

using LatestLookup = std::function<base::Result<cliPackage>(const base::Context&, std::string_view architecture)>;
using Pause = std::function<base::Error(const base::Context&, std::chrono::nanoseconds)>;

// What the managed install asks of the system, so that it runs against
// substitutes.
struct installOps {
  std::function<base::Error(const platform::Host&)> mutationGate;
  // A new private folder <LocalAppData>\veltrasquimore\<prefix><number>.
  std::function<base::Result<std::string>(std::string_view prefix, const platform::Host&)> privateWork;
  // Whether at least `bytes` are free for the caller on the volume of `path`.
  std::function<bool(std::string_view path, uint64_t bytes)> enoughDisk;
  OfficialClient client;
  // The image and version proof of a managed codex.exe.
  std::function<base::Error(const base::Context&, const std::string& exe, std::string_view architecture,
                            std::string_view version)>
      validateCLI;
  std::function<base::Error(const base::Context&, const std::string& target, const std::string& working)>
      createShortcut;
  std::string registry;
};

// The real operations of the managed install.
installOps systemInstallOps();

// What Ensure hands to ensure.
struct ensureOps {
  std::function<base::Error(const base::Context&, platform::Host&)> discovery;
  std::function<base::Error(const platform::Host&)> mutationGate;
  LatestLookup latest;
  std::function<base::Error(const base::Context&, const Progress&, const platform::Host&, const cliPackage&)>
      install;
  Pause pause;
  std::string registry;
};

struct ensureResult {
  platform::Host host;  // the record the caller gets
  base::Error err;
};

// The flow of the entry: nothing to do when the requested client ("cli" or
// "desktop") is there; otherwise the managed command-line client is installed
// and must be found again by a fresh discovery, whose record then replaces
// the caller's.
ensureResult ensure(const base::Context& ctx, std::string_view client, const Progress& progress,
                    const platform::Host& host, const ensureOps& ops);

// The real operations of Ensure.
ensureOps nativeDependencies();

// At most three lookups, with pauses of 1 s and 2 s between them.
base::Result<cliPackage> latestForInstall(const base::Context& ctx, std::string_view architecture,
                                          const LatestLookup& lookup, const Pause& pause,
                                          std::string_view registry = registryOrigin());

// The managed install into <LocalAppData>\veltrasquimore\cli.
base::Error installManaged(const base::Context& ctx, const Progress& progress, const platform::Host& host,
                           const cliPackage& pkg, const installOps& ops);

// The image check of validateCLI: a 64-bit PE console image of the
// architecture's machine (ErrBootstrapIntegrity otherwise).
base::Error checkImage(const std::string& exe, std::string_view architecture);

// The proof of a managed codex.exe: its image, then "--version" under 8 s.
base::Error validateCLI(const base::Context& ctx, const std::string& exe, std::string_view architecture,
                        std::string_view version);

// Runs `check` unless the context already ended, and lets the outcome
// classification take precedence over its result.
base::Error withCLIValidationContext(const base::Context& ctx, const std::function<base::Error()>& check);

// The verdict on the version query's run and output.
base::Error cliVersionValidationError(const base::Context& ctx, const base::Context& query, std::string_view output,
                                      const base::Error& runErr, std::string_view version);

// The Start-menu shortcut to the managed client ("Codex CLI
// (veltrasquimore).lnk" in the user's Programs folder); an existing one that
// points elsewhere is left alone and fails.
base::Error createShortcut(const base::Context& ctx, const std::string& target, const std::string& working);

}  // namespace vq::bootstrap
