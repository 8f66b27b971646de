/*
 * The log target shared by the BitScope controller, toggle and blade-opening code.
 */
#pragma once

namespace brenvo_agent::controller::hardware::bitscope {

inline constexpr const char* kLogTarget = "brenvo_agent::controller::hardware::bitscope";

}  // namespace brenvo_agent::controller::hardware::bitscope
