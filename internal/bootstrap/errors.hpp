// The outcome model of the official client bootstrap: nine sentinels, three
// wrappers whose text is their sentinel's alone while they still match what
// their cause matches, and the helpers that classify an error or a finished
// child. An official installer may outlive this program, so "uncertain" is
// never turned into "not started".
#pragma once

#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vq::bootstrap {

// ---------- messages ----------

inline constexpr std::string_view kMsgCanceled =
    "E_BOOTSTRAP_CANCELED: instalacao interrompida; confirme se o instalador oficial ainda esta aberto";
inline constexpr std::string_view kMsgDesktopPending =
    "E_BOOTSTRAP_DESKTOP_PENDING: uma instalacao ou atualizacao do Desktop ficou sem conclusao comprovada; a "
    "configuracao permanece bloqueada. Preserve os registros para verificar a recuperacao; nao apague a pendencia "
    "manualmente";
inline constexpr std::string_view kMsgDownload =
    "E_BOOTSTRAP_DOWNLOAD: download oficial indisponivel; nenhuma configuracao foi alterada";
inline constexpr std::string_view kMsgInstall =
    "E_BOOTSTRAP_INSTALL: instalacao oficial nao foi concluida; a configuracao nao foi aplicada";
inline constexpr std::string_view kMsgIntegrity =
    "E_BOOTSTRAP_INTEGRITY: autenticidade ou integridade do componente nao foi comprovada";
inline constexpr std::string_view kMsgMetadata = "E_BOOTSTRAP_METADATA: versao oficial mais recente nao foi confirmada";
inline constexpr std::string_view kMsgNotStarted = "E_BOOTSTRAP_NOT_STARTED: nenhum atualizador foi iniciado";
inline constexpr std::string_view kMsgRecovery =
    "E_BOOTSTRAP_RECOVERY: pacote anterior preservado em backup; reparo manual necessario";
inline constexpr std::string_view kMsgUpdateUncertain =
    "E_BOOTSTRAP_UPDATE_UNCERTAIN: atualizador pode continuar ativo; aguarde seu encerramento antes de tentar "
    "configurar novamente";
// Not an E_ text: it only ever travels inside an uncertain outcome.
inline constexpr std::string_view kMsgDrainTimeout = "bootstrap: child output still open 2s after exit";
inline constexpr std::string_view kMsgGuardianNotReady = "guardian exited before ready";

// ---------- sentinels (compare with base::Is) ----------

const base::Error& ErrBootstrapCanceled();
const base::Error& ErrBootstrapDesktopPending();
const base::Error& ErrBootstrapDownload();
const base::Error& ErrBootstrapInstall();
const base::Error& ErrBootstrapIntegrity();
const base::Error& ErrBootstrapMetadata();
const base::Error& ErrBootstrapNotStarted();
const base::Error& ErrBootstrapRecovery();
const base::Error& ErrBootstrapUpdateUncertain();
// A child's output pipes that did not close within the grace after its exit.
const base::Error& ErrDrainTimeout();

// ---------- outcome wrappers ----------

// The wrapper itself when `err` already is one (or is the sentinel, for
// uncertainUpdate); otherwise a new wrapper around `err`. An empty error
// gives an empty error.
base::Error uncertainUpdate(base::Error err);
// uncertainUpdate when `err` matches the uncertain sentinel.
base::Error updateNotStarted(base::Error err);
// Matches the desktop-pending, uncertain and recovery sentinels.
base::Error pendingDesktopDeployment(base::Error err);

// True only for a not-started wrapper itself (not one wrapped further) that
// does not match the uncertain sentinel: the proof that nothing was dispatched.
bool hasNotStartedProof(const base::Error& err);

// The error that must stop an update flow, or none: pending, recovery,
// uncertain (and the drain timeout), then cancellation (also an ended context).
base::Error fatalUpdateError(const base::Context& ctx, const base::Error& err);

// A finished child's outcome from the context's error, the run error, whether
// its output passed the limit and whether it was a mutating child.
base::Error helperCompletionError(const base::Error& ctx_err, const base::Error& run_err, bool exceeded,
                                  bool mutating);

// `sentinel` with the failure behind it: its text is the sentinel's, ": " and
// the cause's (scrubbed), it matches the sentinel and whatever the cause
// matches, and its record under `operation` goes to the run's collector. An
// empty cause gives the bare sentinel.
base::Error causedBy(const base::Context& ctx, const base::Error& sentinel, std::string_view operation,
                     const base::Error& cause);

// Whether `err` itself (not something it wraps or joins) is the exit error of
// a child that ran to its end ("exit status N").
bool isExitError(const base::Error& err);
// The exit error of a child that ended with a non-zero code.
base::Error exitError(int code);

}  // namespace vq::bootstrap
