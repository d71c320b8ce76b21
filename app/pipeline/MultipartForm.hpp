#pragma once
// A multipart/form-data body built byte by byte, for the image service's edit request and the order
// server's photo upload. Names, file names and values are written as they are, without escaping; the
// random boundary keeps a collision with part contents out of reach.
#include <cstdint>
#include <string>
#include <vector>

namespace nodlet {

struct MultipartForm {
    /// "nodlet-" followed by a new upper-case UUID.
    MultipartForm();

    std::string boundary;
    std::string body; ///< bytes

    /// A text field: "--b CRLF Content-Disposition: form-data; name="n" CRLF CRLF value CRLF".
    void add(const std::string& name, const std::string& value);
    /// A file part: as a text field, with `; filename="f"` and a "Content-Type: t" line.
    void addFile(const std::string& name, const std::string& fileName, const std::string& contentType,
                 const std::vector<std::uint8_t>& bytes);
    /// The closing delimiter "--b--" CRLF, after the last part.
    void close();
    /// "multipart/form-data; boundary=" + boundary.
    std::string contentType() const;
};

} // namespace nodlet
