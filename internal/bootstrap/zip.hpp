// A zip reader for package files too large to hold in memory: the central
// directory (ZIP64 included) is read from the end of the file, and one
// entry's content is read and checked (size and CRC-32) on demand. One disk,
// stored or deflated entries, no encryption.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

struct zipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;  // uncompressed, as declared
  uint64_t localOffset = 0;
};

// The entries of the central directory, in order; an archive that declares
// more than `maxEntries` is refused before its directory is read.
base::Result<std::vector<zipEntry>> zipDirectory(safeio::sys::File& f, uint64_t maxEntries);

// The entry's content when it is at most `limit` bytes; a longer one fails
// after limit + 1 bytes were inflated, a damaged one at its end.
base::Result<std::string> zipRead(safeio::sys::File& f, const zipEntry& e, size_t limit);

}  // namespace vq::bootstrap
