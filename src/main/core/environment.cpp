#include "environment.hpp"

#include <cstdlib>

#include "unicode_text.hpp"

namespace ambly {

std::optional<std::string> Environment::text(const std::string& name) const {
    auto value = raw(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> ProcessEnvironment::raw(const std::string& name) const {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> MapEnvironment::raw(const std::string& name) const {
    const auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

}  // namespace ambly
