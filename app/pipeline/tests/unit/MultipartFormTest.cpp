/*
 * Checks the multipart body builder byte for byte: each part is appended to the body in call
 * order, and close() adds the final delimiter.
 */
#include "pipeline/MultipartForm.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace nodlet;

TEST(MultipartForm, BoundaryIsNodletAndANewUpperCaseUuid) {
    const MultipartForm a, b;
    const std::regex form("nodlet-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(a.boundary, form)) << a.boundary;
    EXPECT_NE(a.boundary, b.boundary);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(a.contentType(), "multipart/form-data; boundary=" + a.boundary);
}

TEST(MultipartForm, BodyIsByteExact) {
    MultipartForm form;
    // Replacing the random boundary before the first part makes the expected text fixed.
    form.boundary = "B";
    form.add("model", "gpt-image-1.5");
    form.add("prompt", "a \"quoted\" caf\xC3\xA9\r\nline");
    form.add("empty", "");
    form.addFile("image[]", "image1.webp", "image/webp", {'R', 'I', 0x00, 0xFF, '\r', '\n'});
    form.close();
    // The binary piece needs its explicit length 4, since its leading zero byte would otherwise
    // end the string. The file's own final CRLF is kept and followed by the part's CRLF.
    const std::string expected =
        "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-image-1.5\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n"
        "a \"quoted\" caf\xC3\xA9\r\nline\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"image1.webp\"\r\n"
        "Content-Type: image/webp\r\n\r\nRI" +
        std::string("\x00\xFF\r\n", 4) +
        "\r\n"
        "--B--\r\n";
    EXPECT_EQ(form.body, expected);
}
