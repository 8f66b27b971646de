/*
 * Parses the command line by hand. Each argument is split into flags, either one long `--name` or
 * a bundle of short letters such as `-dt`. A `seen` table rejects any flag that appears twice, in
 * either form. Help and version are decided only after every argument has been checked, so a bad
 * argument anywhere yields a usage error instead. `parse` writes the resulting text to standard
 * output for status 0 or to standard error otherwise, then ends the process with `_exit`.
 */
#include "main/app_opts.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace brenvo_agent {
namespace {

// Written by hand: the help and error texts are fixed, and flags may appear once.
constexpr const char* kName = "brenvo-agent";
constexpr const char* kVersion = "1.5.4";
constexpr const char* kUsage = "USAGE:\n    brenvo-agent [FLAGS]\n";

std::string help_text() {
  return fmt::format(
      "{} {}\n\n{}\nFLAGS:\n"
      "    -d, --debug      \n"
      "    -h, --help       Prints help information\n"
      "    -s, --systemd    \n"
      "    -t, --trace      \n"
      "    -V, --version    Prints version information\n",
      kName, kVersion, kUsage);
}

AppOpts::Exit usage_error(const std::string& what) {
  return {1, fmt::format("error: {}\n\n{}\nFor more information try --help\n", what, kUsage)};
}

// The first five values index `seen[5]` in `parse_args`, so `None` must stay last and new flags
// must grow that array.
enum class Flag { Debug, Systemd, Trace, Help, Version, None };

Flag flag_of_long(std::string_view name) {
  if (name == "debug") return Flag::Debug;
  if (name == "systemd") return Flag::Systemd;
  if (name == "trace") return Flag::Trace;
  if (name == "help") return Flag::Help;
  if (name == "version") return Flag::Version;
  return Flag::None;
}

Flag flag_of_short(char c) {
  switch (c) {
    case 'd': return Flag::Debug;
    case 's': return Flag::Systemd;
    case 't': return Flag::Trace;
    case 'h': return Flag::Help;
    case 'V': return Flag::Version;
    default: return Flag::None;
  }
}

const char* long_name(Flag flag) {
  switch (flag) {
    case Flag::Debug: return "--debug";
    case Flag::Systemd: return "--systemd";
    case Flag::Trace: return "--trace";
    case Flag::Help: return "--help";
    case Flag::Version: return "--version";
    case Flag::None: break;
  }
  return "";
}

// Splits one argument into flags; an empty result means it is not a flag we know.
std::vector<Flag> flags_of(const std::string& arg) {
  if (arg.starts_with("--")) {
    Flag f = flag_of_long(std::string_view(arg).substr(2));
    return f == Flag::None ? std::vector<Flag>{} : std::vector<Flag>{f};
  }
  if (arg.size() < 2 || arg[0] != '-') return {};
  std::vector<Flag> flags;
  for (char c : arg.substr(1)) {
    Flag f = flag_of_short(c);
    if (f == Flag::None) return {};
    flags.push_back(f);
  }
  return flags;
}

}  // namespace

std::variant<AppOpts, AppOpts::Exit> AppOpts::parse_args(const std::vector<std::string>& args) {
  AppOpts opts;
  bool seen[5] = {};
  bool help = false, version = false;
  for (const auto& arg : args) {
    auto flags = flags_of(arg);
    if (flags.empty()) {
      return usage_error(fmt::format("Found argument '{}' which wasn't expected, or isn't valid in this context", arg));
    }
    for (Flag f : flags) {
      // A repeat is reported by its long name. For example, "-dd" or "-d --debug" both give "The
      // argument '--debug' was provided more than once".
      auto& was_seen = seen[static_cast<int>(f)];
      if (was_seen) {
        return usage_error(
            fmt::format("The argument '{}' was provided more than once, but cannot be used multiple times", long_name(f)));
      }
      was_seen = true;
      switch (f) {
        case Flag::Debug: opts.debug = true; break;
        case Flag::Systemd: opts.systemd = true; break;
        case Flag::Trace: opts.trace = true; break;
        case Flag::Help: help = true; break;
        case Flag::Version: version = true; break;
        case Flag::None: break;
      }
    }
  }
  // Help is checked before version, so "-hV" prints only the help.
  if (help) return Exit{0, help_text()};
  if (version) return Exit{0, fmt::format("{} {}\n", kName, kVersion)};
  return opts;
}

AppOpts AppOpts::parse(int argc, char** argv) {
  // The program's path is skipped. When argc is 0, the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = parse_args(args);
  if (auto* opts = std::get_if<AppOpts>(&result)) return *opts;
  const auto& exit = std::get<Exit>(result);
  const int fd = exit.status == 0 ? STDOUT_FILENO : STDERR_FILENO;
  [[maybe_unused]] auto n = ::write(fd, exit.text.data(), exit.text.size());
  ::_exit(exit.status);
}

std::string AppOpts::debug_text() const {
  return fmt::format("AppOpts {{ debug: {}, systemd: {}, trace: {} }}", debug, systemd, trace);
}

}  // namespace brenvo_agent
