/*
 * Looks up flags in the argument vector, reports failures, and turns single-precision numbers into
 * text and back. The lookups compare whole elements and keep no state. Reading a number uses one C
 * locale object, made on first use and shared by later calls, so the process locale has no say in
 * the result.
 */
#include "cli/CLI.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace nodlet::CLI {

bool has(const Arguments& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

std::optional<std::string> value(const Arguments& args, std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end() || ++it == args.end()) return std::nullopt;
    // "--out --x" therefore gives no value, while "-5" passes, so negative numbers can be given.
    if (it->rfind("--", 0) == 0) return std::nullopt;
    return *it;
}

int fail(const std::string& message) {
    const std::string line = "error: " + message + "\n";
    // Lines already printed leave first, so they precede the error where both streams share one
    // destination.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

namespace {
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}
} // namespace

std::optional<float> number(std::string_view text) {
    // strtof_l skips leading spaces by itself, so " 1" would otherwise be accepted.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The view need not end in a null character, which strtof_l relies on.
    const std::string copy(text);
    char* end = nullptr;
    // strtof_l in the C locale reads exactly the C number syntax, so a German locale set by a toolkit
    // can never turn "0.6" into an error.
    const float v = ::strtof_l(copy.c_str(), &end, cLocale());
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    // Non-finite values would blank the render: they are not numbers here.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::string describe(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const float magnitude = std::fabs(value);
    const bool plain = magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 16777216.0f);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    // 1 prints as "1" and becomes "1.0"; the exponent form "1e-05" stays as it is.
    if (plain && text.find('.') == std::string::npos) text += ".0";
    return text;
}

} // namespace nodlet::CLI
