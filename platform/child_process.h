// Starting helper programs (xdg-open, gsettings) directly with an argument vector: no shell
// ever sees the arguments, so no quoting, expansion or option injection through them.
// The child gets stdin from /dev/null, the default disposition and an empty mask for every
// signal, no descriptor of this process other than 0, 1 and 2, and this process's
// environment without SKYFOLD_APP_SECRET.
// Thread-safe (posix_spawnp); nothing throws except std::bad_alloc. argv[0] is looked up in
// PATH.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace skyfold {

struct ProgramResult {
    int spawnError = 0;     // errno of a failed start (ENOENT: no such program); 0 when started
    bool timedOut = false;  // the time-out expired; the child was killed
    int exitCode = -1;      // the exit status, -1 when it did not exit normally
    std::string output;     // standard output (at most 1 MiB kept); standard error is discarded
    bool succeeded() const { return spawnError == 0 && !timedOut && exitCode == 0; }
};

// This process's environment without the variables that stay with it (SKYFOLD_APP_SECRET),
// as a null-terminated vector for posix_spawn; the pointers are into `environ`, valid until
// the environment changes. For helpers started elsewhere than here.
std::vector<char*> childEnvironment();

// Runs argv to completion, waiting at most `timeout` (then kills it with SIGKILL).
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Starts argv with this process's stdout and stderr. Returns the child's pid, or -1 with
// errno set. The caller must reap the child (waitpid).
pid_t startProgram(const std::vector<std::string>& argv);

}  // namespace skyfold
