/*
 * Checks the activation protocol, the child's entry function, the parent's helper call and the
 * priming loop. Child and Priming replace the system with scripted functions and record what was
 * asked of them, so the tests can compare calls, pauses and results. Both build their data on a
 * package fixture. One test leaves the scripts and starts a real child process through
 * runActivationHelper.
 */
#include "internal/platform/activation.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/packagefixture_test.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

// Pins the exact bytes of both messages, then the tolerance and the limits of the reply decoder.
// Codes are written in decimal: 0x80040154 becomes 2147746132.
TEST(ActivationCodec, RequestAndReply) {
  EXPECT_EQ(encodeActivationRequest({"app-activation", "A_b!App"}),
            R"({"method":"app-activation","app_user_model_id":"A_b!App"})");
  EXPECT_EQ(encodeActivationReply({4242, 0x80040154, false}),
            "{\"pid\":4242,\"windows_error\":2147746132,\"accepted\":false}\n");
  // White space after the object, here a line break of two characters, is accepted.
  auto reply = decodeActivationReply("{\"pid\":7,\"windows_error\":0,\"accepted\":true}\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->PID, 7u);
  EXPECT_TRUE(reply->Accepted);
  // In order: no JSON, missing members, a negative pid, a code one past the largest uint32_t, a
  // text instead of a boolean, an unknown member, and a second object.
  for (const char* bad : {"", "{}", R"({"pid":-1,"windows_error":0,"accepted":true})",
                          R"({"pid":1,"windows_error":4294967296,"accepted":true})",
                          R"({"pid":1,"windows_error":0,"accepted":"yes"})",
                          R"({"pid":1,"windows_error":0,"accepted":true,"more":1})",
                          R"({"pid":1,"windows_error":0,"accepted":true}{})"}) {
    EXPECT_FALSE(decodeActivationReply(bad)) << bad;
  }
}

// The child over a scripted system: the real manifest check of a package
// folder, the activations recorded.
struct Child {
  testutil::Package pkg;
  std::vector<std::string> calls;
  // Makes the package query return an error instead of its two records.
  bool queryFails = false;

  // The functions capture this, so the table must not outlive the Child.
  activationOps Ops() {
    activationOps ops;
    ops.packages = [this](const base::Context&) -> base::Result<std::vector<packageRecord>> {
      if (queryFails) return base::Fail("query failed");
      // The unregistered copy comes first. The entry function has to pass over it and find the
      // registered one behind it; stopping at the first record would fail the good requests.
      packageRecord unregistered = pkg.record;
      unregistered.currentUserRegistration = false;
      return std::vector<packageRecord>{unregistered, pkg.record};
    };
    ops.application = [this](const std::string& id) {
      calls.push_back("application " + id);
      return activationReply{4242, 0, true};
    };
    // Refuses with code 123, in contrast to application above. The tests use it to show that a
    // refusal is still a written reply.
    ops.shell = [this](const std::string& target) {
      calls.push_back("shell " + target);
      return activationReply{0, 123, false};
    };
    return ops;
  }
  // Runs the entry function once over string streams. output is replaced on refusals too, so a
  // test sees that nothing was written; calls keeps growing over several runs.
  int Run(const std::string& input, std::string& output) {
    std::istringstream in(input);
    std::ostringstream out;
    const int code = desktopActivationEntryWith(in, out, Ops());
    output = out.str();
    return code;
  }
};

// Covers bad JSON, unknown members, trailing data, unknown methods, wrong types, an ID that is not
// registered and an oversized request. The 2100 spaces put the cut before the ID, so the object is
// never closed.
TEST(DesktopActivationEntry, RefusalsExitTwoWithoutOutput) {
  Child c;
  const std::string id = c.pkg.appID;
  const std::string good = encodeActivationRequest({"app-activation", id});
  const std::string cases[] = {
      "",
      "not json",
      R"({"method":"app-activation","app_user_model_id":")" + id + R"(","extra":1})",
      good + " " + good,
      good + "x",
      encodeActivationRequest({"direct", id}),
      encodeActivationRequest({"App-Activation", id}),
      R"({"method":"app-activation"})",
      R"({"method":"app-activation","app_user_model_id":7})",
      encodeActivationRequest({"app-activation", "OpenAI.Codex_2p2nqsd0c76g0!Other"}),
      // Past 2048 bytes the request is cut.
      R"({"method":"app-activation",)" + std::string(2100, ' ') + R"("app_user_model_id":")" + id + "\"}",
  };
  for (const auto& input : cases) {
    std::string out;
    EXPECT_EQ(c.Run(input, out), 2) << input.substr(0, 120);
    EXPECT_EQ(out, "") << input.substr(0, 120);
  }
  // The request is a good one here, so only the failing query can cause the 2.
  c.queryFails = true;
  std::string out;
  EXPECT_EQ(c.Run(good, out), 2) << "the package query failed";
  // One Child served all the runs, so this proves that none of the refused requests reached an
  // activation.
  EXPECT_TRUE(c.calls.empty());
}

// Ties each method to the function it calls and the target it passes. The first request also
// carries trailing white space, which the decoder must accept.
TEST(DesktopActivationEntry, EachMethodItsTarget) {
  Child c;
  const std::string id = c.pkg.appID;
  std::string out;
  EXPECT_EQ(c.Run(encodeActivationRequest({"app-activation", id}) + "\r\n  ", out), 0);
  EXPECT_EQ(out, "{\"pid\":4242,\"windows_error\":0,\"accepted\":true}\n");
  EXPECT_EQ(c.Run(encodeActivationRequest({"codex-protocol", id}), out), 0);
  // The shell refused with 123, and the exit code above is still 0: the refusal travels in the
  // reply.
  EXPECT_EQ(out, "{\"pid\":0,\"windows_error\":123,\"accepted\":false}\n");
  EXPECT_EQ(c.Run(encodeActivationRequest({"apps-folder", id}), out), 0);
  EXPECT_EQ(c.calls, (std::vector<std::string>{"application " + id, "shell codex://threads/new?mode=codex",
                                               "shell shell:AppsFolder\\" + id}));

  // A reply that cannot be written.
  std::istringstream in(encodeActivationRequest({"app-activation", id}));
  std::ostringstream broken;
  // The bad bit makes the write fail. The activation itself has already happened by then, and the
  // exit code still has to be 2.
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(desktopActivationEntryWith(in, broken, c.Ops()), 2);
}

TEST(RunActivationHelper, RegistrationAndAFailingChild) {
  testutil::Package pkg;
  Host unverified = pkg.RegisteredHost();
  unverified.Desktop->RegistrationVerified = false;
  Host noID = pkg.RegisteredHost();
  noID.Desktop->AppUserModelID.clear();
  // No desktop, an unverified registration and an empty ID. The empty environment does no harm,
  // since these hosts are refused before a process is started.
  for (const Host& h : {Host{}, unverified, noID}) {
    ActivationResult r = runActivationHelper(base::Context::Background(), {}, kMethodAppActivation, h);
    EXPECT_EQ(r.error.Text(), kErrRegistrationBare);
  }
  // The child is this test program; the package query it runs gives
  // nothing here (no PowerShell on the host, Wine's stub is silent), so it
  // ends with 2 and no reply.
  auto env = WindowsHelperEnvironment(base::CurrentEnvironment());
  ASSERT_TRUE(env);
  // This host passes the registration check, so a process really is started.
  ActivationResult r = runActivationHelper(base::Context::Background(), *env, kMethodAppActivation, pkg.RegisteredHost());
  // Only the code at the front is compared, as the text can carry details of the run.
  EXPECT_EQ(base::ErrorCode(r.error.Text()), "E_ACTIVATION_HELPER") << r.error.Text();
  EXPECT_EQ(r.pid, 0u);
  EXPECT_EQ(r.code, 0u);
}

// Priming over scripted activations and discoveries.
struct Priming {
  testutil::Package pkg;
  // Built from pkg, which therefore has to be declared before it.
  Host host = pkg.RegisteredHost();
  std::vector<std::string> methods;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<Host> discoveries;  // one per discovery, in order; the last repeats
  // Error by method name; a method without an entry succeeds.
  std::map<std::string, base::Error> failures;

  Priming() {
    // Set to known values, so that a discovery can differ from the host in exactly one of them.
    host.ownerSID = "S-1-5-21-1-2-3-1001";
    host.SessionID = 1;
  }
  primeOps Ops() {
    primeOps ops;
    ops.environment = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"PATH=x"}); };
    ops.activate = [this](const base::Context&, const std::vector<std::string>& env, std::string_view method,
                          const Host&) {
      // The environment from ops.environment has to reach the activation unchanged.
      EXPECT_EQ(env, std::vector<std::string>{"PATH=x"});
      methods.emplace_back(method);
      auto it = failures.find(std::string(method));
      // The code 5 has no effect on the result: priming reads only the error of an activation.
      return it == failures.end() ? ActivationResult{} : ActivationResult{0, 5, it->second};
    };
    ops.discover = [this](const base::Context&, Host& out) -> base::Error {
      // A pause comes before each discovery, so n is at least 1 and serves as the number of the
      // discovery. With three entries, the first pause picks index 0 and a fourth would pick index
      // 2 again.
      const size_t n = pauses.size();
      out = discoveries.empty() ? Host{} : discoveries[std::min(n, discoveries.size()) - 1];
      return {};
    };
    ops.pause = [this](const base::Context&, std::chrono::milliseconds d) -> base::Error {
      pauses.push_back(d);
      return {};
    };
    return ops;
  }
  // The scripted host as a discovery would return it. With an agent, both path and version are
  // set, because priming asks for both.
  Host Found(bool agent) const {
    Host h = host;
    if (agent) {
      h.DesktopCLI = "C:\\app\\resources\\codex.exe";
      h.DesktopCLIVersion = "0.161.0";
    }
    return h;
  }
};

// The two early returns without error, then the registration error.
TEST(PrimeDesktopAgent, AKnownAgentOrNoDesktopIsLeftAlone) {
  Priming p;
  p.host.DesktopCLI = "C:\\app\\codex.exe";
  HostResult r = primeDesktopAgentWith(base::Context::Background(), p.host, p.Ops());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.host.DesktopCLI, "C:\\app\\codex.exe");
  Host none;
  EXPECT_FALSE(primeDesktopAgentWith(base::Context::Background(), none, p.Ops()).error);
  // Checked before the last case, and covers both hosts above: neither led to an activation.
  EXPECT_TRUE(p.methods.empty());

  // Taken fresh from the package, since p.host now has an agent path and would return before the
  // registration check.
  Host unverified = p.pkg.RegisteredHost();
  unverified.Desktop->RegistrationVerified = false;
  EXPECT_EQ(primeDesktopAgentWith(base::Context::Background(), unverified, p.Ops()).error.Text(), kErrRegistration);
}

// With both activations failed, one discovery after the 1 s pause is all that is tried. The
// expected text holds the second activation's error and not the first.
TEST(PrimeDesktopAgent, BothActivationsFailOnePauseAndTheEngineError) {
  Priming p;
  p.failures["app-activation"] = base::NewError("E_ACTIVATION_REJECTED: Windows error 0x80040154");
  p.failures["apps-folder"] = base::NewError("E_ACTIVATION_REJECTED: Windows error 0x00000003");
  p.discoveries = {p.Found(false)};
  HostResult r = primeDesktopAgentWith(base::Context::Background(), p.host, p.Ops());
  EXPECT_EQ(p.methods, (std::vector<std::string>{"app-activation", "apps-folder"}));
  EXPECT_EQ(p.pauses, std::vector<std::chrono::milliseconds>{1s});
  EXPECT_EQ(r.error.Text(), std::string(kErrDesktopEngine) + "\nE_ACTIVATION_REJECTED: Windows error 0x00000003");
}

// The first activation succeeds, so the second method is not used. Two discoveries without an
// agent lead to longer pauses, and the third ends the loop before the 6 s pause.
TEST(PrimeDesktopAgent, TheAgentOfTheThirdDiscovery) {
  Priming p;
  p.discoveries = {p.Found(false), p.Found(false), p.Found(true)};
  HostResult r = primeDesktopAgentWith(base::Context::Background(), p.host, p.Ops());
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(p.methods, std::vector<std::string>{"app-activation"});
  EXPECT_EQ(p.pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  EXPECT_EQ(r.host.DesktopCLI, "C:\\app\\resources\\codex.exe");
}

// The discovery offers a complete agent, but for a different user in the first round and a
// different session in the second. Neither may replace the host.
TEST(PrimeDesktopAgent, AnotherUserOrSessionIsNotTakenOver) {
  for (int which = 0; which < 2; ++which) {
    Priming p;
    // Makes the first method fail, so that the second one's success is what keeps the loop going
    // through its pauses.
    p.failures["app-activation"] = base::NewError("E_ACTIVATION_REJECTED: Windows error 0x80040154");
    Host other = p.Found(true);
    if (which == 0) other.ownerSID = "S-1-5-21-9-9-9-1002";
    if (which == 1) other.SessionID = 2;
    p.discoveries = {other};
    HostResult r = primeDesktopAgentWith(base::Context::Background(), p.host, p.Ops());
    EXPECT_EQ(p.methods, (std::vector<std::string>{"app-activation", "apps-folder"})) << which;
    EXPECT_EQ(p.pauses.size(), 5u) << "every pause: the second activation succeeded";
    // No activation error is appended: the second method's success cleared it, and a discovery
    // that does not match is not an error in itself.
    EXPECT_EQ(r.error.Text(), kErrDesktopEngine) << which;
    EXPECT_TRUE(r.host.DesktopCLI.empty()) << which;
  }
}

// The replaced pause fails at once, so the loop ends before a discovery. The text holds the engine
// error and the context's error, with nothing from the successful activation between them.
TEST(PrimeDesktopAgent, AnEndedContextStopsTheWaiting) {
  Priming p;
  primeOps ops = p.Ops();
  ops.pause = [](const base::Context&, std::chrono::milliseconds) { return base::ErrDeadlineExceeded(); };
  HostResult r = primeDesktopAgentWith(base::Context::Background(), p.host, ops);
  EXPECT_EQ(r.error.Text(), std::string(kErrDesktopEngine) + "\n" + base::ErrDeadlineExceeded().Text());
}

}  // namespace
}  // namespace vq::platform
