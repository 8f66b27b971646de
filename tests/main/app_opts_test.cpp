/*
 * Checks AppOpts::parse_args, which yields either the parsed options or an Exit holding a status
 * and the text to print. Accepted flag sets are compared through debug_text. Help, version and bad
 * input are checked by status and by pieces that must occur in the text.
 */
#include "main/app_opts.hpp"

#include <gtest/gtest.h>

using brenvo_agent::AppOpts;

// Long flags, short flags and a bundle such as -dst all parse. debug_text always lists debug,
// systemd and trace in that order, whatever order the flags came in.
TEST(AppOpts, AcceptedFlags) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "AppOpts { debug: false, systemd: false, trace: false }"},
      {{"--debug"}, "AppOpts { debug: true, systemd: false, trace: false }"},
      {{"-s"}, "AppOpts { debug: false, systemd: true, trace: false }"},
      {{"--trace", "-d"}, "AppOpts { debug: true, systemd: false, trace: true }"},
      {{"-dst"}, "AppOpts { debug: true, systemd: true, trace: true }"},
  };
  for (const auto& [args, want] : cases) {
    auto result = AppOpts::parse_args(args);
    ASSERT_TRUE(std::holds_alternative<AppOpts>(result)) << want;
    EXPECT_EQ(std::get<AppOpts>(result).debug_text(), want);
  }
}

// Help and version end with status 0. An unknown flag, a stray word, or a flag given twice (even
// once short and once long) ends with status 1.
TEST(AppOpts, HelpVersionAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {{"--version"}, 0, {"brenvo-agent 1.5.4\n"}},
      {{"-V"}, 0, {"brenvo-agent 1.5.4\n"}},
      {{"-h"}, 0, {"brenvo-agent 1.5.4\n", "USAGE:", "FLAGS:", "-d, --debug", "-s, --systemd", "-t, --trace",
                   "-h, --help       Prints help information", "-V, --version    Prints version information"}},
      {{"--verbose"}, 1, {"error: Found argument '--verbose' which wasn't expected, or isn't valid in this context",
                          "USAGE:", "For more information try --help"}},
      {{"word"}, 1, {"error: Found argument 'word' which wasn't expected"}},
      {{"-x"}, 1, {"error: Found argument '-x' which wasn't expected"}},
      {{"--debug", "--debug"}, 1,
       {"error: The argument '--debug' was provided more than once, but cannot be used multiple times", "USAGE:",
        "For more information try --help"}},
      {{"-d", "--debug"}, 1, {"error: The argument '--debug' was provided more than once"}},
  };
  for (const auto& c : cases) {
    auto result = AppOpts::parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<AppOpts::Exit>(result)) << c.args[0];
    const auto& exit = std::get<AppOpts::Exit>(result);
    EXPECT_EQ(exit.status, c.status) << c.args[0];
    // Each piece may sit anywhere in the text, so neither order nor the surrounding lines are
    // fixed.
    for (const auto& piece : c.pieces) EXPECT_NE(exit.text.find(piece), std::string::npos) << piece << "\n" << exit.text;
  }
}
