// The real token services under Wine, where every process reads elevated.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <thread>

#include "cmd/setup/elevation.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/helper.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::setup {
namespace {

// Exercises the token services against the live system instead of fakes. What the process token
// says is compared with what Windows reports directly, a child is really started with the linked
// token, and a named event is created and looked up. The tests take their services from sys(), and
// a step whose result a later one dereferences is an ASSERT.
const tokenServices& sys() { return tokenServicesOfSystem(); }

TEST(WindowsTokens, ProcessIdentity) {
  auto token = sys().processToken();
  ASSERT_TRUE(token) << token.error().Text();
  auto id = sys().readAdminIdentity(**token);
  ASSERT_TRUE(id) << id.error().Text();
  auto sid = platform::currentSID();
  ASSERT_TRUE(sid);
  EXPECT_EQ(id->SID, *sid);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(id->Session, session);
}

// The test child started with the linked token, found by its parent id.
bool childRunning(DWORD parent) {
  // A snapshot is frozen when taken, so a child started later shows up only in a new call; the
  // caller polls for that reason.
  base::win::UniqueSnapshot snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set first.
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap.Get(), &e); ok; ok = Process32NextW(snap.Get(), &e)) {
    if (e.th32ParentProcessID == parent && base::EqualFoldAscii(base::Narrow(e.szExeFile), "vq_testchild.exe")) {
      return true;
    }
  }
  return false;
}

TEST(WindowsTokens, LinkedTokenStartsAProcess) {
  auto token = sys().processToken();
  ASSERT_TRUE(token);
  auto linked = sys().linkedToken(**token);
  ASSERT_TRUE(linked) << linked.error().Text();
  auto id = sys().readAdminIdentity(**linked);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_FALSE(id->Elevated);
  auto profile = sys().profileFolder(**linked);
  ASSERT_TRUE(profile) << profile.error().Text();
  auto env = sys().defaultEnvironment(**linked);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_FALSE(env->empty());
  // The call returns an error, so false means the process was started.
  ASSERT_FALSE(sys().createAdminUserProcess(**linked, testkit::TestChildPath(), {"sleep", "4000"}, *profile, *env));
  bool seen = false;
  // Up to 100 looks with 50 ms between them, about 5 seconds in all.
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = childRunning(GetCurrentProcessId());
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen);
}

TEST(WindowsTokens, ReadyEventCreatedAndFound) {
  // A random id keeps an event of another run from spoiling the first lookup.
  const std::string id = base::RandomHex(16);
  auto name = handoffName(id);
  ASSERT_TRUE(name) << id;
  EXPECT_FALSE(sys().eventExists(*name));
  EXPECT_FALSE(acknowledgeUserHandoff(sys(), id));
  EXPECT_TRUE(sys().eventExists(*name));
  // A second copy with the same live id fails.
  EXPECT_TRUE(acknowledgeUserHandoff(sys(), id));
}

}  // namespace
}  // namespace vq::setup
