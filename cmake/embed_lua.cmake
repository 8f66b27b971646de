# Script mode: writes OUTPUT, a C++ source defining
#   extern const std::string_view NAME;  (in NAMESPACE)
# whose bytes are exactly those of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[] = {
    ${bytes}'\\0'};
}  // namespace

extern const std::string_view ${NAME};
constexpr std::string_view ${NAME}{kBytes, ${size}};

}  // namespace ${NAMESPACE}
")
