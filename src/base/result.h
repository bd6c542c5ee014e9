// Value-or-failure results used across module boundaries. A failure carries the user-facing text
// (or the host's own error text); nothing throws across a module seam.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace morvex {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace morvex
