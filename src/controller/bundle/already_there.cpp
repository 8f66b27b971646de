#include "controller/bundle/already_there.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "util/regular_file.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

// Compares the files whose statuses the decision rests on, and only them: a
// user who owns a folder of the tree may have swapped the name for another file
// or for a FIFO, whose open would wait for a writer and hold every later pass.
bool same_bytes(int from, int to, const std::string& name, const struct stat& staged, const struct stat& existing) {
  auto a = util::open_regular_at(from, name, staged);
  auto b = util::open_regular_at(to, name, existing);
  if (!a || !b) return false;
  char left[16384];
  char right[16384];
  for (off_t done = 0; done < staged.st_size;) {
    const ssize_t n = ::pread(a->get(), left, sizeof left, done);
    if (n <= 0 || ::pread(b->get(), right, static_cast<size_t>(n), done) != n || std::memcmp(left, right, n) != 0) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

std::string link_text(int folder, const std::string& name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  return n < 0 ? std::string() : text.substr(0, static_cast<size_t>(n));
}

bool already_there(int from, int to, const std::string& name, const struct stat& staged, const struct stat& existing) {
  if ((staged.st_mode & S_IFMT) != (existing.st_mode & S_IFMT)) return false;
  if (S_ISLNK(staged.st_mode)) return link_text(from, name) == link_text(to, name) && !link_text(from, name).empty();
  // An entry hard-linked to another is placed again, so the link is too.
  const bool same_mode_and_owner = staged.st_mode == existing.st_mode && staged.st_uid == existing.st_uid &&
                                   staged.st_gid == existing.st_gid && staged.st_nlink == 1 && existing.st_nlink == 1;
  // A FIFO or a device node holds no bytes of its own, and its times change as
  // it is used: what it is lies in its device numbers (none for a FIFO).
  if (S_ISFIFO(staged.st_mode) || S_ISCHR(staged.st_mode) || S_ISBLK(staged.st_mode)) {
    return same_mode_and_owner && staged.st_rdev == existing.st_rdev;
  }
  return S_ISREG(staged.st_mode) && same_mode_and_owner && staged.st_size == existing.st_size &&
         staged.st_mtim.tv_sec == existing.st_mtim.tv_sec && staged.st_mtim.tv_nsec == existing.st_mtim.tv_nsec &&
         same_bytes(from, to, name, staged, existing);
}

}  // namespace brenvo_agent::controller::bundle
