/*
 * Runs Query end to end against canned responses and compares its error and output text with exact
 * strings or fixture files. Each test fills a Canned with a status, body or error, and RunQuery
 * passes its fetch function to Query. The addresses recorded in Canned then show whether a request
 * was made and how the query was encoded. No test here touches the network.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ferretkit/ferretkit.hpp"
#include "cmd/ferretkit/testutil_test.hpp"

namespace vq::reader {
namespace {

using testing::ReadFixture;

constexpr const char* kBase = "https://search.yahoo.co.jp";

// A fetch that answers every GET with one canned page and records the address.
struct Canned {
  long status = 200;
  std::string body;
  base::Error error;
  std::vector<std::string> urls;

  // The returned function captures this by pointer, so the Canned must outlive it and must not be
  // moved meanwhile. Changes to status, body or error between two runs take effect in the next
  // one.
  Fetch AsFetch() {
    return [this](const std::string& url) -> base::Result<Page> {
      // The address is recorded before the error check, so failed requests are counted as well.
      urls.push_back(url);
      if (error) return base::Fail(error);
      return Page{status, body};
    };
  }
};

struct Outcome {
  std::string err;
  std::string out;
};

// Takes the Canned by reference, so the test can read the recorded addresses afterwards. An empty
// err in the result means that Query succeeded.
Outcome RunQuery(Canned& c, const std::vector<std::string>& args) {
  Outcome o;
  base::Error e = Query(args, kBase, c.AsFetch(), o.out);
  o.err = e.Text();
  return o;
}

// The snippets case passes three blanks between the words, so it also covers the query cleaning
// that precedes the heading.
TEST(QueryTest, PrintsEachKindOfCannedPageByteForByte) {
  struct Case {
    std::vector<std::string> args;
    const char* page;
    const char* expected;
  } cases[] = {
      {{"pages", "gato preto"}, "web.html", "web_pages.txt"},
      {{"snippets", "gato   preto", "8"}, "web.html", "web_snippets.txt"},
      {{"images", "gato"}, "images.html", "images.txt"},
      {{"snippets", "teste"}, "hostile.html", "hostile_snippets.txt"},
  };
  for (const auto& c : cases) {
    Canned canned;
    canned.body = ReadFixture(c.page);
    Outcome o = RunQuery(canned, c.args);
    EXPECT_EQ(o.err, "") << c.page;
    EXPECT_EQ(o.out, ReadFixture(c.expected)) << c.page << " " << c.args[0];
    // One search must cost exactly one request.
    ASSERT_EQ(canned.urls.size(), 1u);
  }
}

TEST(QueryTest, HostilePageSendsNoTerminalControls) {
  Canned canned;
  canned.body = ReadFixture("hostile.html");
  Outcome o = RunQuery(canned, {"snippets", "teste"});
  ASSERT_EQ(o.err, "");
  // The loop variable is unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
  // char and fail the 0x20 comparison.
  for (unsigned char c : o.out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << int(c);
  }
  // These controls take several bytes in UTF-8, each of them 0x80 or higher, so the byte loop
  // above cannot notice them. They are searched for as whole sequences instead.
  for (const char* bad : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069",
                          "\u009b"}) {
    EXPECT_EQ(o.out.find(bad), std::string::npos);
  }
  EXPECT_EQ(o.out.find("evil.example"), std::string::npos);
}

// Covers the marks both as entities and as raw UTF-8. They must arrive unescaped, unlike the
// embedding and override controls, which TerminalSafe spells out.
TEST(QueryTest, DirectionMarksStayInTitlesAndSnippets) {
  Canned canned;
  canned.body =
      "<div id=\"web\"><ol><li><a href=\"https://example.com/\">a&lrm;b&rlm;c</a><div>d&#x61C;e\u200ef</div>"
      "</li></ol></div>";
  Outcome o = RunQuery(canned, {"snippets", "x"});
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(o.out, "Resultados para x\n\n1. a\u200eb\u200fc\nhttps://example.com/\nd\u061ce\u200ef\n");
}

TEST(QueryTest, LimitCutsTheList) {
  Canned canned;
  canned.body = ReadFixture("web.html");
  Outcome o = RunQuery(canned, {"pages", "gato preto", "2"});
  EXPECT_EQ(o.out,
            "Resultados para gato preto\n\n1. Primeiro resultado & mais\nhttps://example.com/a?x=1&y=2\n"
            "\n2. Sem trecho\nhttp://EXAMPLE.net/sem-trecho\n");
  // The same Canned is reused with another body, which works because the fetch reads the body at
  // call time.
  canned.body = ReadFixture("images.html");
  o = RunQuery(canned, {"images", "gato", "1"});
  EXPECT_EQ(o.out,
            "Imagens para gato\n\n1. Gato preto & branco\nImagem: https://img.example.com/gato.jpg\n"
            "Fonte: https://fotos.example.com/gato\n");
}

// Traces cleaning and escaping together: in the first case tabs, newlines and outer blanks shrink
// to one inner blank, which becomes a plus sign. In the last case the direction marks are kept and
// percent-encoded, while the trailing U+202E counts as a separator and disappears with the blank
// before it.
TEST(QueryTest, AddressCarriesTheCleanedEscapedQuery) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::string heading;
  } cases[] = {
      {{"pages", "  gato \t preto\n\n "}, "https://search.yahoo.co.jp/search?p=gato+preto",
       "Resultados para gato preto\n"},
      {{"snippets", "ação & c/d?"}, "https://search.yahoo.co.jp/search?p=a%C3%A7%C3%A3o+%26+c%2Fd%3F",
       "Resultados para ação & c/d?\n"},
      {{"images", "猫\u00a0~a-b_c.d"}, "https://search.yahoo.co.jp/image/search?p=%E7%8C%AB+~a-b_c.d",
       "Imagens para 猫 ~a-b_c.d\n"},
      {{"pages", "a\u200eb\u200fc\u061cd \u202e"}, "https://search.yahoo.co.jp/search?p=a%E2%80%8Eb%E2%80%8Fc%D8%9Cd",
       "Resultados para a\u200eb\u200fc\u061cd\n"},
  };
  for (const auto& c : cases) {
    Canned canned;
    // A page without results leaves only the heading to vary between the cases.
    canned.body = ReadFixture("noresult.html");
    Outcome o = RunQuery(canned, c.args);
    ASSERT_EQ(o.err, "") << c.url;
    ASSERT_EQ(canned.urls.size(), 1u);
    EXPECT_EQ(canned.urls[0], c.url);
    EXPECT_EQ(o.out, c.heading + "Nenhum resultado encontrado.\n");
  }
}

// Covers wrong argument counts, unknown kinds, bad queries and bad limits. Kinds are
// case-sensitive, and a limit with a leading blank or a fraction is refused, as is a 20-digit one.
TEST(QueryTest, ArgumentErrorsFetchNothing) {
  const std::string usage = "Use: ferretkit.exe pages|images|snippets 'consulta' [1-8]";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"pages"}, usage},
      {{"pages", "a", "1", "x"}, usage},
      {{"Pages", "a"}, usage},
      {{"web", "a"}, usage},
      {{"pages", " \t\u202e "}, "Consulta inválida."},
      {{"pages", ""}, "Consulta inválida."},
      {{"pages", std::string(1001, 'a')}, "Consulta inválida."},
      {{"pages", "a", "0"}, "Limite inválido."},
      {{"pages", "a", "9"}, "Limite inválido."},
      {{"pages", "a", "x"}, "Limite inválido."},
      {{"pages", "a", ""}, "Limite inválido."},
      {{"pages", "a", "1.5"}, "Limite inválido."},
      {{"pages", "a", " 3"}, "Limite inválido."},
      {{"pages", "a", "99999999999999999999"}, "Limite inválido."},
      {{"pages", "a", "-1"}, "Limite inválido."},
  };
  for (const auto& c : cases) {
    Canned canned;
    Outcome o = RunQuery(canned, c.args);
    EXPECT_EQ(o.err, c.err) << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(o.out, "");
    // Shows that validation comes before the request: a rejected command line leaves no address
    // behind.
    EXPECT_TRUE(canned.urls.empty());
  }
  // A query of exactly 1000 code points is sent.
  Canned canned;
  canned.body = ReadFixture("noresult.html");
  std::string q;
  // Each é is two bytes, so q holds 2000 bytes but 1000 code points; a limit on bytes would reject
  // it.
  for (int i = 0; i < 1000; ++i) q += "é";
  // The limit 08 is accepted as 8, since leading zeros do not change the value.
  EXPECT_EQ(RunQuery(canned, {"pages", q, "08"}).err, "");
}

// The last two cases return an error instead of a page, so their status of 0 is never looked at.
// The joined error must give the message about the body even though it also holds a timeout.
TEST(QueryTest, ResponseErrors) {
  const std::string conn =
      "A conexão segura com o buscador falhou. Verifique a rede e as permissões do projeto.";
  const std::string body = "Resposta incompleta ou maior que 5 MiB.";
  struct Case {
    long status;
    base::Error error;
    std::string err;
  } cases[] = {
      {302, {}, "O buscador retornou HTTP 302."},
      {301, {}, "O buscador retornou HTTP 301."},
      {404, {}, "O buscador retornou HTTP 404."},
      {500, {}, "O buscador retornou HTTP 500."},
      {204, {}, "O buscador retornou HTTP 204."},
      {0, base::NewError("Could not resolve host"), conn},
      {0, base::Join({ErrBodyUnreadable(), base::NewError("timeout")}), body},
  };
  for (const auto& c : cases) {
    Canned canned;
    canned.status = c.status;
    canned.error = c.error;
    // The body is a page with results, so only the status or the error can make the run fail.
    canned.body = ReadFixture("web.html");
    Outcome o = RunQuery(canned, {"pages", "gato"});
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(QueryTest, BodyCapIsFiveMiB) {
  std::string page = ReadFixture("web.html");
  Canned canned;
  // Pads the page with blanks to exactly the cap. The output must equal that of the unpadded page.
  canned.body = page + std::string(kMaxBody - page.size(), ' ');
  // Pins the constant to 5 * 1024 * 1024 bytes.
  ASSERT_EQ(canned.body.size(), 5242880u);
  EXPECT_EQ(RunQuery(canned, {"pages", "gato preto"}).out, ReadFixture("web_pages.txt"));
  canned.body.push_back(' ');
  Outcome o = RunQuery(canned, {"pages", "gato preto"});
  EXPECT_EQ(o.err, "Resposta incompleta ou maior que 5 MiB.");
  EXPECT_EQ(o.out, "");
}

// Separates two outcomes that both have no rows: a page that says nothing was found succeeds with
// an empty listing, while a page that cannot be recognised is an error. A web page requested as
// images counts as unrecognised too.
TEST(QueryTest, NoResultPhrasesAndUnrecognisedPages) {
  const std::string unrecognised =
      "O buscador não retornou resultados reconhecíveis. Não repita a consulta automaticamente.";
  struct Case {
    std::string kind;
    std::string body;
    std::string err;
  } cases[] = {
      {"pages", ReadFixture("noresult.html"), ""},
      {"pages", "<div id=\"web\"><p>一致する情報はありません</p></div>", ""},
      {"images", "<p>見つかりませんでした</p>", ""},
      {"pages", ReadFixture("redirects_only.html"), unrecognised},
      {"snippets", "<html>captcha</html>", unrecognised},
      {"images", ReadFixture("web.html"), unrecognised},
      {"images", "<script id=\"__NEXT_DATA__\">{not json</script>", unrecognised},
  };
  for (const auto& c : cases) {
    Canned canned;
    canned.body = c.body;
    Outcome o = RunQuery(canned, {c.kind, "zzqx"});
    // Prints only the first 60 bytes of the body, as the fixtures would flood the failure message.
    EXPECT_EQ(o.err, c.err) << c.body.substr(0, 60);
    if (c.err.empty()) {
      EXPECT_EQ(o.out, std::string(c.kind == "images" ? "Imagens" : "Resultados") +
                           " para zzqx\nNenhum resultado encontrado.\n");
    } else {
      EXPECT_EQ(o.out, "");
    }
  }
}

}  // namespace
}  // namespace vq::reader
