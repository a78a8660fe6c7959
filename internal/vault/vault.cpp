/*
 * Seals JSON with Protect before it is written and opens it with Unprotect when it is read. A save
 * first checks that the text parses; a load opens, parses and decodes in that order and stops at
 * the first failure. The parsed tree is wiped after the decoder has run, so a decoder must copy
 * what it keeps.
 */
#include "internal/vault/vault.hpp"
#include "internal/base/faultpoint.hpp"

#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::vault {

namespace {

// The decoded tree holds plaintext copies of names and texts too.
void wipeTree(base::JsonValue& v) {
  Wipe(v.string);
  for (auto& item : v.items) wipeTree(item);
  for (auto& [name, member] : v.members) {
    Wipe(name);
    wipeTree(member);
  }
}

// Zeroes the string on every way out of a scope.
class WipeOnExit {
 public:
  // Holds a reference, so it must be declared after the string it wipes and in the same or an
  // inner scope.
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { Wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

bool isOneJsonValue(const std::string& json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return false;
  wipeTree(*parsed);
  return true;
}

base::Error sealAndWrite(const std::string& path, const std::string& json) {
  auto sealed = Protect(json);
  if (!sealed) return sealed.error();
  return safeio::WritePrivate(path, *sealed);
}

}  // namespace

void Wipe(std::string& bytes) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
  // stores.
  volatile char* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

base::Error Vault::SaveWith(const Encoder& encode) const {
  base::JsonWriter w;
  base::Error encoded = encode ? encode(w) : base::NewError("no encoder");
  // Taken even when the encoder failed, so that partial output is wiped as well.
  std::string json = w.Take();
  WipeOnExit wipe(json);
  if (encoded || !isOneJsonValue(json)) return base::NewError(std::string(kMsgNotSerializable));
  return sealAndWrite(path_, json);
}

base::Error Vault::Save(std::string_view json_text) const {
  std::string json(json_text);
  WipeOnExit wipe(json);
  if (!isOneJsonValue(json)) return base::NewError(std::string(kMsgNotSerializable));
  return sealAndWrite(path_, json);
}

base::Result<bool> Vault::Load(const Decoder& decode) const {
  auto file = safeio::Read(path_);
  if (!file) return base::Fail(file.error());
  // A missing file is not an error: the result is false and the decoder is not called.
  if (!file->exists) return false;
  auto opened = Unprotect(file->bytes);
  if (!opened) return base::Fail(opened.error());
  std::string json = std::move(*opened);
  WipeOnExit wipe(json);
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::Fail(std::string(kMsgInvalid));
  base::Error decoded = decode ? decode(*parsed) : base::Error();
  wipeTree(*parsed);
  if (decoded) return base::Fail(std::string(kMsgInvalid));
  return true;
}

// A half-finished swap is accepted only if its bytes open, parse and pass the check; without a
// check none is accepted. An Error is true on failure, hence the negation.
base::Result<bool> Vault::FinishSwap(const Decoder& check) const {
  return safeio::FinishSwap(path_, [&](const safeio::HalfSwap& h) {
    auto opened = Unprotect(h.bytes);
    if (!opened) return false;
    std::string json = std::move(*opened);
    WipeOnExit wipe(json);
    auto parsed = base::ParseJson(json);
    if (!parsed) return false;
    const bool ok = check && !check(*parsed);
    wipeTree(*parsed);
    return ok;
  });
}

base::Error Vault::Remove() const {
  auto current = safeio::Read(path_);
  if (!current) return current.error();
  if (auto err = base::FaultPoint("vault.before-remove")) return err;
  return safeio::RemoveOwned(path_, *current);
}

}  // namespace vq::vault
