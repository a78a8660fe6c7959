/*
 * Pins down how errors compare, print and unwrap, along with the scan for E_ codes. Two node types
 * defined here, one carrying a number and one standing for a second error, exercise the typed
 * lookup and the Is override. Several cases build a small tree with Join, Annotate and WrapError,
 * then query it with Is, As or Text.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vq::base {
namespace {

class CodedError : public ErrorNode {
 public:
  explicit CodedError(int code) : code_(code) {}
  std::string Message() const override { return "coded " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.Unwrap().empty());
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(NewError("x"), Error()));
}

TEST(Error, IsComparesIdentityThroughWrapAndJoin) {
  Error sentinel = NewError("not found");
  // Has the same text as sentinel but its own node, so a match on it would mean that texts were
  // compared.
  Error lookalike = NewError("not found");
  Error other = NewError("other");
  // From the top: "loading: reading file", then "reading file", then a list of other and "step:
  // not found", which wraps sentinel four links below the top.
  Error chain = Annotate("loading", WrapError("reading file", Join({other, Annotate("step", sentinel)})));

  EXPECT_TRUE(Is(chain, sentinel));
  EXPECT_TRUE(Is(chain, other));
  EXPECT_TRUE(Is(chain, chain));
  EXPECT_FALSE(Is(chain, lookalike));
  EXPECT_FALSE(Is(sentinel, chain));
  // WrapError's text stands alone, so nothing from the list beneath it shows up here.
  EXPECT_EQ(chain.Text(), "loading: reading file");
}

// A node that also stands for a second error it does not wrap.
class AliasError : public ErrorNode {
 public:
  AliasError(Error alias, Error cause) : alias_(std::move(alias)), cause_(std::move(cause)) {}
  std::string Message() const override { return "alias"; }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  bool Is(const Error& target) const override { return target == alias_; }

 private:
  Error alias_, cause_;
};

TEST(Error, IsAsksEveryNodeOnTheWay) {
  Error alias = NewError("alias sentinel"), cause = NewError("cause"), other = NewError("other");
  Error node(std::make_shared<AliasError>(alias, cause));
  // AliasError does not return alias from Unwrap, so finding it from chain depends on the node's
  // own Is override.
  Error chain = Annotate("outer", Join({other, node}));
  EXPECT_TRUE(Is(node, alias));
  EXPECT_TRUE(Is(node, cause));
  EXPECT_TRUE(Is(chain, alias));
  EXPECT_FALSE(Is(chain, NewError("alias sentinel")));
  EXPECT_FALSE(Is(other, alias));
  EXPECT_EQ(chain.Text(), "outer: other\nalias");
}

TEST(Error, JoinTextAndEmpties) {
  Error a = NewError("first"), b = NewError("second");
  Error j = Join({Error(), a, Error(), b});
  EXPECT_EQ(j.Text(), "first\nsecond");
  // The empty errors are gone from the list itself, not just from the text.
  ASSERT_EQ(j.Unwrap().size(), 2u);
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_FALSE(Join({}));
  // Nested joins keep one line per leaf.
  EXPECT_EQ(Join({j, NewError("third")}).Text(), "first\nsecond\nthird");
}

TEST(Error, WrapOfEmptyCauseIsPlain) {
  Error e = WrapError("text", Error());
  EXPECT_EQ(e.Text(), "text");
  EXPECT_TRUE(e.Unwrap().empty());
}

TEST(Error, AsFindsTypedNodeDepthFirst) {
  Error first(std::make_shared<CodedError>(1));
  Error second(std::make_shared<CodedError>(2));
  Error chain = Join({NewError("plain"), WrapError("w", first), second});
  const CodedError* c = As<CodedError>(chain);
  ASSERT_NE(c, nullptr);
  // The node under "w" lies deeper than second but comes earlier in the list, and the search goes
  // down before it moves on.
  EXPECT_EQ(c->code(), 1);
  EXPECT_EQ(As<CodedError>(NewError("plain")), nullptr);
  EXPECT_EQ(As<CodedError>(Error()), nullptr);
}

TEST(Error, CaughtExceptionKeepsWhatWasThrown) {
  const Error sentinel = NewError("sentinel");
  // The parameter is generic so that one helper can raise a standard exception, an Error or an
  // int. The return after the try is reached only if nothing was thrown.
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return CaughtException();
    }
    return Error();
  };
  EXPECT_EQ(caught([] { throw std::out_of_range("vector::_M_range_check"); }).Text(), "vector::_M_range_check");
  EXPECT_TRUE(Is(caught([&] { throw sentinel; }), sentinel));
  EXPECT_EQ(caught([] { throw 42; }).Text(), "unknown exception");
  EXPECT_EQ(caught([] { throw Error(); }).Text(), "unknown exception");
}

TEST(Error, ResultHelpers) {
  Result<int> r = Fail("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrOf(r).Text(), "bad");
  Result<int> ok = 1;
  EXPECT_FALSE(ErrOf(ok));
}

TEST(Error, ErrorCode) {
  // 96 characters is the longest tail accepted. One more rejects the whole run instead of cutting
  // it, and the scan then goes on to a later code.
  const std::string c96 = "E_" + std::string(96, 'A');
  const std::string c97 = "E_" + std::string(97, 'A');
  struct Case {
    std::string text, want;
  } cases[] = {
      {"E_FOO", "E_FOO"},
      {"E_FOO:", "E_FOO"},
      {"falha E_CONFIG_READ: detalhe", "E_CONFIG_READ"},
      {"xE_FOO", ""},
      {"_E_FOO", ""},
      {"1E_FOO", ""},
      {"E_FOOx", ""},
      {"E_Foo", ""},
      {"E_", ""},
      {"E_ E_A", "E_A"},
      {"xE_FOO E_BAR", "E_BAR"},
      {"(E_X1_2)", "E_X1_2"},
      {"\xc3\xa9" "E_UTF8", "E_UTF8"},
      {"E_A-E_B", "E_A"},
      {"E__", "E__"},
      {c96, c96},
      {c96 + ".", c96},
      {c97, ""},
      {c97 + " E_OK", "E_OK"},
      {"", ""},
      {"no code here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vq::base
