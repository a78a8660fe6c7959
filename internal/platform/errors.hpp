// The E_ texts of the platform package, in one block: callers classify
// failures by their codes.
#pragma once

#include <string_view>

namespace vq::platform {

// The code is the part before the colon and the rest is the message shown in Portuguese.
// windowsDirectory returns this text when the folder is unreadable or not absolute.
inline constexpr std::string_view kErrHelperEnv = "E_HELPER_ENV: diretorio Windows indisponivel";
inline constexpr std::string_view kErrHelperOutput = "E_HELPER_OUTPUT: saida de helper excedeu o limite";
// ValidateConsoleExecutable gives this one text for every refusal, so it lists the accepted form
// and the rejected kinds instead of naming the failed check.
inline constexpr std::string_view kErrCliExecutable =
    "E_CLI_EXECUTABLE: informe um executavel PE console absoluto e regular; GUI, DLL, links e atalhos nao sao "
    "permitidos";
// The code is E_CLI_UNVERIFIED although the constant says Unanswered; search by the code when
// tracing a report. It means a client was found but did not answer the version query.
inline constexpr std::string_view kErrCliUnanswered =
    "E_CLI_UNVERIFIED: cliente Codex encontrado nao respondeu a consulta de versao";
inline constexpr std::string_view kErrIdentity = "E_IDENTITY: SID do usuario indisponivel";

inline constexpr std::string_view kErrProcessEnum =
    "E_PROCESS_ENUM: inventario de sessoes/processos indisponivel ou incompleto";
// Four texts share E_PROCESS_SCOPE: foreign Host, changed user, changed session and missing
// identity. The code alone cannot tell them apart, so code that needs the difference must compare
// the full text.
inline constexpr std::string_view kErrScopeForeign = "E_PROCESS_SCOPE: Host nao pertence a esta descoberta";
inline constexpr std::string_view kErrScopeUser = "E_PROCESS_SCOPE: identidade do usuario mudou";
inline constexpr std::string_view kErrScopeSession = "E_PROCESS_SCOPE: sessao do usuario mudou";
inline constexpr std::string_view kErrScopeMissing = "E_PROCESS_SCOPE: identidade da descoberta nao disponivel";
// The message promises that the instance which started the installer is neither closed nor
// configured, so it is only true if raised before either happens.
inline constexpr std::string_view kErrParentCodex =
    "E_PARENT_CODEX: execute o instalador fora do Codex; a instancia que o iniciou nao sera encerrada nem "
    "configurada";
// Followed by the process id in decimal.
inline constexpr std::string_view kErrProcessAccessPrefix = "E_PROCESS_ACCESS: nao foi possivel verificar o processo Codex ";
// The process id goes between this prefix and the suffix below. The spaces at the join are part of
// the literals: id 4312 gives "... do processo 4312 para encerramento".
inline constexpr std::string_view kErrProcessIdentityPrefix =
    "E_PROCESS_ACCESS: Windows não forneceu a identidade do processo ";
inline constexpr std::string_view kErrProcessIdentitySuffix = " para encerramento";
inline constexpr std::string_view kErrOtherSession = "E_OTHER_SESSION: o mesmo usuario tem Codex aberto em outra sessao";

// Stop. The termination text is a printf format: PID and Windows code.
inline constexpr const char* kErrCloseDeniedFormat = "E_CLOSE_DENIED: encerramento do PID %u não confirmado (Windows %u)";
// Several texts from here on hold accented letters, so their size in bytes is larger than their
// number of characters when encoded as UTF-8.
inline constexpr std::string_view kErrProcessTree = "E_PROCESS_TREE: identidade da árvore do Codex não confirmada";
// Shares E_CODEX_RUNNING with the next text: this one says that the end of the process tree was
// not confirmed, the next that a process is still identified.
inline constexpr std::string_view kErrTreeRunning = "E_CODEX_RUNNING: encerramento da árvore não foi confirmado";
inline constexpr std::string_view kErrCodexRunning = "E_CODEX_RUNNING: ainda há processo Codex identificado";
// Says the process itself changed before closing; the next text, under the same code, says its
// identity did.
inline constexpr std::string_view kErrProcessChanged = "E_PROCESS_CHANGED: processo mudou antes do fechamento";
inline constexpr std::string_view kErrProcessIdentityChanged =
    "E_PROCESS_CHANGED: identidade do processo mudou antes do fechamento";
inline constexpr std::string_view kErrWindowChanged = "E_WINDOW_CHANGED: janela mudou antes do fechamento";
// Same code as the termination format above, but a complete text with no PID or Windows code to
// fill in. It covers a refused normal close, not a termination.
inline constexpr std::string_view kErrCloseRefused = "E_CLOSE_DENIED: Windows recusou o fechamento normal do Codex";
inline constexpr std::string_view kErrWindowEnum = "E_WINDOW_ENUM: nao foi possivel verificar todas as janelas";
// A spared process left running: its image's base name and id.
inline constexpr const char* kErrProcessKeptFormat =
    "E_PROCESS_KEPT: %s (PID %u) tem janela aberta e foi mantido em execução";

// Desktop activation and agent priming. The rejection text is a printf
// format of the Windows code.
inline constexpr std::string_view kErrRegistrationBare = "E_DESKTOP_REGISTRATION";
// The same code as the bare constant above, with a message added. Matching on the whole string
// would treat the two as different failures, while matching on the code does not.
inline constexpr std::string_view kErrRegistration =
    "E_DESKTOP_REGISTRATION: não foi possível confirmar o registro do Desktop";
// A code with no colon or message, so a reader that splits at the colon must accept the whole
// string as the code.
inline constexpr std::string_view kErrActivationHelper = "E_ACTIVATION_HELPER";
// Takes one unsigned value, printed as eight upper-case hex digits with leading zeros: 5 becomes
// 0x00000005, and 0x80070005 prints unchanged.
inline constexpr const char* kErrActivationRejectedFormat = "E_ACTIVATION_REJECTED: Windows error 0x%08X";
// Says the application was detected but its engine was not made available, and asks the user to
// repair it and open it once; it is not the text for a missing application.
inline constexpr std::string_view kErrDesktopEngine =
    "E_DESKTOP_ENGINE: o aplicativo foi detectado, mas o Windows não disponibilizou o motor do Desktop. Repare o "
    "aplicativo em Configurações > Aplicativos e abra-o uma vez antes de tentar novamente";

// Desktop launch.
inline constexpr std::string_view kErrDesktopMissing = "E_DESKTOP_MISSING: aplicativo não identificado";
// The code of the text above on its own, for places where the message is not wanted.
inline constexpr std::string_view kErrDesktopMissingBare = "E_DESKTOP_MISSING";
// Tells the user that the configuration was preserved, so a path that rolls the configuration back
// must not use it.
inline constexpr std::string_view kErrDesktopLaunch =
    "E_DESKTOP_LAUNCH: o ChatGPT/Codex não foi observado após as tentativas automáticas; configuração preservada, "
    "detalhes no relatório";
// Differs from the launch failure above: here a window did appear, but it could not be confirmed
// that it stayed open.
inline constexpr std::string_view kErrDesktopUnstable =
    "E_DESKTOP_UNSTABLE: a janela do Codex apareceu, mas não foi possível confirmar que permaneceu aberta. A "
    "configuração foi preservada.";
inline constexpr std::string_view kErrDesktopRediscoveryBare = "E_DESKTOP_REDISCOVERY";
// Five constants carry E_LAUNCH_ENV: invalid, incomplete, incomplete or duplicated, authentication
// conflict, and the bare code.
inline constexpr std::string_view kErrLaunchEnvInvalid = "E_LAUNCH_ENV: ambiente inválido";
inline constexpr std::string_view kErrLaunchEnvIncomplete = "E_LAUNCH_ENV: ambiente incompleto";
inline constexpr std::string_view kErrLaunchEnvDuplicate = "E_LAUNCH_ENV: ambiente incompleto ou duplicado";
inline constexpr std::string_view kErrLaunchEnvConflict = "E_LAUNCH_ENV: conflito de autenticação";
inline constexpr std::string_view kErrLaunchEnvBare = "E_LAUNCH_ENV";
inline constexpr std::string_view kErrDesktopAlias = "E_DESKTOP_ALIAS: atalho registrado do Desktop indisponível";
// The alias code again, for an application whose registration changed while it was being opened,
// as opposed to an alias that is unavailable.
inline constexpr std::string_view kErrDesktopAliasChanged =
    "E_DESKTOP_ALIAS: aplicativo registrado mudou durante a abertura";

// Default browser. The dispatch text is a printf format of the Windows code.
inline constexpr std::string_view kErrGuideURL = "E_GUIDE_URL: endereço HTTPS de conclusão inválido";
// Promises that the configuration was preserved, so it must not follow a rollback.
inline constexpr std::string_view kErrBrowserDefault =
    "E_BROWSER_DEFAULT: nenhum aplicativo HTTPS padrão disponível; a configuração foi preservada";
// The one conversion is %u, so pass the Windows code as an unsigned value.
inline constexpr const char* kErrBrowserDispatchFormat = "E_BROWSER_DISPATCH: Windows não aceitou abrir o guia (código %u)";
inline constexpr std::string_view kErrBrowserTimeout = "E_BROWSER_TIMEOUT: abertura do guia não confirmada";

// The four E_LOCK_ codes stand for a lock that could not be set up or checked.
inline constexpr std::string_view kErrLockPath = "E_LOCK_PATH: o diretorio de configuracao deve ser absoluto";
inline constexpr std::string_view kErrLockSecurity = "E_LOCK_SECURITY: permissao do mutex indisponivel";
inline constexpr std::string_view kErrLockCreate = "E_LOCK_CREATE: nao foi possivel criar o mutex";
inline constexpr std::string_view kErrLockWait = "E_LOCK_WAIT: nao foi possivel verificar o mutex";
// Not a lock failure: another installation is using the profile, so trying again later can
// succeed.
inline constexpr std::string_view kErrBusy = "E_BUSY: outra instalacao esta usando este perfil";

inline constexpr std::string_view kErrDesktopCacheFile =
    "E_DESKTOP_CACHE_FILE: agente ausente, invalido ou alterado durante a leitura";
inline constexpr std::string_view kErrDesktopCacheLimit = "E_DESKTOP_CACHE_LIMIT: busca de agente excedeu o limite seguro";

inline constexpr std::string_view kErrCliVersion = "E_CLI_VERSION: resposta de versao Codex nao reconhecida";
inline constexpr std::string_view kErrDesktopDiscovery =
    "E_DESKTOP_DISCOVERY: consulta de pacote Windows indisponivel; nao foi possivel confirmar ausencia do Desktop";
// The daemon and updater texts all state that no configuration was written. They are true only
// before the first write, so a stop step moved after it would need other wording.
inline constexpr std::string_view kErrDaemonScope =
    "E_DAEMON_SCOPE: não foi possível confirmar a identidade do daemon para fechamento automático; nenhuma "
    "configuração foi gravada";

inline constexpr std::string_view kErrDaemonStillOpen =
    "E_DAEMON_STOP: o daemon ainda está aberto; nenhuma configuração foi gravada";
// Shares E_DAEMON_UPDATER_STOP with the next text: here Windows refused the close, there the
// updater is still open.
inline constexpr std::string_view kErrUpdaterRefused =
    "E_DAEMON_UPDATER_STOP: Windows recusou o fechamento do atualizador verificado; nenhuma configuração foi gravada";
inline constexpr std::string_view kErrUpdaterStillOpen =
    "E_DAEMON_UPDATER_STOP: o atualizador ainda está aberto; nenhuma configuração foi gravada";

// Discover. The platform text is a printf format: major, minor, build,
// product type (unsigned) and the architecture word.
inline constexpr const char* kErrPlatformFormat =
    "E_PLATFORM: Windows %u.%u, build %u, tipo %u, arquitetura %s. É necessário Windows 10 22H2 (19045) ou "
    "Windows 11 de 64 bits, edição para computador";
inline constexpr std::string_view kErrSession = "E_SESSION: nao foi possivel identificar a sessao Windows";
// Shares E_PROFILE with the LocalAppData text below, so only the message says which folder was
// unavailable.
inline constexpr std::string_view kErrProfile = "E_PROFILE: perfil Windows original indisponivel";
inline constexpr std::string_view kErrLocalAppData = "E_PROFILE: LocalAppData do usuario indisponivel";
inline constexpr std::string_view kErrArchitecture = "E_ARCHITECTURE: arquitetura Windows nativa nao foi comprovada";
// appendValueNames uses this when an Environment key exists but cannot be opened; a missing key is
// no error.
inline constexpr std::string_view kErrEnvRead = "E_ENV_READ: nao foi possivel verificar conflitos de ambiente";
// Raised once the key is open and listing its names fails. It keeps the E_ENV_READ code, so
// callers handle both cases alike.
inline constexpr std::string_view kErrEnvNames = "E_ENV_READ: nomes do ambiente indisponiveis";
// Tells the user to run the installer as the user of the session, not under another administrative
// account.
inline constexpr std::string_view kErrWrongUser =
    "E_WRONG_USER: execute o instalador com o usuario da sessao, nao com outra conta administrativa";
// A package was found but its executable did not pass validation, which differs from finding no
// package.
inline constexpr std::string_view kErrDesktopManifest =
    "E_DESKTOP_MANIFEST: pacote encontrado, mas seu executavel nao foi validado";

// Package records that do not give a Desktop (recorded, never shown alone).
inline constexpr std::string_view kErrUnrecognizedPackage = "unrecognized package";
// Like its neighbours, this has no E_ code, so classifying by code does not work on it.
inline constexpr std::string_view kErrPackageIdentity = "package identity mismatch";
inline constexpr std::string_view kErrNoPackageExecutable = "no valid package executable";

}  // namespace vq::platform
