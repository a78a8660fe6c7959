// Streams of the history migration: a file reader, Zstandard decoding and
// encoding over the safeio reader and writer types, buffering and hashing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/crypto.hpp"
#include "internal/base/error.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

inline constexpr size_t kStreamBuffer = 131072;         // 128 KiB
inline constexpr int kZstdWindowLogMax = 29;             // 512 MiB of decoder memory

// The path ends with ".zst" (exactly these lower-case bytes).
bool isCompressedPath(std::string_view path);

base::Result<std::unique_ptr<safeio::Reader>> openFileReader(std::string_view path);

class StringReader final : public safeio::Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

class StringWriter final : public safeio::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// Hashes what passes and hands it on to `next` (when given).
class HashingWriter final : public safeio::Writer {
 public:
  explicit HashingWriter(safeio::Writer* next) : next_(next) {}
  base::Error Write(std::string_view bytes) override;
  std::string FinalHex() { return hash_.FinalHex(); }

 private:
  safeio::Writer* next_;
  base::Sha256 hash_;
};

// Collects writes into 128 KiB blocks.
class BufferedWriter final : public safeio::Writer {
 public:
  explicit BufferedWriter(safeio::Writer& next) : next_(next) { buf_.reserve(kStreamBuffer); }
  base::Error Write(std::string_view bytes) override;
  base::Error Flush();

 private:
  safeio::Writer& next_;
  std::string buf_;
};

// Zstandard decoding of a whole stream (any number of frames).
class ZstdReader final : public safeio::Reader {
 public:
  static base::Result<std::unique_ptr<ZstdReader>> Make(safeio::Reader& src);
  ~ZstdReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  explicit ZstdReader(safeio::Reader& src) : src_(src) {}
  safeio::Reader& src_;
  void* ctx_ = nullptr;
  std::string in_;
  size_t in_pos_ = 0;
  bool src_end_ = false;
  bool frame_open_ = false;
  bool flush_ = false;
};

// One Zstandard frame at the default level, one worker.
class ZstdWriter final : public safeio::Writer {
 public:
  static base::Result<std::unique_ptr<ZstdWriter>> Make(safeio::Writer& dst);
  ~ZstdWriter() override;
  base::Error Write(std::string_view bytes) override;
  base::Error Close();

 private:
  explicit ZstdWriter(safeio::Writer& dst) : dst_(dst) {}
  safeio::Writer& dst_;
  void* ctx_ = nullptr;
  std::string out_;
};

// Decodes a Zstandard stream as it is written and hashes the content: the
// check of a compressed candidate without reading it back.
class ZstdCheck final : public safeio::Writer {
 public:
  static base::Result<std::unique_ptr<ZstdCheck>> Make();
  ~ZstdCheck() override;
  base::Error Write(std::string_view bytes) override;
  // The decoded content's hash; an error when a frame was left open.
  base::Result<std::string> Finish();

 private:
  ZstdCheck() = default;
  void* ctx_ = nullptr;
  std::string out_;
  base::Sha256 hash_;
  bool frame_open_ = false;
};

// Hands every write to both writers.
class TeeWriter final : public safeio::Writer {
 public:
  TeeWriter(safeio::Writer& a, safeio::Writer& b) : a_(a), b_(b) {}
  base::Error Write(std::string_view bytes) override {
    if (auto e = a_.Write(bytes)) return e;
    return b_.Write(bytes);
  }

 private:
  safeio::Writer& a_;
  safeio::Writer& b_;
};

}  // namespace vq::probe
