// The ChatGPT account's rate limits as the app-server reports them: the
// shape check of the reply and the one usage figure kept for Codex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::probe {

inline constexpr std::string_view kErrChatGPTSessionSchema = "E_CHATGPT_SESSION_SCHEMA";
inline constexpr std::string_view kErrChatGPTSessionEmpty = "E_CHATGPT_SESSION_EMPTY";

// Reply of "account/rateLimits/read"; every member optional, a JSON null
// counts as absent.
struct nativeRateWindow {
  std::optional<int32_t> usedPercent;
  std::optional<int64_t> windowDurationMins;
  std::optional<int64_t> resetsAt;  // Unix seconds
};

struct nativeCredits {
  std::optional<bool> hasCredits;
  std::optional<bool> unlimited;
  std::optional<std::string> balance;
};

struct nativeRateSnapshot {
  std::optional<std::string> limitId;
  std::optional<std::string> limitName;
  std::optional<std::string> normalModelSlug;
  std::optional<nativeRateWindow> primary;
  std::optional<nativeRateWindow> secondary;
  std::optional<nativeCredits> credits;
  std::optional<bool> spendControlReached;
  std::optional<std::string> planType;
};

struct nativeUsage {
  std::optional<bool> ordinaryUsageAllowed;
  std::optional<nativeRateSnapshot> rateLimits;
  // An entry whose value is null is kept as an absent snapshot.
  std::map<std::string, std::optional<nativeRateSnapshot>> rateLimitsByLimitId;
  std::optional<std::string> accountId;
};

// Kept in the native result, never serialised.
struct CodexUsage {
  int Remaining = 0;    // percent left in the tightest window
  int64_t ResetAt = 0;  // Unix seconds; 0 when the reply gave none
  bool OrdinaryAllowed = false;
};

// Decodes the reply: names match exactly or else without letter case, the
// last of repeated members wins, a listed member of another type fails.
base::Result<nativeUsage> decodeNativeUsage(std::string_view reply);

// Whether the snapshot says anything; E_CHATGPT_SESSION_SCHEMA when it is
// missing or malformed.
base::Result<bool> validateRateSnapshot(const std::optional<nativeRateSnapshot>& snapshot);
base::Error validateRateLimits(std::string_view reply);
// Never fails: an unusable reply gives no usage.
std::optional<CodexUsage> readUsage(std::string_view reply, std::chrono::system_clock::time_point now);

}  // namespace vq::probe
