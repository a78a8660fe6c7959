/*
 * Checks the embedded skill files as plain text: a table gives, for each file, strings that must
 * occur and strings that must not. Nothing is run or parsed, so a match says only that the
 * characters are there, not where or how often. String checks do not stop at a failure, so one run
 * reports the whole table, with file and string named. A final pass holds the PowerShell script to
 * bytes below 0x80 and stops at the first that is not.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/ferretkit/skillset.hpp"

namespace vq::ferretkit {
namespace {

const std::string kGlobe = "\xF0\x9F\x8C\x90\xEF\xB8\x8E";  // U+1F310 U+FE0E

// A missing file is reported here and then read as empty text, so the caller goes on: its
// `present` strings fail as well, while its `absent` strings pass for want of text.
std::string text(std::string_view name) {
  auto file = Embedded(name);
  EXPECT_TRUE(file.has_value()) << name;
  return file ? std::string(*file) : std::string();
}

// The fixed lines that the agent and the user see, and no construct that
// would let a query become code.
TEST(Bundle, TextsCarryTheFixedLines) {
  struct Case {
    std::string file;
    std::vector<std::string> present;
    // Matched as bare substrings, also inside comments and longer words: "eval" in the search.sh
    // list would trip on "evaluate", while "eval(" in the search.mjs list would not.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"bundle/SKILL.md",
       {"---\nname: ferretkit\ndescription: ", "# " + kGlobe + " ferretkit", "Pesquisando por", "Pesquisando imagens de",
        "-Query", "-Limit", "-Images", "-Snippets", "searchText", "429"},
       {}},
      {"bundle/SKILL.windows.md",
       {"---\nname: ferretkit\ndescription: ", "# " + kGlobe + " ferretkit", "scripts\\ferretkit.exe", "pages",
        "images", "snippets", "Yahoo! JAPAN", "scripts\\search.mjs", "429"},
       {}},
      {"bundle/agents/openai.yaml",
       {"interface:\n", "display_name: \"" + kGlobe + " ferretkit\"", "short_description:", "default_prompt:",
        "$ferretkit"},
       {}},
      {"bundle/scripts/search.mjs",
       {"export function parseResults", "export function formatResult", "export async function search(",
        "export async function searchText", "'Resultados para '", "'Imagens para '", "'Imagem: '", "'\\nFonte: '",
        "'O buscador retornou HTTP '", "'Nenhum resultado encontrado.\\n'", "'Não foi possível concluir a busca. '",
        "redirect: 'manual'", "credentials: 'omit'", "/image/search?p=", "/search?p="},
       {"eval(", "new Function", "child_process"}},
      {"bundle/scripts/parser.cjs",
       {"module.exports", "function run(argv)", "'Resultados para '", "'Imagens para '", "'Nenhum resultado encontrado.",
        "'O buscador retornou HTTP '"},
       {"eval(", "new Function", "doShellScript"}},
      {"bundle/scripts/search.ps1",
       {"[string]$Query", "[switch]$Images", "[switch]$Snippets", "AllowAutoRedirect = $false",
        "UseCookies = $false", "'Resultados para '", "'Imagens para '", "'Imagem: '", "Fonte: ",
        "'O buscador retornou HTTP '"},
       {"Invoke-Expression", "iex ", "Invoke-WebRequest", "Start-Process", "& $"}},
      {"bundle/scripts/search.sh",
       {"--data-urlencode \"p=$cleaned\"", "--max-time 14", "--proto '=https'", "osascript -l JavaScript"},
       {"eval", "curl -L", "--location"}},
  };
  for (const auto& c : cases) {
    const std::string t = text(c.file);
    for (const auto& s : c.present) EXPECT_NE(t.find(s), std::string::npos) << c.file << " lacks " << s;
    for (const auto& s : c.absent) EXPECT_EQ(t.find(s), std::string::npos) << c.file << " has " << s;
  }
  // Windows PowerShell 5.1 reads a script without byte-order mark in the ANSI
  // code page: the script stays ASCII.
  for (unsigned char ch : text("bundle/scripts/search.ps1")) ASSERT_LT(ch, 0x80);
}

}  // namespace
}  // namespace vq::ferretkit
