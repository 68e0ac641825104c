// tarvelctl as a production line runs it: a process of its own, killed if it does not end in time.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestFiles.h"

namespace tarvel::testing {

struct CliRun {
  int status = -1;  // exit status; -1 for a signal, -2 when it had to be killed
  std::string out, err;
};

// `inChild` runs in the child before the program starts, its output already redirected (to set a
// resource limit, or to become another user, say).
inline CliRun RunTarvelctl(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit,
                           const std::function<void()>& inChild = {}) {
  TempDir io;
  const std::string outPath = (io / "out").string(), errPath = (io / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RedirectOutput(outPath, errPath);
    if (inChild) inChild();
    ExecProgram(program, args);
  }
  CliRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int s = 0;
  while (::waitpid(pid, &s, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &s, 0);
      run.status = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (run.status != -2) run.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

}  // namespace tarvel::testing
