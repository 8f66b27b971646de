#pragma once
// An operating-system error as the stores and other modules carry it: the errno
// value and the system's text for it.
#include <cerrno>
#include <string>

namespace brenvo_agent::util {

struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int code);
  static IoError last() { return from_errno(errno); }

  // The system's text followed by " (os error N)".
  std::string text() const;
  // How a failed ioctl is told: the errno name, ": " and the system's text
  // ("ENOTTY: Inappropriate ioctl for device").
  std::string symbolic_text() const;
  // Os { code: 2, message: "No such file or directory" }
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

}  // namespace brenvo_agent::util
