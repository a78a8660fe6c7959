#include "internal/base/handle_windows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vq::base::win {
namespace {

// A handle kind whose closes are counted per value; 0 is none.
std::map<int, int> g_closes;

struct CountedTraits {
  using Type = int;
  static Type None() noexcept { return 0; }
  static bool Valid(Type v) noexcept { return v != 0; }
  static void Close(Type v) noexcept { ++g_closes[v]; }
};
using Counted = Unique<CountedTraits>;

class HandleOwner : public ::testing::Test {
 protected:
  void SetUp() override { g_closes.clear(); }
};

TEST_F(HandleOwner, ClosesExactlyOnceWhateverPathItTakes) {
  {
    Counted a(1);
    Counted b(std::move(a));   // moved-from: holds nothing
    Counted c;
    c = std::move(b);          // and again
    EXPECT_FALSE(a.Valid());
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(c.Get(), 1);
    c = std::move(c);          // self-move keeps it
    EXPECT_EQ(c.Get(), 1);
    c.Reset(1);                // the same value again is not a close
    EXPECT_EQ(g_closes[1], 0);
  }
  EXPECT_EQ(g_closes, (std::map<int, int>{{1, 1}}));

  g_closes.clear();
  {
    Counted a(2);
    a.Reset(3);               // closes the old value at once
    EXPECT_EQ(g_closes[2], 1);
    Counted b(4);
    b = std::move(a);         // the value moved over closes what b held
    EXPECT_EQ(g_closes[4], 1);
    *b.Put() = 5;             // out-parameter: closes 3, takes 5
    EXPECT_EQ(g_closes[3], 1);
    Counted d(6);
    int kept = d.Release();   // given up: never closed by the owner
    EXPECT_EQ(kept, 6);
    EXPECT_FALSE(d);
  }
  EXPECT_EQ(g_closes, (std::map<int, int>{{2, 1}, {3, 1}, {4, 1}, {5, 1}}));

  g_closes.clear();
  {
    std::vector<Counted> owners;
    for (int v = 10; v < 40; ++v) owners.emplace_back(v);  // regrowth moves them
  }
  ASSERT_EQ(g_closes.size(), 30u);
  for (const auto& [v, n] : g_closes) EXPECT_EQ(n, 1) << v;
}

bool Open(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST_F(HandleOwner, KernelHandleIsClosedWithItsLastOwner) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    UniqueHandle moved;
    {
      UniqueHandle first(raw);
      moved = std::move(first);
    }
    EXPECT_TRUE(Open(raw)) << "the moved-from owner closed the handle";
    EXPECT_EQ(moved.Get(), raw);
  }
  EXPECT_FALSE(Open(raw));

  // Both failure values of the functions that open kernel objects mean none.
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).Valid());
  EXPECT_FALSE(UniqueHandle(nullptr).Valid());
  EXPECT_FALSE(UniqueFind(INVALID_HANDLE_VALUE).Valid());
  EXPECT_FALSE(UniqueSocket(INVALID_SOCKET).Valid());

  UniqueKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.Put()), ERROR_SUCCESS);
  EXPECT_TRUE(key.Valid());
}

}  // namespace
}  // namespace vq::base::win
