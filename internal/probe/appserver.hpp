// Talking to an installed Codex client's own app-server (JSON-RPC, one object
// per line over its stdin and stdout) without touching the user's Codex
// home: the client, the environment of a throw-away profile, the removal of
// a scratch folder we own, the capped output buffer of other client children
// and the check of the machine-wide Codex policy files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/config/toml.hpp"
#include "internal/fault/fault.hpp"

namespace vq::probe {

// ---------- codes ----------

inline constexpr std::string_view kErrRPCStart = "E_RPC_START";
inline constexpr std::string_view kErrRPCExecutable = "E_RPC_EXECUTABLE";
inline constexpr std::string_view kErrRPCTimeout = "E_RPC_TIMEOUT";
inline constexpr std::string_view kErrRPCInput = "E_RPC_INPUT";
inline constexpr std::string_view kErrRPCWrite = "E_RPC_WRITE";
inline constexpr std::string_view kErrRPCJSONL = "E_RPC_JSONL";
inline constexpr std::string_view kErrRPCRead = "E_RPC_READ";
inline constexpr std::string_view kErrRPCClosed = "E_RPC_CLOSED";
inline constexpr std::string_view kErrRPCReply = "E_RPC_REPLY";
inline constexpr std::string_view kErrRPCSchema = "E_RPC_SCHEMA";

inline constexpr std::string_view kRPCNullReply = "RPC reply is null; object required";
inline constexpr std::string_view kRPCChannelClosed = "Codex app-server encerrou o canal RPC";
inline constexpr std::string_view kRPCChannelClosedRunning =
    "Codex app-server encerrou o canal RPC; processo ainda não confirmou saída";

inline constexpr std::string_view kErrPolicyFolder =
    "E_CONFIG_SCHEMA_POLICY: não foi possível identificar as políticas locais com segurança";
inline constexpr std::string_view kErrPolicyRead = "E_CONFIG_SCHEMA_POLICY: não foi possível ler a política do sistema em ";
// The two below take the file name where "%s" stands.
inline constexpr std::string_view kErrPolicyTOML = "E_CONFIG_SCHEMA_POLICY: o arquivo de sistema %s não é um TOML válido";
inline constexpr std::string_view kErrPolicyKey =
    "E_CONFIG_SCHEMA_POLICY: %s contém uma regra que pode interferir no login, no provedor ou na verificação "
    "isolada. Solicite a revisão da política do Codex ao administrador; o arquivo foi preservado";

// The longest reply line, and the replies queued ahead of the caller: at most
// this many, and beyond the first no more than this many bytes of lines.
inline constexpr size_t kRPCLineLimit = size_t{4} << 20;
inline constexpr size_t kRPCQueueSlots = 64;
inline constexpr size_t kRPCQueueBytes = size_t{4} << 20;

// ---------- the JSON-RPC client ----------

// How the history migration holds an app-server.
class migrationRPC {
 public:
  virtual ~migrationRPC() = default;
  // One request; `params` is JSON text (nullopt sends null). The raw JSON of
  // the reply's "result".
  virtual base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                         std::optional<std::string_view> params = std::nullopt) = 0;
  // Ends the child; safe to call more than once.
  virtual void close() = 0;
};

// One reply line (member name -> raw JSON), or the error that ended the stream.
struct rpcReply {
  std::map<std::string, std::string> message;
  base::Error err;
  size_t bytes = 0;  // of the line
};

// One running app-server child, owned by the caller: initialize first, then
// calls one at a time, and close on every way out (the destructor closes too).
class rpcProcess final : public migrationRPC {
 public:
  ~rpcProcess() override;
  rpcProcess(const rpcProcess&) = delete;
  rpcProcess& operator=(const rpcProcess&) = delete;

  // The handshake: "initialize" with our client info, then {"method":"initialized"}.
  base::Error initialize(const base::Context& ctx);
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 std::optional<std::string_view> params = std::nullopt) override;
  // Closes stdin, waits up to 2 s for the exit, then kills.
  void close() override;

 private:
  friend base::Result<std::unique_ptr<rpcProcess>> startRPCArgs(const base::Context&, std::string_view,
                                                                std::string_view, std::vector<std::string>,
                                                                std::vector<std::string>);
  explicit rpcProcess(const base::Context& ctx);
  void readReplies();
  void waitExit();
  // Appends to the queue; false when the child's context ended first.
  bool push(rpcReply reply);

  base::ContextWithCancel child_;  // the child's own context and its cancel
  fault::ProcessCapture capture_;  // operation "codex.app-server"
  base::Child proc_;
  int64_t seq_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<rpcReply> messages_;
  size_t queued_bytes_ = 0;  // of messages_
  bool messages_closed_ = false;  // the reader stopped
  bool done_ = false;             // the child exited and its exit was collected
  base::ProcessResult waitErr_;   // read only after done_
  std::once_flag closeOnce_;
  std::thread reader_;
  std::thread waiter_;
};

// Starts `executable` with `extra` then "app-server", in `folder`, with
// exactly `environment` (nothing inherited). The child is killed when `ctx`
// ends.
base::Result<std::unique_ptr<rpcProcess>> startRPCArgs(const base::Context& ctx, std::string_view executable,
                                                      std::string_view folder, std::vector<std::string> environment,
                                                      std::vector<std::string> extra);
base::Result<std::unique_ptr<rpcProcess>> startRPC(const base::Context& ctx, std::string_view executable,
                                                  std::string_view folder, std::vector<std::string> environment);

// ---------- other client children ----------

// Output kept from a client child: at most 4 MiB. A chunk that does not fit
// is dropped whole (and exceeded set), but still reported written, so the
// child never sees a broken pipe.
class boundedOutput {
 public:
  static constexpr size_t kLimit = size_t{4} << 20;
  size_t Write(std::string_view bytes);
  size_t Len() const;
  std::string Bytes() const;
  bool Exceeded() const;
  // A sink writing here (the buffer must outlive the run).
  base::OutputSink Sink();

 private:
  mutable std::mutex mu_;
  std::string buffer_;
  bool exceeded_ = false;
};

// The whole environment of a client child in the throw-away profile `profile`
// with Codex home `codex_home`: 13 entries (Windows names; POSIX paths on a
// POSIX build).
std::vector<std::string> schemaEnvironment(std::string_view profile, std::string_view codex_home);

// Removes `target` when it lies strictly inside `root`, never through a link
// or junction (a link inside is removed itself); retried while Windows
// reports it busy. Reports nothing: what stays is left for a later run.
void removeOwnedSchemaScratch(std::string_view root, std::string_view target);
// The pause before each of the six tries of removeOwnedSchemaScratch; tests
// put their own in its place.
using ScratchPause = std::function<void(std::chrono::milliseconds)>;
void removeOwnedSchemaScratch(std::string_view root, std::string_view target, const ScratchPause& pause);
// The same removal, giving the failure that left `target` in place (nothing
// when it is gone or not strictly inside `root`).
base::Error removeOwnedSchemaScratchLeft(std::string_view root, std::string_view target);
base::Error removeOwnedSchemaScratchLeft(std::string_view root, std::string_view target, const ScratchPause& pause);

// ---------- machine policy ----------

// Refuses the machine-wide Codex policy files (config.toml, requirements.toml,
// managed_config.toml in ProgramData\OpenAI\Codex) when they hold a key
// outside the allow-list; a POSIX build checks a fixed system folder instead.
base::Error CheckHostConfigLayers();
// The folder CheckHostConfigLayers checks.
base::Result<std::string> hostPolicyFolder();
base::Error rejectSchemaSystemFiles(std::string_view folder);
bool compatibleSystemSetting(std::string_view file, std::string_view key, const config::TomlValue& value);

}  // namespace vq::probe
