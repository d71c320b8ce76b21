/*
 * Parts land in body in the order of the calls, and close must follow the last of them. Send body
 * together with the contentType of the same form, because the receiver splits the parts by that
 * boundary.
 */
#include "pipeline/MultipartForm.hpp"

#include "platform/Text.hpp"

namespace nodlet {

MultipartForm::MultipartForm() : boundary("nodlet-" + Text::newUuid()) {}

void MultipartForm::add(const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
}

void MultipartForm::addFile(const std::string& name, const std::string& fileName,
                            const std::string& contentType, const std::vector<std::uint8_t>& bytes) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
            fileName + "\"\r\nContent-Type: " + contentType + "\r\n\r\n";
    // Appending by range keeps zero bytes, which image data can contain.
    body.append(bytes.begin(), bytes.end());
    body += "\r\n";
}

void MultipartForm::close() {
    body += "--" + boundary + "--\r\n";
}

std::string MultipartForm::contentType() const {
    return "multipart/form-data; boundary=" + boundary;
}

} // namespace nodlet
