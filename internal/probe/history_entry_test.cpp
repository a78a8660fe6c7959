/*
 * Checks the pure decisions around the migration with plain values and no files: which managed
 * requirements permit it, when a catalog yields a selection, and which reports lead to advice
 * lines for the user.
 */
#include <gtest/gtest.h>

#include "internal/probe/history_driver.hpp"

namespace vq::probe {
namespace {

TEST(HistoryEntry, ManagedRequirements) {
  // Blanks matter by place: around a value or inside the login list they are ignored, but "[ ]"
  // fails. "true" is accepted for allowLocal and refused for another key.
  struct Case {
    std::map<std::string, std::string> req;
    bool ok;
  } cases[] = {
      {{}, true},
      {{{"allowedLoginMethods", "[\"chatgpt\"]"}, {"allowLocal", " true "}, {"other", "null"}}, true},
      {{{"allowedLoginMethods", "[ \"chatgpt\" ]"}}, true},
      {{{"x", " [] "}, {"y", "{}"}}, true},
      {{{"allowedLoginMethods", "[\"chatgpt\",\"api\"]"}}, false},
      {{{"allowedLoginMethods", "[\"ChatGPT\"]"}}, false},
      {{{"allowLocal", "false"}}, false},
      {{{"x", "[ ]"}}, false},
      {{{"other", "true"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compatibleMigrationRequirements(c.req), c.ok) << (c.req.empty() ? "" : c.req.begin()->second);
  }
}

TEST(HistoryEntry, CatalogSelection) {
  auto none = migrationSelection("veltrasquimore", "a", {});
  ASSERT_TRUE(none);
  // Two levels are checked: the call succeeded, and the pointer it holds is null.
  EXPECT_EQ(*none, nullptr);
  auto restore = migrationSelection("openai", "z", {"a", "a"});
  ASSERT_TRUE(restore);
  EXPECT_EQ(*restore, nullptr);
  // In turn: a repeated slug, an empty slug, and a list without the model "a".
  for (std::vector<std::string> bad : {std::vector<std::string>{"a", "b", "a"}, {"a", ""}, {"b"}}) {
    auto r = migrationSelection("veltrasquimore", "a", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "E_THREAD_MIGRATION_CATALOG");
  }
  auto ok = migrationSelection("veltrasquimore", "a", {"b", "a"});
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->fallback, "a");
  EXPECT_EQ((*ok)->allowed.size(), 2u);
}

ThreadMigrationEntry failed(std::string id, std::string title, std::string code) {
  ThreadMigrationEntry e;
  e.ID = std::move(id);
  e.Title = std::move(title);
  e.Status = "preserved";
  e.Code = std::move(code);
  return e;
}

TEST(HistoryEntry, FollowupLines) {
  ThreadMigrationReport r;
  r.Code = "E_THREAD_MIGRATION_PARTIAL";
  r.Failed = 2;
  r.Migrated = 1;
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "aaaaaaaa-0000-4000-8000-000000000002";
  // The first chat has two coded entries. Both count towards Failed, which must therefore be 3,
  // but they give one line: heading, two chats and closing make 4.
  r.Entries = {failed(a, "Primeiro", "E_THREAD_MIGRATION_CONFLICT"), failed(a, "Primeiro", "E_THREAD_MIGRATION_CONFLICT"),
               failed(b, std::string(300, 'x'), "E_THREAD_MIGRATION_HEADER")};
  EXPECT_FALSE(HasIsolatedChatFailures(r));  // three coded entries, two failures
  r.Failed = 3;
  ASSERT_TRUE(HasIsolatedChatFailures(r));
  auto lines = ChatFollowupLines(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Alguns chats precisam de uma nova ramificação:");
  EXPECT_EQ(lines[1], "  • Primeiro");
  EXPECT_EQ(lines[2].size(), 4 + 240 + 2u);  // "  • " is 6 bytes
  EXPECT_EQ(lines[3],
            "Abra cada chat acima, clique em “Ramificar” e continue na nova ramificação no modo Codex. Os chats "
            "originais foram preservados.");
  // One busy entry among three changes both the heading and the closing line.
  r.Entries[2].Code = "E_THREAD_MIGRATION_FILE_BUSY";
  lines = ChatFollowupLines(r);
  EXPECT_EQ(lines.front(), "Algumas conversas não puderam ser atualizadas:");
  EXPECT_EQ(lines.back(),
            "Reinicie o Windows e abra o reparador antes de abrir o Codex. Os originais foram preservados.");
  // The unary plus turns each lambda into a function pointer, giving the list one type. Each
  // change is made alone, on a copy of a report that does produce lines.
  for (auto spoil : {+[](ThreadMigrationReport& x) { x.Complete = true; },
                     +[](ThreadMigrationReport& x) { x.Migrated = 0; },
                     +[](ThreadMigrationReport& x) { x.Entries[0].ID = "scan:sessions"; },
                     +[](ThreadMigrationReport& x) { x.Entries[0].Title = ""; }}) {
    ThreadMigrationReport x = r;
    spoil(x);
    EXPECT_TRUE(ChatFollowupLines(x).empty());
  }
}

}  // namespace
}  // namespace vq::probe
