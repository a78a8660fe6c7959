// Every Portuguese text of the setup command: option help, error texts, status
// words and the customer's progress wording.
#pragma once

#include <array>
#include <string_view>

namespace vq::setup::text {

// ---------- errors ----------
inline constexpr std::string_view kErrArgument = "E_ARGUMENT: opções inválidas; execute --help";
// Shares E_ARGUMENT with the text above, so the code alone does not tell a stray word from a bad
// option.
inline constexpr std::string_view kErrPositional = "E_ARGUMENT: argumentos posicionais não são aceitos";
// Names three conditions together, a sandbox, an absolute path and a file other than the CLI's, so
// it does not tell which one failed.
inline constexpr std::string_view kErrDesktopEngineScope =
    "E_SCOPE: motor do Desktop exige sandbox, caminho absoluto e executável distinto do CLI";
inline constexpr std::string_view kErrTestCaseScope = "E_SCOPE: cenário diagnóstico exige autoteste isolado";
inline constexpr std::string_view kErrSelfTestScope =
    "E_SCOPE: teste de diagnóstico exige sandbox exclusiva, sem configuração ou modo offline";
inline constexpr std::string_view kErrTestOptionsScope = "E_SCOPE: opções de teste exigem uma sandbox explícita";
inline constexpr std::string_view kErrFaultPoint = "E_FAULT: ponto de interrupção desconhecido";
// Three refusals share E_SANDBOX: a relative path, a volume root and an overlap with the main
// Codex profile. Tell them apart by constant, not by code.
inline constexpr std::string_view kErrSandboxRelative = "E_SANDBOX: informe uma pasta absoluta";
inline constexpr std::string_view kErrSandboxRoot = "E_SANDBOX: a raiz de um volume não é uma sandbox";
inline constexpr std::string_view kErrSandboxOverlap = "E_SANDBOX: caminho sobrepõe o perfil Codex principal";
inline constexpr std::string_view kErrPathControl = "E_PATH: caminho com caracteres de controle";
inline constexpr std::string_view kErrPathLong = "E_PATH: caminho longo demais";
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
// The promise to keep Codex, login and conversations is repeated by kRemovedMessage, so the two
// need to change together.
inline constexpr std::string_view kHelpUninstall = "remover somente o proxy; preservar Codex, login e conversas";
// process, panic, unknown and timeout are values typed on the command line; they stay as they are
// in a translation.
inline constexpr std::string_view kHelpDiagnosticsTestCase =
    "somente autoteste isolado: process, panic, unknown ou timeout";
inline constexpr std::string_view kHelpDiagnosticsSelfTest =
    "somente sandbox: enviar diagnóstico sintético HTTPS sem configurar clientes";
inline constexpr std::string_view kHelpModel = "modelo permitido; sem valor, vale o modelo padrão";
inline constexpr std::string_view kHelpManual = "digitar a chave sem exibi-la";
// A key given as an argument could show up in process lists and shell history, which is why the
// text points to stdin.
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
// Either engine works alone: PrepareSandbox skips an empty path when validating, and
// StepVerification adds a client just for a path that was given.
inline constexpr std::string_view kHelpDesktopEngine = "somente sandbox: motor do Desktop, com ou sem --codex-exe";
inline constexpr std::string_view kHelpCodexEXE = "somente sandbox: binário nativo usado na prova isolada";

// ---------- status words ----------
inline constexpr std::string_view kStatusNotConfigured = "NÃO CONFIGURADO";
inline constexpr std::string_view kStatusNotCompleted = "NÃO CONCLUÍDO";
// Last rung of DecideOutcome: the configuration is in place, but neither the ready nor the
// signed-out rung applied. The exit code is kAppliedPending, not success.
inline constexpr std::string_view kStatusVerificationPending = "CONFIGURADO — VERIFICAÇÃO PENDENTE";
// Used for the follow-up case, where the trouble is limited to isolated chats and nothing failed
// in the models or the launch.
inline constexpr std::string_view kStatusChatsNeedAttention = "CONFIGURADO — ALGUNS CHATS PRECISAM DE ATENÇÃO";
// Needs the login word "chatgpt", verified clients and a confirmed environment broadcast together;
// if one is missing, DecideOutcome goes on to a weaker word.
inline constexpr std::string_view kStatusReady = "PRONTO";
// Also a success, with the ChatGPT login still to come; login_pending is set beside it.
inline constexpr std::string_view kStatusConfigured = "CONFIGURADO";
inline constexpr std::string_view kStatusCanceled = "CANCELADO";
inline constexpr std::string_view kStatusDiagnosis = "DIAGNÓSTICO SOMENTE LEITURA";
inline constexpr std::string_view kStatusSandboxConfigured = "SANDBOX CONFIGURADA";
// Says that proofs were recorded, not that they passed: StepVerification sets it whatever the
// clients returned.
inline constexpr std::string_view kStatusSandboxProofs = "SANDBOX — PROVAS REGISTRADAS";
inline constexpr std::string_view kStatusDiagnosticsTest = "TESTE DE DIAGNÓSTICO";
inline constexpr std::string_view kStatusIndeterminate = "RESULTADO INDETERMINADO";
// RemoveWindows picks between this word and the next by st.Sandbox(), once the removal returned no
// error. Things left as they were change the message, not the status.
inline constexpr std::string_view kStatusProxyRemoved = "PROXY REMOVIDO";
inline constexpr std::string_view kStatusSandboxRemoved = "SANDBOX REMOVIDA";
inline constexpr std::string_view kStatusRemovalPending = "REMOCAO PENDENTE";

// ---------- result texts ----------
inline constexpr std::string_view kNothingChanged = "Nada alterado.";
// The size is part of the type: a fourth entry without a new count does not compile, and a removed
// one would leave an empty text at the end.
inline constexpr std::array<std::string_view, 3> kNotMeasured = {
    "Desktop GUI, voz e botão de imagem",
    "renovação OAuth ao longo dos dias",
    "herança por processos já abertos antes da instalação",
};

// ---------- progress ----------
inline constexpr std::string_view kProgressKeyProbe = "[1/7] Testando sua chave e a rota do proxy...";
inline constexpr std::string_view kKeyRejected = "— chave não aceita. Confira e cole novamente.";
inline constexpr std::string_view kDoNotOpenCodex = "Não abra seu Codex enquanto a configuração não terminar.";
// Seven entries for the seven numbers in the "[n/7]" lines. A new step means a new size here and a
// new total in each of those lines.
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
// Suffixes bring their own separator, here a spaced dash and below a semicolon, so the text before
// them must not end in one.
inline constexpr std::string_view kCauseUnknownSuffix = " — causa original não determinada";
inline constexpr std::string_view kPanicSuffix = "; a conclusão não foi confirmada.";
inline constexpr std::string_view kWarnReportDirectory =
    "E_REPORT_DIRECTORY: a pasta de diagnóstico local não pôde ser preparada";
inline constexpr std::string_view kWarnReportWrite = "E_REPORT_WRITE: não foi possível salvar o relatório local";
// Open-ended form of the text above, with the space ready for a cause to follow.
inline constexpr std::string_view kWarnReportWritePrefix = "E_REPORT_WRITE: ";
inline constexpr std::string_view kWarnReportRandom = "E_REPORT_RANDOM: não foi possível criar o protocolo de suporte";

// ---------- elevation handoff and final notice ----------
inline constexpr std::string_view kErrElevated =
    "E_ELEVATED: abra normalmente com dois cliques, sem Executar como administrador. A configuração é por usuário";
// Says that no key was read and nothing was changed, so this refusal has to come before both the
// key entry and the first write.
inline constexpr std::string_view kErrElevatedAutomation =
    "E_ELEVATED: a automação deve executar no usuário normal do Codex, sem elevação; nenhuma chave foi lida nem "
    "configuração alterada";
// This and the next text share one code for two look-ups, the elevation state and the user's
// session.
inline constexpr std::string_view kErrAdminTokenElevation = "E_ADMIN_TOKEN: estado de elevação indisponível";
inline constexpr std::string_view kErrAdminTokenSession = "E_ADMIN_TOKEN: sessão do usuário indisponível";
inline constexpr std::string_view kErrAdminTarget =
    "E_ADMIN_TARGET: não foi possível reabrir sem privilégios na mesma conta e sessão; abra o instalador normalmente";
// Holds just while nothing has been written, because it ends by assuring the customer that no
// configuration was changed.
inline constexpr std::string_view kErrAdminAccount =
    "E_ADMIN_ACCOUNT: o administrador informado pertence a outra conta. Abra o instalador normalmente no usuário "
    "que utiliza o Codex; nenhuma configuração foi alterada";
inline constexpr std::string_view kErrAdminShell = "E_ADMIN_SHELL: Explorer indisponível";
// E_ADMIN_HANDOFF covers three results: still elevated after reopening, an invalid confirmation
// and no confirmation from Explorer.
inline constexpr std::string_view kErrAdminHandoffElevated =
    "E_ADMIN_HANDOFF: o Windows manteve o aplicativo elevado; abra o instalador normalmente";
inline constexpr std::string_view kErrAdminHandoffInvalid = "E_ADMIN_HANDOFF: confirmação inválida";
inline constexpr std::string_view kErrAdminHandoffUnconfirmed =
    "E_ADMIN_HANDOFF: o Explorer não confirmou a abertura na sessão normal";
inline constexpr std::string_view kErrAdminRelaunch =
    "E_ADMIN_RELAUNCH: o Windows não permitiu reabrir na sessão normal; abra o instalador sem Executar como "
    "administrador";
inline constexpr std::string_view kCodeAdminCheck = "E_ADMIN_CHECK";
inline constexpr std::string_view kCodeAdminSession = "E_ADMIN_SESSION";
inline constexpr std::string_view kCodeAdminToken = "E_ADMIN_TOKEN";
inline constexpr std::string_view kCodeAdminProfile = "E_ADMIN_PROFILE";
inline constexpr std::string_view kCodeAdminEnvironment = "E_ADMIN_ENVIRONMENT";
inline constexpr std::string_view kAdminProfileMissing = "perfil absoluto do usuário indisponível";
inline constexpr std::string_view kAdminPrimaryToken = "criar token primário";
inline constexpr std::string_view kAdminTokenProcess = "processo com token";
inline constexpr std::string_view kAdminUserProcess = "processo do usuário";
inline constexpr std::string_view kAdminUserSession = "abrir na sessão do usuário";
// An operation name in the dotted style of "uninstall.stop" and "verification.login", which are
// passed to fault::Record; it is not a sentence for the customer.
inline constexpr std::string_view kOperationUserSession = "startup.user-session";
inline constexpr std::string_view kFinalNotice = "Pressione Enter para fechar.";

// ---------- screens ----------
inline constexpr std::string_view kBannerTitle = "  >_ veltrasquimore";
// Five spaces line this up with the name above, which follows two spaces, the two characters >_
// and one more space.
inline constexpr std::string_view kBannerSubtitle = "     Configuração do Codex";
inline constexpr std::string_view kModeInstall = "Vamos desbloquear seu Codex.  ";
// Prefix and suffix frame a piece of text put in at run time; the spaces around the bullet and the
// dash are part of them.
inline constexpr std::string_view kModeRepairPrefix = "Reparar Codex • ";
inline constexpr std::string_view kModeRepairSuffix = " — usando a configuração existente, se disponível.";
inline constexpr std::string_view kMarkConnection = "Conexão verificada";
inline constexpr std::string_view kMarkApplied = "Configuração aplicada";
inline constexpr std::string_view kMarkOpened = "Codex aberto";
inline constexpr std::string_view kAllSetStart = "  Tudo pronto. Pode começar.";
inline constexpr std::string_view kCanceledHead = "Tudo bem — instalação cancelada.";
// Fits a cancellation before anything was installed or written; a later interruption has its own
// wording in kErrConfigurationCanceled.
inline constexpr std::string_view kCanceledBody = "Nenhum programa foi instalado e sua configuração não foi alterada.";
inline constexpr std::string_view kUninstallCanceledHead = "Tudo bem — remoção cancelada.";
inline constexpr std::string_view kUninstallCanceledBody = "O proxy não foi removido e nada foi alterado.";
inline constexpr std::string_view kSandboxBody = "Execução isolada. Consulte o relatório para as verificações realizadas.";
inline constexpr std::string_view kDiagnoseHead = "Diagnóstico concluído.";
inline constexpr std::string_view kDiagnoseBody =
    "Nenhuma alteração foi realizada. Use --json ou --details para os dados de suporte.";
inline constexpr std::string_view kConfigured = "Seu Codex está configurado.";
inline constexpr std::string_view kSavedPending = "Configuração salva — verificação pendente";
inline constexpr std::string_view kStagePrefix = "Etapa: ";
inline constexpr std::string_view kAllSet = "Tudo pronto!";
inline constexpr std::string_view kLaunchFailed =
    "Não foi possível abrir o Codex automaticamente. Você pode abri-lo normalmente.";
inline constexpr std::string_view kOpenedForYou = "O Codex foi aberto para você.";
inline constexpr std::string_view kOpenToStart = "Abra o Codex para começar.";
inline constexpr std::string_view kLoginPending = "Entre na sua conta ChatGPT no Codex para começar a usar.";
// Together with kLoginPending this forms, word for word, the text of kWarnLoginPending. A change
// in one place belongs in the other as well.
inline constexpr std::string_view kLoginProxyReady =
    "O proxy já está configurado e será usado após o login; não é necessário executar este instalador novamente.";
inline constexpr std::string_view kNotCompleted = "Não foi possível concluir";
inline constexpr std::string_view kNoResult = "E_SETUP_FAILED: a execução não retornou um resultado completo";
inline constexpr std::string_view kHintElevated =
    "Abra o instalador normalmente, sem escolher 'Executar como administrador'.";
// Windows 10 22H2 and 64-bit Windows 11 are also named in kErrWindowsVersion; both texts state one
// requirement and must agree.
inline constexpr std::string_view kHintPlatform =
    "Não conseguimos confirmar a compatibilidade. É necessário Windows 10 22H2 ou Windows 11 de 64 bits.";
inline constexpr std::string_view kHintBusy =
    "Outra instalação pode estar em andamento. Aguarde a conclusão e tente novamente.";
inline constexpr std::string_view kHintDisk = "Não há espaço suficiente. Libere espaço no computador e tente novamente.";
inline constexpr std::string_view kHintDownload =
    "Não foi possível baixar a versão atual do Codex. Verifique a conexão e tente novamente.";
inline constexpr std::string_view kOnlyDesktop = "Somente o Desktop foi encontrado. O CLI é opcional.";
inline constexpr std::string_view kNoDesktop = "O Desktop não foi encontrado. A instalação dele é opcional.";
// The quoted name has to be that of the Start menu shortcut, letter for letter, or the customer
// searches for an entry that does not exist.
inline constexpr std::string_view kStartMenu = "Para abrir depois, procure \"Codex CLI (veltrasquimore)\" no menu Iniciar.";
inline constexpr std::string_view kPowerShellHint = "Se não encontrar o atalho, execute no PowerShell:";
inline constexpr std::string_view kOpenInTerminal = "Para usar depois, abra o Codex no seu terminal.";
inline constexpr std::string_view kSharedLater = "Se instalar o Codex Desktop depois, esta configuração também será usada.";
inline constexpr std::string_view kCustomHome = "Esta configuração usa a pasta personalizada do seu Codex.";
inline constexpr std::string_view kMoreCauses = "Outras causas estão no relatório de suporte.";
inline constexpr std::string_view kCauseUnknown = "Causa original não determinada; dados disponíveis:";
inline constexpr std::string_view kUnavailable = "indisponível";
inline constexpr std::string_view kOutputLimited = "  Saída limitada em tamanho.";
inline constexpr std::string_view kWebSearchEnabled =
    "Busca web: internet ativada para todos os comandos em workspace-write.";
// The leading line break sets the guide line apart from what was printed before it.
inline constexpr std::string_view kGuideSent = "\nGuia de uso enviado ao seu navegador padrão.";
inline constexpr std::string_view kGuideFallback = "\nA configuração está pronta. Guia de uso:";
inline constexpr std::string_view kReportReceived = "Relatório recebido pelo suporte.";
inline constexpr std::string_view kReportKeptLocal = "Uma cópia ficou salva para nova tentativa na próxima execução.";
inline constexpr std::string_view kRunAgainAfterDesktop =
    "Depois de instalar o Desktop, execute este configurador novamente.";
// The desktop usage notice; empty rows separate its paragraphs.
inline constexpr std::array<std::string_view, 25> kUsageNotice = {
    "  AVISO - CODEX DESKTOP",
    "  Estas orientações se aplicam apenas ao Codex Desktop.",
    "  Nosso produto é destinado ao modo Codex e ao chat dele.",
    "  Selecione o modo Codex e mantenha sua conta ChatGPT logada.",
    "",
    "  Não garantimos o uso nos modos ChatGPT, Dot, Cloud/Nuvem",
    "  ou no chat isolado de imagens do ChatGPT. Esses modos",
    "  e a conversa por voz em que a IA também responde falando",
    "  podem consumir os limites da sua conta ChatGPT.",
    "  Para evitar esse consumo, recomendamos não utilizá-los.",
    "",
    "  Chats antigos criados no modo Codex funcionam normalmente.",
    "  Chats do Work ou ChatGPT podem usar o limite da sua conta.",
    "  Selecione o modo Codex e procure sua conversa no histórico.",
    "  Se ela começou no Work ou ChatGPT e não está no modo",
    "  Codex, peça à IA deste chat para resumir a conversa",
    "  e envie esse resumo em um novo chat no modo Codex.",
    "",
    "  Para gerar imagens, peça no chat normal do modo Codex.",
    "",
    "  O modo de ditado por voz também funciona normalmente.",
    "",
    "  Usa só o Codex CLI? Pode ficar tranquilo: ele não possui",
    "  essas funções do Codex Desktop que usam os limites da",
    "  conta ChatGPT e precisam ser evitadas.",
};
// ---------- workflow ----------
inline constexpr std::string_view kErrSandboxProfile = "E_PROFILE: perfil real não identificado com segurança";
// PrepareSandbox returns this with the sandbox exit code after its checks and the filling of the
// Host, so a diagnosis still rejects a bad folder or engine.
inline constexpr std::string_view kSandboxDiagnose = "Sandbox não consulta nem modifica a instalação principal.";
inline constexpr std::string_view kNothingConfiguredSuffix = " — nada foi configurado.";
inline constexpr std::string_view kWarnOffline = "Modo offline de laboratório: nenhuma prova de rede foi feita.";
inline constexpr std::string_view kDiagnoseMessage = "Nenhuma configuração, ambiente ou processo foi alterado.";
inline constexpr std::string_view kErrWindowsVersion =
    "E_WINDOWS_VERSION: é necessário Windows 10 22H2 ou Windows 11 de 64 bits.";
// The text states that the two variables were not erased, so the code that raises it must leave
// them set.
inline constexpr std::string_view kErrAuthEnv =
    "E_AUTH_ENV: há overrides CODEX_API_KEY/CODEX_ACCESS_TOKEN. Eles precisam ser revisados; não foram apagados.";
// E_DESKTOP_DISCOVERY also opens kErrFirstClientDiscovery. This one means that the presence of a
// Desktop is unknown, which is not the same as absent.
inline constexpr std::string_view kErrDesktopDiscovery =
    "E_DESKTOP_DISCOVERY: não foi possível confirmar se há um Desktop instalado para este usuário";
// E_CODEX_HOME is about the form of the path, E_SHARED_HOME below about its effect: an absolute
// custom folder can still leave CLI and Desktop with different homes.
inline constexpr std::string_view kErrCodexHomeRelative = "E_CODEX_HOME: a pasta personalizada não é absoluta.";
inline constexpr std::string_view kErrSharedHome =
    "E_SHARED_HOME: CODEX_HOME personalizado pode separar CLI/Desktop; revise a pasta compartilhada antes de "
    "configurar.";
inline constexpr std::string_view kErrInstallationState =
    "E_INSTALLATION_STATE: estado anterior nao pode ser lido com seguranca";
inline constexpr std::string_view kErrBootstrapWorkflow =
    "E_BOOTSTRAP_WORKFLOW: perfil compartilhado nao foi identificado com seguranca";
inline constexpr std::string_view kErrDesktopPending =
    "E_BOOTSTRAP_DESKTOP_PENDING: uma instalacao ou atualizacao do Desktop ficou sem conclusao comprovada; a "
    "configuracao permanece bloqueada. Preserve os registros para verificar a recuperacao; nao apague a pendencia "
    "manualmente";
// kErrConfigurationCanceled uses the same code for a stop during the configuration. The code
// therefore does not tell whether files were touched; the sentence does.
inline constexpr std::string_view kErrSetupCanceled =
    "E_SETUP_CANCELED: a operação foi interrompida antes de aplicar a configuração. Execute o instalador novamente "
    "quando estiver pronto.";
// rewriteSentence returns this for the editor's invalid-TOML and too-large messages. StepSettings
// takes the code from the sentence itself to wrap the editor's error, so the prefix before the
// colon must stay in place.
inline constexpr std::string_view kErrConfigToml =
    "E_CONFIG_TOML: o config.toml do Codex não é um TOML válido; nada foi alterado. Corrija o arquivo e execute "
    "novamente.";
// The fallback for an editor error without a code of its own; an error that has a code is shown
// with its own text instead. Nothing was altered at that point, as the rewrite is a dry run on
// bytes already read.
inline constexpr std::string_view kErrConfigLayout =
    "E_CONFIG_LAYOUT: o config.toml do Codex não pode ser ajustado com segurança; nada foi alterado.";
inline constexpr std::string_view kErrCatalogURLMissing = "E_CATALOG_URL: endereço do catálogo remoto ausente";
inline constexpr std::string_view kErrCatalogSnapshotURL = "E_CATALOG_SNAPSHOT: endereço do catálogo divergente";
inline constexpr std::string_view kErrCatalogDefault = "E_CATALOG_DEFAULT: modelo padrão ausente do catálogo remoto";
inline constexpr std::string_view kErrFirstClientDiscovery =
    "E_DESKTOP_DISCOVERY: não foi possível confirmar os clientes instalados";
inline constexpr std::string_view kErrDesktopRecovery =
    "E_DESKTOP_RECOVERY: há uma atualização de histórico em andamento; o Desktop não foi aberto";
// A CLI that was found but did not answer in time is kept apart from a missing one, so that it is
// not taken as a reason to install another.
inline constexpr std::string_view kErrCliUnverified =
    "E_CLI_UNVERIFIED: o CLI do Codex foi encontrado, mas não respondeu à verificação de versão a tempo; nada foi "
    "instalado nem configurado.";
inline constexpr std::string_view kErrClientSelection = "E_CLIENT_SELECTION: selecao de cliente nao foi resolvida";
// This and the next text describe the check after an update: the selected client has to be found
// again before the installation may be called ready.
inline constexpr std::string_view kErrRequiredCLI =
    "E_REQUIRED_CLI_MISSING: o CLI selecionado nao foi confirmado apos a atualizacao; nao e possivel declarar a "
    "instalacao pronta";
inline constexpr std::string_view kErrRequiredDesktop =
    "E_REQUIRED_DESKTOP_MISSING: o Desktop selecionado nao foi confirmado apos a atualizacao; nao e possivel "
    "declarar a instalacao pronta";
inline constexpr std::string_view kErrDesktopEngine =
    "E_DESKTOP_ENGINE: o Desktop instalado não disponibilizou seu motor nativo";
inline constexpr std::string_view kCodeCatalogURLUnsupported = "E_CATALOG_URL_UNSUPPORTED";
inline constexpr std::string_view kCodeShutdownUnconfirmed = "E_SHUTDOWN_UNCONFIRMED";
inline constexpr std::string_view kWarnShutdown =
    "O fechamento completo não foi confirmado. A configuração continuará; um aplicativo antigo ainda aberto pode "
    "sobrescrevê-la ao sair.";
// Numbers 2 to 4 stand here, 1 further up and 5 to 7 in the next section. StepSettings shows 3,
// StepVerification 6 and StepLaunch 7.
inline constexpr std::string_view kProgressDiscovery = "[2/7] Identificando Windows e os clientes instalados...";
inline constexpr std::string_view kProgressSettings = "[3/7] Obtendo sua configuração com segurança...";
inline constexpr std::string_view kProgressClients = "[4/7] Preparando os clientes do Codex...";
inline constexpr std::string_view kTokenInstall = "CLIENT_INSTALL_NOTICE";
inline constexpr std::string_view kTokenRestart = "CLIENT_RESTART_NOTICE";
// Seven texts share E_CLI_LAUNCH, from a missing CLI to a failed start; a support record needs the
// sentence to tell them apart.
inline constexpr std::string_view kErrCLILaunchMissing = "E_CLI_LAUNCH: CLI independente não encontrado";
inline constexpr std::string_view kErrCLILaunchCanceled = "E_CLI_LAUNCH: instalação cancelada";
inline constexpr std::string_view kErrCLILaunchPath = "E_CLI_LAUNCH: caminho do CLI não foi validado";
inline constexpr std::string_view kErrCLILaunchExe = "E_CLI_LAUNCH: caminho inválido";
inline constexpr std::string_view kErrCLILaunchArgument = "E_CLI_LAUNCH: argumento inválido";
inline constexpr std::string_view kErrCLILaunchDir = "E_CLI_LAUNCH: pasta inválida";
inline constexpr std::string_view kErrCLILaunchFailed =
    "E_CLI_LAUNCH: não foi possível abrir o CLI com o ambiente configurado";
inline constexpr std::string_view kErrLaunchEnv = "E_LAUNCH_ENV: bloco de ambiente inválido";

// ---------- apply, verification and outcome ----------
inline constexpr std::string_view kProgressConfiguration =
    "[5/7] Fazendo backup e aplicando a configuração compartilhada...";
// Carries no number, so the count goes straight from 5 to 6 around it.
inline constexpr std::string_view kProgressHistory = "Preparando suas conversas existentes...";
inline constexpr std::string_view kProgressVerification = "[6/7] Verificando os clientes disponíveis...";
// StepLaunch shows this for the selection words "desktop" and "both" and the next text for the
// others, and does so before it looks at noOpen.
inline constexpr std::string_view kProgressOpenDesktop = "[7/7] Abrindo ChatGPT (Codex Desktop)...";
inline constexpr std::string_view kProgressOpenCLI = "[7/7] Abrindo Codex CLI...";
inline constexpr std::string_view kErrConfigurationCanceled =
    "E_SETUP_CANCELED: a configuração foi interrompida e não foi concluída. Execute o instalador novamente; ele "
    "verificará os arquivos e retomará a transação com segurança.";
inline constexpr std::string_view kSandboxConfiguredMessage =
    "Arquivos e ambiente simulados foram verificados; isto não é instalação na máquina principal.";
inline constexpr std::string_view kSandboxModelsPending = "A correção da seleção dos modelos não foi concluída.";
inline constexpr std::string_view kCodeRecoveryRequired = "E_THREAD_MIGRATION_RECOVERY_REQUIRED";
// DecideOutcome compares this with the Code of the migration report by equality and answers with
// kChatsNoSpace; a different spelling would fall through to the general chat texts.
inline constexpr std::string_view kCodeMigrationSpace = "E_THREAD_MIGRATION_SPACE";
inline constexpr std::string_view kCodeMigrationPartial = "E_THREAD_MIGRATION_PARTIAL";
inline constexpr std::string_view kHistoryRecovery =
    "A configuração foi preservada. Execute o instalador novamente para concluir a recuperação das conversas antes "
    "de abrir o Codex.";
// Starts with a colon, since it is appended to whatever names the problem.
inline constexpr std::string_view kWarnChatsSuffix =
    ": algumas conversas anteriores ainda precisam de verificação; configuração preservada.";
inline constexpr std::string_view kWarnModels =
    "A seleção de modelo de algumas conversas ainda precisa ser ajustada; execute novamente para retomar.";
// Added when loginState returns an error. The run carries on, and the login word that came with
// the error still decides the outcome.
inline constexpr std::string_view kWarnLogin = "O estado do login não pôde ser lido.";
inline constexpr std::string_view kSandboxProofsMessage =
    "A instalação principal não foi alterada; consulte as medições de cada verificação no relatório.";
// Added for a sandbox where the login is "chatgpt" and some proof is missing; without that login
// the warning is left out.
inline constexpr std::string_view kWarnSandboxIsolation =
    "Há verificações isoladas pendentes; sandbox não equivale a homologação.";
// StepVerification ends the run with this when the configuration is unproven or the broadcast
// unconfirmed. It says that no client was opened, so it must be returned before StepLaunch.
inline constexpr std::string_view kNotConfirmed =
    "A configuração foi aplicada, mas a configuração ou o ambiente não foram confirmados. O cliente não foi aberto; "
    "consulte os avisos. Nenhum logout foi feito.";
// Reported when the Desktop was opened without an environment block of its own: the user variables
// were written, but what the new process received was not observed.
inline constexpr std::string_view kNotMeasuredBroker =
    "Ambiente efetivo do Desktop aberto pelo broker do Windows; variáveis de usuário foram gravadas e transmitidas, "
    "mas a ativação não recebe bloco de ambiente explícito.";
// DecideOutcome chooses among three chat texts: lack of space first, then the follow-up for
// isolated failures, then the general pending text.
inline constexpr std::string_view kChatsNoSpace =
    "A configuração foi salva. Falta espaço para preparar as conversas. Libere espaço e execute novamente.";
inline constexpr std::string_view kChatsFollowup =
    "Seu Codex está configurado. Apenas os chats indicados abaixo precisam de atenção.";
inline constexpr std::string_view kChatsPending =
    "A configuração foi aplicada, mas a preparação de algumas conversas anteriores ficou pendente. Execute "
    "novamente para retomar; os backups disponíveis foram preservados.";
inline constexpr std::string_view kModelsPending =
    "A configuração foi aplicada, mas a seleção de modelo de algumas conversas ficou pendente. Execute novamente "
    "para retomar; o histórico foi preservado.";
inline constexpr std::string_view kReadyMessage =
    "Proxy, login ChatGPT e catálogo verificados. Sua configuração anterior está em backup.";
// Reached after a native error, with a missing proof despite a "chatgpt" login, or with a login
// word that is unknown to loginMissing.
inline constexpr std::string_view kVerificationPendingMessage =
    "A configuração foi aplicada e preservada, mas nem todas as verificações concluíram. Consulte o aviso; não foi "
    "feito logout.";
inline constexpr std::string_view kConfiguredMessage = "Configuração do proxy concluída com sucesso.";
inline constexpr std::string_view kWarnLoginPending =
    "Entre na sua conta ChatGPT no Codex para começar a usar. O proxy já está configurado e será usado após o "
    "login; não é necessário executar este instalador novamente.";
inline constexpr std::string_view kNotMeasuredLogin =
    "autenticação ChatGPT e inferência autenticada: usuário ainda não logado";

// ---------- repair and uninstall ----------
inline constexpr std::string_view kErrRepairChanged =
    "E_REPAIR_CHANGED: a configuração foi alterada durante o reparo. Execute novamente";
inline constexpr std::string_view kWarnStop = "Encerramento automatico precisou de verificacao adicional.";
inline constexpr std::string_view kRemovalPendingMessage =
    "A remocao nao terminou. Seus dados foram preservados; execute novamente para continuar.";
// A code without a sentence, since kRemovalPendingMessage carries the explanation and has no code.
inline constexpr std::string_view kWarnUninstallPending = "E_UNINSTALL_PENDING";
// Used when LeftChanged returns nothing, because it claims that login and conversations were kept.
inline constexpr std::string_view kRemovedMessage =
    "O Codex original, seu login e suas conversas foram mantidos. Reabra o aplicativo ou um novo terminal.";
// A removal that finished but could not give everything back: the head, one
// line per thing left as it is, then the closing line.
inline constexpr std::string_view kRemovedPartialHead =
    "A configuração do proxy foi removida, mas nem tudo voltou a ser como antes:";
// RemoveWindows puts a line break before this and before each left-over line, so none of these
// texts brings its own.
inline constexpr std::string_view kRemovedPartialTail = "Reabra o aplicativo ou um novo terminal.";
// The three auth.json texts answer to "auth.json", "auth.json:managed-key" and
// "auth.json:unavailable" in the removal report; a new word there needs its own branch in
// LeftChanged.
inline constexpr std::string_view kLeftAuthChanged =
    "- o login (auth.json) mudou depois da instalação e ficou como está.";
inline constexpr std::string_view kLeftAuthManagedKey =
    "- a chave de API que estava no auth.json era a chave do proxy e não foi restaurada.";
inline constexpr std::string_view kLeftAuthUnavailable = "- o login anterior (auth.json) não pôde ser restaurado.";
// The option name arrives with its quotation marks already added, so the format has none; the chat
// format below brings its own.
inline constexpr std::string_view kLeftConfigFormat =
    "- a opção %s do config.toml mudou depois da instalação e ficou como está.";
inline constexpr std::string_view kLeftProjectFormat =
    "- o arquivo de projeto %s mudou depois da instalação e ficou como está.";
// Stands for two codes, migration unavailable and the executable one. LeftChanged returns right
// after it, so no chat is named.
inline constexpr std::string_view kLeftChatsNoClient =
    "- as conversas continuam no proxy: sem o Codex instalado não foi possível devolvê-las. Execute a remoção de "
    "novo com o Codex instalado.";
// The placeholder takes the report's code, or E_THREAD_MIGRATION when there is none.
inline constexpr std::string_view kLeftChatsRetry =
    "- as conversas não puderam ser devolvidas agora (%s). Execute a remoção de novo para continuar.";
// Placeholders are filled by position, title or ID first and the code second, so a new wording has
// to keep that order.
inline constexpr std::string_view kLeftChatFormat = "- a conversa \"%s\" não pôde ser devolvida (%s).";
// Counts the chats beyond the eight that are named: 11 failures give eight lines and a 3 here.
inline constexpr std::string_view kLeftChatsMoreFormat =
    "- e mais %s conversa(s) que não puderam ser devolvidas; a lista completa está no relatório.";

}  // namespace vq::setup::text
