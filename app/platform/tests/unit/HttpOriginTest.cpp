#include "platform/Http.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

TEST(HttpOrigin, SameServiceComparesEqualAndEverythingElseDiffers) {
    const struct {
        const char* url;
        const char* origin; // nullptr: no origin
    } cases[] = {
        {"https://queue.fal.run/fal-ai/trellis", "https://queue.fal.run:443"},
        {"HTTPS://Queue.FAL.run:443/x?y=1#z", "https://queue.fal.run:443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1/a", "http://127.0.0.1:80"},
        {"https://user:secret@queue.fal.run/x", "https://queue.fal.run:443"},
        {"https://queue.fal.run.evil.example/x", "https://queue.fal.run.evil.example:443"},
        {"file:///etc/passwd", nullptr},
        {"ftp://queue.fal.run/x", nullptr},
        {"gopher://127.0.0.1:70/", nullptr},
        {"queue.fal.run/x", nullptr},
        {"", nullptr},
        {"not an address", nullptr},
    };
    for (const auto& c : cases) {
        const auto origin = Http::origin(c.url);
        if (c.origin) {
            EXPECT_EQ(origin, std::optional<std::string>(c.origin)) << c.url;
        } else {
            EXPECT_FALSE(origin) << c.url << " gave " << origin.value_or("");
        }
    }
}
