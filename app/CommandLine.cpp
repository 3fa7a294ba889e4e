/*
 * Turns the program's arguments into one TCommandLine and builds the texts for --help and
 * --version; nothing here prints or exits, the caller acts on what it gets back. ParseCommandLine
 * walks the arguments once from left to right, lets ToolkitOptionLength look at each one first,
 * and has PortOf judge a port's value. The first argument that fits nothing ends the walk with an
 * error. No state is kept between calls.
 */
#include "app/CommandLine.h"

#include <string_view>
#include <utility>

#ifndef QUENSTRAL_PROGRAM_VERSION
#error "The build gives QUENSTRAL_PROGRAM_VERSION, the project's version"
#endif

namespace quenstral {

namespace {

constexpr std::int32_t HighestPort = 65535;
// Five digits make at most 99999, so the sum in PortOf cannot overflow before its range is
// checked.
constexpr std::size_t MostPortDigits = 5;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The port a value names: 1 to 5 ASCII digits, read as decimal, from 1 to 65535.
std::optional<std::int32_t> PortOf(std::string_view text) {
  // The length counts leading zeros too: "00080" is read as 80, "000080" is refused.
  if (text.empty() || text.size() > MostPortDigits) return std::nullopt;
  std::int32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > HighestPort) return std::nullopt;
  return port;
}

// How many arguments, from `at` on, a toolkit option takes (itself and its value); 0 when
// the argument at `at` is none of them. A value the line lacks is the toolkit's to miss.
std::size_t ToolkitOptionLength(const std::vector<std::string>& arguments, std::size_t at,
                                std::span<const TToolkitOption> toolkit_options) {
  std::string_view argument = arguments[at];
  // An empty argument or a lone "-" is no option; the size test also keeps argument[1] within
  // bounds.
  if (argument.size() < 2 || argument[0] != '-') return 0;
  argument.remove_prefix(argument[1] == '-' ? 2 : 1);
  for (const TToolkitOption& option : toolkit_options) {
    const std::string_view name = option.Name;
    if (argument == name) {
      if (option.Value == tovNone) return 1;
      // With the value missing at the end of the line, 1 keeps the caller's skip inside the list.
      return at + 1 < arguments.size() ? 2 : 1;
    }
    // The size test must come before the '=' is looked up at name.size(). For a name "platform",
    // "platform=x" matches and "platformx" does not.
    if (option.Value == tovNextOrJoined && argument.size() > name.size() &&
        argument.starts_with(name) && argument[name.size()] == '=') {
      return 1;
    }
  }
  return 0;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                              std::span<const TToolkitOption> toolkit_options) {
  TCommandLine line;
  bool help = false;
  bool version = false;
  // Returns a copy of the line as read so far, so Start or Port may already be set beside
  // claError.
  const auto refuse = [&line](std::string error) {
    line.Action = claError;
    line.Error = std::move(error);
    return line;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Asked before the program's own options, so a toolkit option of the same name would win. The
    // loop's ++i steps over one argument, hence length - 1 here.
    if (std::size_t length = ToolkitOptionLength(arguments, i, toolkit_options)) {
      i += length - 1;
      continue;
    }
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) {
      if (argument.size() > 1 && argument[0] == '-') {
        return refuse("unknown option " + Quoted(argument));
      }
      return refuse("unexpected argument " + Quoted(argument) + ": only options are taken");
    }
    const std::size_t equals = argument.find('=');
    // Without '=', equals is npos and substr takes the whole argument.
    const std::string_view name = argument.substr(0, equals);
    const bool joined = equals != std::string_view::npos;
    if (name == "--port") {
      std::string_view value;
      // "--port=" gives an empty value, which PortOf refuses. The separate form takes the next
      // argument whatever it looks like: "--port --start" is reported as the invalid port
      // "--start".
      if (joined) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return refuse("option --port needs a port number (1 to 65535)");
      }
      line.Port = PortOf(value);
      if (!line.Port) {
        return refuse("invalid port " + Quoted(value) + ": a port is a decimal number from 1 to " +
                      std::to_string(HighestPort));
      }
      continue;
    }
    bool* flag = name == "--start"     ? &line.Start
                 : name == "--help"    ? &help
                 : name == "--version" ? &version
                                       : nullptr;
    if (!flag) return refuse("unknown option " + Quoted(name));
    if (joined)
      return refuse("option " + std::string(name) + " takes no value: " + Quoted(argument));
    *flag = true;
  }
  // Help wins over version in whichever order they came.
  if (help) {
    line.Action = claHelp;
  } else if (version) {
    line.Action = claVersion;
  }
  return line;
}

// The default port, the port range and the exit codes are written out by hand in this text, so a
// change to any of them has to be made here as well.
std::string UsageText() {
  return "Usage: quenstral [--start] [--port N]\n"
         "Opens the window of Quenstral, a small desktop HTTP proxy.\n"
         "\n"
         "Options:\n"
         "  --start      start the proxy as soon as the window is up, as the button\n"
         "               \"開始\" (start) does\n"
         "  --port N     serve on port N (1 to 65535) instead of 8080; also --port=N\n"
         "  --help       print this help and exit\n"
         "  --version    print the version and exit\n"
#ifndef _WIN32
         "Qt's own options, such as -platform NAME, are passed to Qt.\n"
#endif
         "\n"
         "Exit status: 0 when the window was closed (or after --help, --version),\n"
         "1 when the window could not be made, 2 for a command line that is refused.\n";
}

std::string VersionText() { return std::string("Quenstral ") + QUENSTRAL_PROGRAM_VERSION + "\n"; }

}  // namespace quenstral
