#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenstral {
namespace {

// Options of a toolkit, one of each kind of value (the Qt backend's have these shapes).
constexpr TToolkitOption ToolkitOptions[] = {
    {"platform", tovNext},
    {"style", tovNextOrJoined},
    {"reverse", tovNone},
};

struct Case {
  std::vector<std::string> arguments;
  TCommandLineAction action;
  bool start;
  std::optional<std::int32_t> port;
  // claError: a part the message must hold (the argument it names).
  const char* error_names = "";
};

std::string Shown(const std::vector<std::string>& arguments) {
  std::string shown;
  for (const std::string& argument : arguments) shown += "[" + argument + "]";
  return shown;
}

TEST(CommandLineTest, ReadsTheOptionsAndRefusesEverythingElseNamingIt) {
  const Case cases[] = {
      {{}, claRun, false, std::nullopt},
      {{"--start"}, claRun, true, std::nullopt},
      {{"--port", "8081"}, claRun, false, 8081},
      {{"--port=1"}, claRun, false, 1},
      {{"--port", "65535", "--start"}, claRun, true, 65535},
      {{"--start", "--port=3128"}, claRun, true, 3128},
      // Leading zeros: decimal, never octal, within five digits.
      {{"--port", "08080"}, claRun, false, 8080},
      {{"--port=00001"}, claRun, false, 1},
      // Repeats: the last port wins; a second --start is the first.
      {{"--port", "1000", "--port=2000"}, claRun, false, 2000},
      {{"--start", "--start"}, claRun, true, std::nullopt},

      // Ports out of range or not plain decimal digits.
      {{"--port", "0"}, claError, false, std::nullopt, "\"0\""},
      {{"--port", "00000"}, claError, false, std::nullopt, "\"00000\""},
      {{"--port", "65536"}, claError, false, std::nullopt, "\"65536\""},
      {{"--port", "99999"}, claError, false, std::nullopt, "\"99999\""},
      {{"--port", "008080"}, claError, false, std::nullopt, "\"008080\""},
      {{"--port", "4294975376"}, claError, false, std::nullopt, "\"4294975376\""},
      {{"--port", "abc"}, claError, false, std::nullopt, "\"abc\""},
      {{"--port", "+80"}, claError, false, std::nullopt, "\"+80\""},
      {{"--port", "-80"}, claError, false, std::nullopt, "\"-80\""},
      {{"--port", " 80"}, claError, false, std::nullopt, "\" 80\""},
      {{"--port", "80 "}, claError, false, std::nullopt, "\"80 \""},
      {{"--port", "0x50"}, claError, false, std::nullopt, "\"0x50\""},
      {{"--port", "8e3"}, claError, false, std::nullopt, "\"8e3\""},
      {{"--port", "\xef\xbc\x98\xef\xbc\x90"},
       claError,
       false,
       std::nullopt,
       "\"\xef\xbc\x98\xef\xbc\x90\""},  // full-width digits
      {{"--port", ""}, claError, false, std::nullopt, "\"\""},
      {{"--port="}, claError, false, std::nullopt, "\"\""},
      {{"--port"}, claError, false, std::nullopt, "--port needs"},
      {{"--start", "--port"}, claError, false, std::nullopt, "--port needs"},
      // The argument after --port is its value, whatever it looks like.
      {{"--port", "--start"}, claError, false, std::nullopt, "\"--start\""},
      // A good port does not save a bad one after it.
      {{"--port", "80", "--port", "x"}, claError, false, std::nullopt, "\"x\""},

      // Unknown options, values for flags, stray arguments.
      {{"--bogus"}, claError, false, std::nullopt, "\"--bogus\""},
      {{"--bogus=1"}, claError, false, std::nullopt, "\"--bogus\""},
      {{"--Start"}, claError, false, std::nullopt, "\"--Start\""},
      {{"--sta"}, claError, false, std::nullopt, "\"--sta\""},
      {{"-start"}, claError, false, std::nullopt, "\"-start\""},
      {{"-p", "80"}, claError, false, std::nullopt, "\"-p\""},
      {{"--"}, claError, false, std::nullopt, "\"--\""},
      {{"--start=yes"}, claError, false, std::nullopt, "\"--start=yes\""},
      {{"--help=1"}, claError, false, std::nullopt, "\"--help=1\""},
      {{"stray"}, claError, false, std::nullopt, "\"stray\""},
      {{"--start", "8080"}, claError, false, std::nullopt, "\"8080\""},
      {{"-"}, claError, false, std::nullopt, "\"-\""},
      {{""}, claError, false, std::nullopt, "\"\""},
      // The first fault is the one reported.
      {{"--bogus", "--port", "0"}, claError, false, std::nullopt, "\"--bogus\""},

      // Help and version: only for a line that is right as a whole; help before version.
      {{"--help"}, claHelp, false, std::nullopt},
      {{"--version"}, claVersion, false, std::nullopt},
      {{"--version", "--help"}, claHelp, false, std::nullopt},
      {{"--start", "--version"}, claVersion, true, std::nullopt},
      {{"--help", "--bogus"}, claError, false, std::nullopt, "\"--bogus\""},
      {{"--port", "0", "--version"}, claError, false, std::nullopt, "\"0\""},

      // The toolkit's options and their values are the toolkit's, with one dash or two.
      {{"-platform", "offscreen", "--start"}, claRun, true, std::nullopt},
      {{"--start", "--platform", "offscreen", "--port", "81"}, claRun, true, 81},
      {{"-reverse", "--port=82", "-style", "fusion", "-style=fusion", "--style=x"},
       claRun,
       false,
       82},
      // A value the toolkit takes is not ours, even one that looks like our option.
      {{"-platform", "--bogus"}, claRun, false, std::nullopt},
      {{"-style", "--start"}, claRun, false, std::nullopt},
      {{"-platform"}, claRun, false, std::nullopt},
      // Joined values only where the toolkit takes them; a flag takes no value.
      {{"-platform=offscreen"}, claError, false, std::nullopt, "\"-platform=offscreen\""},
      {{"-reverse", "x"}, claError, false, std::nullopt, "\"x\""},
      {{"-reverse=1"}, claError, false, std::nullopt, "\"-reverse=1\""},
      {{"-plat", "offscreen"}, claError, false, std::nullopt, "\"-plat\""},
      {{"---platform", "offscreen"}, claError, false, std::nullopt, "\"---platform\""},
  };
  for (const Case& c : cases) {
    const TCommandLine line = ParseCommandLine(c.arguments, ToolkitOptions);
    SCOPED_TRACE(Shown(c.arguments));
    EXPECT_EQ(line.Action, c.action) << line.Error;
    if (c.action == claError) {
      EXPECT_NE(line.Error.find(c.error_names), std::string::npos) << line.Error;
      EXPECT_EQ(line.Error.find('\n'), std::string::npos) << line.Error;
      continue;
    }
    EXPECT_EQ(line.Error, "");
    EXPECT_EQ(line.Start, c.start);
    EXPECT_EQ(line.Port, c.port);
  }
}

// Without toolkit options (the Windows build's toolkit takes none), a toolkit's option is a
// stranger like any other.
TEST(CommandLineTest, WithoutToolkitOptionsTheirNamesAreUnknown) {
  const TCommandLine line = ParseCommandLine({"-platform", "offscreen"}, {});
  EXPECT_EQ(line.Action, claError);
  EXPECT_NE(line.Error.find("\"-platform\""), std::string::npos) << line.Error;
}

TEST(CommandLineTest, HelpNamesEveryOptionAndTheVersionIsTheProjects) {
  const std::string usage = UsageText();
  for (const char* option : {"--start", "--port N", "--port=N", "--help", "--version", "65535"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(usage.back(), '\n');
  EXPECT_EQ(VersionText(), std::string("Quenstral ") + QUENSTRAL_EXPECTED_VERSION + "\n");
}

}  // namespace
}  // namespace quenstral
