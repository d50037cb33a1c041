#pragma once
// The program from command line to exit status: builds the runtime and every shared object
// in a fixed order, serves the HTTP API until Ctrl-C, and drains on the way out.

namespace vorna::app {

// Exit status: 0 after an orderly shutdown, --help or --version; 1 when start-up or the
// HTTP server fails; 2 for a usage error.
int run_main(int argc, char** argv);

}  // namespace vorna::app
