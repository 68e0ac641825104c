#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

int main(int argc, char** argv) {
  // Output that cannot be written is a failed write (exit status 3) for every command, never a death by
  // signal: a closed pipe (`tarvelctl chips | head -1`) or a file-size limit.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarvel::RunCli(args, std::cout, std::cerr);
}
