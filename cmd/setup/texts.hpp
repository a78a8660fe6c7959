// Every Portuguese text of the setup command: option help, error texts, status
// words and the customer's progress wording.
#pragma once

#include <array>
#include <string_view>

namespace vq::setup::text {

// ---------- errors ----------
inline constexpr std::string_view kErrArgument = "E_ARGUMENT: opções inválidas; execute --help";
inline constexpr std::string_view kErrPositional = "E_ARGUMENT: argumentos posicionais não são aceitos";
inline constexpr std::string_view kErrDesktopEngineScope =
    "E_SCOPE: motor do Desktop exige sandbox, caminho absoluto e executável distinto do CLI";
inline constexpr std::string_view kErrTestCaseScope = "E_SCOPE: cenário diagnóstico exige autoteste isolado";
inline constexpr std::string_view kErrSelfTestScope =
    "E_SCOPE: teste de diagnóstico exige sandbox exclusiva, sem configuração ou modo offline";
inline constexpr std::string_view kErrTestOptionsScope = "E_SCOPE: opções de teste exigem uma sandbox explícita";
inline constexpr std::string_view kErrFaultPoint = "E_FAULT: ponto de interrupção desconhecido";
inline constexpr std::string_view kErrSandboxRelative = "E_SANDBOX: informe uma pasta absoluta";
inline constexpr std::string_view kErrSandboxRoot = "E_SANDBOX: a raiz de um volume não é uma sandbox";
inline constexpr std::string_view kErrSandboxOverlap = "E_SANDBOX: caminho sobrepõe o perfil Codex principal";
inline constexpr std::string_view kErrProfileUnknown = "E_PROFILE: perfil vinculado ao usuário não foi identificado";
inline constexpr std::string_view kErrLocalAppData = "E_REPORT_DIRECTORY: pasta local de dados do usuário não identificada";
inline constexpr std::string_view kErrUnclassified = "E_UNCLASSIFIED: a causa original não pôde ser determinada";
// The key-entry cancellation is recognised by its code.
inline constexpr std::string_view kCodeKeyCanceled = "E_KEY_CANCELED";
inline constexpr std::string_view kErrKeyRead = "E_KEY_READ: não foi possível ler a chave";
inline constexpr std::string_view kErrKeyFormat = "E_KEY_FORMAT: chave vazia ou inválida";
inline constexpr std::string_view kErrKeyRequired =
    "E_KEY_REQUIRED: abra o instalador em um terminal para informar sua chave";
inline constexpr std::string_view kErrModel = "E_MODEL: modelo fora do catálogo permitido.";

// ---------- help listing ----------
inline constexpr std::string_view kHelpHeader = "Uso de veltrasquimore:";
inline constexpr std::string_view kHelpTextKind = "texto";
inline constexpr std::string_view kHelpUserHandoff = "confirmação interna da sessão do Windows";
inline constexpr std::string_view kHelpUninstall = "remover somente o proxy; preservar Codex, login e conversas";
inline constexpr std::string_view kHelpDiagnosticsTestCase =
    "somente autoteste isolado: process, panic, unknown ou timeout";
inline constexpr std::string_view kHelpDiagnosticsSelfTest =
    "somente sandbox: enviar diagnóstico sintético HTTPS sem configurar clientes";
inline constexpr std::string_view kHelpModel = "modelo permitido; sem valor, vale o modelo padrão";
inline constexpr std::string_view kHelpManual = "digitar a chave sem exibi-la";
inline constexpr std::string_view kHelpKeyStdin = "ler chave de stdin (automação; nunca argumento)";
inline constexpr std::string_view kHelpNonInteractive = "não aguardar Enter no final";
inline constexpr std::string_view kHelpInstallMissing =
    "compatibilidade: o CLI só é instalado quando não há nenhum cliente";
inline constexpr std::string_view kHelpDetails = "mostrar os detalhes técnicos de suporte no console";
inline constexpr std::string_view kHelpNoOpen = "não abrir o cliente depois de configurar";
inline constexpr std::string_view kHelpJSON = "resultado estruturado sem segredos";
inline constexpr std::string_view kHelpDiagnose = "diagnóstico somente leitura, sem configurar";
inline constexpr std::string_view kHelpVersion = "mostrar versão";
inline constexpr std::string_view kHelpSandbox = "pasta absoluta isolada; não toca no ambiente do usuário";
inline constexpr std::string_view kHelpOffline = "somente sandbox: pular rede sem alegar sucesso real";
inline constexpr std::string_view kHelpFault = "somente sandbox: simular interrupção de transação";
inline constexpr std::string_view kHelpDesktopEngine = "somente sandbox: motor do Desktop, com ou sem --codex-exe";
inline constexpr std::string_view kHelpCodexEXE = "somente sandbox: binário nativo usado na prova isolada";

// ---------- status words ----------
inline constexpr std::string_view kStatusNotConfigured = "NÃO CONFIGURADO";
inline constexpr std::string_view kStatusNotCompleted = "NÃO CONCLUÍDO";
inline constexpr std::string_view kStatusVerificationPending = "CONFIGURADO — VERIFICAÇÃO PENDENTE";
inline constexpr std::string_view kStatusChatsNeedAttention = "CONFIGURADO — ALGUNS CHATS PRECISAM DE ATENÇÃO";
inline constexpr std::string_view kStatusReady = "PRONTO";
inline constexpr std::string_view kStatusConfigured = "CONFIGURADO";
inline constexpr std::string_view kStatusCanceled = "CANCELADO";
inline constexpr std::string_view kStatusDiagnosis = "DIAGNÓSTICO SOMENTE LEITURA";
inline constexpr std::string_view kStatusSandboxConfigured = "SANDBOX CONFIGURADA";
inline constexpr std::string_view kStatusSandboxProofs = "SANDBOX — PROVAS REGISTRADAS";
inline constexpr std::string_view kStatusDiagnosticsTest = "TESTE DE DIAGNÓSTICO";
inline constexpr std::string_view kStatusIndeterminate = "RESULTADO INDETERMINADO";
inline constexpr std::string_view kStatusProxyRemoved = "PROXY REMOVIDO";
inline constexpr std::string_view kStatusSandboxRemoved = "SANDBOX REMOVIDA";
inline constexpr std::string_view kStatusRemovalPending = "REMOCAO PENDENTE";

// ---------- result texts ----------
inline constexpr std::string_view kNothingChanged = "Nada alterado.";
inline constexpr std::array<std::string_view, 3> kNotMeasured = {
    "Desktop GUI, voz e botão de imagem",
    "renovação OAuth ao longo dos dias",
    "herança por processos já abertos antes da instalação",
};

// ---------- progress ----------
inline constexpr std::string_view kProgressKeyProbe = "[1/7] Testando sua chave e a rota do proxy...";
inline constexpr std::string_view kKeyRejected = "— chave não aceita. Confira e cole novamente.";
inline constexpr std::string_view kDoNotOpenCodex = "Não abra seu Codex enquanto a configuração não terminar.";
inline constexpr std::array<std::string_view, 7> kStepTexts = {
    "Verificando sua chave...", "Preparando...",  "Carregando...", "Configurando...",
    "Aplicando ajustes...",     "Conferindo...", "Finalizando...",
};
inline constexpr std::string_view kHintStillPreparing = "  Ainda estamos preparando tudo. Isso pode levar alguns minutos.";
inline constexpr std::string_view kHintRestart = "  O Codex será reiniciado; tarefas em andamento podem ser interrompidas.";
inline constexpr std::string_view kHintInstall = "  Nenhum cliente encontrado. Instalando o Codex CLI oficial...";

// ---------- support report ----------
inline constexpr std::string_view kRunStarted = "Início da execução";
inline constexpr std::string_view kRunningMessage = "Etapa em andamento";
inline constexpr std::string_view kSelfTestMessage =
    "E_DIAGNOSTICS_TEST: teste sintético de coleta; nenhum cliente foi configurado";
inline constexpr std::string_view kScenarioLine = "Executando falha sintética isolada: ";
inline constexpr std::string_view kCauseUnknownSuffix = " — causa original não determinada";
inline constexpr std::string_view kPanicSuffix = "; a conclusão não foi confirmada.";
inline constexpr std::string_view kWarnReportDirectory =
    "E_REPORT_DIRECTORY: a pasta de diagnóstico local não pôde ser preparada";
inline constexpr std::string_view kWarnReportWrite = "E_REPORT_WRITE: não foi possível salvar o relatório local";
inline constexpr std::string_view kWarnReportWritePrefix = "E_REPORT_WRITE: ";
inline constexpr std::string_view kWarnReportRandom = "E_REPORT_RANDOM: não foi possível criar o protocolo de suporte";

// Not yet wired: a normal run until the workflow exists.
inline constexpr std::string_view kNotImplemented = "veltrasquimore: ainda não implementado";

}  // namespace vq::setup::text
