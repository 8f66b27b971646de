/*
 * Pins the exact text form and debug form of each ConfigDbError and DataDbError kind. Each case
 * pairs an error with its to_string text and its debug text. IO errors show the OS error code and
 * message in both forms. The last config case shows that quotes and newlines stay raw in the text
 * form but are escaped in the debug form.
 */
#include "configdb/error.hpp"

#include <gtest/gtest.h>

#include "datadb/error.hpp"

using brenvo_agent::configdb::ConfigDbError;
using brenvo_agent::datadb::DataDbError;
using brenvo_agent::util::IoError;

TEST(ConfigDbError, TextAndDebugForms) {
  const std::tuple<ConfigDbError, std::string, std::string> cases[] = {
      {ConfigDbError::not_found(), "K/V pair does not exist", "NotFound"},
      {ConfigDbError::incompatible_value(), "Value not compatible", "IncompatibleValue"},
      {ConfigDbError::io_error(IoError::from_errno(ENOENT)), "I/O Error: No such file or directory (os error 2)",
       R"(IO(Os { code: 2, message: "No such file or directory" }))"},
      {ConfigDbError::sync("lock poisoned"), "Sync Error: lock poisoned", R"(Sync("lock poisoned"))"},
      {ConfigDbError::other("abc"), "Error: abc", R"(Other("abc"))"},
      {ConfigDbError::other("say \"hi\"\n"), "Error: say \"hi\"\n", R"(Other("say \"hi\"\n"))"},
  };
  for (const auto& [error, text, debug] : cases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(error.debug(), debug);
  }
}

// The data db errors share the NotFound, IncompatibleValue, Other and IO texts with the config db
// errors and add NotImplemented. Here the IO case uses errno 13.
TEST(DataDbError, TextAndDebugForms) {
  const std::tuple<DataDbError, std::string, std::string> cases[] = {
      {DataDbError::not_found(), "K/V pair does not exist", "NotFound"},
      {DataDbError::incompatible_value(), "Value not compatible", "IncompatibleValue"},
      {DataDbError::not_implemented(), "Not implemented yet", "NotImplemented"},
      {DataDbError::other("abc"), "Error: abc", R"(Other("abc"))"},
      {DataDbError::io_error(IoError::from_errno(EACCES)), "I/O Error: Permission denied (os error 13)",
       R"(IO(Os { code: 13, message: "Permission denied" }))"},
  };
  for (const auto& [error, text, debug] : cases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(error.debug(), debug);
  }
}
