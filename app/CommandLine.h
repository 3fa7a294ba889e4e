#pragma once

// The program's command line: which options it takes (--start, --port, --help, --version),
// what they ask for, and the texts it prints.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/Forms.h"

namespace quenstral {

// What the program's command line asks for.
enum class TCommandLineAction {
  claRun,      // open the window (Start and Port say how)
  claHelp,     // print UsageText, exit 0, no window
  claVersion,  // print VersionText, exit 0, no window
  claError     // print Error, exit 2, no window
};
using enum TCommandLineAction;

struct TCommandLine {
  TCommandLineAction Action = claRun;
  // --start: the proxy starts once the window is up, as a click on "開始" starts it.
  bool Start = false;
  // --port N: the port the proxy serves on and the window shows; empty: the window's own.
  std::optional<std::int32_t> Port;
  // claError: what is wrong, naming the argument, in one line without its end.
  std::string Error;
};

// The exit code of a command line that is refused.
constexpr int CommandLineErrorExitCode = 2;

// Reads the program's arguments (without the program's name) into what they ask for.
//   --start, --help, --version     flags (a value, "--start=x", is an error);
//   --port N, --port=N             N: 1 to 5 ASCII digits, 1 to 65535; leading zeros are read
//                                  as decimal ("08080" is 8080);
//   an option of `toolkit_options` (with one dash or two) and its value are passed over: the
//   toolkit takes them itself.
// Anything else, an unknown option or a stray argument, is an error; the first found is
// reported. The whole line is checked before --help or --version counts, so that a mistyped
// line is never answered with a zero exit. A repeated option is allowed: the last --port wins.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                              std::span<const TToolkitOption> toolkit_options);

// The text of --help, ending with a line break.
std::string UsageText();
// "Quenstral <version>" and a line break: the version the build gives the program.
std::string VersionText();

}  // namespace quenstral
