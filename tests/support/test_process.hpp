#pragma once
// Work a test does in a process of its own, as a fresh run of the test executable. A forked copy
// of the test process must not allocate or take a lock: another thread (the sanitizer's, GLib's,
// a pool's) may have held one at the fork, and the child would wait on it for ever.

#include <sys/types.h>

#include <string>
#include <vector>

namespace uvo::testing_support {

// Starts this executable again, running only the tests `filter` names, with `env` ("NAME=value")
// added to the environment, whatever shard this one runs. Descriptors not marked close-on-exec
// stay open in it. Answers the child's pid, or -1.
pid_t start_test_process(const std::string& filter, const std::vector<std::string>& env);

// A pipe for such a child: its read end is closed on exec and its write end is not, so the child
// holds only the end it writes and sees the parent's end go when the parent does.
bool child_pipe(int fds[2]);

// Called first in such a child: it is killed when the test that started it ends, however that
// test ends (a sanitizer's abort, the run's time limit), instead of outliving it.
void end_with_parent();

// Waits for a child started so: its exit status, or 128 + the signal that ended it.
int wait_test_process(pid_t pid);

}  // namespace uvo::testing_support
