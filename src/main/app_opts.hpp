#pragma once
#include <string>
#include <variant>
#include <vector>

namespace brenvo_agent {

// The command line: three switches, each false unless given.
struct AppOpts {
  bool debug = false;
  bool systemd = false;
  bool trace = false;

  // What parsing decided when it did not yield options: text for standard output
  // (help, version; status 0) or for standard error (usage error; status 1).
  struct Exit {
    int status;
    std::string text;
  };

  // Parses the arguments after the program's path.
  static std::variant<AppOpts, Exit> parse_args(const std::vector<std::string>& args);
  // Parses the process's command line; help, version and usage errors end the process.
  static AppOpts parse(int argc, char** argv);

  // AppOpts { debug: false, systemd: false, trace: false }
  std::string debug_text() const;
};

}  // namespace brenvo_agent
