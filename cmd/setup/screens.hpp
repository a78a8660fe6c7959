// What the setup program shows a person on standard output: the banner, the
// mode line, the result screen and the desktop usage notice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/options.hpp"
#include "cmd/setup/result.hpp"
#include "cmd/setup/terminal.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {

// The client is one the program can open: "desktop", "both" or "cli".
bool openableClient(const Result& r);

OutColor bannerColor(Terminal& term);
void renderBanner(Terminal& term, bool color);
void writeBanner(Terminal& term);
// Two spaces and the trimmed text.
void writeSecondaryLine(Terminal& term, std::string_view text);
// The line under the banner in repair mode or in a normal run.
std::string modeLine(bool repair, std::string_view version);

void renderResult(Terminal& term, std::string_view reportPath, const Options& opts, const Result& r,
                  std::string_view guideURL);
bool renderMinimalSuccess(Terminal& term, bool color, const Options& opts, const Result& r);
std::vector<std::string> customerResultLines(const Options& opts, const Result& r);
std::string customerFailure(const Result& r);
std::vector<std::string> customerCLIInstructions(const Result& r);
std::vector<fault::Detail> unresolvedCustomerDetails(const Result& r);
void renderTechnicalDetails(Terminal& term, std::vector<fault::Detail> details);
bool shouldShowUsageNotice(const Options& opts, const Result& r);
void writeUsageNotice(Terminal& term, const Options& opts, const Result& r);
void renderUsageNotice(Terminal& term, bool color);

}  // namespace vq::setup
