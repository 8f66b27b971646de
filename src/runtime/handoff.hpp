#pragma once
// The tunnel's name for a completion that one waiter takes.
#include "runtime/completion.hpp"

namespace brenvo_agent::runtime {

template <typename T>
using Handoff = Completion<T>;

}  // namespace brenvo_agent::runtime
