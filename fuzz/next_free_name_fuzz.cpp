// Fuzzes the same-name counter rule. Input: two bytes of room (little-endian,
// taken modulo 512), then the file name. Besides crashes it checks the result
// against a plain model of the rule wherever the rule leaves no doubt, and the
// room bound everywhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "downlib/output_file.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The counter rule, written straight from its description. Returns false in
// `decided` for names where the rule can be read more than one way (a "(" that
// is not part of a suffix at the end of the base, a counter with white space),
// so that only clear cases are compared.
std::optional<std::string> Model(std::string_view name, std::size_t room, bool& decided) {
  decided = true;
  const std::size_t dot = name.find('.');
  std::string base(name.substr(0, dot));
  const bool hasExt = dot != std::string_view::npos;
  const std::string_view ext = hasExt ? name.substr(dot + 1) : std::string_view{};
  std::string t = "1";
  const std::size_t open = name.find('(');
  if (!base.empty() && base.back() == ')' && open != std::string_view::npos) {
    if (hasExt && open > dot) {
      decided = false;
      return std::nullopt;
    }
    // The ")" is looked for in the name, so it may lie past the base.
    const bool close2 = open + 2 < name.size() && name[open + 2] == ')';
    const bool close3 = open + 3 < name.size() && name[open + 3] == ')';
    if (!close2 && !close3) return std::nullopt;
    const std::size_t len = close2 ? 1 : 2;
    if (open + len + 2 != base.size()) {
      decided = false;  // the ")" found is not the one ending the base
      return std::nullopt;
    }
    t = base.substr(open + 1, len);
    if (t[0] == ' ' || (t[0] >= '\t' && t[0] <= '\r')) {
      decided = false;
      return std::nullopt;
    }
    base.resize(base.size() - (len + 2));
    std::size_t i = 0;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
      negative = t[0] == '-';
      i = 1;
    }
    int number = 0;
    for (; i < t.size() && IsDigit(t[i]); ++i) number = number * 10 + (t[i] - '0');
    if (negative) number = -number;
    if (number != 0) {
      if (number + 1 > 99) return std::nullopt;
      t = std::to_string(number + 1);
    }
  }
  std::string result = base + "(" + t + ")";
  if (hasExt) result += "." + std::string(ext);
  if (result.size() + 1 > room) return std::nullopt;
  return result;
}

[[noreturn]] void Fail(const char* what, std::string_view name, std::size_t room,
                       const std::optional<std::string>& got) {
  std::fprintf(stderr, "NextFreeName: %s\n  name=[%.*s] room=%zu got=%s\n", what,
               static_cast<int>(name.size()), name.data(), room,
               got ? ("[" + *got + "]").c_str() : "none");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t room = (data[0] | (data[1] << 8)) % 512;
  std::string_view name(reinterpret_cast<const char*>(data + 2), size - 2);
  name = name.substr(0, name.find('\0'));  // the name is a zero-terminated text

  const std::optional<std::string> got = downlib::NextFreeName(name, room);
  if (got && got->size() + 1 > room) Fail("result does not fit the room", name, room, got);
  if (got && got->find('\0') != std::string::npos) Fail("result holds a zero", name, room, got);

  bool decided = false;
  const std::optional<std::string> want = Model(name, room, decided);
  if (decided && want != got)
    Fail(("expected " + (want ? "[" + *want + "]" : std::string("none"))).c_str(), name, room, got);
  return 0;
}
