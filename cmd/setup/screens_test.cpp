/*
 * Pins the exact Portuguese text and the order of lines on the setup screens. Small builders make
 * a complete or a failed Result, each test changes the few fields it is about, and a
 * RecordingTerminal collects the output. Line-producing functions are compared as whole lists,
 * while screen() runs renderResult from end to end and also counts colour restores. Where only
 * presence or position matters, the tests search the collected text instead of comparing all of
 * it.
 */
#include "cmd/setup/screens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/setup/fakes_test.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/probe/history_driver.hpp"

namespace vq::setup {
namespace {

using testing::RecordingTerminal;
using Lines = std::vector<std::string>;

// A complete desktop run that opened the client.
Result complete(std::string client = "desktop") {
  Result r = BaseResult(Options{});
  r.status = "PRONTO";
  r.exit_code = 0;
  r.stage = "complete";
  r.installation_complete = true;
  r.client = std::move(client);
  r.client_opened = true;
  r.shared_default_home = true;
  return r;
}

// A run that stopped in discovery; the installation is not marked complete, so the screens take
// the failure path.
Result failed(int code, std::string message) {
  Result r = BaseResult(Options{});
  r.status = "NÃO CONCLUÍDO";
  r.exit_code = code;
  r.stage = "discovery";
  r.message = std::move(message);
  return r;
}

fault::Detail detail(std::string op, std::string code, std::string message) {
  fault::Detail d;
  d.operation = std::move(op);
  d.kind = "error";
  d.code = std::move(code);
  d.message = std::move(message);
  // Set so that the line about an undetermined cause stays away unless a test asks for it.
  d.cause_known = true;
  return d;
}

// Renders one result and returns the text written.
std::string screen(const Options& o, const Result& r, std::string_view report = "", bool color = false) {
  RecordingTerminal t;
  t.color = color;
  renderResult(t, report, o, r, "https://127.0.0.1/");
  // A coloured screen is restored once, and once more if the usage notice is shown, because the
  // notice asks for colour itself. A plain terminal must see no restore.
  EXPECT_EQ(t.restores, color ? (shouldShowUsageNotice(o, r) ? 2 : 1) : 0);
  return t.out;
}

TEST(Banner, PlainAndInColour) {
  RecordingTerminal plain;
  writeBanner(plain);
  EXPECT_EQ(plain.out, "\n  >_ veltrasquimore\n     Configuração do Codex\n\n");
  RecordingTerminal colour;
  colour.color = true;
  writeBanner(colour);
  // Each coloured line closes its own colour before the newline, so nothing leaks into the next
  // line.
  EXPECT_EQ(colour.out, "\n\033[94m  >_ veltrasquimore\033[0m\n\033[94m     Configuração do Codex\033[0m\n\n");
  EXPECT_EQ(colour.restores, 1);
}

TEST(Banner, ModeLines) {
  RecordingTerminal t;
  writeSecondaryLine(t, modeLine(false, "0.1.0"));
  // The added space and tab must vanish: the text is trimmed before the two spaces are put in
  // front.
  writeSecondaryLine(t, " " + modeLine(true, "0.1.0") + "\t");
  EXPECT_EQ(t.out,
            "  Vamos desbloquear seu Codex.  0.1.0\n"
            "  Reparar Codex • 0.1.0 — usando a configuração existente, se disponível.\n");
}

// Each row would also satisfy a later case or differs from another by one field, so a changed
// order of the returns shows up here.
TEST(CustomerLines, FirstMatchingCaseWins) {
  Options none;
  Options diagnose;
  diagnose.diagnose = true;
  Options selfTest;
  selfTest.diagnosticsSelfTest = true;

  Result uninstall = complete();
  uninstall.stage = "uninstall";
  uninstall.status = "PROXY REMOVIDO";
  uninstall.message = "Proxy removido.";
  Result canceled = uninstall;
  // Copied from the removal result, so the stage must change; with "uninstall" the removal lines
  // would win over the cancellation.
  canceled.stage = "preflight";
  canceled.canceled_by_user = true;
  Result sandbox = complete();
  sandbox.sandbox = true;
  sandbox.status = "SANDBOX CONFIGURADA";
  // The diagnose head needs exit code 0, which is set here explicitly.
  Result diag = BaseResult(Options{});
  diag.exit_code = 0;
  // The installation is saved but verification failed with 11, so the head says pending and the
  // stage and message follow. The client is not open and a login is pending, which adds the line
  // on opening Codex and the two on logging in.
  Result pending = complete("both");
  pending.exit_code = 11;
  pending.stage = "verification";
  // The key-shaped word must come out as [REDACTED], which shows that the message passes the
  // scrubber.
  pending.message = "E_VERIFY: falhou sk-live-9f8e7d6c5b4a39281706f5e4d3";
  pending.client_opened = false;
  pending.login_pending = true;
  Result noOpenRun = complete("both");
  noOpenRun.client_opened = false;
  Result launchFailed = complete("both");
  launchFailed.client_opened = false;
  launchFailed.client_launch_failed = true;
  Result followup = complete("both");
  followup.chat_followup_only = true;
  // Even with code 11 no stage or message line is expected, since only chats are left to follow
  // up.
  followup.exit_code = 11;

  Options noOpen;
  noOpen.noOpen = true;
  Options removal;
  removal.uninstall = true;
  struct Case {
    const char* name;
    Options opts;
    Result r;
    Lines want;
  };
  // Most rows use "both" or a result that returns early, which keeps the client instructions out
  // of the expected lines.
  const Case cases[] = {
      {"uninstall before canceled", none, [&] { Result c = uninstall; c.canceled_by_user = true; return c; }(),
       {"PROXY REMOVIDO", "Proxy removido."}},
      {"canceled", none, canceled,
       {"Tudo bem — instalação cancelada.", "Nenhum programa foi instalado e sua configuração não foi alterada."}},
      {"removal canceled", removal, canceled,
       {"Tudo bem — remoção cancelada.", "O proxy não foi removido e nada foi alterado."}},
      {"sandbox", none, sandbox,
       {"SANDBOX CONFIGURADA", "Execução isolada. Consulte o relatório para as verificações realizadas."}},
      {"diagnose", diagnose, diag,
       {"Diagnóstico concluído.",
        "Nenhuma alteração foi realizada. Use --json ou --details para os dados de suporte."}},
      {"pending with login", none, pending,
       {"Configuração salva — verificação pendente", "Etapa: verification", "E_VERIFY: falhou [REDACTED]",
        "Abra o Codex para começar.", "Entre na sua conta ChatGPT no Codex para começar a usar.",
        "O proxy já está configurado e será usado após o login; não é necessário executar este instalador "
        "novamente."}},
      {"no-open", noOpen, noOpenRun, {"Tudo pronto!", "Seu Codex está configurado.", "Abra o Codex para começar."}},
      {"launch failed", none, launchFailed,
       {"Tudo pronto!", "Seu Codex está configurado.",
        "Não foi possível abrir o Codex automaticamente. Você pode abri-lo normalmente."}},
      {"chat follow-up", none, followup, {"Seu Codex está configurado.", "O Codex foi aberto para você."}},
      {"failure without message", none, failed(20, ""),
       {"Não foi possível concluir", "Etapa: discovery",
        "E_SETUP_FAILED: a execução não retornou um resultado completo"}},
      {"elevated before platform", none, failed(21, "E_ELEVATED: token elevado"),
       {"Não foi possível concluir", "Etapa: discovery", "E_ELEVATED: token elevado",
        "Abra o instalador normalmente, sem escolher 'Executar como administrador'."}},
  };
  // The row name is printed on failure, since the compared lists alone would not tell which case
  // broke.
  for (const Case& c : cases) EXPECT_EQ(customerResultLines(c.opts, c.r), c.want) << c.name;
  // The self-test's sandbox result is no plain sandbox screen.
  EXPECT_EQ(customerResultLines(selfTest, sandbox), (Lines{"Tudo pronto!", "Seu Codex está configurado.",
                                                           "O Codex foi aberto para você.",
                                                           "Somente o Desktop foi encontrado. O CLI é opcional."}));
}

TEST(CustomerFailure, Hints) {
  struct Case {
    int code;
    const char* message;
    std::string_view want;
  };
  // The first two cases share code 21 and differ only in the message, which proves that E_ELEVATED
  // is looked at before the platform code. The last one has no known code and must give no hint.
  for (const Case& c : {Case{21, "E_ELEVATED: x", text::kHintElevated}, Case{21, "E_WINDOWS_VERSION: x", text::kHintPlatform},
                        Case{22, "E_BUSY: x", text::kHintBusy}, Case{20, "E_BOOTSTRAP_DISK: x", text::kHintDisk},
                        Case{20, "E_BOOTSTRAP_METADATA: x", text::kHintDownload},
                        Case{20, "E_BOOTSTRAP_DOWNLOAD: x", text::kHintDownload}, Case{20, "E_OTHER: x", ""}}) {
    EXPECT_EQ(customerFailure(failed(c.code, c.message)), c.want) << c.message;
  }
}

TEST(CLIInstructions, ByClientAndHome) {
  Result managed = complete("cli");
  managed.host.emplace();
  managed.host->CLISource = "managed";
  // The apostrophe checks the quoting of the PowerShell command, where it has to appear doubled.
  managed.host->StandaloneCLIPath = "C:\\Users\\d'arc\\codex.exe";
  EXPECT_EQ(customerCLIInstructions(managed),
            (Lines{"O Desktop não foi encontrado. A instalação dele é opcional.",
                   "Para abrir depois, procure \"Codex CLI (veltrasquimore)\" no menu Iniciar.",
                   "Se não encontrar o atalho, execute no PowerShell:", "& 'C:\\Users\\d''arc\\codex.exe'",
                   "Se instalar o Codex Desktop depois, esta configuração também será usada."}));
  Result standalone = complete("cli");
  // With the installation incomplete, the line about the missing Desktop is left out.
  standalone.installation_complete = false;
  standalone.host.emplace();
  standalone.host->CLISource = "npm";
  // A Desktop on the host also removes the line about installing one later, so a single line
  // remains.
  standalone.host->Desktop.emplace();
  EXPECT_EQ(customerCLIInstructions(standalone), (Lines{"Para usar depois, abra o Codex no seu terminal."}));
  // No host data is set here; the instructions then fall back to the terminal wording instead of
  // reading the empty host.
  Result custom = complete("cli");
  custom.shared_default_home = false;
  EXPECT_EQ(customerCLIInstructions(custom),
            (Lines{"O Desktop não foi encontrado. A instalação dele é opcional.",
                   "Para usar depois, abra o Codex no seu terminal.",
                   "Esta configuração usa a pasta personalizada do seu Codex."}));
  // With both clients present there is nothing to explain.
  EXPECT_EQ(customerCLIInstructions(complete("both")), Lines{});
}

// The short block appears for a CLI run too, followed by the CLI instructions, each indented by
// two spaces.
TEST(MinimalSuccess, MarksAndGateway) {
  Result r = complete("cli");
  r.gateway.emplace();
  r.gateway->HTTPStatus = 200;
  r.gateway->Completed = true;
  r.gateway->HasText = true;
  EXPECT_EQ(screen(Options{}, r),
            "\n  [OK] Conexão verificada\n  [OK] Configuração aplicada\n  [OK] Codex aberto\n\n"
            "  Tudo pronto. Pode começar.\n"
            "  O Desktop não foi encontrado. A instalação dele é opcional.\n"
            "  Para usar depois, abra o Codex no seu terminal.\n"
            "  Se instalar o Codex Desktop depois, esta configuração também será usada.\n");
  // A gateway answer without text loses the connection mark, but the other marks stay. The
  // coloured terminal also swaps [OK] for the check mark.
  r.gateway->HasText = false;
  EXPECT_TRUE(screen(Options{}, r, "", true).starts_with("\n  ✓ Configuração aplicada\n"));
}

// Goes through the blocks that are shown under conditions: marks, notice, guide, support lines and
// warnings.
TEST(ResultScreen, VisibilityRows) {
  Options noOpen;
  noOpen.noOpen = true;
  Result r = complete("both");
  // Nothing was opened, so neither the short block nor the usage notice may appear.
  r.client_opened = false;
  r.completion_guide.emplace();
  // A report id and a report path are both given, yet neither may be printed, because the run
  // ended with code 0 and details were not asked for.
  r.report_id = "vq-1";
  const std::string noOpenScreen = screen(noOpen, r, "C:\\r.json");
  EXPECT_NE(noOpenScreen.find("Abra o Codex para começar.\n"), std::string::npos);
  EXPECT_EQ(noOpenScreen.find("[OK]"), std::string::npos);
  EXPECT_EQ(noOpenScreen.find("AVISO"), std::string::npos);
  EXPECT_EQ(noOpenScreen.find("Protocolo"), std::string::npos);
  EXPECT_EQ(noOpenScreen.find("Diagnóstico para o suporte"), std::string::npos);
  // A guide that was not dispatched prints its address.
  EXPECT_NE(noOpenScreen.find("\n\nA configuração está pronta. Guia de uso: https://127.0.0.1/\n"), std::string::npos);

  Result opened = complete("both");
  const std::string withNotice = screen(Options{}, opened, "", true);
  // The blank line, then yellow: the notice opens with a coloured paragraph.
  EXPECT_NE(withNotice.find("\n\n\033[93m  AVISO - CODEX DESKTOP\033[0m\n"), std::string::npos);
  // This paragraph begins directly after the blank line with no colour code, so it lies beyond the
  // three coloured ones.
  EXPECT_NE(withNotice.find("\n\n  Para gerar imagens, peça no chat normal do modo Codex.\n"), std::string::npos);
  EXPECT_NE(withNotice.find("\033[93m  e envie esse resumo em um novo chat no modo Codex.\033[0m\n"), std::string::npos);
  opened.completion_guide.emplace();
  opened.completion_guide->Dispatched = true;
  // The guide line has to come after the notice, and a dispatched guide is confirmed without its
  // address.
  EXPECT_TRUE(screen(Options{}, opened).ends_with(
      "  conta ChatGPT e precisam ser evitadas.\n\nGuia de uso enviado ao seu navegador padrão.\n"));

  Result login = complete("both");
  // The client did open, but a pending login must still rule out the short block and bring the
  // login lines.
  login.login_pending = true;
  const std::string loginScreen = screen(Options{}, login);
  EXPECT_EQ(loginScreen.find("[OK]"), std::string::npos);
  EXPECT_NE(loginScreen.find("Entre na sua conta ChatGPT"), std::string::npos);

  Result elevated = failed(21, "E_ELEVATED: token elevado");
  elevated.report_id = "vq-2";
  elevated.warnings = {"aviso sk-live-9f8e7d6c5b4a39281706f5e4d3"};
  // Compared whole, so it also fixes the order: hint, warning, report id, report path. The
  // key-shaped word in the warning is redacted on the way.
  EXPECT_EQ(screen(Options{}, elevated, "C:\\r.json"),
            "\nNão foi possível concluir\nEtapa: discovery\nE_ELEVATED: token elevado\n"
            "Abra o instalador normalmente, sem escolher 'Executar como administrador'.\n"
            "Detalhe: aviso [REDACTED]\nProtocolo: vq-2\nDiagnóstico para o suporte: C:\\r.json\n");
}

// Exit code 0 would normally hide the cause, the warning and the support lines; details mode must
// show all of them.
TEST(ResultScreen, DetailsShowEverything) {
  Options details;
  details.details = true;
  Result r = complete("both");
  r.message = "Configuração concluída.";
  r.technical_details = {detail("discovery.desktop", "E_X", "E_X: algo")};
  r.warnings = {"Modo offline."};
  r.report_id = "vq-3";
  r.workspace_network = "enabled";
  r.desktop_download_url = "https://example.invalid/desktop";
  // Needed for the line that asks to run the setup again after the download; it also keeps the
  // usage notice off this screen.
  r.installation_complete = false;
  EXPECT_EQ(screen(details, r, "C:\\r.json"),
            "\nPRONTO\nEtapa: complete\nConfiguração concluída.\n"
            "Operação: discovery.desktop | Código: E_X\nE_X: algo\n"
            "Busca web: internet ativada para todos os comandos em workspace-write.\n"
            "Detalhe: Modo offline.\nProtocolo: vq-3\n"
            "Download do Codex Desktop: https://example.invalid/desktop\n"
            "Depois de instalar o Desktop, execute este configurador novamente.\n"
            "Diagnóstico para o suporte: C:\\r.json\n");
}

TEST(ResultScreen, ChatFollowUpLinesAfterTheHead) {
  Result r = complete("both");
  // A nonzero code together with chat_followup_only: the head still says configured, and the chat
  // lines come right below it.
  r.exit_code = 11;
  r.chat_followup_only = true;
  r.thread_migration.emplace();
  r.thread_migration->Code = "E_THREAD_MIGRATION_PARTIAL";
  r.thread_migration->Failed = 1;
  r.thread_migration->Migrated = 1;
  probe::ThreadMigrationEntry e;
  e.Title = "Meu chat";
  e.ID = "019a0000-0000-7000-8000-000000000001";
  e.Status = "preserved";
  e.Code = "E_THREAD_MIGRATION_CHAT";
  r.thread_migration->Entries = {e};
  // The expected first line comes from the same function that the screen uses, so this test fixes
  // where the lines appear and leaves their wording to that function.
  const auto lines = probe::ChatFollowupLines(*r.thread_migration);
  // Must stop the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(screen(Options{}, r).find("O Codex foi aberto para você.\n" + lines.front() + "\n  • Meu chat\n"),
            std::string::npos);
}

// A removal canceled in the menu: what was canceled and that nothing changed,
// nothing about installing the desktop app, no support lines.
TEST(ResultScreen, CanceledRemoval) {
  Options removal;
  removal.uninstall = true;
  Result r = BaseResult(removal);
  r.status = "CANCELADO";
  r.message = "Nada alterado.";
  // The nonzero code, the report id and the report path would bring support lines for a failure;
  // the cancellation has to hold them back.
  r.exit_code = 13;
  r.stage = "preflight";
  r.canceled_by_user = true;
  r.report_id = "vq-3";
  EXPECT_EQ(screen(removal, r, "C:\\r.json"),
            "\nTudo bem — remoção cancelada.\nO proxy não foi removido e nada foi alterado.\n");
}

TEST(ResultScreen, DeliveryLines) {
  Result r = failed(20, "E_X: falhou");
  r.report_id = "vq-4";
  r.diagnostic_delivery.emplace();
  r.diagnostic_delivery->status = "pending";
  r.diagnostic_delivery->code = "E_REPORT_HTTP";
  r.diagnostic_delivery->http_status = 503;
  // The delivery cause carries a key-shaped word of its own, so it must be scrubbed separately
  // from the result message.
  r.diagnostic_delivery->cause = detail("report", "E_REPORT_HTTP", "E_REPORT_HTTP: 503 sk-live-9f8e7d6c5b4a39281706f5e4d3");
  r.diagnostic_delivery->local_pending = true;
  EXPECT_TRUE(screen(Options{}, r).ends_with(
      "Protocolo: vq-4\nEnvio do relatório pendente: E_REPORT_HTTP (HTTP 503).\n"
      "Causa do envio: E_REPORT_HTTP: 503 [REDACTED]\n"
      "Uma cópia ficou salva para nova tentativa na próxima execução.\n"));
  // Replaces the whole record, so that no field of the pending delivery is left for the second
  // half.
  r.diagnostic_delivery = diagnostics::Delivery{};
  r.diagnostic_delivery->status = "received";
  EXPECT_TRUE(screen(Options{}, r).ends_with("Protocolo: vq-4\nRelatório recebido pelo suporte.\n"));
}

TEST(TechnicalDetails, RecordsCausesProcessesAndTheLimit) {
  fault::Detail proc = detail("client-update", "E_NPM", "E_NPM: falhou");
  proc.cause_known = false;
  // The first cause repeats the message and must not be printed; only the second may show up.
  proc.causes = {{"*errors.errorString", "E_NPM: falhou"}, {"*os.PathError", "acesso negado"}};
  // No exit code is set, so the line has to say it is unavailable while the timeout reads true.
  proc.process.emplace();
  proc.process->executable = "npm.cmd";
  proc.process->timed_out = true;
  proc.process->stderr_text = "erro";
  proc.process->stdout_text = "saída";
  proc.process->output_truncated = true;
  RecordingTerminal t;
  renderTechnicalDetails(t, {proc});
  EXPECT_EQ(t.out,
            "Operação: client-update | Código: E_NPM\n"
            "Causa original não determinada; dados disponíveis:\nE_NPM: falhou\n"
            "  Causa (*os.PathError): acesso negado\n"
            "  Processo: npm.cmd | saída: indisponível | timeout: true | cancelado: false\n"
            "  stderr: erro\n  saída do componente: saída\n  Saída limitada em tamanho.\n");

  // One record more than the limit of eight: op0 to op7 are printed, and op8 gives way to the
  // closing line about the report.
  std::vector<fault::Detail> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(detail("op" + std::to_string(i), "E_" + std::to_string(i), "E_" + std::to_string(i) + ": m"));
  RecordingTerminal many;
  renderTechnicalDetails(many, nine);
  EXPECT_NE(many.out.find("Operação: op7 |"), std::string::npos);
  EXPECT_EQ(many.out.find("op8"), std::string::npos);
  EXPECT_TRUE(many.out.ends_with("E_7: m\nOutras causas estão no relatório de suporte.\n"));
}

// Child output and server messages reach the screen only through the
// scrubber: their control characters arrive as spaces.
TEST(ResultScreen, OutsideTextCarriesNoControlCharacters) {
  // Puts escape, bell, carriage return, delete and the two-byte C1 control U+009B into one text.
  // The literal is split after 9b, since the hex escape would otherwise take in the 2 that
  // follows.
  const std::string hostile = "E_HTTP: 500 \033[31mvermelho\a\r\x7f\xc2\x9b" "2J fim";
  Result r = failed(20, hostile);
  // Without a report id the delivery block is skipped, and its cause would go untested.
  r.report_id = "vq-5";
  fault::Detail d = detail("gateway", "E_HTTP", hostile);
  d.causes = {{"base::TextNode", "corpo \033]0;titulo\a"}};
  d.process.emplace();
  // The executable name is hostile too, because it is printed with no Scrub at that spot and
  // depends on the list having been cleaned before.
  d.process->executable = "codex\033[2J.exe";
  d.process->stderr_text = "stderr \033[31m";
  d.process->stdout_text = "stdout \b\b\b";
  r.technical_details = {d};
  r.warnings = {"aviso \033[5m"};
  r.diagnostic_delivery = diagnostics::Delivery{};
  r.diagnostic_delivery->status = "pending";
  r.diagnostic_delivery->cause = detail("diagnostics.receipt", "E_REPORT_HTTP", "recibo \033[31m");
  Options details;
  details.details = true;
  // Customer mode and details mode build the head differently, so the same result is put through
  // both.
  for (const Options& o : {Options{}, details}) {
    const std::string out = screen(o, r, "C:\\r.json");
    // The harmless word must survive; a screen that dropped the message altogether would pass the
    // other checks.
    EXPECT_NE(out.find("vermelho"), std::string::npos) << out;
    for (char c : out) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 || c == '\n') << static_cast<int>(b) << " in " << out;
      EXPECT_NE(b, 0x7F) << out;
    }
    // The byte loop cannot catch this one: C2 and 9B are both above 0x20 and neither is 0x7F.
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  }
}

TEST(TechnicalDetails, UnresolvedLeavesOutWhatTheRunSettled) {
  Result r = complete("both");
  r.exit_code = 11;
  r.thread_migration.emplace();
  r.thread_migration->Complete = true;
  const fault::Detail keep = detail("verification", "E_V", "E_V: x");
  // Five records belong to steps the run got past, and the last two are equal. Only one copy of
  // keep may remain.
  r.technical_details = {detail("discovery.desktop", "E_D", "E_D: x"), detail("bootstrap.npm", "E_B", "E_B: x"),
                         detail("client-launch", "E_L", "E_L: x"), detail("desktop-launch.direct", "E_L", "E_L: x"),
                         detail("history-migration", "E_H", "E_H: x"), keep, keep};
  EXPECT_EQ(unresolvedCustomerDetails(r), std::vector<fault::Detail>{keep});
  r.installation_complete = false;
  r.client_opened = false;
  r.thread_migration->Complete = false;
  // With nothing settled any more, all seven records count except the repeated keep, which leaves
  // six.
  EXPECT_EQ(unresolvedCustomerDetails(r).size(), 6u);
}

}  // namespace
}  // namespace vq::setup
