/*
 * Pins the nesting limit of JSON text: exactly maxDepth levels pass, one more fails, and parse()
 * refuses deeper text with a DecodingError.
 */
#include "platform/Json.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

TEST(Json, TextNestedBeyondTheLimitIsRefusedBeforeParsing) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(Json::withinDepth(nested(Json::maxDepth)));
    EXPECT_FALSE(Json::withinDepth(nested(Json::maxDepth + 1)));
    // Brackets inside strings, escaped quotes among them, don't count.
    EXPECT_TRUE(Json::withinDepth("[\"" + std::string(2000, '[') + "\\\"\"]"));
    EXPECT_NO_THROW(Json::parse(nested(Json::maxDepth)));
    // So deep a text must end in an exception, not in an exhausted stack.
    EXPECT_THROW(Json::parse("{\"a\":" + nested(200000) + "}"), Json::DecodingError);
}
