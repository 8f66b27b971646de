#include "hardware/bitscope/bitscope.hpp"

namespace brenvo_agent::hardware::bitscope {

// Generated from bitscope.lua at build time.
extern const std::string_view bitscope_script;

std::string_view script() { return bitscope_script; }

}  // namespace brenvo_agent::hardware::bitscope
