/*
 * Runs the journal functions against real files in temporary folders. The tests follow a
 * reservation through its life: the written bytes, the refusal of a second one, the launch check
 * and the removal. The others spoil one thing at a time, such as the root, the path, the snapshot
 * or the file, and expect the pending error. An empty error means success, so EXPECT_FALSE on a
 * returned error says that the call worked.
 */
#include "internal/bootstrap/deployment.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

// The text must equal the pending message exactly, so a joined cause must not show in it, while
// ErrBootstrapInstall must still be found in the chain.
bool isPending(const base::Error& e) {
  return e && e.Text() == kMsgDesktopPending && base::Is(e, ErrBootstrapInstall());
}

TEST(DesktopJournal, RoutesAndTheWrittenBytes) {
  struct Row {
    std::string_view route;
    bool accepted;
  };
  // Routes match exactly: another letter case or a trailing space is refused.
  for (const Row& row : {Row{"direct-msix", true}, Row{"winget", true}, Row{"web", true}, Row{"", false},
                         Row{"Winget", false}, Row{"msix", false}, Row{"web ", false}}) {
    testkit::TempDir dir;
    const std::string root = dir.File("state");
    auto r = reserveDesktopDeployment(root, row.route);
    ASSERT_EQ(r.has_value(), row.accepted) << row.route;
    if (!row.accepted) {
      // A bad route is refused before the folder is prepared, which is why the error can carry the
      // not-started proof and the state folder must not exist.
      EXPECT_TRUE(hasNotStartedProof(r.error())) << row.route;
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "state")) << "nothing written";
      continue;
    }
    const std::string bytes = dir.Read("state/bootstrap-desktop-deployment.pending.json");
    EXPECT_EQ(bytes, r->snapshot.bytes);
    EXPECT_TRUE(r->snapshot.exists);
    // 111 fixed characters stand before the nonce, then come its 48 digits and the closing quote
    // and brace: 111 + 48 + 2 = 161, plus the route. For "winget" that makes 167.
    ASSERT_EQ(bytes.size(), 161u + row.route.size()) << bytes;
    EXPECT_EQ(bytes.substr(0, 111 + row.route.size()),
              std::string(R"({"schema_version":1,"state":"reserved-before-desktop-dispatch","product_id":"9PLM9XGG6VKS","route":")") +
                  std::string(row.route) + "\",\"nonce\":\"");
    EXPECT_TRUE(desktopJournalWellFormed(bytes));
    EXPECT_TRUE(base::path::native::Equal(r->path, base::path::native::Join(root, kDesktopJournalName)));
    // The full cycle: the journal blocks, its owner clears it, and the folder is free again.
    EXPECT_TRUE(isPending(assertNoDesktopDeployment(root)));
    EXPECT_FALSE(r->clear());
    EXPECT_FALSE(assertNoDesktopDeployment(root));
  }
}

TEST(DesktopJournal, UnusableRootsArePending) {
  testkit::TempDir dir;
#ifdef _WIN32
  // "C:\\." becomes a volume root only after cleaning, and "C:" alone is relative to the current
  // folder of that drive.
  const std::vector<std::string> roots = {"", "state", "C:\\", "C:\\.", "C:"};
#else
  const std::vector<std::string> roots = {"", "state", "/", "/.", "./x"};
#endif
  for (const auto& root : roots) {
    EXPECT_TRUE(isPending(assertNoDesktopDeployment(root))) << root;
    // The route is a known one, so the refusal can only come from the root.
    auto r = reserveDesktopDeployment(root, "winget");
    ASSERT_FALSE(r) << root;
    EXPECT_TRUE(isPending(r.error())) << root;
    EXPECT_TRUE(isPending(assertDesktopDeploymentForLaunch(base::Context::Background(), root))) << root;
  }
}

TEST(DesktopJournal, SecondReservationLeavesTheFirst) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  auto first = reserveDesktopDeployment(root, "direct-msix");
  ASSERT_TRUE(first);
  auto second = reserveDesktopDeployment(root, "winget");
  ASSERT_FALSE(second);
  EXPECT_TRUE(isPending(second.error()));
  // The second call itself wrote nothing, but the first deployment may be running, so claiming
  // that none was started would be wrong.
  EXPECT_FALSE(hasNotStartedProof(second.error()));
  EXPECT_EQ(dir.Read("state/bootstrap-desktop-deployment.pending.json"), first->snapshot.bytes);
}

TEST(DesktopJournal, LaunchNeedsTheCarriedReservation) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  auto bg = base::Context::Background();
  EXPECT_FALSE(assertDesktopDeploymentForLaunch(bg, root)) << "no journal, no reservation";
  auto r = reserveDesktopDeployment(root, "direct-msix");
  ASSERT_TRUE(r);
  // The root and the file are the same in both checks, and only the context differs.
  EXPECT_TRUE(isPending(assertDesktopDeploymentForLaunch(bg, root)));
  EXPECT_FALSE(assertDesktopDeploymentForLaunch(r->context(bg), root));

  // Another folder's reservation, an empty snapshot or changed bytes: pending.
  testkit::TempDir other;
  // This reservation is valid in its own folder, so the mismatch of paths alone must refuse it
  // here.
  auto foreign = reserveDesktopDeployment(other.File("state"), "web");
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(isPending(assertDesktopDeploymentForLaunch(foreign->context(bg), root)));
  desktopDeploymentReservation empty = *r;
  empty.snapshot = {};
  EXPECT_TRUE(isPending(assertDesktopDeploymentForLaunch(empty.context(bg), root)));
  EXPECT_TRUE(isPending(empty.clear()));
  // With one space added the text is still valid JSON, but the comparison is by bytes.
  dir.Write("state/bootstrap-desktop-deployment.pending.json", r->snapshot.bytes + " ");
  EXPECT_TRUE(isPending(assertDesktopDeploymentForLaunch(r->context(bg), root)));
}

#ifdef _WIN32
TEST(DesktopJournal, LaunchAcceptsAnotherLetterCase) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  auto r = reserveDesktopDeployment(root, "direct-msix");
  ASSERT_TRUE(r);
  desktopDeploymentReservation upper = *r;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper.path, r->path);
  EXPECT_FALSE(assertDesktopDeploymentForLaunch(upper.context(base::Context::Background()), root));
}
#endif

TEST(DesktopJournal, ClearAfterTamperingRemovesNothing) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  const std::string name = "state/bootstrap-desktop-deployment.pending.json";
  auto r = reserveDesktopDeployment(root, "direct-msix");
  ASSERT_TRUE(r);
  dir.Write(name, "{}");
  EXPECT_TRUE(isPending(r->clear()));
  EXPECT_EQ(dir.Read(name), "{}");
  // Even with the file gone the clear must fail, since its absence does not show that the
  // deployment ended.
  std::filesystem::remove(dir.path() / "state" / "bootstrap-desktop-deployment.pending.json");
  EXPECT_TRUE(isPending(r->clear())) << "nobody else removes this journal";
}

TEST(DesktopJournal, WellFormedIsOurWritersBytesOnly) {
  const std::string nonce(48, 'a');
  EXPECT_TRUE(desktopJournalWellFormed(desktopJournalJSON("web", nonce)));
  EXPECT_FALSE(desktopJournalWellFormed(desktopJournalJSON("web", nonce) + "\n"));
  EXPECT_FALSE(desktopJournalWellFormed(desktopJournalJSON("store", nonce)));
  EXPECT_FALSE(desktopJournalWellFormed(desktopJournalJSON("web", std::string(48, 'A'))));
  // 46 digits decode cleanly to 23 bytes, so it is the length rule that refuses them.
  EXPECT_FALSE(desktopJournalWellFormed(desktopJournalJSON("web", std::string(46, 'a'))));
  EXPECT_FALSE(desktopJournalWellFormed("{}"));
}

}  // namespace
}  // namespace vq::bootstrap
