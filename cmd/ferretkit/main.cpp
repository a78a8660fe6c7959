#include <string>
#include <vector>

#include "buildsettings.hpp"
#include "cmd/ferretkit/ferretkit.hpp"
#include "internal/base/console.hpp"
#include "internal/base/process.hpp"

namespace {

// The search base address is fixed at build time. Only a test build lets its
// own tests move it (to a free loopback port); a product build never reads
// the variable.
std::string SearchBase() {
  if constexpr (vq::build::kTestBuild) {
    if (auto v = vq::base::GetEnv("VQ_TEST_SEARCH_BASE_URL"); v && !v->empty()) return *v;
  }
  return vq::build::kSearchBaseURL;
}

}  // namespace

int main(int argc, char** argv) {
  vq::base::HardenProcessStart();
  try {
    std::vector<std::string> args = vq::base::ProgramArgs(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    return vq::reader::Run(args, SearchBase(), vq::reader::HttpFetch());
  } catch (...) {
    vq::base::WriteStderr("ferretkit: erro interno.\n");
    return 1;
  }
}
