#pragma once
// The name of the shared BitScope object, for the parts that only pass it on.
namespace brenvo_agent::controller::hardware::bitscope {

class BitScopeMetrics;

}  // namespace brenvo_agent::controller::hardware::bitscope
