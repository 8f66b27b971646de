#pragma once
#include <string>
#include <vector>

namespace brenvo_agent::controller::bundle {

// A command line as the archive records show it: every element in double quotes,
// separated by blanks, each byte printable ASCII (\t \r \n \" \' \\ escaped, any
// other byte outside 0x20-0x7E as \xNN in lower case).
std::string command_text(const std::vector<std::string>& argv);

}  // namespace brenvo_agent::controller::bundle
