/*
 * Runs an httplib server on its own thread and answers with the replies a test has scripted.
 * Catch-all handlers turn each httplib request into a RecordedRequest, dispatch() stores it and
 * picks the route's handler, and the reply is then delayed and written out. Worker threads and the
 * test share routes_, recorded_ and stopping_ under mutex_, while changed_ signals both new
 * requests and the stop. The server listens from construction on, so a request that comes before
 * its route is added gets 599.
 */
#include "support/FakeServer.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <httplib.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace nodlet::test {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// httplib files the peer's addresses among the request headers; no client sent them.
bool isServerNote(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

constexpr int unroutedStatus = 599;

} // namespace

// Stored names are lower case already, so only the argument is converted. An absent header and an
// empty one both give ""; hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    const std::string key = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

FakeServer::FakeServer(std::size_t maxRequests)
    : server_(std::make_unique<httplib::Server>()), maxRequests_(maxRequests) {
    // The reader is null for methods registered without one, whose body is taken from req.body;
    // otherwise the body has to be pulled through the reader here.
    auto record = [this](const httplib::Request& req, const httplib::ContentReader* reader) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        const auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers)
            if (!isServerNote(name)) r.headers.emplace_back(lower(name), value);
        if (reader) {
            if (req.is_multipart_form_data()) {
                (*reader)(
                    [&r](const httplib::MultipartFormData& part) {
                        // A part's header opens a new entry and the data callback appends to the
                        // last one, since content may come in several pieces. Returning false
                        // would abort the read.
                        r.parts.push_back({part.name, part.filename, part.content_type, {}});
                        return true;
                    },
                    [&r](const char* data, size_t length) {
                        if (!r.parts.empty()) r.parts.back().content.append(data, length);
                        return true;
                    });
            } else {
                (*reader)([&r](const char* data, size_t length) {
                    r.body.append(data, length);
                    return true;
                });
            }
        } else {
            r.body = req.body;
        }
        return r;
    };
    auto answer = [this](httplib::Response& res, FakeReply reply) {
        pause(reply.delay);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);
        if (!reply.chunked) {
            res.set_content(reply.body, reply.contentType);
            return;
        }
        // httplib calls the provider after this handler has returned, so the text needs an owner
        // that outlives reply. A 10000-byte body goes out as 4096, 4096 and 1808 bytes; the next
        // call has offset 10000 and ends the stream.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_chunked_content_provider(reply.contentType, [body](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            return sink.write(body->data() + offset, std::min<size_t>(4096, body->size() - offset));
        });
    };
    auto plain = [this, record, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, dispatch(record(req, nullptr)));
    };
    auto withBody = [this, record, answer](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
        answer(res, dispatch(record(req, &reader)));
    };
    server_->Get(".*", plain);
    server_->Options(".*", plain);
    server_->Post(".*", withBody);
    server_->Put(".*", withBody);
    server_->Patch(".*", withBody);
    server_->Delete(".*", withBody);
    server_->set_keep_alive_max_count(1);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("FakeServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Without this wait, a stop() right after construction could come before the listen loop runs
    // and be lost, leaving join() waiting.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::stop() {
    {
        // Set under the mutex so that a waiter cannot miss it between testing the flag and going
        // to sleep. The lock ends before join(), because workers may still need it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::on(const std::string& method, const std::string& path, FakeReply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::onSequence(const std::string& method, const std::string& path,
                            std::vector<FakeReply> replies) {
    if (replies.empty()) throw std::invalid_argument("FakeServer::onSequence: no replies");
    // dispatch() copies the handler for each request, so the copies share one counter, atomic
    // because handlers run unlocked. With two replies the counts 0, 1, 2 pick replies 0, 1, 1.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    on(method, path, [replies = std::move(replies), next](const RecordedRequest&) {
        return replies[std::min(next->fetch_add(1), replies.size() - 1)];
    });
}

void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
}

FakeReply FakeServer::dispatch(RecordedRequest request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // With a limit of 2 the third request is refused unrecorded, so waiting for 3 can only
        // fail.
        if (recorded_.size() >= maxRequests_)
            return FakeReply{unroutedStatus, "request limit reached", "text/plain"};
        // Recorded before the route lookup, so a request without a route still counts. Waiters are
        // woken before the handler runs, so a test may see the request before the client has its
        // reply.
        recorded_.push_back(request);
        const auto route = routes_.find({request.method, request.path});
        if (route != routes_.end()) handler = route->second;
    }
    changed_.notify_all();
    // Handlers run outside the lock, so a slow one does not hold up requests on other connections.
    if (!handler)
        return FakeReply{unroutedStatus, "no route for " + request.method + " " + request.path, "text/plain"};
    return handler(request);
}

void FakeServer::pause(std::chrono::milliseconds delay) {
    if (delay <= std::chrono::milliseconds::zero()) return;
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other requests go on; the predicate ignores wake-ups meant
    // for waitForRequests().
    changed_.wait_for(lock, delay, [this] { return stopping_; });
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::size_t FakeServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return recorded_.size();
}

bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return recorded_.size() >= n || stopping_; }) &&
           recorded_.size() >= n;
}

int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("closedPort: socket");
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname() reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("closedPort: bind");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace nodlet::test
