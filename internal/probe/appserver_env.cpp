// The environment of a client child in a throw-away profile, and the capped
// output buffer of client children.
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/probe/appserver.hpp"

namespace vq::probe {

// Builds the full variable list for a client child, with its home, app data and temp folders all
// under the given profile, and collects a child's output up to a fixed cap. The list depends only
// on the two arguments and, on Windows, on SystemRoot. The buffer keeps its bytes and its overflow
// flag under one mutex, so one thread may write while another reads.
std::vector<std::string> schemaEnvironment(std::string_view profile, std::string_view codex_home) {
  namespace native = base::path::native;
  const std::string p(profile);
#ifdef _WIN32
  const std::string root = base::GetEnv("SystemRoot").value_or("");
  const std::string system32 = native::Join(root, "System32");
  const std::string volume = base::path::win::VolumeName(p);
  // HOMEDRIVE and HOMEPATH put together must give the profile again: C:\vq\profile splits into C:
  // and \vq\profile.
  const std::string drive_path = p.substr(volume.size());
  const std::string shell = native::Join(system32, "cmd.exe");
#else
  // The same 13 names with POSIX stand-ins for the Windows folders.
  const std::string root = "/";
  const std::string system32 = "/usr/bin:/bin";
  const std::string volume;
  const std::string drive_path = p;
  const std::string shell = "/bin/sh";
#endif
  const std::string temp = native::Join(p, "Temp");
  return {
      "SystemRoot=" + root,
      "WINDIR=" + root,
      "PATH=" + system32,
      "ComSpec=" + shell,
      "USERPROFILE=" + p,
      "HOME=" + p,
      "CODEX_HOME=" + std::string(codex_home),
      "HOMEDRIVE=" + volume,
      "HOMEPATH=" + drive_path,
      "APPDATA=" + native::Join(native::Join(p, "AppData"), "Roaming"),
      "LOCALAPPDATA=" + native::Join(native::Join(p, "AppData"), "Local"),
      "TEMP=" + temp,
      "TMP=" + temp,
  };
}

size_t boundedOutput::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  // A chunk goes in whole or not at all. With 2 bytes left, one of 3 bytes is dropped and a later
  // one of 2 is still stored.
  if (buffer_.size() + bytes.size() <= kLimit) {
    buffer_.append(bytes);
  } else {
    exceeded_ = true;
  }
  return bytes.size();
}

size_t boundedOutput::Len() const {
  std::lock_guard lk(mu_);
  return buffer_.size();
}

std::string boundedOutput::Bytes() const {
  std::lock_guard lk(mu_);
  return buffer_;
}

bool boundedOutput::Exceeded() const {
  std::lock_guard lk(mu_);
  return exceeded_;
}

base::OutputSink boundedOutput::Sink() {
  // The sink holds a bare pointer to this buffer, so the buffer must outlive it.
  return [this](std::string_view chunk) { (void)Write(chunk); };
}

}  // namespace vq::probe
