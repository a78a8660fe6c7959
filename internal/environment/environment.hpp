// The user environment variables OPENAI_API_KEY and OPENAI_BASE_URL: read,
// compare-and-set with a verification read, and the change announcement.
// UserStore works on the user's Environment registry key, FakeStore on a JSON
// file (sandbox runs).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace vq::environment {

// The store's messages.
inline constexpr std::string_view kMsgSandboxInvalid = "E_ENV: ambiente de sandbox inválido";
inline constexpr std::string_view kMsgScope = "E_ENV_SCOPE: variável não autorizada";
inline constexpr std::string_view kMsgEncoding = "E_ENV: codificação inválida";
inline constexpr std::string_view kMsgBroadcast =
    "E_ENV_BROADCAST: o Windows não confirmou a notificação; novo login pode ser necessário";
inline constexpr std::string_view kMsgReadFailed = "E_ENV: não foi possível ler ambiente do usuário";
inline constexpr std::string_view kMsgNotWritable = "E_ENV: ambiente do usuário não gravável";
inline constexpr std::string_view kMsgValueType = "E_ENV: valor existente tem tipo não suportado";
inline constexpr std::string_view kMsgEnv = "E_ENV";
inline constexpr std::string_view kMsgSetFailed = "E_ENV: falha ao atualizar variável do usuário";
inline constexpr std::string_view kMsgDesiredKind = "E_ENV: tipo desejado inválido";
inline constexpr std::string_view kMsgVerify = "E_ENV_VERIFY";
inline constexpr std::string_view kMsgNotConfirmed = "E_ENV_VERIFY: atualização não confirmada";

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;

// One variable. An absent variable is {false, "", 0}.
struct Value {
  bool present = false;
  std::string value;  // unexpanded text
  uint32_t kind = 0;  // 1 REG_SZ, 2 REG_EXPAND_SZ, 0 absent

  friend bool operator==(const Value&, const Value&) = default;
};

// Keyed by variable name.
using Values = std::map<std::string, Value>;

// The managed names, in order.
inline constexpr std::array<std::string_view, 2> kManagedNames = {"OPENAI_API_KEY", "OPENAI_BASE_URL"};

// True only for the managed names, letter case included.
bool Allowed(std::string_view name);

// Both managed names present with kind 1: the key and the gateway base URL.
Values Desired(std::string_view key, std::string_view base_url);

// JSON: "present", "value" (left out when empty), "kind" (left out when 0);
// Values as an object keyed by name.
void WriteJson(base::JsonWriter& w, const Value& v);
void WriteJson(base::JsonWriter& w, const Values& values);
std::string ToJson(const Value& v);
std::string ToJson(const Values& values);
// nullopt when malformed.
std::optional<Value> ValueFromJson(const base::JsonValue& v);
std::optional<Values> ValuesFromJson(const base::JsonValue& v);

// Every call takes the run's context; a context that has ended stops a Set
// before it changes anything (the context's error).
class Store {
 public:
  virtual ~Store() = default;
  // Tells running programs that the environment changed.
  virtual base::Error Broadcast(const base::Context& ctx) = 0;
  // Exactly the two managed names.
  virtual base::Result<Values> Read(const base::Context& ctx) = 0;
  // Changes one managed variable from `expected` to `desired`
  // (safeio::ErrChanged when it is not in the expected state).
  virtual base::Error Set(const base::Context& ctx, std::string_view name, const Value& expected,
                          const Value& desired) = 0;
};

// HKEY_CURRENT_USER\Environment. Holds no state: every call opens the key anew.
// Only the Windows build has a registry; on other systems every operation fails.
class UserStore final : public Store {
 public:
  base::Error Broadcast(const base::Context& ctx) override;
  base::Result<Values> Read(const base::Context& ctx) override;
  base::Error Set(const base::Context& ctx, std::string_view name, const Value& expected,
                  const Value& desired) override;
};

// A JSON object from names to texts, written with two-space indentation,
// sorted keys and a final line feed. Names other than the managed ones stay.
class FakeStore final : public Store {
 public:
  FakeStore() = default;
  explicit FakeStore(std::string path) : Path(std::move(path)) {}
  base::Error Broadcast(const base::Context& ctx) override;
  base::Result<Values> Read(const base::Context& ctx) override;
  base::Error Set(const base::Context& ctx, std::string_view name, const Value& expected,
                  const Value& desired) override;

  std::string Path;
};

// The environment of a child: `entries` (NAME=value) without those whose name
// equals an override's name ignoring letter case (entries without "=" or with
// an empty name always stay), then every override as NAME=value.
std::vector<std::string> ForChild(const std::vector<std::string>& entries,
                                  const std::map<std::string, std::string>& overrides);

}  // namespace vq::environment
