// tarvelctl: the host without a window. Actions run in order; see the README for the grammar.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarvel {

// Exit statuses of tarvelctl.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUnitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOutput = 3;  // stdout or stderr could not be written
inline constexpr int kExitRecords = 4;  // a production record could not be stored

// Runs tarvelctl with `args` (without the program name); returns the exit status.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarvel
