// Exit codes of the setup program; each equals the result's exit_code.
#pragma once

namespace vq::setup::exitcode {

inline constexpr int kSuccess = 0;         // ready, configured, diagnosis, removed; help and version
inline constexpr int kRefused = 10;        // refused before any change
inline constexpr int kAppliedPending = 11; // applied, something pending
inline constexpr int kSandbox = 12;        // sandbox runs and the self-test
inline constexpr int kCanceled = 13;       // canceled by the user
inline constexpr int kInput = 20;          // input or preparation error; the start value
inline constexpr int kPlatform = 21;       // unsupported or undiscoverable platform
inline constexpr int kBusy = 22;           // busy, or interrupted before applying
inline constexpr int kUnsafe = 23;         // unsafe path or unreadable state
inline constexpr int kRecovery = 24;       // interrupted transaction or recovery needed

}  // namespace vq::setup::exitcode
