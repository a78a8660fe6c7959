/*
 * Moves history content through small streams that can be chained: readers pull bytes from a
 * source, and writers push them on to the next writer, with hashing, buffering, compression or
 * decoding on the way. A Read that returns 0 means the end, and the first error is passed back to
 * the caller. Some writers need a last call once the data is through: Flush on BufferedWriter,
 * Close on ZstdWriter and Finish on ZstdCheck. Writers hold references to their targets, so a
 * target must outlive the writer in front of it.
 */
#include "internal/probe/history_io.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <zstd.h>

#include "internal/base/syserror.hpp"

namespace vq::probe {

namespace {

// Going through char8_t makes the library take the bytes as UTF-8. A plain char string would be
// read in the active code page on Windows.
std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

base::Error zstdError(std::string_view what, size_t code) {
  return base::NewError("zstd: " + std::string(what) + ": " + ZSTD_getErrorName(code));
}

class IfstreamReader final : public safeio::Reader {
 public:
  explicit IfstreamReader(std::ifstream in) : in_(std::move(in)) {}
  // A read that reaches the end sets eofbit and failbit, which is normal here, so the count comes
  // from gcount and only badbit is an error. The call after that gets 0 bytes, which signals the
  // end.
  base::Result<size_t> Read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    auto got = static_cast<size_t>(in_.gcount());
    if (in_.bad()) return base::Fail(base::NewError("history.read: falha de leitura"));
    return got;
  }

 private:
  std::ifstream in_;
};

}  // namespace

bool isCompressedPath(std::string_view path) { return path.ends_with(".zst"); }

base::Result<std::unique_ptr<safeio::Reader>> openFileReader(std::string_view path) {
  // Cleared first so that a stale value from an earlier call is not reported. If the failed open
  // leaves it at 0, ENOENT is used.
  errno = 0;
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("history.open", errno ? errno : ENOENT));
  return std::unique_ptr<safeio::Reader>(new IfstreamReader(std::move(in)));
}

// Takes bytes off the front of the view: with 10 bytes and n = 4 the calls return 4, 4, 2 and then
// 0. The text is not copied, so its owner must keep it alive while reading.
base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

base::Error HashingWriter::Write(std::string_view bytes) {
  // The hash is updated before the bytes move on, so it also covers a block that the next writer
  // then fails to take.
  hash_.Update(bytes);
  return next_ ? next_->Write(bytes) : base::Error();
}

// With 131000 bytes held, a write of 100 would make 131100, above 131072, so the held block goes
// out first and the 100 bytes start a new one. Nothing flushes on destruction: without a final
// Flush the tail is lost.
base::Error BufferedWriter::Write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kStreamBuffer) {
    if (auto e = Flush()) return e;
    // A block this large skips the buffer. The flush above must come first to keep the bytes in
    // order.
    if (bytes.size() >= kStreamBuffer) return next_.Write(bytes);
  }
  buf_.append(bytes);
  return {};
}

base::Error BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  auto e = next_.Write(buf_);
  buf_.clear();
  return e;
}

base::Result<std::unique_ptr<ZstdReader>> ZstdReader::Make(safeio::Reader& src) {
  std::unique_ptr<ZstdReader> r(new ZstdReader(src));
  auto* d = ZSTD_createDCtx();
  if (!d) return base::Fail(base::NewError("zstd: decoder not created"));
  // Ownership passes to the reader before the parameter is set, so the destructor frees the
  // context if that step fails.
  r->ctx_ = d;
  size_t rc = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  if (ZSTD_isError(rc)) return base::Fail(zstdError("decoder", rc));
  return r;
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx_)); }

base::Result<size_t> ZstdReader::Read(char* buf, size_t n) {
  auto* d = static_cast<ZSTD_DCtx*>(ctx_);
  for (;;) {
    if (in_pos_ == in_.size() && !src_end_ && !flush_) {
      in_.resize(kStreamBuffer);
      auto got = src_.Read(in_.data(), in_.size());
      if (!got) return base::Fail(got.error());
      in_.resize(*got);
      in_pos_ = 0;
      if (*got == 0) src_end_ = true;
    }
    if (in_pos_ == in_.size() && src_end_ && !flush_) {
      // The source ended in the middle of a frame. Without this check a cut file would look like a
      // shorter but complete one.
      if (frame_open_) return base::Fail(base::NewError("zstd: truncated frame"));
      return size_t{0};
    }
    ZSTD_inBuffer input{in_.data(), in_.size(), in_pos_};
    ZSTD_outBuffer output{buf, n, 0};
    size_t rc = ZSTD_decompressStream(d, &output, &input);
    in_pos_ = input.pos;
    if (ZSTD_isError(rc)) return base::Fail(zstdError("decode", rc));
    frame_open_ = rc != 0;
    flush_ = output.pos == n;  // a full buffer: the decoder may hold more
    // A pass can use input and yield nothing, for example on a frame header. Returning 0 then
    // would look like the end, so the loop goes on.
    if (output.pos > 0) return output.pos;
  }
}

base::Result<std::unique_ptr<ZstdWriter>> ZstdWriter::Make(safeio::Writer& dst) {
  std::unique_ptr<ZstdWriter> w(new ZstdWriter(dst));
  auto* c = ZSTD_createCCtx();
  if (!c) return base::Fail(base::NewError("zstd: encoder not created"));
  w->ctx_ = c;
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  // The frame carries no checksum of its content, so a check of the content has to come from a
  // separate hash such as the one in ZstdCheck.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  w->out_.resize(ZSTD_CStreamOutSize());
  return w;
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

// The encoder may keep the input inside and give no output yet, so success here does not mean the
// bytes have reached dst_.
base::Error ZstdWriter::Write(std::string_view bytes) {
  auto* c = static_cast<ZSTD_CCtx*>(ctx_);
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  while (input.pos < input.size) {
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_compressStream2(c, &output, &input, ZSTD_e_continue);
    if (ZSTD_isError(rc)) return zstdError("encode", rc);
    if (output.pos) {
      if (auto e = dst_.Write(std::string_view(out_.data(), output.pos))) return e;
    }
  }
  return {};
}

// Ends the frame, repeating until the encoder reports 0 bytes left to flush. Call it once, after
// the last Write: the destructor only frees the context. With no earlier Write it still produces a
// valid empty frame.
base::Error ZstdWriter::Close() {
  auto* c = static_cast<ZSTD_CCtx*>(ctx_);
  ZSTD_inBuffer input{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_compressStream2(c, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(rc)) return zstdError("encode", rc);
    if (output.pos) {
      if (auto e = dst_.Write(std::string_view(out_.data(), output.pos))) return e;
    }
    if (rc == 0) return {};
  }
}

base::Result<std::unique_ptr<ZstdCheck>> ZstdCheck::Make() {
  std::unique_ptr<ZstdCheck> c(new ZstdCheck());
  auto* d = ZSTD_createDCtx();
  if (!d) return base::Fail(base::NewError("zstd: decoder not created"));
  c->ctx_ = d;
  size_t rc = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  if (ZSTD_isError(rc)) return base::Fail(zstdError("decoder", rc));
  c->out_.resize(ZSTD_DStreamOutSize());
  return c;
}

ZstdCheck::~ZstdCheck() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx_)); }

base::Error ZstdCheck::Write(std::string_view bytes) {
  auto* d = static_cast<ZSTD_DCtx*>(ctx_);
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_decompressStream(d, &output, &input);
    if (ZSTD_isError(rc)) return zstdError("decode", rc);
    frame_open_ = rc != 0;
    // Hashed on each pass because the next one overwrites out_.
    hash_.Update(std::string_view(out_.data(), output.pos));
    // Done with this input once it is used up and the output had room left.
    if (input.pos == input.size && output.pos < output.size) return {};
  }
}

// If nothing was written no frame is open, and the result is the hash of empty content.
base::Result<std::string> ZstdCheck::Finish() {
  if (frame_open_) return base::Fail(base::NewError("zstd: truncated frame"));
  return hash_.FinalHex();
}

}  // namespace vq::probe
