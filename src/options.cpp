#include "options.hpp"

namespace tessark {

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::variant<PolygonizerOptions, JsonError> PolygonizerOptions::from_json(std::string_view text) {
  // The reader is not written yet.
  return JsonError{"expected value", 1, text.empty() ? 0u : 1u};
}

}  // namespace tessark
