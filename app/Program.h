#pragma once

namespace quenstral {

// The program: start-up, the message loop, and the exit. Answers the exit code.
//
// The networking modules have initialised themselves before this runs (the socket stack
// kind, the default I/O handler, the main thread's name). Then the application starts, the
// main window is made from its stored description (its proxy component is the first user of
// the socket stack), and the message loop runs until the window closes. Leaving frees the
// application and with it the window and the proxy, which stops and waits for every
// connection's worker, before the modules' own clean-up runs after the return.
int RunProgram(int& argc, char** argv);

}  // namespace quenstral
