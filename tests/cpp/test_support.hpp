// Test support: short builders for tree values, M({{"p1", T("a,o1")}, {"p2", T("b,o1")}}) or
// S({I(1), R(1.0)}), an assertion on the type and message of an error, and a fixture with a
// directory of its own for real files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/value.hpp"

namespace photonyx::testing {

inline Value N() { return Value::none(); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value I(std::int64_t i) { return Value::integer(i); }
inline Value BigI(std::string_view decimal) { return Value::integer_from_decimal(decimal); }
inline Value R(double r) { return Value::real(r); }
inline Value T(std::string t) { return Value::text(std::move(t)); }
inline Value S(std::initializer_list<Value> items) { return Value::sequence(Sequence(items)); }

// A mapping key: a C string becomes a text key, anything else is given as a Value.
struct Key {
  Key(const char* text) : value(Value::text(text)) {}  // NOLINT: implicit on purpose, for brevity
  Key(Value v) : value(std::move(v)) {}                // NOLINT
  Value value;
};

inline Value M(std::initializer_list<std::pair<Key, Value>> entries) {
  Mapping m;
  for (const auto& [key, value] : entries) m.insert_or_assign(key.value, value);
  return Value::mapping(std::move(m));
}

// prefix, the decimal n, suffix: numbered("inst", 7, ",o1") is "inst7,o1". Built by appending, since
// g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::to_string(n).
inline std::string numbered(std::string_view prefix, long n, std::string_view suffix = "") {
  std::string out(prefix);
  out += std::to_string(n);
  out += suffix;
  return out;
}

inline Value Net(std::string p1, std::string p2) { return M({{"p1", T(std::move(p1))}, {"p2", T(std::move(p2))}}); }

// EXPECT_TRUE(ThrowsWith<photonyx::KeyError>([&] { f(); }, {"nets"})): `f` throws exactly an
// `Error` (or a subclass) whose message holds every one of `parts`.
template <class Error, class F>
::testing::AssertionResult ThrowsWith(F&& f, const std::vector<std::string_view>& parts) {
  try {
    f();
  } catch (const Error& e) {
    const std::string_view message = e.what();
    for (const std::string_view part : parts) {
      if (message.find(part) == std::string_view::npos) {
        return ::testing::AssertionFailure() << "message \"" << message << "\" lacks \"" << part << "\"";
      }
    }
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "threw another error type: " << e.what();
  }
  return ::testing::AssertionFailure() << "threw nothing";
}

// TEST_F(TempDir, ...): dir_ is a new directory for the test, removed after it; write() puts a file
// into it and returns its path.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("photonyx_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path dir_;
};

}  // namespace photonyx::testing
