/*
 * Builds errors whose identity comes from two places: a node's Is names the sentinels it stands
 * for, and its Unwrap hands on the cause, so the cause is still matched. The wrapping functions
 * put a cause inside an OutcomeError, and the two classifying functions pick among the outcomes in
 * a fixed order of checks. Sentinels are told apart by identity and not by text, so they must be
 * taken from their accessors.
 */
#include "internal/bootstrap/errors.hpp"

#include <memory>
#include <string>
#include <vector>

#include "internal/fault/fault.hpp"

namespace vq::bootstrap {

namespace {

// Equal text does not make two errors equal, which is why each accessor keeps its result in a
// static.
base::Error Sentinel(std::string_view text) { return base::NewError(text); }

// An outcome wrapper: its sentinel's text, its cause as the inner error, and
// identity with its sentinels.
class OutcomeError : public base::ErrorNode {
 public:
  enum class Kind { kUncertain, kNotStarted, kPending };
  OutcomeError(Kind kind, base::Error cause) : kind_(kind), cause_(std::move(cause)) {}

  std::string Message() const override {
    switch (kind_) {
      case Kind::kUncertain: return std::string(kMsgUpdateUncertain);
      case Kind::kNotStarted: return std::string(kMsgNotStarted);
      case Kind::kPending: break;
    }
    return std::string(kMsgDesktopPending);
  }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  // Answers for this node alone. A pending deployment also counts as uncertain, and that keeps
  // updateNotStarted from turning it into not started.
  bool Is(const base::Error& target) const override {
    switch (kind_) {
      case Kind::kUncertain: return target == ErrBootstrapUpdateUncertain();
      case Kind::kNotStarted: return target == ErrBootstrapNotStarted();
      case Kind::kPending: break;
    }
    return target == ErrBootstrapDesktopPending() || target == ErrBootstrapUpdateUncertain() ||
           target == ErrBootstrapRecovery();
  }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  base::Error cause_;
};

// Looks at the outermost node only, so a wrapper inside an annotation or a join is not found.
bool IsKind(const base::Error& err, OutcomeError::Kind kind) {
  auto* node = dynamic_cast<const OutcomeError*>(err.Node());
  return node && node->kind() == kind;
}

base::Error Make(OutcomeError::Kind kind, base::Error cause) {
  return base::Error(std::make_shared<OutcomeError>(kind, std::move(cause)));
}

// Its own type lets isExitError tell a real exit from an error that merely has the same words.
class ExitStatusError : public base::ErrorNode {
 public:
  explicit ExitStatusError(int code) : code_(code) {}
  std::string Message() const override { return "exit status " + std::to_string(code_); }

 private:
  int code_;
};

// A failure record under a sentinel's text that is also that sentinel.
class CausedError : public base::ErrorNode {
 public:
  CausedError(base::Error sentinel, base::Error wrapped) : sentinel_(std::move(sentinel)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return wrapped_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {wrapped_}; }
  // The wrapped record holds the sentinel just as text, so without this the error would no longer
  // match it.
  bool Is(const base::Error& target) const override { return target == sentinel_; }

 private:
  base::Error sentinel_;
  base::Error wrapped_;
};

}  // namespace

const base::Error& ErrBootstrapCanceled() {
  // Built once, on first use, so it does not depend on the order in which files are initialized.
  static const base::Error e = Sentinel(kMsgCanceled);
  return e;
}
const base::Error& ErrBootstrapDesktopPending() {
  static const base::Error e = Sentinel(kMsgDesktopPending);
  return e;
}
const base::Error& ErrBootstrapDownload() {
  static const base::Error e = Sentinel(kMsgDownload);
  return e;
}
const base::Error& ErrBootstrapInstall() {
  static const base::Error e = Sentinel(kMsgInstall);
  return e;
}
const base::Error& ErrBootstrapIntegrity() {
  static const base::Error e = Sentinel(kMsgIntegrity);
  return e;
}
const base::Error& ErrBootstrapMetadata() {
  static const base::Error e = Sentinel(kMsgMetadata);
  return e;
}
const base::Error& ErrBootstrapNotStarted() {
  static const base::Error e = Sentinel(kMsgNotStarted);
  return e;
}
const base::Error& ErrBootstrapRecovery() {
  static const base::Error e = Sentinel(kMsgRecovery);
  return e;
}
const base::Error& ErrBootstrapUpdateUncertain() {
  static const base::Error e = Sentinel(kMsgUpdateUncertain);
  return e;
}
const base::Error& ErrDrainTimeout() {
  static const base::Error e = Sentinel(kMsgDrainTimeout);
  return e;
}

base::Error uncertainUpdate(base::Error err) {
  if (!err) return err;
  if (IsKind(err, OutcomeError::Kind::kUncertain) || err == ErrBootstrapUpdateUncertain()) return err;
  // A pending wrapper gets here too and is wrapped; it still matches pending through the cause.
  return Make(OutcomeError::Kind::kUncertain, std::move(err));
}

base::Error updateNotStarted(base::Error err) {
  if (!err) return err;
  // Must come before wrapping and searches the whole chain, so a join with one uncertain member
  // also stays uncertain.
  if (base::Is(err, ErrBootstrapUpdateUncertain())) return uncertainUpdate(std::move(err));
  if (IsKind(err, OutcomeError::Kind::kNotStarted)) return err;
  // The bare sentinel is wrapped as well, since hasNotStartedProof accepts nothing but a wrapper.
  return Make(OutcomeError::Kind::kNotStarted, std::move(err));
}

base::Error pendingDesktopDeployment(base::Error err) {
  if (!err) return err;
  if (IsKind(err, OutcomeError::Kind::kPending)) return err;
  return Make(OutcomeError::Kind::kPending, std::move(err));
}

bool hasNotStartedProof(const base::Error& err) {
  return err && IsKind(err, OutcomeError::Kind::kNotStarted) && !base::Is(err, ErrBootstrapUpdateUncertain());
}

base::Error fatalUpdateError(const base::Context& ctx, const base::Error& err) {
  // Has to be asked first: a pending error also matches recovery and uncertain, and would lose its
  // own text in those branches.
  if (base::Is(err, ErrBootstrapDesktopPending())) return pendingDesktopDeployment(err);
  if (base::Is(err, ErrBootstrapRecovery())) return ErrBootstrapRecovery();
  if (base::Is(err, ErrBootstrapUpdateUncertain()) || base::Is(err, ErrDrainTimeout())) return uncertainUpdate(err);
  // Comes after the outcomes above, so a cancelled run still reports an update that may be active.
  // An ended context is fatal even with an empty err.
  if (ctx.Err() || base::Is(err, ErrBootstrapCanceled()) || base::Is(err, base::ErrCanceled()) ||
      base::Is(err, base::ErrDeadlineExceeded())) {
    return ErrBootstrapCanceled();
  }
  return base::Error();
}

base::Error helperCompletionError(const base::Error& ctx_err, const base::Error& run_err, bool exceeded,
                                  bool mutating) {
  if (mutating) {
    if (ctx_err) return uncertainUpdate(base::Join({ErrBootstrapCanceled(), ctx_err, run_err}));
    // Checked before the run error, so even a child that exited with code 1 is uncertain once its
    // output passed the limit.
    if (exceeded) return uncertainUpdate(ErrBootstrapInstall());
    if (!run_err) return base::Error();
    // The child ran to its end, so the outcome is known and the error stays unwrapped.
    if (isExitError(run_err)) return run_err;
    return uncertainUpdate(run_err);
  }
  if (ctx_err) return ErrBootstrapCanceled();
  if (exceeded) return ErrBootstrapInstall();
  return run_err;
}

base::Error causedBy(const base::Context& ctx, const base::Error& sentinel, std::string_view operation,
                     const base::Error& cause) {
  if (!cause) return sentinel;
  base::Error wrapped = fault::Wrap(sentinel.Text(), operation, cause);
  return fault::Record(ctx, operation, base::Error(std::make_shared<CausedError>(sentinel, std::move(wrapped))));
}

bool isExitError(const base::Error& err) { return dynamic_cast<const ExitStatusError*>(err.Node()) != nullptr; }

// The code is not checked: 0 would give a non-empty error reading "exit status 0".
base::Error exitError(int code) { return base::Error(std::make_shared<ExitStatusError>(code)); }

}  // namespace vq::bootstrap
