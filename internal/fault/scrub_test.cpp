#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

TEST(RegisterSecret, LongerSecretContainingShorterIsReplacedWhole) {
  RegisterSecret("Qz9vK");
  RegisterSecret("pre-Qz9vK-post");
  EXPECT_EQ(Scrub("a pre-Qz9vK-post b Qz9vK c", 100), "a [REDACTED] b [REDACTED] c");
}

TEST(RegisterSecret, LengthBoundsAndDuplicates) {
  RegisterSecret("W7x");  // 3 bytes: ignored
  EXPECT_EQ(Scrub("xW7xy", 100), "xW7xy");
  RegisterSecret("W7xq");  // 4 bytes: kept
  EXPECT_EQ(Scrub("xW7xqy", 100), "x[REDACTED]y");
  std::string big(16385, 'm');
  big[0] = 'J';
  RegisterSecret(big);
  EXPECT_EQ(Scrub(big, 20000), big);
  std::string edge(16384, 'n');
  edge[0] = 'J';
  RegisterSecret(edge);
  RegisterSecret(edge);
  EXPECT_EQ(Scrub("<" + edge + ">", 20000), "<[REDACTED]>");
}

TEST(RegisterSecret, SecretSplitByCarriageReturnDoesNotReappear) {
  RegisterSecret("Maria Qx Souza");
  EXPECT_EQ(Scrub("nome: Maria\rQx Souza", 100).find("Maria Qx Souza"), std::string::npos);
  EXPECT_EQ(Scrub("nome Maria\rQx Souza fim", 100), "nome [REDACTED] fim");
}

// The registry is process-wide and never shrinks, so filling it runs in a
// child process of the test program.
TEST(RegisterSecretDeathTest, At256EntriesFurtherSecretsAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 300; ++i) RegisterSecret("fill-secret-" + std::to_string(1000 + i));
        // Some earlier tests may have registered entries too; whatever the
        // count, the last of 300 distinct secrets cannot have been kept.
        bool last_kept = Scrub("fill-secret-1299", 100) != "fill-secret-1299";
        bool first_kept = Scrub("fill-secret-1000", 100) == "[REDACTED]";
        std::exit(!last_kept && first_kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Scrub, EachPatternRedactsAndSpares) {
  const std::vector<Case> cases = {
      // 1. credentials
      {"vendor key", "chave sk-abcdEFGH1234 usada", "chave [REDACTED] usada"},
      {"other vendor key", "k=1 sess_ABCDEFGH_12 x", "k=1 [REDACTED] x"},
      {"short vendor key", "sk-abc1234 fica", "sk-abc1234 fica"},
      {"jwt", "t eyJhbGciOiJIUzI1.eyJzdWIi.c2lnbmF0 fim", "t [REDACTED] fim"},
      {"jwt without dots", "eyJhbGciOiJIUzI1 fica", "eyJhbGciOiJIUzI1 fica"},
      {"bearer", "cabecalho Bearer abc.def-123, resto", "cabecalho [REDACTED], resto"},
      {"basic", "basic\tdXNlcjpwYXNz;", "[REDACTED];"},
      {"hex 32", "h 0123456789abcdef0123456789ABCDEF x", "h [REDACTED] x"},
      {"hex 31", "h 0123456789abcdef0123456789abcde x", "h 0123456789abcdef0123456789abcde x"},
      // 2. secret-named assignments
      {"password equals", "login password=hunter2 ok", "login [REDACTED] ok"},
      {"quoted token colon", R"({"access_token": "a b c", "x": 1})", R"({[REDACTED], "x": 1})"},
      {"api key single quotes", "OPENAI_API_KEY = 'v a l'", "[REDACTED]"},
      {"secret word without value", "the password reset page", "the password reset page"},
      // 3. e-mail
      {"email", "contato joao.silva+x@mail.example.com.", "contato [EMAIL]."},
      {"not email", "a@b sem dominio", "a@b sem dominio"},
      // 4. web addresses
      {"url", "veja https://example.com/a?b=c fim", "veja [URL] fim"},
      {"url upper", "HTTP://EXAMPLE.COM/x\"y", "[URL]\"y"},
      {"no url", "protocolo https ok", "protocolo https ok"},
      // 5. quoted paths
      {"quoted windows path", R"(arquivo "C:\Users\joao\a b.txt" aberto)", "arquivo [PATH] aberto"},
      {"quoted unc", R"(em '\\server\share\x' ok)", "em [PATH] ok"},
      {"quoted relative", R"(arquivo "pasta\a.txt" ok)", R"(arquivo "pasta\a.txt" ok)"},
      // 6. bare paths
      {"bare windows path", "abrir C:\\Temp\\a.txt; resto", "abrir [PATH]; resto"},
      {"bare home path", "em /home/joao/x:12", "em [PATH]:12"},
      {"bare users path", "/Users/ana/y|z", "[PATH]|z"},
      {"relative path", "tmp/a.txt e b\\c", "tmp/a.txt e b\\c"},
      // 7. identities
      {"user name", "user_name=joao.silva fim", "[IDENTITY] fim"},
      {"account id quoted", R"("account_id": "abc-123")", "[IDENTITY]"},
      {"identity without value", "username sem valor", "username sem valor"},
      // 8. SIDs
      {"sid", "conta S-1-5-21-1004336348-1177238915 ok", "conta [SID] ok"},
      {"short sid", "S-1-5-18 local", "S-1-5-18 local"},
      // 9. GUIDs
      {"guid", "id {123E4567-e89b-12d3-a456-426614174000}", "id {[ID]}"},
      {"partial guid", "123e4567-e89b-12d3-a456 x", "123e4567-e89b-12d3-a456 x"},
      // 10. IPv4
      {"ipv4", "conectar 10.0.0.1:443", "conectar [IP]:443"},
      {"three parts", "versao 1.2.3", "versao 1.2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scrub(c.in, 4096), c.want) << c.name;
  }
}

TEST(Scrub, ConversationDetectors) {
  const std::string block = "{\n  \"messages\": [\n    {\"x\":1}\n  ]\n}";
  EXPECT_EQ(Scrub(block, 4096), "[multiline conversation/request content omitted]");
  EXPECT_EQ(Scrub(block, 10), "[multiline");
  EXPECT_EQ(Scrub("linha 1\n{\"role\": \"assistant\", \"x\": 1}\nlinha 3", 4096),
            "linha 1\n[conversation/request content omitted]\nlinha 3");
  EXPECT_EQ(Scrub("a\n\"prompt\": \"oi\"\nb", 4096), "a\n[conversation/request content omitted]\nb");
  EXPECT_EQ(Scrub("\"role\": \"system\"", 4096), "\"role\": \"system\"");
}

TEST(Scrub, ControlCharactersAndInvalidBytes) {
  EXPECT_EQ(Scrub("a\r\nb\tc\x01" "d\x7f" "e\xc2\x85" "f", 100), "a \nb\tc d e f");
  EXPECT_EQ(Scrub("x\xff" "y", 100), "x\xEF\xBF\xBDy");
  EXPECT_EQ(Scrub("\xe2\x82", 100), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Clip, CutsAtCharacterBoundary) {
  EXPECT_EQ(Clip("ação", 2), "a");
  EXPECT_EQ(Clip("ação", 3), "aç");
  EXPECT_EQ(Clip("ação", 6), "ação");
  EXPECT_EQ(Clip("ação", -5), "");
  EXPECT_EQ(Scrub("ação", 2), "a");
  EXPECT_EQ(Scrub("abc", -1), "");
}

TEST(Scrub, LargeInputsThroughEveryPattern) {
  const size_t n = 17000;
  std::vector<std::string> inputs = {
      std::string(n, 'a'),
      "sk-" + std::string(n, 'b'),
      "eyJ" + std::string(n, 'c') + ".",
      "Bearer " + std::string(n, 'd'),
      std::string(n, 'f'),
      "password=" + std::string(n, 'x'),
      "\"token\": \"" + std::string(n, 'y'),
      std::string(n, '.') + "@",
      "x@" + std::string(n, 'e'),
      "https://" + std::string(n, 'u'),
      "\"C:\\" + std::string(n, 'p'),
      "C:\\" + std::string(n, 'q'),
      "user_id=" + std::string(n, 'i'),
      "S-1-" + std::string(n, '5'),
      std::string(n, '-'),
      std::string(n / 2, '1') + std::string(n / 2, '.'),
      "\"messages\":" + std::string(n, ' ') + "[",
      std::string(n, '\n'),
      std::string(n, '\xff'),
  };
  std::string mixed;
  while (mixed.size() < n) mixed += "C:\\a b\"c' 10.0.0.1 eyJ... S-1-5-21- sk-aaaa x@y.zz http://q \r\n";
  inputs.push_back(mixed);
  for (const auto& in : inputs) {
    std::string out = Scrub(in, 4096);
    EXPECT_LE(out.size(), 4096u);
    EXPECT_TRUE(base::ValidUtf8(out));
  }
  EXPECT_EQ(Scrub("C:\\" + std::string(n, 'q'), 100000), "[PATH]");
  EXPECT_EQ(Scrub(std::string(n, 'f'), 100000), "[REDACTED]");
}

}  // namespace
}  // namespace vq::fault
