// The fake controller itself, spoken to directly on its line: the tests of the driver
// rely on its replies and on its noticing two users at once.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_blade_controller.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::test_support {
namespace {

using namespace std::chrono_literals;
using Command = FakeBladeController::Command;
using Fault = FakeBladeController::Fault;

// Each test gets a fresh fake controller and a read-write descriptor on its path. blade is
// declared before line, so the path exists when line's initialiser opens it.
class FakeBladeControllerTest : public testing::Test {
 protected:
  // A failed open leaves line invalid; the assertion reports the path and stops the test before
  // any write.
  void SetUp() override { ASSERT_TRUE(line.valid()) << blade.path(); }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(line.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `count` bytes came, or a second passes without one.
  std::string receive(std::size_t count) {
    std::string got;
    while (got.size() < count) {
      pollfd ready{line.get(), POLLIN, 0};
      // A second with no byte ends the loop, so a missing or short reply shows up as a shorter
      // string instead of a hang.
      if (::poll(&ready, 1, 1000) != 1) break;
      char byte = 0;
      // One byte per read, so nothing past `count` is consumed and a following reply stays on the
      // line.
      if (::read(line.get(), &byte, 1) != 1) break;
      got += byte;
    }
    return got;
  }

  FakeBladeController blade;
  util::UniqueFd line{::open(blade.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
};

TEST_F(FakeBladeControllerTest, AnswersFromItsTables) {
  const std::string uuid6 = FakeBladeController::default_station(6).uuid;
  const struct {
    std::string command;
    std::string answer;
  } cases[] = {
      {"=", "=\n05 00 01 00 3f\n"},
      {"[ 2]M", "[ 2]M\nffff\n"},
      {"[ 6]{#", "[ 6]{#\n" + uuid6 + "\n"},
      {"}", "}"},
      {"[1a]{\\}", "[1a]{\\}"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    send(c.command);
    EXPECT_EQ(receive(c.answer.size()), c.answer);
  }
  // Each command here waited for its whole reply, so no overlap should be flagged.
  EXPECT_FALSE(blade.overlapped());
  // Of all the commands sent, only "[1a]{\}" is recorded as a power request: address 0x1a, off.
  EXPECT_EQ(blade.power_requests(), (std::vector<FakeBladeController::PowerRequest>{{0x1a, false}}));
}

TEST_F(FakeBladeControllerTest, FlagsACommandSentDuringAReply) {
  blade.set_fault(Command::Status, Fault::slow(2ms));
  send("=");
  EXPECT_EQ(receive(2), "=\n");
  // The slowed status reply is still going out when "#" is sent, which the fake must notice as a
  // second user.
  send("#");
  receive(15 + 1 + 37);
  EXPECT_TRUE(blade.overlapped());
}

TEST_F(FakeBladeControllerTest, LockedIgnoresEverythingUntilTheKey) {
  blade.lock();
  // While locked, nothing before the key is answered; the only reply is to the "=" after it, yet
  // received() still keeps every byte.
  send("=[ 0]MPaxRivol=");
  EXPECT_EQ(receive(17), "=\n05 00 01 00 3f\n");
  EXPECT_FALSE(blade.locked());
  EXPECT_EQ(blade.received(), "=[ 0]MPaxRivol=");
}

}  // namespace
}  // namespace brenvo_agent::test_support
