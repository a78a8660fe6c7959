/*
 * Exercises the vault against real files in a temporary directory, from saving through sealing to
 * loading back. A small record travels through an encoder and decoder pair, and damaged, wrongly
 * shaped or missing files are then fed to the same load path. Refusals are compared by their exact
 * text, so changing a vault message breaks these tests. A true `base::Error` means failure while a
 * true `base::Result` means success, so `EXPECT_FALSE` on a save or remove expects it to work.
 */
#include "internal/vault/vault.hpp"

#include <gtest/gtest.h>

#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::vault {
namespace {

using safeio::testfs::TempDir;

struct Record {
  std::string id;
  int64_t step = 0;
};

// The lambda holds its own copy of the record, so the encoder stays valid after a temporary
// argument is gone.
Encoder EncodeRecord(const Record& r) {
  return [r](base::JsonWriter& w) -> base::Error {
    w.BeginObject().Member("id", r.id).Member("step", static_cast<long long>(r.step)).EndObject();
    return {};
  };
}

// Checks both members before assigning either, so a refused value leaves `*out` untouched. The
// encoder's counterpart keeps only the pointer, so the target must outlive the load.
Decoder DecodeRecord(Record* out) {
  return [out](const base::JsonValue& v) -> base::Error {
    const auto* id = v.Find("id");
    const auto* step = v.Find("step");
    if (!id || !id->IsString() || !step || !step->AsInt64()) return base::NewError("bad record");
    out->id = id->string;
    out->step = *step->AsInt64();
    return {};
  };
}

TEST(Vault, MissingFileLoadsNothing) {
  TempDir dir;
  Vault v(dir / ".veltrasquimore/installation.dpapi");
  bool called = false;
  auto loaded = v.Load([&](const base::JsonValue&) {
    called = true;
    return base::Error();
  });
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(called);
  EXPECT_FALSE(v.Remove());
}

TEST(Vault, TwoSavesDifferAndBothLoad) {
  TempDir dir;
  Vault v(dir / ".veltrasquimore/transaction.dpapi");
  const Record r{"tx-0001", 3};

  ASSERT_FALSE(v.SaveWith(EncodeRecord(r)));
  const std::string first = safeio::testfs::ReadFile(v.path());
  Record a;
  ASSERT_TRUE(*v.Load(DecodeRecord(&a)));

  ASSERT_FALSE(v.SaveWith(EncodeRecord(r)));
  const std::string second = safeio::testfs::ReadFile(v.path());
  Record b;
  ASSERT_TRUE(*v.Load(DecodeRecord(&b)));

  // Sealing the same record twice gives different bytes, so file contents can't be compared to
  // tell whether the state changed.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("tx-0001"), std::string::npos) << "the file holds no plaintext";
  EXPECT_EQ(a.id, "tx-0001");
  EXPECT_EQ(a.step, 3);
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.step, a.step);
  EXPECT_TRUE(safeio::testfs::Candidates(dir / ".veltrasquimore").empty());

  // Text already encoded takes the same path.
  ASSERT_FALSE(v.Save(R"({"id":"tx-0002","step":4})"));
  Record c;
  ASSERT_TRUE(*v.Load(DecodeRecord(&c)));
  EXPECT_EQ(c.id, "tx-0002");
}

// Another user's file cannot be produced in a test (DPAPI under Wine, and the
// host seal, are bound to the one account running the tests); a damaged file
// takes the same refusal.
TEST(Vault, DamagedFileFailsWithTheDpapiText) {
  TempDir dir;
  Vault v(dir / "state.dpapi");
  ASSERT_FALSE(v.SaveWith(EncodeRecord({"x", 1})));
  const std::string good = safeio::testfs::ReadFile(v.path());
  // Damages the first, middle and last byte in turn, each time starting from the good copy. XOR
  // with 0x01 flips one bit, so the byte is sure to differ.
  for (size_t pos : {size_t{0}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    safeio::testfs::WriteFile(v.path(), bad);
    Record r;
    auto loaded = v.Load(DecodeRecord(&r));
    ASSERT_FALSE(loaded) << pos;
    EXPECT_EQ(loaded.error().Text(), "E_DPAPI: estado pertence a outro usuário ou foi danificado") << pos;
    EXPECT_TRUE(r.id.empty());
  }
  // An empty file still exists, so it is an error and not the `false` of a missing one. The null
  // target is harmless because opening fails before the decoder runs.
  safeio::testfs::WriteFile(v.path(), "");
  EXPECT_EQ(ErrOf(v.Load(DecodeRecord(nullptr))).Text(), "E_DPAPI: estado pertence a outro usuário ou foi danificado");
}

TEST(Vault, SealedButWrongContentIsNotApplied) {
  TempDir dir;
  Vault v(dir / "state.dpapi");
  const std::string invalid = "E_VAULT: estado inválido; não foi aplicado";

  // The seal opens in all three cases; the content fails as non-JSON, as a value with trailing
  // text, and as an `id` that is a number. In the last, the decoder's "bad record" is replaced by
  // the vault's message.
  for (std::string_view plain : {"not json", "{\"id\":\"a\"} trailing", R"({"id":1,"step":2})"}) {
    auto sealed = Protect(plain);
    ASSERT_TRUE(sealed) << plain;
    safeio::testfs::WriteFile(v.path(), *sealed);
    Record r;
    auto loaded = v.Load(DecodeRecord(&r));
    ASSERT_FALSE(loaded) << plain;
    EXPECT_EQ(loaded.error().Text(), invalid) << plain;
  }
}

TEST(Vault, UnserializableValueWritesNothing) {
  TempDir dir;
  Vault v(dir / "state.dpapi");
  const std::string want = "E_VAULT: estado não serializável";
  EXPECT_EQ(v.Save("{\"unterminated\":").Text(), want);
  EXPECT_EQ(v.Save("").Text(), want);
  EXPECT_EQ(v.SaveWith([](base::JsonWriter&) { return base::NewError("cannot encode"); }).Text(), want);
  // An empty `std::function` gets the same refusal as a failing encoder, not a
  // `std::bad_function_call`.
  EXPECT_EQ(v.SaveWith(nullptr).Text(), want);
  EXPECT_FALSE(safeio::testfs::Exists(v.path()));
}

TEST(Vault, RemoveDeletesOnlyWhatWasRead) {
  TempDir dir;
  Vault v(dir / "receipt-1.dpapi");
  ASSERT_FALSE(v.SaveWith(EncodeRecord({"r", 1})));
  ASSERT_FALSE(v.Remove());
  EXPECT_FALSE(safeio::testfs::Exists(v.path()));

  ASSERT_FALSE(v.SaveWith(EncodeRecord({"r", 1})));
  // Saves step 2 in the middle of the removal, so the file no longer holds the step 1 that was
  // read. Testing the point's name keeps the nested save from triggering itself through other
  // points.
  safeio::testfs::OnPoint([&](std::string_view point) {
    if (point == "vault.before-remove") (void)v.SaveWith(EncodeRecord({"r", 2}));
  });
  base::Error err = v.Remove();
  // Cleared before the assertions, since the hook refers to the local `v` and a failing
  // `ASSERT_TRUE` returns early.
  safeio::testfs::OnPoint(nullptr);
  EXPECT_TRUE(base::Is(err, safeio::ErrChanged())) << err.Text();
  Record r;
  ASSERT_TRUE(*v.Load(DecodeRecord(&r)));
  EXPECT_EQ(r.step, 2);
}

// An empty input is an empty blob and seals like any other.
TEST(Seal, EmptyInputRoundTrips) {
  auto sealed = Protect("");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_FALSE(sealed->empty());
  auto opened = Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "");
}

}  // namespace
}  // namespace vq::vault
