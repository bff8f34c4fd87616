#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavorel::test {

// Sets (or unsets) an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~EnvGuard() { set(old_); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable on Windows; the tests use only ASCII values here.
        ::_putenv_s(name_, value ? value->c_str() : "");
#else
        value ? ::setenv(name_, value->c_str(), 1) : ::unsetenv(name_);
#endif
    }

    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace tavorel::test
