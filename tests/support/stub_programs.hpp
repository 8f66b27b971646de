#pragma once
// A directory of stub programs (shell scripts) for a test's search path. Every
// stub appends one line to a shared log: its name followed by each argument in
// brackets, then runs the body the test gave it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace brenvo_agent::test_support {

// Shell text that appends "<name> [arg1] [arg2]..." and a newline to `log_file`.
// The line is written by one write(2): stubs that the agent runs side by side
// (systemctl beside apt-get) would otherwise interleave their pieces.
inline std::string log_call_line(const std::string& name, const std::filesystem::path& log_file) {
  return "line='" + name + "'; for a in \"$@\"; do line=\"$line [$a]\"; done; printf '%s\\n' \"$line\" >> '" +
         log_file.string() + "'\n";
}

class StubPrograms {
 public:
  StubPrograms() { std::filesystem::create_directories(bin()); }

  // `body` runs after the call is logged, e.g. "echo done; exit 3".
  void add(const std::string& name, const std::string& body = "exit 0") {
    const auto file = bin() / name;
    std::ofstream(file, std::ios::trunc) << "#!/bin/sh\n" << log_call_line(name, log_file()) << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // The stubs first, then the system's own programs (for tar, sh, ...).
  std::string search_path() const { return bin().string() + ":/usr/bin:/bin"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }

 private:
  std::filesystem::path log_file() const { return dir_.path() / "calls.log"; }
  TempDir dir_;
};

}  // namespace brenvo_agent::test_support
