// vq_guidouble (Windows build only): a GUI program that stands in for the
// desktop app where a test needs real top-level windows. Its arguments are
// flags, in any order:
//
//   hidden          the window is created but never shown
//   ignore-close    WM_CLOSE is swallowed (only termination ends it)
//   exit-after MS   the window is destroyed and the program exits after MS ms
//   child EXE       first starts EXE (another copy, say) with the flags
//                   "hidden ignore-close" and writes "child <pid>\n"
//   shown-child EXE the same with "ignore-close" only: a child with a
//                   visible window
//
// The same flags may also come, separated by spaces, in the environment
// variable VQ_GUIDOUBLE_FLAGS (for launches that pass arguments of their own).
// Unknown arguments are ignored.
//
// Once its window exists it writes "ready\n" to stdout (when it has one).
// It exits with 0 after WM_CLOSE (or exit-after).
#pragma once

#include <string>

namespace vq::testkit {

// Full path of vq_guidouble.exe (empty in the host build).
std::string GuiDoublePath();

}  // namespace vq::testkit
