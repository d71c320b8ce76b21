#pragma once
// The argument and environment vectors execve() takes, built before fork() so that the child only calls
// async-signal-safe functions. The environment is exactly the one given, with a plain PATH added when it
// names none.
#include <map>
#include <string>
#include <vector>

namespace nodlet::test {

class ExecVector {
  public:
    ExecVector(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment)
        : argv_(argv) {
        for (const auto& [name, value] : environment)
            envText_.push_back(name + "=" + value);
        if (!environment.count("PATH")) envText_.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
        for (const auto& a : argv_)
            args_.push_back(const_cast<char*>(a.c_str()));
        args_.push_back(nullptr);
        for (const auto& e : envText_)
            env_.push_back(const_cast<char*>(e.c_str()));
        env_.push_back(nullptr);
    }
    ExecVector(const ExecVector&) = delete;
    ExecVector& operator=(const ExecVector&) = delete;

    char* program() const { return args_[0]; }
    char* const* args() const { return args_.data(); }
    char* const* env() const { return env_.data(); }

  private:
    std::vector<std::string> argv_;
    std::vector<std::string> envText_;
    std::vector<char*> args_;
    std::vector<char*> env_;
};

} // namespace nodlet::test
