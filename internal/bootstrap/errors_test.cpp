/*
 * Pins down what the outcome errors match, what they say and which condition wins when several
 * hold. Equality is used where a function must return the very error it was given, and base::Is
 * where a match may lie deeper in the chain. The first tests cover the wrappers and the
 * not-started proof; the two tables at the end cover helperCompletionError and fatalUpdateError,
 * with one condition or a clash of conditions per row.
 */
#include "internal/bootstrap/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::bootstrap {
namespace {

using base::Error;

// The lists also show that matching goes one way: a pending wrapper matches uncertain and
// recovery, but an uncertain wrapper matches neither pending nor recovery.
TEST(Outcome, WrapperTextIsItsSentinelsAloneAndItMatchesItsCause) {
  Error cause = base::NewError("cause text");
  struct Row {
    Error wrapped;
    std::string_view text;
    std::vector<Error> matches;
    std::vector<Error> not_matches;
  };
  std::vector<Row> rows = {
      {uncertainUpdate(cause), kMsgUpdateUncertain, {ErrBootstrapUpdateUncertain(), cause},
       {ErrBootstrapNotStarted(), ErrBootstrapDesktopPending(), ErrBootstrapRecovery()}},
      {updateNotStarted(cause), kMsgNotStarted, {ErrBootstrapNotStarted(), cause},
       {ErrBootstrapUpdateUncertain(), ErrBootstrapDesktopPending()}},
      {pendingDesktopDeployment(cause), kMsgDesktopPending,
       {ErrBootstrapDesktopPending(), ErrBootstrapUpdateUncertain(), ErrBootstrapRecovery(), cause},
       {ErrBootstrapNotStarted(), ErrBootstrapCanceled()}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.wrapped.Text(), r.text);
    for (const auto& m : r.matches) EXPECT_TRUE(base::Is(r.wrapped, m)) << r.text << " / " << m.Text();
    for (const auto& m : r.not_matches) EXPECT_FALSE(base::Is(r.wrapped, m)) << r.text << " / " << m.Text();
    // The identity survives further wrapping and joining.
    Error outer = base::Annotate("outer", base::Join({base::NewError("x"), r.wrapped}));
    // Each match must be found through two more layers, the annotation and the second member of
    // the join.
    for (const auto& m : r.matches) EXPECT_TRUE(base::Is(outer, m));
  }
  // A look-alike text is not the sentinel.
  EXPECT_FALSE(base::Is(pendingDesktopDeployment(cause), base::NewError(kMsgDesktopPending)));
}

TEST(Outcome, WrappersDoNotStackAndEmptyStaysEmpty) {
  Error cause = base::NewError("c");
  Error u = uncertainUpdate(cause);
  // Equality shows that the second call added no layer; a new wrapper would have the same text but
  // be another error.
  EXPECT_EQ(uncertainUpdate(u), u);
  EXPECT_EQ(uncertainUpdate(ErrBootstrapUpdateUncertain()), ErrBootstrapUpdateUncertain());
  Error n = updateNotStarted(cause);
  EXPECT_EQ(updateNotStarted(n), n);
  Error p = pendingDesktopDeployment(cause);
  EXPECT_EQ(pendingDesktopDeployment(p), p);
  // An empty error means success, so wrapping it would turn a success into a failure.
  EXPECT_FALSE(uncertainUpdate(Error()));
  EXPECT_FALSE(updateNotStarted(Error()));
  EXPECT_FALSE(pendingDesktopDeployment(Error()));
}

TEST(Outcome, UncertainNeverBecomesNotStarted) {
  // The shapes are a wrapper, the bare sentinel, a pending wrapper, which counts as uncertain, and
  // a join where the uncertain member comes second.
  for (const Error& e : {uncertainUpdate(base::NewError("c")), ErrBootstrapUpdateUncertain(),
                         pendingDesktopDeployment(ErrBootstrapInstall()),
                         base::Join({ErrBootstrapInstall(), uncertainUpdate(ErrBootstrapInstall())})}) {
    Error n = updateNotStarted(e);
    EXPECT_TRUE(base::Is(n, ErrBootstrapUpdateUncertain()));
    EXPECT_FALSE(base::Is(n, ErrBootstrapNotStarted())) << n.Text();
    EXPECT_FALSE(hasNotStartedProof(n));
  }
  EXPECT_EQ(updateNotStarted(ErrBootstrapUpdateUncertain()).Text(), kMsgUpdateUncertain);
}

TEST(Outcome, NotStartedProofIsTheWrapperItself) {
  Error n = updateNotStarted(ErrBootstrapInstall());
  EXPECT_TRUE(hasNotStartedProof(n));
  // base::Is would still match not started here; the proof is stricter and wants the wrapper
  // outermost.
  EXPECT_FALSE(hasNotStartedProof(base::Annotate("outer", n)));
  EXPECT_FALSE(hasNotStartedProof(base::Join({n})));
  EXPECT_FALSE(hasNotStartedProof(ErrBootstrapNotStarted()));
  EXPECT_FALSE(hasNotStartedProof(Error()));
  // A not-started wrapper around an uncertain one cannot be built; the proof fails anyway.
  EXPECT_FALSE(hasNotStartedProof(updateNotStarted(uncertainUpdate(ErrBootstrapInstall()))));
}

TEST(Outcome, JoinedCancellationReadsBothLines) {
  // Join puts each text on its own line in list order, so the sentinel goes first to keep its code
  // at the start.
  Error j = base::Join({ErrBootstrapCanceled(), base::ErrCanceled()});
  EXPECT_TRUE(base::Is(j, ErrBootstrapCanceled()));
  EXPECT_EQ(j.Text(), std::string(kMsgCanceled) + "\ncontext canceled");
}

TEST(Outcome, HelperCompletionTable) {
  // Made once and shared by the rows, so that a result can be compared with the very error that
  // was passed in.
  Error exit1 = exitError(1);
  Error other = base::NewError("pipe broke");
  Error ctx = base::ErrCanceled();
  struct Row {
    const char* name;
    bool mutating;
    Error c, r;
    bool exceeded;
    // What the result must be or match.
    Error same;                 // the result is this very error (or empty)
    std::vector<Error> matches;  // else: matches all of these
    std::string_view text;
  };
  // In "mutating exceeded exit 1" the limit is checked before the exit error, so the result is
  // uncertain with the install sentinel as its cause. "mutating plain exit text" has the words of
  // an exit but not its type, so it is uncertain too. In "plain canceled" all three conditions
  // hold and cancellation wins.
  std::vector<Row> rows = {
      {"mutating canceled", true, ctx, other, true, {}, {ErrBootstrapCanceled(), ctx, other,
                                                        ErrBootstrapUpdateUncertain()}, kMsgUpdateUncertain},
      {"mutating canceled no run error", true, ctx, {}, false, {}, {ErrBootstrapCanceled(), ctx},
       kMsgUpdateUncertain},
      {"mutating exceeded", true, {}, {}, true, {}, {ErrBootstrapInstall(), ErrBootstrapUpdateUncertain()},
       kMsgUpdateUncertain},
      {"mutating exceeded exit 1", true, {}, exit1, true, {}, {ErrBootstrapInstall()}, kMsgUpdateUncertain},
      {"mutating exit 1", true, {}, exit1, false, exit1, {}, "exit status 1"},
      {"mutating other", true, {}, other, false, {}, {other, ErrBootstrapUpdateUncertain()}, kMsgUpdateUncertain},
      {"mutating plain exit text", true, {}, base::NewError("exit status 2"), false, {},
       {ErrBootstrapUpdateUncertain()}, kMsgUpdateUncertain},
      {"mutating clean", true, {}, {}, false, Error(), {}, ""},
      {"plain canceled", false, ctx, other, true, ErrBootstrapCanceled(), {}, kMsgCanceled},
      {"plain exceeded", false, {}, other, true, ErrBootstrapInstall(), {}, kMsgInstall},
      {"plain run error", false, {}, other, false, other, {}, "pipe broke"},
      {"plain clean", false, {}, {}, false, Error(), {}, ""},
  };
  for (const auto& row : rows) {
    Error got = helperCompletionError(row.c, row.r, row.exceeded, row.mutating);
    EXPECT_EQ(got.Text(), row.text) << row.name;
    // An empty list selects the strict comparison; in the clean rows both sides are empty errors.
    if (row.matches.empty()) {
      EXPECT_EQ(got, row.same) << row.name;
    } else {
      for (const auto& m : row.matches) EXPECT_TRUE(base::Is(got, m)) << row.name << " / " << m.Text();
    }
  }
}

TEST(Outcome, FatalUpdateTable) {
  auto live = base::Context::Background();
  auto ended = base::WithCancel(live);
  // Ended before the table runs, so a row only has to choose between a live context and an ended
  // one.
  ended.cancel();
  Error pending = pendingDesktopDeployment(ErrBootstrapInstall());
  // Annotated, as is the drain timeout below, so the rows also prove that the sentinel is found
  // inside a chain.
  Error recovery = base::Annotate("swap", ErrBootstrapRecovery());
  Error uncertain = uncertainUpdate(ErrBootstrapInstall());
  Error drain = base::Annotate("drain", ErrDrainTimeout());
  Error plain = base::NewError("E_CLI_VERSION: x");
  struct Row {
    const char* name;
    bool ctx_ended;
    Error in;
    std::string_view text;           // of the result; "" for none
    std::vector<Error> matches;
  };
  // "pending first" runs with an ended context: both conditions hold and pending must win. In
  // "ended context" the plain error is not fatal by itself, so the cancellation comes from the
  // context alone, and the row after it shows the same with no error at all.
  std::vector<Row> rows = {
      {"pending first", true, pending, kMsgDesktopPending, {ErrBootstrapDesktopPending()}},
      {"recovery", false, recovery, kMsgRecovery, {ErrBootstrapRecovery()}},
      {"uncertain", false, uncertain, kMsgUpdateUncertain, {ErrBootstrapUpdateUncertain()}},
      {"drain timeout", false, drain, kMsgUpdateUncertain, {ErrBootstrapUpdateUncertain(), ErrDrainTimeout()}},
      {"canceled sentinel", false, base::Annotate("x", ErrBootstrapCanceled()), kMsgCanceled, {}},
      {"context error", false, base::Annotate("x", base::ErrDeadlineExceeded()), kMsgCanceled, {}},
      {"ended context", true, plain, kMsgCanceled, {}},
      {"ended context no error", true, Error(), kMsgCanceled, {}},
      {"not fatal", false, plain, "", {}},
      {"no error", false, Error(), "", {}},
  };
  for (const auto& row : rows) {
    Error got = fatalUpdateError(row.ctx_ended ? ended.ctx : live, row.in);
    EXPECT_EQ(got.Text(), row.text) << row.name;
    // Rows with an empty list are judged by their text alone.
    for (const auto& m : row.matches) EXPECT_TRUE(base::Is(got, m)) << row.name;
  }
  // A pending error stays the same value; recovery becomes the sentinel itself.
  EXPECT_EQ(fatalUpdateError(live, pending), pending);
  EXPECT_EQ(fatalUpdateError(live, recovery), ErrBootstrapRecovery());
}

}  // namespace
}  // namespace vq::bootstrap
