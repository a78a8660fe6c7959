/*
 * Checks what the fault scrubber lets through: given texts go in and the exact redacted, clipped
 * or untouched output is compared. Single checks call the scrubber directly, while tables of Row
 * go through checkRows, which registers a row's secrets, runs the function and gathers the
 * mismatches. Registered secrets stay for the life of the process, so they also act on later rows
 * and later tests. Tables whose secrets are ordinary words therefore run in a child process, and
 * the in-process tests register unusual strings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

TEST(RegisterSecret, LongerSecretContainingShorterIsReplacedWhole) {
  // The shorter secret goes in first on purpose: replacing in registration order would turn the
  // longer one into "pre-[REDACTED]-post" and leave its ends readable.
  RegisterSecret("Qz9vK");
  RegisterSecret("pre-Qz9vK-post");
  EXPECT_EQ(Scrub("a pre-Qz9vK-post b Qz9vK c", 100), "a [REDACTED] b [REDACTED] c");
}

TEST(RegisterSecret, LengthBoundsAndDuplicates) {
  RegisterSecret("W7x");  // 3 bytes: ignored
  EXPECT_EQ(Scrub("xW7xy", 100), "xW7xy");
  RegisterSecret("W7xq");  // 4 bytes: kept
  // A registered secret needs no word boundary, so it is found between the x and the y.
  EXPECT_EQ(Scrub("xW7xqy", 100), "x[REDACTED]y");
  // One byte over the longest accepted secret, 16384. The limit of 20000 is above the text's
  // length, so an unchanged result can't be confused with a clipped one.
  std::string big(16385, 'm');
  big[0] = 'J';
  RegisterSecret(big);
  EXPECT_EQ(Scrub(big, 20000), big);
  std::string edge(16384, 'n');
  edge[0] = 'J';
  RegisterSecret(edge);
  // Registering the same secret twice must still give one marker.
  RegisterSecret(edge);
  EXPECT_EQ(Scrub("<" + edge + ">", 20000), "<[REDACTED]>");
}

TEST(RegisterSecret, SecretSplitByCarriageReturnDoesNotReappear) {
  // Scrub turns a carriage return into a space, which would join the two parts into the registered
  // name. The match therefore has to hold for the text as it reads after that step.
  RegisterSecret("Maria Qx Souza");
  EXPECT_EQ(Scrub("nome: Maria\rQx Souza", 100).find("Maria Qx Souza"), std::string::npos);
  EXPECT_EQ(Scrub("nome Maria\rQx Souza fim", 100), "nome [REDACTED] fim");
}

// The registry is process-wide and never shrinks, so filling it runs in a
// child process of the test program.
TEST(RegisterSecretDeathTest, At256EntriesFurtherSecretsAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the verdict out of the child. With 256 entries at most, the last one
  // kept is at best fill-secret-1255, which shares only 14 leading bytes with fill-secret-1299,
  // too few for the rule that redacts runs of 16 bytes.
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

// A row for the built-in patterns, which need no registered secret and run under one fixed limit.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Scrub, EachPatternRedactsAndSpares) {
  // Each group pairs texts that match with near misses that must stay as they are, such as 32 hex
  // digits against 31. The wanted texts also fix where a match ends: the comma after a bearer
  // value, the braces round a GUID and the port after an address all remain.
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
    // The row's name is printed on a mismatch, and the loop goes on to the next row.
    EXPECT_EQ(Scrub(c.in, 4096), c.want) << c.name;
  }
}

TEST(Scrub, ConversationDetectors) {
  const std::string block = "{\n  \"messages\": [\n    {\"x\":1}\n  ]\n}";
  EXPECT_EQ(Scrub(block, 4096), "[multiline conversation/request content omitted]");
  // The limit applies to the notice too: its first 10 bytes are "[multiline".
  EXPECT_EQ(Scrub(block, 10), "[multiline");
  // Here only the matching line is replaced and its neighbours stay, unlike the block above, which
  // is replaced as a whole.
  EXPECT_EQ(Scrub("linha 1\n{\"role\": \"assistant\", \"x\": 1}\nlinha 3", 4096),
            "linha 1\n[conversation/request content omitted]\nlinha 3");
  EXPECT_EQ(Scrub("a\n\"prompt\": \"oi\"\nb", 4096), "a\n[conversation/request content omitted]\nb");
  // A bare role pair like this one is not enough to count as conversation content.
  EXPECT_EQ(Scrub("\"role\": \"system\"", 4096), "\"role\": \"system\"");
}

TEST(Scrub, ControlCharactersAndInvalidBytes) {
  // Newline and tab stay; carriage return, 0x01, 0x7F and the two-byte U+0085 each become one
  // space. The literals are split because a hex escape would otherwise swallow a following d, e or
  // f.
  EXPECT_EQ(Scrub("a\r\nb\tc\x01" "d\x7f" "e\xc2\x85" "f", 100), "a \nb\tc d e f");
  EXPECT_EQ(Scrub("x\xff" "y", 100), "x\xEF\xBF\xBDy");
  // The first two bytes of an unfinished three-byte character give one U+FFFD each, not one for
  // the pair.
  EXPECT_EQ(Scrub("\xe2\x82", 100), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Clip, CutsAtCharacterBoundary) {
  // The text is 6 bytes long: a, two for ç, two for ã, and o. A limit of 2 falls inside ç, so only
  // the a is left, while 3 takes in the whole ç.
  EXPECT_EQ(Clip("ação", 2), "a");
  EXPECT_EQ(Clip("ação", 3), "aç");
  EXPECT_EQ(Clip("ação", 6), "ação");
  // A negative limit counts as zero.
  EXPECT_EQ(Clip("ação", -5), "");
  EXPECT_EQ(Scrub("ação", 2), "a");
  EXPECT_EQ(Scrub("abc", -1), "");
}

TEST(Scrub, LargeInputsThroughEveryPattern) {
  // Long enough that a matcher which recurses or backtracks per byte could run out of stack or
  // time. Several inputs open a pattern and never finish it, which makes a matcher scan to the end
  // before giving up.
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
    // The 0xFF input grows to three bytes per byte, and 4096 is no multiple of 3, so the cut has
    // to step back to a character boundary for the result to stay valid.
    EXPECT_LE(out.size(), 4096u);
    EXPECT_TRUE(base::ValidUtf8(out));
  }
  // With a limit above the input's length, one bare marker proves that a single match covered all
  // 17003 bytes and left no tail behind.
  EXPECT_EQ(Scrub("C:\\" + std::string(n, 'q'), 100000), "[PATH]");
  EXPECT_EQ(Scrub(std::string(n, 'f'), 100000), "[REDACTED]");
}

// ---------- the program's own text, cuts and case ----------

// One row: the secrets registered before it, a text, the field limit and the
// exact output.
struct Row {
  const char* name;
  // Registered just before this row is scrubbed, and still active for the rows after it.
  std::vector<std::string> secrets;
  std::string in;
  std::string want;
  // Rows about cuts set this close to the text's length, since the scrubber takes a text that
  // fills its limit as possibly cut off.
  int64_t limit = 4096;
};

using ScrubFn = std::string (*)(std::string_view, int64_t);

// Returns one line per mismatch, or an empty string when all rows pass. It makes no test assertion
// itself, so it can also run in a child process, which reports through its exit code.
std::string checkRows(const std::vector<Row>& rows, ScrubFn fn) {
  std::string bad;
  for (const auto& r : rows) {
    for (const auto& s : r.secrets) RegisterSecret(s);
    std::string got = fn(r.in, r.limit);
    if (got != r.want) bad += std::string(r.name) + ": got \"" + got + "\", want \"" + r.want + "\"\n";
  }
  return bad;
}

// Rows that register common words run in a fresh copy of the test program:
// the registry is process-wide and never shrinks, so they would change what
// every later test scrubs. The rows of one table must not disturb each other.
void expectIsolated(const std::vector<Row>& rows, ScrubFn fn = Scrub) {
  // The threadsafe style starts the test program again for the child instead of only forking, so
  // the registry there begins without the entries of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child writes its mismatches to stderr, which the test framework shows when the exit code
  // is not 0.
  EXPECT_EXIT(
      {
        std::string bad = checkRows(rows, fn);
        std::fputs(bad.c_str(), stderr);
        std::exit(bad.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs in the current process, so secrets in these rows remain registered for every test that
// follows.
void expectRows(const std::vector<Row>& rows, ScrubFn fn = Scrub) {
  std::string bad = checkRows(rows, fn);
  EXPECT_TRUE(bad.empty()) << bad;
}

TEST(ScrubDeathTest, ProgramCodesStayWhole) {
  // The rows below rest on which codes are known, so the test stops here if that changes.
  ASSERT_TRUE(IsProgramCode("E_INTERNAL_PANIC"));
  ASSERT_TRUE(IsProgramCode("E_PROCESS_FAILED"));
  ASSERT_FALSE(IsProgramCode("E_INTERNAL"));
  // A secret lying wholly inside a known code is spared, but one that runs past its end is
  // redacted. The last row also relies on "Internal" from the first: the extra X means there is no
  // known code to protect, so both INTERNAL and PANICX are replaced.
  expectIsolated({
      {"secret inside a program code", {"Internal"}, "E_INTERNAL_PANIC: internal error",
       "E_INTERNAL_PANIC: [REDACTED] error"},
      {"secret reaching past the code", {"FAILED: disk"}, "E_PROCESS_FAILED: disk cheio",
       "E_PROCESS_[REDACTED] cheio"},
      {"code that is not the program's", {"QZ8W"}, "E_QZ8W_LOGIN: recusado", "E_[REDACTED]_LOGIN: recusado"},
      {"longer than a program code", {"PANICX"}, "E_INTERNAL_PANICX", "E_[REDACTED]_[REDACTED]"},
  });
}

// E_PROCESS_FAILED survives although it contains the registered "process", while the same word
// standing alone in the message is redacted. E_LOGIN_DENIED contains the registered "LOGIN" and
// comes back empty, since E_[REDACTED]_DENIED would be no usable code.
TEST(CleanDeathTest, CodeIsKeptOrDroppedNeverShortened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RegisterSecret("process");
        RegisterSecret("LOGIN");
        Detail d;
        d.code = "E_PROCESS_FAILED";
        d.message = "E_PROCESS_FAILED: o process parou";
        Detail c = Clean(d);
        Detail other;
        other.code = "E_LOGIN_DENIED";
        bool ok = c.code == "E_PROCESS_FAILED" && c.message == "E_PROCESS_FAILED: o [REDACTED] parou" &&
                  Clean(other).code.empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Scrub, AssignmentPatternSparesTheProgramsOwnText) {
  // After a colon and a space, a plain word followed by more words reads as a reason, so "token:
  // Acesso negado." stays. A digit, mixed case, quotes, an equals sign, a missing space or a word
  // alone on its line makes it a value: "token: Hunter2 fim" loses Hunter2. A code is spared as a
  // key before a colon, but not before an equals sign.
  expectRows({
      {"code ending in a key", {}, "E_ADMIN_TOKEN: estado de elevação indisponível",
       "E_ADMIN_TOKEN: estado de elevação indisponível"},
      {"whole code as key", {}, "E_GATEWAY_API_KEY: chave recusada", "E_GATEWAY_API_KEY: chave recusada"},
      {"code, then an assignment", {}, "E_ADMIN_TOKEN: token=abc123", "E_ADMIN_TOKEN: [REDACTED]"},
      {"a reason after the key", {}, "processo com token: Acesso negado.", "processo com token: Acesso negado."},
      {"an English reason", {}, "processo com token: Access is denied.", "processo com token: Access is denied."},
      {"code assigned with =", {}, "E_ADMIN_TOKEN=abc123 x", "E_ADMIN_[REDACTED] x"},
      {"not a code: no boundary", {}, "XE_ADMIN_TOKEN: v1 x", "XE_ADMIN_[REDACTED] x"},
      {"not a code: lower case", {}, "e_admin_token: abc123 y", "e_admin_[REDACTED] y"},
      {"value with a digit", {}, "token: Hunter2 fim", "[REDACTED] fim"},
      {"mixed-case value", {}, "token: ABCdef fim", "[REDACTED] fim"},
      {"word alone", {}, "token: hunter", "[REDACTED]"},
      {"word at the line end", {}, "token: hunter\nfim", "[REDACTED]\nfim"},
      {"equals sign", {}, "token=Acesso negado", "[REDACTED] negado"},
      {"no space after the colon", {}, "token:Acesso negado", "[REDACTED] negado"},
      {"quoted key", {}, R"("token": Acesso negado)", "[REDACTED] negado"},
      {"quoted value", {}, R"(token: "Acesso negado")", "[REDACTED]"},
  });
}

TEST(Scrub, KeyPrefixesStartAtAWordBoundary) {
  // "task-scheduler-01" contains "sk-scheduler-01" and "obsess_abcdefgh12" contains
  // "sess_abcdefgh12"; without the boundary check both would be taken for keys.
  expectRows({
      {"inside a word", {}, "tarefa task-scheduler-01 pronta", "tarefa task-scheduler-01 pronta"},
      {"session inside a word", {}, "obsess_abcdefgh12 x", "obsess_abcdefgh12 x"},
      {"after punctuation", {}, "(sk-abcdEFGH1234)", "([REDACTED])"},
      {"after an equals sign", {}, "chave=sess_ABCDEFGH_12", "chave=[REDACTED]"},
  });
}

TEST(ScrubDeathTest, RegisteredSecretsIgnoreAsciiCase) {
  // É and é differ in their second UTF-8 byte, which ASCII folding leaves alone, so the last row
  // does not match.
  expectIsolated({
      {"lower case", {"Ana Beatriz"}, "usuário ana beatriz entrou", "usuário [REDACTED] entrou"},
      {"upper case", {"desktop-q7r2"}, "host DESKTOP-Q7R2.", "host [REDACTED]."},
      {"only ASCII folds", {"Élvio Reis"}, "élvio reis", "élvio reis"},
  });
}

TEST(Scrub, NoPieceOfASecretSurvivesACut) {
  const std::string key = "k3y-Zq9Lm2Np7Xw4";
  // A piece of at least 6 bytes at the end is redacted when the text is about as long as its
  // limit: 14 bytes under a limit of 16 count as cut, under 4096 they don't. Scrub assumes only
  // the end can be missing, so a piece at the start stays. In the second row the marker itself is
  // clipped to 12 bytes.
  expectRows({
      {"field cut in a secret", {key}, "erro: k3y-Zq9L", "erro: [REDACTED]", 16},
      {"piece of 6 bytes", {key}, "erro: k3y-Zq", "erro: [REDAC", 12},
      {"piece of 5 bytes stays", {key}, "erro: k3y-Z", "erro: k3y-Z", 11},
      {"text short of its limit is whole", {key}, "erro: k3y-Zq9L", "erro: k3y-Zq9L", 4096},
      {"piece at the start is no cut", {key}, "q9Lm2Np7Xw4 fim", "q9Lm2Np7Xw4 fim", 15},
      {"case ignored", {key}, "erro: K3Y-ZQ9L", "erro: [REDACTED]", 16},
  });
  // A tail can have lost its beginning as well. The text of 16 bytes fills its limit of 16, so its
  // first piece is redacted; under 4096 it is not. At the end, a missing newline marks the cut,
  // whatever the limit.
  expectRows(
      {
          {"stream ends in a secret", {key}, "chave: k3y-Zq9Lm2", "chave: [REDACTED]"},
          {"stream ends in a line", {key}, "chave: k3y-Zq9L fim\n", "chave: k3y-Zq9L fim\n"},
          {"tail starts in a secret", {key}, "q9Lm2Np7Xw4 fim\n", "[REDACTED] fim\n", 16},
          {"tail start that is no cut", {key}, "q9Lm2Np7Xw4 fim\n", "q9Lm2Np7Xw4 fim\n", 4096},
      },
      ScrubTail);
}

// A secret travels encoded or in pieces: its base64 (either alphabet, of the
// whole or of a piece), percent-encoded, JSON-escaped, or any run of 16 or
// more of its bytes.
TEST(Scrub, EncodedFormsAndRunsOfASecret) {
  // These 40 bytes include / + = & and a quote, the characters that percent-encoding and JSON
  // escaping rewrite, so the encoded forms really differ from the plain one.
  const std::string key = "vqk-t3st/Kq9+Lm2=Np7&Xw4\"Rt8Yu1Io3Pa6Zs0";
  const std::string b64 = base::Base64Encode(key);
  std::string url = b64;
  // Converts to the URL-safe alphabet; the padding is then dropped, as is usual in that form.
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (url.ends_with('=')) url.pop_back();
  // Each half has 20 bytes, above the 16 needed for a run to be recognised without the other half.
  const std::string half1 = key.substr(0, key.size() / 2), half2 = key.substr(key.size() / 2);
  // Base64 works in groups of three bytes, so a piece encodes differently depending on its offset
  // modulo 3. The whole key covers remainder 0, the piece from byte 7 remainder 1 and the piece
  // from byte 8 remainder 2.
  expectRows({
      {"base64", {key}, "eco: " + b64 + " fim", "eco: [REDACTED] fim"},
      {"base64 without padding, upper case folded", {key},
       "eco: " + base::ToUpperAscii(b64.substr(0, b64.find('='))) + ".", "eco: [REDACTED]."},
      {"URL-safe base64", {key}, "t=" + url, "t=[REDACTED]"},
      // (A piece that ends inside a group of three keeps that group's last
      // characters, which hold a few bits of one byte.)
      {"base64 of a piece at any offset", {key}, "x " + base::Base64Encode(key.substr(7, 24)) + " y",
       "x [REDACTED] y"},
      {"base64 of a piece at the next offset", {key}, "x " + base::Base64Encode(key.substr(8, 21)) + " y",
       "x [REDACTED] y"},
      {"percent-encoded", {key},
       "q=vqk-t3st%2FKq9%2BLm2%3DNp7%26Xw4%22Rt8Yu1Io3Pa6Zs0&x=1", "q=[REDACTED]&x=1"},
      {"JSON-escaped by this program", {key}, R"({"k":"vqk-t3st/Kq9+Lm2=Np7\u0026Xw4\"Rt8Yu1Io3Pa6Zs0"})",
       R"({"k":"[REDACTED]"})"},
      {"JSON-escaped with the slash", {key}, R"({"k":"vqk-t3st\/Kq9+Lm2=Np7&Xw4\"Rt8Yu1Io3Pa6Zs0"})",
       R"({"k":"[REDACTED]"})"},
      {"split in two", {key}, "a " + half1 + "\n" + half2 + " b", "a [REDACTED]\n[REDACTED] b"},
      {"two halves apart", {key}, "primeira=" + half1 + "; segunda=" + half2,
       "primeira=[REDACTED]; segunda=[REDACTED]"},
      {"a run of 16 from the middle", {key}, "meio " + key.substr(9, 16) + " fim", "meio [REDACTED] fim"},
      {"15 bytes stay", {key}, "meio " + key.substr(9, 15) + " fim", "meio " + key.substr(9, 15) + " fim"},
  });
}

TEST(Scrub, LongSecretInALargeText) {
  std::string secret(4096, 'a');
  // Since 7 and 36 share no factor, each block of 36 bytes uses every character once, and adding i
  // / 36 shifts each block by one, so the secret is not one block repeated.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[(i * 7 + i / 36) % 36];
  RegisterSecret("long-" + secret);
  std::string text;
  while (text.size() < (1u << 20)) text += "linha de registro sem segredo algum, número " + std::to_string(text.size()) + "\n";
  const std::string in = text + base::Base64Encode("long-" + secret) + "\n" + text;
  // The limit of 4 MiB is above the input's size of a little over 2 MiB, so nothing is clipped and
  // both copies of the text must come back byte for byte.
  const std::string out = Scrub(in, 1 << 22);
  EXPECT_EQ(out, text + "[REDACTED]\n" + text);
}

TEST(Scrub, SecretRegisteredAfterARecordWasClipped) {
  const std::string key = "k3y-Wd5Rt8Yu1Io3Pa6";
  // The prefix, filler and space take 11 + 2026 + 1 = 2038 bytes, so the 2048-byte message keeps
  // just the first 10 bytes of the key. The key isn't registered yet, so that piece stays
  // readable.
  Detail d = Describe("op", base::NewError("E_GATEWAY: " + std::string(2026, 'm') + " " + key));
  ASSERT_EQ(d.message.size(), 2048u);
  ASSERT_TRUE(d.message.ends_with("k3y-Wd5Rt8")) << d.message.substr(2030);
  RegisterSecret(key);
  // Clean has to recognise the piece from the message having filled its limit. The marker is 10
  // bytes long as well, so it fits whole.
  EXPECT_TRUE(Clean(d).message.ends_with(" [REDACTED]"));
}

TEST(Clean, ProcessTailsKeepTheirEnd) {
  Detail d;
  Process p;
  // The last lines of a process's output usually hold the cause, so the cut drops the beginning:
  // of some 12000 bytes the final 4096 remain, and the flag records the loss.
  p.stderr_text = std::string(12000, 'v') + "\nErro final: disco cheio\n";
  p.stdout_text = "xç" + std::string(2047, 'o');
  d.process = p;
  Detail c = Clean(d);
  EXPECT_EQ(c.process->stderr_text.size(), 4096u);
  EXPECT_TRUE(c.process->stderr_text.ends_with("\nErro final: disco cheio\n"));
  EXPECT_TRUE(c.process->output_truncated);
  // 2048 bytes back from the end falls inside the "ç": the cut moves after it.
  EXPECT_EQ(c.process->stdout_text, std::string(2047, 'o'));
}

// Every E_ text of the program's sources leaves the scrubber unchanged.
TEST(ScrubDeathTest, EveryProgramMessageSurvives) {
  // The included file supplies the array's elements, so it may hold nothing but string literals
  // separated by commas.
  static constexpr std::string_view kTexts[] = {
#include "internal/fault/program_texts.inc"
  };
  // An empty or nearly empty list would let the test pass without checking anything.
  ASSERT_GT(std::size(kTexts), 40u);
  std::vector<Row> rows;
  for (auto t : kTexts) rows.push_back({"message", {}, std::string(t), std::string(t)});
  // The rows register no secret; the child is needed because secrets left by earlier tests could
  // match words in these messages.
  expectIsolated(rows);
}

}  // namespace
}  // namespace vq::fault
