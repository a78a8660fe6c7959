/*
 * Feeds small hand-written pages to Parse and checks which rows come out. The web cases cover the
 * limit on list pieces, repeated links and invalid bytes; the image cases cover the choice between
 * the two JSON locations, members of unexpected types and broken surrogate escapes. Each page
 * holds just enough markup for the patterns to match.
 */
#include <string>

#include <gtest/gtest.h>

#include "cmd/ferretkit/ferretkit.hpp"

namespace vq::reader {
namespace {

// Has the shape the web parser needs: the link opens the item and its href is in double quotes.
// Neither argument is escaped.
std::string Item(const std::string& href, const std::string& title) {
  return "<li><a href=\"" + href + "\">" + title + "</a></li>\n";
}

TEST(ParseTest, ListIsSplitIntoAtMostOneHundredPieces) {
  // Pieces 1..98 are engine links; piece 99 holds item 99 and everything after
  // it, so item 100 is never read on its own.
  std::string page = "<div id=\"web\"><ol>\n";
  // Direct refuses these links, so they use up pieces without adding rows.
  for (int i = 1; i <= 98; ++i) page += Item("https://rdsig.yahoo.co.jp/" + std::to_string(i), "r");
  page += Item("https://example.com/99", "Noventa e nove");
  page += Item("https://example.com/100", "Cem");
  page += "</ol></div>";
  auto rows = Parse(page, false, 8);
  ASSERT_TRUE(rows) << rows.error().Text();
  // One row although the limit is 8: item 100 sits in the same piece as item 99, and only the link
  // that opens a piece is read.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].link, "https://example.com/99");
  EXPECT_EQ((*rows)[0].title, "Noventa e nove");
}

// The first title is only an image tag, which leaves no text. If its link were recorded anyway,
// the second item would be dropped as a repeat and the page would give no rows.
TEST(ParseTest, EmptyTitleDoesNotTakeTheLink) {
  std::string page = "<div id=\"web\"><ol>" + Item("https://example.com/x", "<img src=a>") +
                     Item("https://example.com/x", "Segundo") + "</ol></div>";
  auto rows = Parse(page, false, 8);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].title, "Segundo");
}

TEST(ParseTest, ImagesPreferInitialPropsAndToleratesOddMembers) {
  auto algo = [](const std::string& title, const std::string& n) {
    return "{\"title\":\"" + title + "\",\"refererUrl\":\"https://p.example/" + n +
           "\",\"original\":{\"url\":\"https://i.example/" + n + ".jpg\"}}";
  };
  // Also covers an upper-case tag and a single-quoted id. The bare 7 is no object, and item 2 has
  // a string where an object with an address is expected, so both are skipped. Item 3 has a null
  // title but valid addresses and is kept. Item 9 sits in the second location and is not read,
  // because the first one has entries.
  std::string page =
      "<SCRIPT type=\"application/json\" id='__NEXT_DATA__'>{\"props\":{\"initialProps\":{\"pageProps\":{\"algos\":[" +
      algo("Inicial", "1") + ",7,{\"title\":5,\"refererUrl\":\"https://p.example/2\",\"original\":\"x\"}," +
      "{\"title\":null,\"refererUrl\":\"https://p.example/3\",\"original\":{\"url\":\"https://i.example/3.jpg\"}}" +
      "]}},\"pageProps\":{\"algos\":[" + algo("Outra", "9") + "]}}}</script>";
  auto rows = Parse(page, true, 8);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].title, "Inicial");
  EXPECT_EQ((*rows)[0].image, "https://i.example/1.jpg");
  EXPECT_EQ((*rows)[0].link, "https://p.example/1");
  EXPECT_EQ((*rows)[1].title, "Imagem sem título");
}

TEST(ParseTest, ImageTitleCutInsideASurrogatePairKeepsThePage) {
  std::string page =
      "<script id=\"__NEXT_DATA__\">{\"props\":{\"pageProps\":{\"algos\":["
      "{\"title\":\"Gato \\ud83d\",\"refererUrl\":\"https://p.example/1\",\"original\":{\"url\":\"https://i.example/1\"}},"
      "{\"title\":\"\\udc31x \\ud83d\\udc31 \\\\ud83d\",\"refererUrl\":\"https://p.example/2\","
      "\"original\":{\"url\":\"https://i.example/2\"}}]}}}</script>";
  auto rows = Parse(page, true, 8);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].title, "Gato \uFFFD");
  // Three cases in one title: a lone low half is replaced, a complete pair becomes one character,
  // and an escaped backslash before "ud83d" stays literal text.
  EXPECT_EQ((*rows)[1].title, "\uFFFDx \U0001F431 \\ud83d");
}

TEST(ParseTest, InvalidUtf8IsReadAsReplacementCharacters) {
  std::string page = "<div id=\"web\"><ol>" + Item("https://example.com/x", "a\xff\xfe b") + "</ol></div>";
  auto rows = Parse(page, false, 8);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The two invalid bytes are replaced one by one, and the text around them survives.
  EXPECT_EQ((*rows)[0].title, "a\uFFFD\uFFFD b");
}

}  // namespace
}  // namespace vq::reader
