#include "main/startup.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using namespace brenvo_agent;

namespace {

class FakeController : public controller::Controller {
 public:
  FakeController(std::vector<std::string>& started, std::string name, bool fails)
      : started_(started), name_(std::move(name)), fails_(fails) {}
  std::expected<void, util::BoxedError> start() override {
    started_.push_back(name_);
    if (fails_) return std::unexpected(util::BoxedError::from_text("no device"));
    return {};
  }

 private:
  std::vector<std::string>& started_;
  std::string name_;
  bool fails_;
};

}  // namespace

TEST(StartControllers, FirstFailureStopsTheRestWithStatusThirteen) {
  test_support::LogCapture capture;
  std::vector<std::string> started;
  std::vector<std::shared_ptr<controller::Controller>> controllers{
      std::make_shared<FakeController>(started, "ActionController", false),
      std::make_shared<FakeController>(started, "ApiClientController", false),
      std::make_shared<FakeController>(started, "Argon40Controller", true),
      std::make_shared<FakeController>(started, "BitScopeController", false),
  };
  EXPECT_EQ(start_controllers(controllers), kExitControllerStart);
  EXPECT_EQ(started, (std::vector<std::string>{"ActionController", "ApiClientController", "Argon40Controller"}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed starting controller: \"no device\""));

  started.clear();
  controllers.erase(controllers.begin() + 2);
  EXPECT_EQ(start_controllers(controllers), std::nullopt);
  EXPECT_EQ(started.size(), 3u);
}
