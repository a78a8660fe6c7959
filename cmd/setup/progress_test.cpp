/*
 * Checks the wording of raw lines and the exact bytes that reach the terminal. The display tests
 * send lines through a CustomerDisplay into a real Display whose output is gathered in a string,
 * and call Finish before comparing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/setup/progress.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {
namespace {

TEST(CustomerProgress, Wording) {
  struct Row {
    std::string raw, want;
  };
  // The last rows cover near misses: a step number above 7, a notice with a trailing space
  // (notices must match exactly), an unknown line and an empty one all give "".
  const std::vector<Row> rows = {
      {"Não abra seu Codex enquanto a configuração não terminar.",
       "Não abra seu Codex enquanto a configuração não terminar."},
      {"[1/7] gateway: sondando modelo", "[1/7] Verificando sua chave..."},
      {"[2/7]", "[2/7] Preparando..."},
      {"[3/7] catálogo remoto", "[3/7] Carregando..."},
      {"[4/7] x", "[4/7] Configurando..."},
      {"[5/7] conversas 3/10", "[5/7] Aplicando ajustes..."},
      {"[6/7] x", "[6/7] Conferindo..."},
      {"[7/7] x", "[7/7] Finalizando..."},
      {"[8/7] x", ""},
      {"Aguardando o Codex fechar", "  Ainda estamos preparando tudo. Isso pode levar alguns minutos."},
      {"Baixando componente oficial: codex 12 MB", "  Ainda estamos preparando tudo. Isso pode levar alguns minutos."},
      {"CLIENT_RESTART_NOTICE", "  O Codex será reiniciado; tarefas em andamento podem ser interrompidas."},
      {"CLIENT_INSTALL_NOTICE", "  Nenhum cliente encontrado. Instalando o Codex CLI oficial..."},
      {"CLIENT_INSTALL_NOTICE ", ""},
      {"gateway: 200", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(CustomerProgress(row.raw), row.want) << row.raw;
}

// The output callback captures this, so a Screen must stay where it was built; a copy's ui would
// still write into the first one's err.
struct Screen {
  std::string err;
  std::shared_ptr<terminalprogress::Display> ui = std::make_shared<terminalprogress::Display>(
      [this](std::string_view s) { err += s; }, std::string(kLivePrefix), [] { return 79; });
};

// Both "[2/7]" lines become the same text and appear once, as does the repeated notice. The
// percentage redraws the live line after "\r", and the next visible line ends it with "\n".
TEST(CustomerDisplay, CollapsesRawLinesAndKeepsTheLiveLine) {
  Screen s;
  CustomerDisplay d(s.ui, Options{});
  d.Write("[2/7] descoberta");
  d.Write("[2/7] trava");
  d.Write("[5/7] conversas");
  d.Write("histórico: família 1");  // shown to nobody; the live line stays
  d.Percent(40);
  d.Write("CLIENT_RESTART_NOTICE");
  d.Write("CLIENT_RESTART_NOTICE");
  d.Finish();
  EXPECT_EQ(s.err,
            "[2/7] Preparando...\n[5/7] Aplicando ajustes...\r[5/7] Aplicando ajustes...  40%\n"
            "  O Codex será reiniciado; tarefas em andamento podem ser interrompidas.\n");
}

// Notice codes come out untranslated here. The number is padded to the same width as in the test
// above, so 3 gets one more space than 40.
TEST(CustomerDisplay, DetailsShowRawLines) {
  Screen s;
  Options o;
  o.details = true;
  CustomerDisplay d(s.ui, o);
  d.Write("CLIENT_INSTALL_NOTICE");
  d.Write("[5/7] conversas");
  d.Percent(3);
  d.Finish();
  EXPECT_EQ(s.err, "CLIENT_INSTALL_NOTICE\n[5/7] conversas\r[5/7] conversas   3%\n");
}

// With both options set nothing may appear, even though Finish still reaches the display.
TEST(CustomerDisplay, JsonShowsNothing) {
  Screen s;
  Options o;
  o.json = true;
  o.details = true;
  CustomerDisplay d(s.ui, o);
  d.Write("[5/7] conversas");
  d.Percent(50);
  d.Finish();
  EXPECT_EQ(s.err, "");
}

}  // namespace
}  // namespace vq::setup
