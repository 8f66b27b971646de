#pragma once
// The four Megalithic chassis types, compared exactly with the configuration's
// chassis_type_id.
#include <algorithm>
#include <array>
#include <string_view>

namespace brenvo_agent::controller::hardware::megalithic {

inline constexpr std::array<std::string_view, 4> kChassisTypeIds = {
    "c0lrt9un8s3m99789shg",
    "c0lru7mn8s3m99789sig",
    "c0lrufmn8s3m99789sjg",
    "c0lrukun8s3m99789skg",
};

inline bool is_megalithic_chassis(std::string_view chassis_type_id) {
  return std::find(kChassisTypeIds.begin(), kChassisTypeIds.end(), chassis_type_id) != kChassisTypeIds.end();
}

}  // namespace brenvo_agent::controller::hardware::megalithic
