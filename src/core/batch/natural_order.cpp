#include "core/batch/natural_order.hpp"

#include <algorithm>
#include <numeric>

namespace photonyx::batch {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The run starting at `pos`: digits when `digits`, else everything up to the next digit.
std::string_view take_run(std::string_view s, std::size_t& pos, bool digits) noexcept {
  const std::size_t start = pos;
  while (pos < s.size() && is_digit(s[pos]) == digits) ++pos;
  return s.substr(start, pos - start);
}

// Digit runs compare by value: without leading zeros, a longer run is a larger number, and runs of
// equal length compare digit by digit. This never converts to an integer, so any length works.
int compare_numeric(std::string_view a, std::string_view b) noexcept {
  const auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return (c > 0) - (c < 0);
}

int compare_text(std::string_view a, std::string_view b) noexcept {
  // std::string_view::compare uses char_traits<char>::compare, which compares as unsigned char:
  // byte order, hence code-point order for UTF-8.
  const int c = a.compare(b);
  return (c > 0) - (c < 0);
}

}  // namespace

int natural_compare(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  bool digits = false;  // every name starts with a (possibly empty) text run
  while (true) {
    // Whichever name still has characters also has a further run, so the other one ended first.
    const bool a_done = i >= a.size();
    const bool b_done = j >= b.size();
    if (a_done || b_done) return static_cast<int>(b_done) - static_cast<int>(a_done);
    const std::string_view ra = take_run(a, i, digits);
    const std::string_view rb = take_run(b, j, digits);
    const int c = digits ? compare_numeric(ra, rb) : compare_text(ra, rb);
    if (c != 0) return c;
    digits = !digits;
  }
}

std::vector<std::size_t> natural_sort(const std::vector<std::string>& names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&names](std::size_t x, std::size_t y) { return natural_compare(names[x], names[y]) < 0; });
  return order;
}

}  // namespace photonyx::batch
