#pragma once
// Every failure the program reports is an exception whose what() is the text a user sees.
#include <stdexcept>
#include <string>

namespace nodlet {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

} // namespace nodlet
