// Running the project's scripts from a test.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace kuv::testing {

// Runs cmd through the shell; its exit status, or -1 when it did not exit.
inline int Sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Shell text that sets the variables named in `vars` (space-separated) to
// free ports drawn by `stack` (platform/local-stack) beside the stack in
// `dir`, each held by a lock in the project's port reservations for as long
// as the shell and what it starts live: local-stack's own reservation ends
// once it has printed them, and another run or test could otherwise take a
// port before the server that is to listen on it has bound. A port that
// another process reserved in between is drawn again; after 5 such draws
// the shell exits with status 4. The reservations are taken as the scripts
// take theirs (platform/files.bash, beside `stack`).
inline std::string ShellHeldFreePorts(const std::string& stack, const std::string& dir, const std::string& vars) {
  return "source \"$(dirname \"" + stack + "\")/files.bash\"\n"
         "held_fds=''\n"
         "for try in 1 2 3 4 5; do\n"
         "  read -r " + vars + " <<<\"$(" + stack + " free-ports $(echo " + vars + " | wc -w) --dir " + dir +
         " | tr '\\n' ' ')\"\n"
         "  ok=1\n"
         "  for v in " + vars + "; do\n"
         "    if reserve_port ${!v}; then held_fds=\"$held_fds $reserved_fd\"; else ok=0; break; fi\n"
         "  done\n"
         "  [ $ok = 1 ] && break\n"
         "  for fd in $held_fds; do exec {fd}>&-; done; held_fds=''\n"
         "  [ $try = 5 ] && exit 4\n"
         "done\n";
}

}  // namespace kuv::testing
