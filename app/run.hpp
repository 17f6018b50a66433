#pragma once
// The program's start: which shell to run, the state objects, the dispatcher, the event loop.

namespace uvo {

// Reads the command line and runs the editor; returns the process's exit code.
int run_application(int argc, char** argv);

}  // namespace uvo
