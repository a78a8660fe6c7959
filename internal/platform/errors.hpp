// The E_ texts of the platform package, in one block: callers classify
// failures by their codes.
#pragma once

#include <string_view>

namespace vq::platform {

inline constexpr std::string_view kErrHelperEnv = "E_HELPER_ENV: diretorio Windows indisponivel";
inline constexpr std::string_view kErrHelperOutput = "E_HELPER_OUTPUT: saida de helper excedeu o limite";
inline constexpr std::string_view kErrCliExecutable =
    "E_CLI_EXECUTABLE: informe um executavel PE console absoluto e regular; GUI, DLL, links e atalhos nao sao "
    "permitidos";
inline constexpr std::string_view kErrIdentity = "E_IDENTITY: SID do usuario indisponivel";

inline constexpr std::string_view kErrProcessEnum =
    "E_PROCESS_ENUM: inventario de sessoes/processos indisponivel ou incompleto";
inline constexpr std::string_view kErrScopeForeign = "E_PROCESS_SCOPE: Host nao pertence a esta descoberta";
inline constexpr std::string_view kErrScopeUser = "E_PROCESS_SCOPE: identidade do usuario mudou";
inline constexpr std::string_view kErrScopeSession = "E_PROCESS_SCOPE: sessao do usuario mudou";
inline constexpr std::string_view kErrScopeMissing = "E_PROCESS_SCOPE: identidade da descoberta nao disponivel";
inline constexpr std::string_view kErrParentCodex =
    "E_PARENT_CODEX: execute o instalador fora do Codex; a instancia que o iniciou nao sera encerrada nem "
    "configurada";
// Followed by the process id in decimal.
inline constexpr std::string_view kErrProcessAccessPrefix = "E_PROCESS_ACCESS: nao foi possivel verificar o processo Codex ";
inline constexpr std::string_view kErrProcessIdentityPrefix =
    "E_PROCESS_ACCESS: Windows não forneceu a identidade do processo ";
inline constexpr std::string_view kErrProcessIdentitySuffix = " para encerramento";
inline constexpr std::string_view kErrOtherSession = "E_OTHER_SESSION: o mesmo usuario tem Codex aberto em outra sessao";

inline constexpr std::string_view kErrLockPath = "E_LOCK_PATH: o diretorio de configuracao deve ser absoluto";
inline constexpr std::string_view kErrLockSecurity = "E_LOCK_SECURITY: permissao do mutex indisponivel";
inline constexpr std::string_view kErrLockCreate = "E_LOCK_CREATE: nao foi possivel criar o mutex";
inline constexpr std::string_view kErrLockWait = "E_LOCK_WAIT: nao foi possivel verificar o mutex";
inline constexpr std::string_view kErrBusy = "E_BUSY: outra instalacao esta usando este perfil";

}  // namespace vq::platform
