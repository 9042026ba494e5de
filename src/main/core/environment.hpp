#pragma once

#include <map>
#include <optional>
#include <string>

namespace ambly {

// Read access to environment variables, so settings can be tested without touching the process's own.
class Environment {
public:
    virtual ~Environment() = default;
    // The variable's raw value, or nothing when it is absent.
    virtual std::optional<std::string> raw(const std::string& name) const = 0;
    // The variable's value when it is present and valid Unicode (UTF-8 here); nothing otherwise.
    std::optional<std::string> text(const std::string& name) const;
};

// The process's environment.
class ProcessEnvironment : public Environment {
public:
    std::optional<std::string> raw(const std::string& name) const override;
};

// A fixed set of variables.
class MapEnvironment : public Environment {
public:
    explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
    std::optional<std::string> raw(const std::string& name) const override;

private:
    std::map<std::string, std::string> vars_;
};

}  // namespace ambly
