#pragma once

// The program's start-up and exit, between main and the window.

namespace quenstral {

// The program: start-up, the message loop, and the exit. Answers the exit code.
//
// The networking modules have initialised themselves before this runs (the socket stack
// kind, the default I/O handler, the main thread's name). First the command line is read
// (app/CommandLine.h): --help and --version print and answer 0, a refused line prints why and
// answers 2, none of them making a window. Then the application starts (the toolkit takes its
// own options out of argc and argv), the main window is made from its stored description (its
// proxy component is the first user of the socket stack) and given the line's port, a start
// is queued for --start, and the message loop runs until the window closes. Leaving frees the
// application and with it the window and the proxy, which stops and waits for every
// connection's worker, before the modules' own clean-up runs after the return.
int RunProgram(int& argc, char** argv);

}  // namespace quenstral
