// The texts of gateway failures: the HTTPError text, the key's shape, the
// Portuguese cause of a request without a reply and the summary of an error
// reply's body.
#include <string>

#include "internal/base/encoding.hpp"
#include "internal/base/http.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/gateway.hpp"
#include "internal/probe/gateway_detail.hpp"

namespace vq::probe {

namespace {

constexpr int64_t kTextLimit = 1024;
// Used for two things: the largest error body that is parsed, and the limit given to the scrub in
// ServerText.
constexpr size_t kDiagnosticLimit = 8192;
// Key lengths count bytes of UTF-8, not characters; a key of 11 bytes is refused.
constexpr size_t kMinKey = 12;
constexpr size_t kMaxKey = 4096;

constexpr const char kCauseCanceled[] = "requisição cancelada";
constexpr const char kCauseDNSTimeout[] = "tempo limite na resolução DNS";
constexpr const char kCauseDNS[] = "falha na resolução DNS";
constexpr const char kCauseCertificate[] = "certificado TLS não confiável, inválido ou incompatível com o servidor";
constexpr const char kCauseTimeout[] = "tempo limite de conexão ou resposta";
// The trailing space is needed, as networkCause appends the error number directly.
constexpr const char kCauseSystem[] = "falha de rede; código do sistema ";
constexpr const char kCauseBroken[] = "conexão ou negociação TLS interrompida";

// At most this many characters of what a server wrote reach the customer's
// view and the reports, and only after scrubbing.
constexpr size_t kServerTextChars = 512;

constexpr const char kSummaryTooLong[] = "upstream error body exceeded diagnostic limit";
constexpr const char kSummaryUnreadable[] = "upstream did not provide a readable structured error";
constexpr const char kSummaryNoMessage[] = "upstream did not provide an error message";

// Unicode white space, as the gateway's own text rules see it.
bool IsSpace(char16_t c) {
  // Single UTF-16 units are enough, because Unicode has no white space outside the basic plane.
  switch (c) {
    case u'\t': case u'\n': case u'\v': case u'\f': case u'\r': case u' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string ServerText(std::string_view text) {
  // Scrubbing comes before the cut, since cutting first could leave half a secret that the scrub
  // would no longer recognise.
  std::string s = fault::Scrub(text, static_cast<int64_t>(kDiagnosticLimit));
  size_t at = 0;
  // Counts characters by stepping over UTF-8 continuation bytes, so "é" counts once for its two
  // bytes and the cut does not split it.
  for (size_t n = 0; at < s.size() && n < kServerTextChars; ++n) {
    size_t next = at + 1;
    while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
    at = next;
  }
  s.resize(at);
  return s;
}

// Works on UTF-16 so that a space such as U+3000, three bytes in UTF-8, is compared as one value.
// Empty text counts as blank.
bool IsBlank(std::string_view text) {
  for (char16_t c : base::Utf8ToUtf16(text)) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// The first part that is set decides the form: detail, then status, then cause. The detail is
// stored as given and scrubbed here.
std::string HTTPError::Message() const {
  if (!Detail.empty()) return Code + ": HTTP " + std::to_string(Status) + ": " + fault::Scrub(Detail, kTextLimit);
  if (Status != 0) return Code + ": HTTP " + std::to_string(Status);
  if (!Cause.empty()) return Code + ": " + Cause;
  return Code;
}

// Lets base::Is and base::As reach the original error, for example to recognise a cancellation.
std::vector<base::Error> HTTPError::Unwrap() const {
  if (Original) return {Original};
  return {};
}

void WriteJson(base::JsonWriter& w, const HTTPError& e) {
  // The tests compare the output byte for byte, so the order of the members is fixed.
  w.BeginObject().MemberOmitEmpty("detail", fault::Scrub(e.Detail, kTextLimit)).Member("code", e.Code);
  w.MemberOmitEmpty("http_status", static_cast<long long>(e.Status)).MemberOmitEmpty("cause", e.Cause);
  w.EndObject();
}

base::Error MakeHTTPError(std::string_view code, int64_t status, std::string detail, std::string cause,
                          base::Error original) {
  auto e = std::make_shared<HTTPError>();
  e->Code = std::string(code);
  e->Status = status;
  e->Detail = std::move(detail);
  e->Cause = std::move(cause);
  e->Original = std::move(original);
  return base::Error(std::move(e));
}

std::string ScrubbedText(const base::Error& err) { return fault::Scrub(err.Text(), kTextLimit); }

bool validSecret(std::string_view key) {
  // Also rules out an empty key before front() and back() are used below.
  if (key.size() < kMinKey || key.size() > kMaxKey) return false;
  // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
  // before it.
  if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  std::u16string wide = base::Utf8ToUtf16(key);
  return !IsSpace(wide.front()) && !IsSpace(wide.back());
}

std::string networkCause(const base::Error& err) {
  using Kind = base::HttpTransportError::Kind;
  // Checked first, so a cancelled request is reported as such even when the error also carries a
  // transport failure.
  if (base::Is(err, base::ErrCanceled())) return kCauseCanceled;
  const auto* te = base::As<base::HttpTransportError>(err);
  if (te && te->kind() == Kind::kResolveTimeout) return kCauseDNSTimeout;
  if (te && te->kind() == Kind::kResolve) return kCauseDNS;
  if (te && te->kind() == Kind::kCertificate) return kCauseCertificate;
  // The transport's own timeout and an expired context deadline share one text.
  if ((te && te->kind() == Kind::kTimeout) || base::Is(err, base::ErrDeadlineExceeded())) return kCauseTimeout;
  if (auto code = base::SystemErrorCode(err)) {
    // Printed unsigned, as Windows error numbers are.
    uint64_t n = *code < 0 ? static_cast<uint32_t>(*code) : static_cast<uint64_t>(*code);
    // A code of -1 passes through 32 bits and prints as 4294967295.
    return kCauseSystem + std::to_string(n);
  }
  return kCauseBroken;
}

std::string readUpstreamError(std::string_view body, const base::Error& read_error) {
  // Tested before the read error, so a body of 8193 bytes gives the size summary even if reading
  // it also failed.
  if (body.size() > kDiagnosticLimit) return kSummaryTooLong;
  if (read_error) return ScrubbedText(read_error);
  auto doc = base::ParseJson(body);
  if (!doc) return kSummaryUnreadable;
  std::string message, code, type;
  if (!doc->IsNull()) {
    if (!doc->IsObject()) return kSummaryUnreadable;
    if (const auto* e = doc->Find("error"); e && !e->IsNull()) {
      if (!e->IsObject()) return kSummaryUnreadable;
      const auto* m = e->Find("message");
      const auto* t = e->Find("type");
      if ((m && !m->IsString() && !m->IsNull()) || (t && !t->IsString() && !t->IsNull())) {
        return kSummaryUnreadable;
      }
      if (m) message = m->string;
      if (t) type = t->string;
      // Takes the raw JSON, so a string keeps its quotes and a null stays visible: code="busy" or
      // code=null.
      if (const auto* c = e->Find("code")) code = std::string(c->raw);
    }
  }
  // Without a message, the code and the type are dropped too.
  if (message.empty()) return kSummaryNoMessage;
  return ServerText("upstream code=" + code + " type=" + type + ": " + message);
}

}  // namespace vq::probe
