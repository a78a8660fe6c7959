// vq_testchild: a small helper program that tests start as a child process.
// Its arguments are a list of steps run in order:
//
//   out TEXT        write TEXT to stdout (no newline added)
//   err TEXT        write TEXT to stderr
//   bytes N         write N bytes 'x' to stdout (no newline)
//   echo            copy stdin to stdout until end of input
//   env NAME        write the value of NAME, or "<unset>", then "\n"
//   cwd             write the current folder, then "\n"
//   args ARG...     write each remaining argument followed by a NUL byte
//   closeout        close stdout (the program runs on)
//   sleep MS        sleep MS milliseconds ("forever" sleeps until killed)
//   grandchild MS   start a copy of itself that inherits stdout and stderr
//                   and sleeps MS milliseconds, then go on without waiting
//   quietchild MS   start a copy of itself that holds none of our pipes
//                   and sleeps MS milliseconds, then go on without waiting
//   grandchildpid FILE MS  as grandchild, and append the copy's process id
//                   and a line feed to FILE
//   flood           write short lines to stdout without pause until the
//                   write fails
//   exit K          exit at once with code K
//
// Without an exit step it exits with 0. Example:
//   vq_testchild out hello err oops exit 3
#pragma once

#include <string>
#include <vector>

namespace vq::testkit {

// Full path of vq_testchild for this build (a Windows path in the Windows
// build: under Wine, drive Z: maps the build folder).
std::string TestChildPath();

// Full path of the test program that is running (to start a copy of itself).
std::string TestProgramPath();

// Whether the process `pid` still runs (a zombie does not).
bool ProcessRunning(unsigned long pid);
// The process ids written to `file`, one a line (grandchildpid).
std::vector<unsigned long> ProcessIdsIn(const std::string& file);
// Those of `pids` still running after waiting up to 20 s for them to end.
std::vector<unsigned long> StillRunning(std::vector<unsigned long> pids);

}  // namespace vq::testkit
