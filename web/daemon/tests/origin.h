// An origin server of the web daemon's tests, one thread per connection: it reads a request
// head and answers by path, each answer fixed byte for byte (no dates), so that a fetch through
// the proxy can be compared with a direct one:
//   /length   Content-Length          /chunked  chunked framing       /close   ends at close
//   /gzip     gzip content coding     /deflate  deflate (zlib) coding /continue  100 then 200
//   /big      kBigSize bytes of a file, by sendfile                  /stall   a head, then
//   nothing until the origin ends     /twolengths  two Content-Lengths  /bighead  a 300 KiB head
//   /gigabyte  kGigabyte bytes made as they are sent
//   /again    Content-Length on a connection kept open for the next request
//   a path the test routes: its answer, while the test holds the route's handle
//   anything else: kPage
// HEAD gets the head alone. Bytes that follow a request's head are counted per path. A connection
// that sends no head is held until the origin ends. For each connection it notes whether the peer
// socket belonged to a watched process (the daemon): whether the connection was proxied. Test code.
#pragma once

#include "platform/posix/unique_fd.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace tavrel::web::testing {

inline constexpr const char* kPage =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
inline constexpr std::size_t kBigSize = 100u * 1024 * 1024;
inline constexpr std::size_t kGigabyte = 1024u * 1024 * 1024;

inline std::string compressed(const std::string& text, int windowBits) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The socket inode of the peer of `fd`, from the kernel's table of TCP sockets; 0 when absent.
inline unsigned long peerInode(int fd) {
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t length = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >>
            uid >> timeout >> inode;
        const auto port = [](const std::string& text) {
            return static_cast<std::uint16_t>(
                std::stoul(text.substr(text.find(':') + 1), nullptr, 16));
        };
        if (port(localText) == ntohs(peer.sin_port) && port(remoteText) == ntohs(local.sin_port)) {
            return inode;
        }
    }
    return 0;
}

inline bool processHoldsSocket(pid_t pid, unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string() == wanted) {
            return true;
        }
    }
    return false;
}

// A TCP socket listening on address:port (`flags` added to its type); none when it cannot be.
inline UniqueFd listeningOn(const char* address, std::uint16_t port, int flags) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | flags, 0));
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.get(), 512) != 0) {
        return UniqueFd();
    }
    return listener;
}

class Origin {
  public:
    // Listens on address:port; `bigFile`, when given, is /big's content (kBigSize bytes).
    Origin(const char* address, std::uint16_t port, std::string bigFile = {})
        : bigFile_(std::move(bigFile)) {
        body_ = "the same bytes, again and again; the same bytes, again and again.\n";
        for (int i = 0; i < 6; ++i) {
            body_ += body_;
        }
        listener_ = listeningOn(address, port, SOCK_CLOEXEC);
        if (!listener_) {
            throw std::runtime_error("origin: cannot listen on " + std::string(address));
        }
        acceptor_ = std::thread([this] { serve(); });
    }
    ~Origin() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            handlers.swap(handlers_);
        }
        for (std::thread& thread : handlers) {
            thread.join();
        }
    }

    // An answer of the test's own for a path: called once the request's head is read, with what
    // sends bytes to that connection.
    using Send = std::function<void(const std::string& bytes)>;
    using Answer = std::function<void(const Send& send)>;

  private:
    struct Routed {
        Answer answer;
        std::vector<int> callsUnderWay; // their connections; guarded by the origin's mutex_
    };

  public:
    // A route, for as long as its handle lives. An origin a suite shares outlives each test, and
    // a request the daemon carries late (a busy machine makes that likely) would otherwise run a
    // handler that reads the locals of a test already gone: the handle's end removes the route
    // and waits for its calls under way, so a test's handler never runs after its test. Their
    // connections are shut then, so that a call blocked on a peer that does not read ends; a
    // handler's own waits are its to bound. A request after that gets the origin's own answer.
    // A handle must not outlive its origin.
    class Route {
      public:
        Route() = default;
        Route(Route&& other) noexcept
            : origin_(std::exchange(other.origin_, nullptr)), path_(std::move(other.path_)),
              routed_(std::move(other.routed_)) {}
        Route& operator=(Route&& other) noexcept {
            if (this != &other) {
                reset();
                origin_ = std::exchange(other.origin_, nullptr);
                path_ = std::move(other.path_);
                routed_ = std::move(other.routed_);
            }
            return *this;
        }
        Route(const Route&) = delete;
        Route& operator=(const Route&) = delete;
        ~Route() { reset(); }
        // Removes the route now and waits for its calls under way.
        void reset() {
            if (origin_ != nullptr) {
                std::exchange(origin_, nullptr)->unroute(path_, routed_);
            }
        }

      private:
        friend class Origin;
        Route(Origin* origin, std::string path, std::shared_ptr<Routed> routed)
            : origin_(origin), path_(std::move(path)), routed_(std::move(routed)) {}
        Origin* origin_ = nullptr;
        std::string path_;
        std::shared_ptr<Routed> routed_;
    };
    [[nodiscard]] Route route(const std::string& path, Answer answer) {
        auto routed = std::make_shared<Routed>();
        routed->answer = std::move(answer);
        std::lock_guard lock(mutex_);
        routes_[path] = routed;
        return Route(this, path, std::move(routed));
    }
    // The port it listens on (the one asked for, or the one the kernel chose for 0).
    std::uint16_t port() const {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &length);
        return ntohs(at.sin_port);
    }
    // Connections whose peer socket `pid` holds count as proxied.
    void watchProcess(pid_t pid) { watched_ = pid; }
    int accepted() const { return accepted_; }
    // Path of the last request -> whether it came through the watched process.
    std::map<std::string, bool> proxied() {
        std::lock_guard lock(mutex_);
        return proxied_;
    }
    // Bytes received after the head of each path's requests, over all of them.
    std::size_t bytesAfterHead(const std::string& path) {
        std::lock_guard lock(mutex_);
        return afterHead_[path];
    }
    // Connections not yet closed.
    std::size_t openConnections() {
        std::lock_guard lock(mutex_);
        return open_.size();
    }
    // Bytes of /gigabyte's body sent so far, over all its requests.
    std::size_t gigabyteSent() const { return gigabyteSent_; }
    std::string response(const std::string& method, const std::string& path) const {
        std::string head;
        std::string body;
        if (path == "/length") {
            head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                   std::to_string(body_.size()) + "\r\n\r\n";
            body = body_;
        } else if (path == "/chunked") {
            head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
            body = "5\r\nhello\r\n1a\r\n, in chunks of two sizes.\n\r\n0\r\n\r\n";
        } else if (path == "/close") {
            head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
            body = body_;
        } else if (path == "/gzip" || path == "/deflate") {
            body = compressed(body_, path == "/gzip" ? 31 : 15);
            head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: " +
                   std::string(path == "/gzip" ? "gzip" : "deflate") +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        } else if (path == "/again") {
            head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n";
            body = "again";
        } else if (path == "/twolengths") {
            head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n";
            body = "hello!";
        } else if (path == "/bighead") {
            head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(300 * 1024, 'f') +
                   "\r\nContent-Length: 2\r\n\r\n";
            body = "ok";
        } else if (path == "/continue") {
            head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
            body = "ok";
        } else {
            return kPage;
        }
        return method == "HEAD" ? head : head + body;
    }

  private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            handlers_.emplace_back([this, fd] { handle(fd); });
        }
    }
    void handle(int fd) {
        const bool proxied = watched_ != 0 && processHoldsSocket(watched_, peerInode(fd));
        char buffer[4096];
        ssize_t got = 0;
        std::string path;
        // One request, or on /again one after another while the peer keeps asking.
        for (bool next = true; next;) {
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos &&
                   (got = ::read(fd, buffer, sizeof buffer)) > 0) {
                head.append(buffer, static_cast<std::size_t>(got));
            }
            const std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                break;
            }
            std::istringstream line(head);
            std::string method;
            line >> method >> path;
            {
                std::lock_guard lock(mutex_);
                proxied_[path] = proxied;
                afterHead_[path] += head.size() - end - 4;
            }
            answer(fd, method, path);
            next = path == "/again";
        }
        ::shutdown(fd, SHUT_WR);
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(mutex_);
            afterHead_[path] += static_cast<std::size_t>(got);
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }
    void unroute(const std::string& path, const std::shared_ptr<Routed>& routed) {
        std::unique_lock lock(mutex_);
        if (const auto found = routes_.find(path);
            found != routes_.end() && found->second == routed) {
            routes_.erase(found);
        }
        for (const int fd : routed->callsUnderWay) {
            ::shutdown(fd, SHUT_RDWR);
        }
        routeCallEnded_.wait(lock, [&] { return routed->callsUnderWay.empty(); });
    }
    void answer(int fd, const std::string& method, const std::string& path) {
        std::shared_ptr<Routed> routed;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = routes_.find(path); found != routes_.end()) {
                routed = found->second;
                routed->callsUnderWay.push_back(fd);
            }
        }
        if (routed) {
            routed->answer(
                [fd](const std::string& bytes) { static_cast<void>(writeAll(fd, bytes)); });
            {
                std::lock_guard lock(mutex_);
                std::erase(routed->callsUnderWay, fd);
            }
            routeCallEnded_.notify_all();
            return;
        }
        if (path == "/stall") {
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
            char byte;
            static_cast<void>(::read(fd, &byte, 1)); // until the origin ends
            return;
        }
        if (path == "/big" && !bigFile_.empty()) {
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: " +
                             std::to_string(kBigSize) + "\r\n\r\n");
            if (method == "HEAD") {
                return;
            }
            UniqueFd file(::open(bigFile_.c_str(), O_RDONLY | O_CLOEXEC));
            off_t offset = 0;
            while (offset < static_cast<off_t>(kBigSize) &&
                   ::sendfile(fd, file.get(), &offset,
                              kBigSize - static_cast<std::size_t>(offset)) > 0) {
            }
            return;
        }
        if (path == "/gigabyte") {
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: " +
                             std::to_string(kGigabyte) + "\r\n\r\n");
            const std::string block(1 << 20, 'g');
            for (std::size_t sent = 0; sent < kGigabyte; sent += block.size()) {
                if (!writeAll(fd, block)) {
                    return;
                }
                gigabyteSent_ += block.size();
            }
            return;
        }
        writeAll(fd, response(method, path));
    }
    static bool writeAll(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        return true;
    }

    std::string bigFile_;
    std::string body_;
    UniqueFd listener_;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<pid_t> watched_{0};
    std::mutex mutex_; // guards open_, handlers_, proxied_, afterHead_, routes_ and their calls
    std::condition_variable routeCallEnded_;
    std::vector<int> open_;
    std::vector<std::thread> handlers_;
    std::map<std::string, bool> proxied_;
    std::map<std::string, std::size_t> afterHead_;
    std::atomic<std::size_t> gigabyteSent_{0};
    std::map<std::string, std::shared_ptr<Routed>> routes_;
    std::atomic<int> accepted_{0};
};

} // namespace tavrel::web::testing
