/*
 * Turns a command line into one search request and a plain-text listing. Run calls Query and sends
 * its text to stdout or its error to stderr. Query checks the arguments before any request, then
 * passes the body to Parse and the rows to Render. The fetch comes in as a function, so canned
 * pages can take the same path, and the output string is filled only after every step has
 * succeeded.
 */
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ferretkit/ferretkit.hpp"
#include "internal/base/console.hpp"
#include "internal/base/encoding.hpp"

namespace vq::reader {
namespace {

constexpr size_t kMaxQueryRunes = 1000;

const char kUsage[] = "Use: ferretkit.exe pages|images|snippets 'consulta' [1-8]";

// A decimal integer (optional sign) from 1 to 8.
bool ParseLimit(std::string_view s, int* out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Catches an empty string and a lone sign, neither of which has a digit to read.
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Accumulation stops once v reaches 1000, so v never exceeds 9999 and a 20-digit number cannot
    // overflow. The remaining characters must still be digits.
    if (v < 1000) v = v * 10 + (s[i] - '0');
  }
  if (negative) v = -v;
  if (v < 1 || v > kMaxRows) return false;
  *out = static_cast<int>(v);
  return true;
}

// Labels and line breaks are added outside TerminalSafe, which would turn a newline into the
// visible text \x0A.
std::string Render(std::string_view kind, std::string_view query, const std::vector<Row>& rows) {
  bool images = kind == "images";
  std::string out = images ? "Imagens para " : "Resultados para ";
  out += TerminalSafe(query);
  out += "\n";
  if (rows.empty()) out += "Nenhum resultado encontrado.\n";
  int n = 0;
  for (const Row& r : rows) {
    out += "\n" + std::to_string(++n) + ". " + TerminalSafe(r.title) + "\n";
    if (images) {
      out += "Imagem: " + TerminalSafe(r.image) + "\nFonte: " + TerminalSafe(r.link) + "\n";
      continue;
    }
    out += TerminalSafe(r.link) + "\n";
    if (kind == "snippets" && !r.snippet.empty()) out += TerminalSafe(r.snippet) + "\n";
  }
  return out;
}

}  // namespace

// A fetch puts this error in the one it returns, alone or joined with others, and Query finds it
// with base::Is to pick the message about the body.
const base::Error& ErrBodyUnreadable() {
  static const base::Error e = base::NewError("ferretkit: response body unreadable");
  return e;
}

base::Error Query(const std::vector<std::string>& args, std::string_view base_url, const Fetch& fetch,
                  std::string& out) {
  if (args.size() != 2 && args.size() != 3) return base::NewError(kUsage);
  const std::string& kind = args[0];
  if (kind != "pages" && kind != "images" && kind != "snippets") return base::NewError(kUsage);

  // The checks below see the cleaned text, so a query of blanks alone counts as empty.
  std::string query = Clean(base::ToValidUtf8(args[1]));
  if (query.empty() || base::CountRunes(query) > kMaxQueryRunes) return base::NewError("Consulta inválida.");

  int limit = kMaxRows;
  if (args.size() == 3 && !ParseLimit(args[2], &limit)) return base::NewError("Limite inválido.");

  std::string url(base_url);
  url += kind == "images" ? "/image/search?p=" : "/search?p=";
  url += QueryEscape(query);

  base::Result<Page> page = fetch(url);
  if (!page) {
    if (base::Is(page.error(), ErrBodyUnreadable())) {
      return base::WrapError("Resposta incompleta ou maior que 5 MiB.", page.error());
    }
    return base::WrapError(
        "A conexão segura com o buscador falhou. Verifique a rede e as permissões do projeto.", page.error());
  }
  if (page->status != 200) return base::NewError("O buscador retornou HTTP " + std::to_string(page->status) + ".");
  // Exactly kMaxBody bytes pass; one more fails.
  if (page->body.size() > kMaxBody) return base::NewError("Resposta incompleta ou maior que 5 MiB.");

  auto rows = Parse(page->body, kind == "images", limit);
  if (!rows) return rows.error();
  out = Render(kind, query, *rows);
  return {};
}

int Run(const std::vector<std::string>& args, std::string_view base_url, const Fetch& fetch) {
  std::string out;
  base::Error err = Query(args, base_url, fetch, out);
  if (err) {
    base::WriteStderr(err.Text() + "\n");
    return 1;
  }
  base::WriteStdout(out);
  return 0;
}

}  // namespace vq::reader
