/*
 * Sends one HTTP request through libcurl and reduces a URL to its origin. send() configures an
 * easy handle, then drives it through a multi handle, because that wait can be interrupted by a
 * stop request. Body bytes go to a Sink that enforces the size limit. Transport failures become a
 * TransportError through describe(), whereas an HTTP status such as 404 is an ordinary Response.
 * The request, header list and sink have to stay alive until the transfer is over, since curl
 * holds pointers into them.
 */
#include "platform/Http.hpp"

#include <algorithm>
#include <cstdint>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <strings.h>

namespace nodlet::Http {

namespace {

// Requests that start at the same time wait here until the first one has finished curl's global
// set-up.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The multi handle with the one easy handle attached; detached and freed in the right order.
class Transfer {
  public:
    explicit Transfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
        // Throwing here skips the destructor, since the object was never completed, so nothing is
        // detached or freed.
        if (!multi_) throw TransportError(TransportError::Kind::other, "The request could not be started.");
        curl_multi_add_handle(multi_, easy_);
    }
    // Detaching comes first because the easy handle belongs to the caller, who frees it after this
    // object is gone.
    ~Transfer() {
        curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    CURLM* multi() const { return multi_; }

  private:
    CURL* easy_;
    CURLM* multi_;
};

// The overflow flag tells a reply refused for its size from any other write error.
struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // A piece is taken whole or not at all: with a limit of 10 and 8 bytes held, 2 more fit, but a
    // piece of 3 ends the transfer.
    if (sink->body.size() + n > sink->limit) {
        sink->overflow = true;
        return 0; // anything but n ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

// Header names are case-insensitive in HTTP, so "content-type" counts as "Content-Type".
bool hasHeader(const Request& request, const char* name) {
    for (const auto& [key, value] : request.headers)
        if (strcasecmp(key.c_str(), name) == 0) return true;
    return false;
}

TransportError describe(CURLcode code, const char* detail) {
    using K = TransportError::Kind;
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return {K::cannotConnect, "Could not connect to the server."};
    case CURLE_OPERATION_TIMEDOUT:
        return {K::timedOut, "The request timed out."};
    case CURLE_COULDNT_RESOLVE_HOST:
        return {K::cannotFindHost, "A server with the specified hostname could not be found."};
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {K::cannotFindHost, "The proxy server could not be found."};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return {K::unsupportedURL, "unsupported URL"};
    case CURLE_TOO_MANY_REDIRECTS:
        return {K::tooManyRedirects, "too many HTTP redirects"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return {K::secureConnectionFailed,
                "An SSL error has occurred and a secure connection to the server cannot be made."};
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return {K::connectionLost, "The network connection was lost."};
    // Reached in two ways: curl's own size check, and send() passing this code when the sink
    // overflowed.
    case CURLE_FILESIZE_EXCEEDED:
        return {K::replyTooLarge, "The server's reply is too large."};
    default:
        break;
    }
    // curl doesn't fill the error buffer for every failure; its general text for the code stands
    // in then.
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    return {K::other, text};
}

} // namespace

std::optional<std::string> origin(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // curl allocates each part it returns, so the text is copied and then released with
    // curl_free().
    const auto part = [&handle](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    // The flag fills in the scheme's default port, so an https URL without a port gives the same
    // origin as one that spells out 443.
    const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty()) return std::nullopt;
    // Scheme and host are case-insensitive, so they are lowered to compare equal as strings. Only
    // ASCII letters change, whatever the locale.
    for (std::string* text : {&*scheme, &*host})
        std::transform(text->begin(), text->end(), text->begin(),
                       [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    return *scheme + "://" + *host + ":" + *port;
}

Response send(const Request& request, std::stop_token stop) {
    throwIfCancelled(stop);
    initCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw TransportError(TransportError::Kind::other, "The request could not be started.");
    CURL* h = easy.get();

    char errorText[CURL_ERROR_SIZE] = {};
    Sink sink;
    sink.limit = request.maxReplyBytes;
    // At least one second, because 0 would select curl's default connection time-out and switch
    // the low-speed check off.
    const long idle = long(std::max<std::chrono::seconds::rep>(1, request.idleTimeout.count()));

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Both lists are needed: the second keeps a redirect from leading to another scheme, such as
    // file.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Loopback hosts are reached directly even when the environment names a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, idle);
    // Less than one byte per second over the idle time ends the request as timed out. A slow reply
    // that keeps moving has no overall deadline.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle);
    // curl_off_t is signed, so a larger limit would turn negative. The option can refuse a reply
    // by its announced length, while collect() counts the bytes that arrive. A limit of 0 disables
    // the option and leaves the refusal to collect().
    const auto maxFileSize = std::min<std::uint64_t>(request.maxReplyBytes, std::uint64_t(INT64_MAX));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxFileSize));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    const bool withBody = request.method != "GET" && request.method != "HEAD";
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Naming HEAD as a custom method instead would leave curl waiting for a body that never
        // comes.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        // This replaces only the method word; the body options below make curl send the content.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (withBody || (request.method == "GET" && !request.body.empty())) {
        // The explicit size lets a body contain zero bytes, and an empty one is still sent as a
        // body of length 0. curl doesn't copy the data, so request.body must remain unchanged
        // during the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // Setting the post fields turned the handle into a POST, so the method word is put back.
        if (request.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }

    // curl adds "Expect: 100-continue" to large bodies and a form content type to every body it posts;
    // an empty header of the same name keeps either off the wire.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto append = [&headers](const std::string& line) {
        // Appending to a non-empty list returns the same head. The old pointer is therefore
        // released before the reset, which would otherwise free the list just grown. On failure
        // the old list keeps its owner.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw TransportError(TransportError::Kind::other, "The request could not be started.");
        (void)headers.release();
        headers.reset(grown);
    };
    // In curl's syntax "Name;" sends a header with an empty value, whereas "Name:" would suppress
    // it.
    for (const auto& [name, value] : request.headers)
        append(value.empty() ? name + ";" : name + ": " + value);
    if (!hasHeader(request, "Expect")) append("Expect:");
    if (!hasHeader(request, "Content-Type")) append("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode result = CURLE_OK;
    {
        // The stop callback is declared after the transfer and so is destroyed first. Its
        // destructor waits for a callback running on another thread, so the wake-up can't reach a
        // multi handle already freed.
        Transfer transfer(h);
        CURLM* multi = transfer.multi();
        // A stop request wakes the poll at once instead of at its next time-out.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        for (;;) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) throw TransportError(TransportError::Kind::other, curl_multi_strerror(mc));
            // Zero means the transfer has ended, whether it succeeded or failed; the messages read
            // below tell which.
            if (running == 0) break;
            throwIfCancelled(stop);
            // Returns on socket activity, on a wake-up or after 1000 ms, whichever comes first.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            throwIfCancelled(stop);
        }
        int left = 0;
        // The message belongs to the multi handle, so the result code is copied out before the
        // block ends.
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
    }

    // Checked before the result, because the sink's refusal arrives as CURLE_WRITE_ERROR, which
    // describe() would report as a failure of kind other.
    if (sink.overflow) throw describe(CURLE_FILESIZE_EXCEEDED, nullptr);
    if (result != CURLE_OK) throw describe(result, errorText);
    long status = 0;
    // After redirects this is the status of the last response.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Response{int(status), std::move(sink.body)};
}

} // namespace nodlet::Http
