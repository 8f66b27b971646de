/*
 * Renders a Lua value as compact JSON text for json.cpp, reading tables raw. Writer appends to one
 * string: value dispatches on the Lua type, tables recurse through table, array or object, and
 * each finished value is checked against kJsonTextLimit. path_ holds the tables currently open, so
 * a cycle fails; depth counts each table and each byte array. Failures come back as message
 * strings, and a C++ allocation failure is caught at the top and turned into a message.
 */
#include "lua/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "lua/json.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::lua {
namespace {

using Written = std::expected<void, std::string>;

// An integer for JSON: in the signed 64-bit range and closer than 2^-52 to an integer,
// so 3.0 is 3 and 1e-20 is 0.
bool counts_as_integer(double x) { return x >= -0x1p63 && x < 0x1p63 && std::fabs(x - std::trunc(x)) < 0x1p-52; }

std::string integer_text(double x) { return std::to_string(static_cast<std::int64_t>(std::trunc(x))); }

// The shortest text that reads back to the same double.
std::string shortest_text(double x) {
  char buffer[64];
  // The buffer is larger than any shortest round-trip form of a double, so ptr always marks the
  // real end of the text.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
  return std::string(buffer, end);
}

std::string value_type_name(lua_State* L, int index) {
  // lua_typename calls both userdata kinds "userdata", so a light userdata that is not the null
  // marker gets its own name: "cannot serialize <lightuserdata>".
  if (lua_type(L, index) == LUA_TLIGHTUSERDATA) return "lightuserdata";
  return lua_typename(L, lua_type(L, index));
}

std::string refused(lua_State* L, int index) { return "cannot serialize <" + value_type_name(L, index) + ">"; }

// The two-character escape of a byte in a JSON string, if it has one.
const char* short_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

class Writer {
 public:
  explicit Writer(lua_State* L) : L_(L) {}

  Written value(int index, int depth) {
    auto written = dispatch(index, depth);
    // Strings and byte arrays stop early at the bound, so the total is checked after every
    // finished value, nested ones included; writing fails as soon as one crosses it.
    if (written && out_.size() > kJsonTextLimit) return too_large();
    return written;
  }

  std::string take() { return std::move(out_); }

 private:
  static Written too_large() {
    return std::unexpected(json_too_large_text());
  }

  Written dispatch(int index, int depth) {
    switch (lua_type(L_, index)) {
      case LUA_TNONE:
      case LUA_TNIL:
        out_ += "null";
        return {};
      case LUA_TBOOLEAN:
        out_ += lua_toboolean(L_, index) ? "true" : "false";
        return {};
      case LUA_TNUMBER:
        number(lua_tonumber(L_, index));
        return {};
      case LUA_TSTRING:
        return string_value(index, depth);
      case LUA_TLIGHTUSERDATA:
        if (!is_null(L_, index)) return std::unexpected(refused(L_, index));
        out_ += "null";
        return {};
      case LUA_TTABLE:
        return table(index, depth);
      default:
        return std::unexpected(refused(L_, index));
    }
  }

  void number(double x) {
    // NaN and +/-inf have no JSON form and are written as null here, while as table keys they fail
    // instead.
    if (!std::isfinite(x)) {
      out_ += "null";
    } else if (counts_as_integer(x)) {
      out_ += integer_text(x);
    } else {
      // A double keeps reading back as a double, even where it is written without
      // a fraction (2^63 is shorter in fixed notation).
      const std::string text = shortest_text(x);
      out_ += text;
      // For example, 9223372036854775808 (2^63) gets ".0" appended, while 2.5 and 1e+300 already
      // read back as doubles.
      if (text.find_first_of(".e") == std::string::npos) out_ += ".0";
    }
  }

  std::string_view bytes_at(int index) {
    size_t size = 0;
    const char* data = lua_tolstring(L_, index, &size);
    return {data, size};
  }

  Written string_value(int index, int depth) {
    const std::string_view bytes = bytes_at(index);
    if (out_.size() + bytes.size() > kJsonTextLimit) return too_large();
    if (!util::check_utf8(bytes)) return quoted(bytes);
    // Bytes that are not text go out as an array of their values.
    if (depth + 1 > kJsonDepthLimit) return std::unexpected(std::string("recursion limit exceeded"));
    out_ += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += std::to_string(static_cast<unsigned char>(bytes[i]));
      // After the break the closing bracket is still added; value() then sees the size over the
      // bound and reports the text as too large.
      if (out_.size() > kJsonTextLimit) break;
    }
    out_ += ']';
    return {};
  }

  // Stops with the text's bound: an escaped byte takes up to six.
  Written quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (const char c : text) {
      // Checked before each byte, so the bound is passed by at most one escape, and value()
      // catches that overshoot once the string ends.
      if (out_.size() > kJsonTextLimit) return too_large();
      const auto byte = static_cast<unsigned char>(c);
      if (const char* escape = short_escape(c)) {
        out_ += escape;
      } else if (byte < 0x20) {
        out_ += "\\u00";
        out_ += kHex[byte >> 4];
        out_ += kHex[byte & 0xF];
      } else {
        out_ += c;
      }
    }
    out_ += '"';
    return {};
  }

  Written table(int index, int depth) {
    if (depth + 1 > kJsonDepthLimit) return std::unexpected(std::string("recursion limit exceeded"));
    // A table is identified by its address: one met again on the current path is a cycle, while
    // one reached on two separate branches is written twice.
    const void* self = lua_topointer(L_, index);
    if (std::find(path_.begin(), path_.end(), self) != path_.end()) {
      return std::unexpected(std::string("recursive table detected"));
    }
    // Reserves room for the key, value and element pushed while this level is written, so
    // lua_rawgeti and lua_next do not overrun the stack.
    if (!lua_checkstack(L_, 4)) return std::unexpected(std::string("recursion limit exceeded"));
    path_.push_back(self);
    auto written = table_body(index, depth + 1);
    path_.pop_back();
    return written;
  }

  Written table_body(int index, int depth) {
    const size_t length = lua_objlen(L_, index);
    // A table with a border above zero is written as an array even if it has other keys: {1, 2, x
    // = 3} gives [1,2].
    if (length > 0) return array(index, length, depth);
    if (has_array_marker(L_, index)) {
      out_ += "[]";
      return {};
    }
    return object(index, depth);
  }

  // t[1] to t[n], then on past n for as long as the next element is not nil.
  Written array(int index, size_t length, int depth) {
    out_ += '[';
    for (size_t i = 1;; ++i) {
      // Holes below the border come back nil and are written as null: {1, nil, 3}, whose length is
      // 3, gives [1,null,3].
      lua_rawgeti(L_, index, static_cast<int>(i));
      if (i > length && lua_isnil(L_, -1)) {
        lua_pop(L_, 1);
        break;
      }
      if (i > 1) out_ += ',';
      auto written = value(lua_gettop(L_), depth);
      lua_pop(L_, 1);
      if (!written) return written;
    }
    out_ += ']';
    return {};
  }

  Written object(int index, int depth) {
    out_ += '{';
    bool first = true;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      if (!first) out_ += ',';
      first = false;
      const int top = lua_gettop(L_);
      auto written = key(top - 1);
      if (written) {
        out_ += ':';
        written = value(top, depth);
      }
      if (!written) {
        // On failure both key and value are still on the stack; on success only the value goes,
        // leaving the key for lua_next.
        lua_pop(L_, 2);
        return written;
      }
      lua_pop(L_, 1);
    }
    out_ += '}';
    return {};
  }

  // Never converts the key in place: lua_next needs it unchanged.
  Written key(int index) {
    switch (lua_type(L_, index)) {
      case LUA_TSTRING: {
        const std::string_view bytes = bytes_at(index);
        // Strings that check_utf8 flags, which string_value would write as byte arrays, are
        // refused as keys because a JSON key must be a string.
        if (util::check_utf8(bytes)) return std::unexpected(std::string("key must be a string"));
        return quoted(bytes);
      }
      case LUA_TNUMBER: {
        const double x = lua_tonumber(L_, index);
        if (!std::isfinite(x)) return std::unexpected(std::string("float key must be finite (got NaN or +/-inf)"));
        return quoted(counts_as_integer(x) ? integer_text(x) : shortest_text(x));
      }
      case LUA_TBOOLEAN:
        return quoted(lua_toboolean(L_, index) ? "true" : "false");
      case LUA_TTABLE:
        return std::unexpected(std::string("key must be a string"));
      case LUA_TLIGHTUSERDATA:
        if (is_null(L_, index)) return std::unexpected(std::string("key must be a string"));
        return std::unexpected(refused(L_, index));
      default:
        return std::unexpected(refused(L_, index));
    }
  }

  lua_State* L_;
  std::string out_;
  std::vector<const void*> path_;  // the tables being written, outermost first
};

}  // namespace

std::expected<std::string, std::string> write_json_text(lua_State* L, int index) {
  try {
    Writer writer(L);
    if (auto written = writer.value(index, 0); !written) return std::unexpected(written.error());
    return writer.take();
  } catch (const std::bad_alloc&) {
    // Growing the output string or path_ may throw; catching that here keeps the exception from
    // crossing the Lua frames of the protected call.
    return std::unexpected(std::string("not enough memory for the JSON result"));
  }
}

}  // namespace brenvo_agent::lua
