#pragma once
// A scripted HTTP server on 127.0.0.1 for tests of the service clients. Routes answer by method and path
// (the query is not part of the path); every request is recorded with its headers and body (multipart
// bodies as their parsed parts, in order). The number of requests is bounded: past the limit, and for
// paths without a route, the server answers 599 and records nothing more. Delays end early when the
// server stops, so a test never waits on a stalled reply.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace nodlet::test {

struct FakeReply {
    FakeReply() = default;
    FakeReply(int status, std::string body, std::string contentType = "application/json",
              std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), contentType(std::move(contentType)),
          headers(std::move(headers)) {}

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    /// Waits this long before answering (the client sees an idle connection).
    std::chrono::milliseconds delay{0};
    /// Sends the body in chunked transfer encoding (no Content-Length), 4 KiB at a time.
    bool chunked = false;
};

struct FakePart {
    std::string name;
    std::string fileName; ///< empty for a text field
    std::string contentType;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;   ///< percent-decoded, as routes see it
    std::string target; ///< the request target exactly as sent (path and query, nothing decoded)
    std::string query; ///< the part after "?", as sent
    /// Header names in lower case, sorted by name (repeats kept in arrival order).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            ///< empty for multipart bodies
    std::vector<FakePart> parts; ///< multipart/form-data bodies only
    /// The first value of a header (name in any case), or "" when it is absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class FakeServer {
  public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    /// Starts listening on an ephemeral port of 127.0.0.1 at once.
    explicit FakeServer(std::size_t maxRequests = 64);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:<port>", no trailing slash.
    std::string baseUrl() const;

    /// The same reply to every request.
    void on(const std::string& method, const std::string& path, FakeReply reply);
    /// The n-th request gets the n-th reply; the last reply repeats.
    void onSequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
    void on(const std::string& method, const std::string& path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    /// Waits until at least n requests have arrived; false after the time-out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

    /// Stops the server: pending delays end and later connections are refused. Called by the destructor.
    void stop();

  private:
    FakeReply dispatch(RecordedRequest request);
    void pause(std::chrono::milliseconds delay);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::size_t maxRequests_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::vector<RecordedRequest> recorded_;
};

/// A port on 127.0.0.1 where nothing listens (bound and released), for refused connections.
int closedPort();

} // namespace nodlet::test
