// Protected state files: a JSON value sealed for the current user (DPAPI on
// Windows) and written by the compare-then-swap write of safeio. Plaintext
// copies of the JSON are overwritten with zeros once they are not needed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace vq::vault {

// The vault's messages.
inline constexpr std::string_view kMsgNotSerializable = "E_VAULT: estado não serializável";
inline constexpr std::string_view kMsgInvalid = "E_VAULT: estado inválido; não foi aplicado";
inline constexpr std::string_view kMsgProtectFailed = "E_DPAPI: não foi possível proteger o estado";
inline constexpr std::string_view kMsgOpenFailed = "E_DPAPI: estado pertence a outro usuário ou foi danificado";

// The optional entropy of every protect and unprotect call (33 ASCII bytes).
// Files sealed with another value cannot be opened.
inline constexpr std::string_view kEntropy = "veltrasquimore/state/v1/protected";
static_assert(kEntropy.size() == 33);

// Writes the value's JSON into the writer it is given.
using Encoder = std::function<base::Error(base::JsonWriter&)>;
// Takes the decoded JSON into the destination; the value lives only for the call.
using Decoder = std::function<base::Error(const base::JsonValue&)>;

// One state file. Its content is the sealed compact JSON of the value,
// nothing added.
class Vault {
 public:
  Vault() = default;
  explicit Vault(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Seals and writes the value that `encode` writes. A failing encoder, or
  // text that is not one JSON value: "E_VAULT: estado não serializável".
  base::Error SaveWith(const Encoder& encode) const;
  // The same for a value already encoded as JSON text.
  base::Error Save(std::string_view json) const;

  // Reads, opens and decodes the file into the destination. false (and no
  // call of `decode`) when the file does not exist. Undecodable content:
  // "E_VAULT: estado inválido; não foi aplicado".
  base::Result<bool> Load(const Decoder& decode) const;

  // Finishes a swap of this file that stopped half-way (safeio::FinishSwap)
  // when its candidate opens for the current user and `check` takes it; the
  // check sees the decoded value only for the call. true when one was finished.
  base::Result<bool> FinishSwap(const Decoder& check) const;

  // Deletes the file if it still holds what was just read (ErrChanged of
  // safeio otherwise); a missing file is no error.
  base::Error Remove() const;

 private:
  std::string path_;
};

// Seal and open for the current user with kEntropy.
// Failures: "E_DPAPI: não foi possível proteger o estado" and
// "E_DPAPI: estado pertence a outro usuário ou foi danificado".
base::Result<std::string> Protect(std::string_view plain);
base::Result<std::string> Unprotect(std::string_view sealed);

// Overwrites the bytes with zeros (not optimised away).
void Wipe(std::string& bytes);

}  // namespace vq::vault
