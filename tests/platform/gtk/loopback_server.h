// A tiny HTTP/1.0-style server on 127.0.0.1 and an ephemeral port, for tests that load real pages:
// fixed routes or routes that compute their reply, one request per connection, every request
// recorded; a reply may be held part-way and then finished or dropped, or a request cut off
// before any answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvex::test {

// A reply the server holds part-way (LoopbackServer::hold): the head and the first half of the
// body go out, then the connection waits until the test lets it go on: finish() sends the rest,
// drop() resets the connection there. The server drops whatever is still held when it ends.
class HeldReply {
 public:
  // Waits until the first part has gone out; false when it never does.
  bool wait_sent(std::chrono::seconds guard = std::chrono::seconds(25)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return sent_; });
  }
  void finish() { decide(Decision::finish); }
  void drop() { decide(Decision::drop); }

 private:
  friend class LoopbackServer;
  enum class Decision { waiting, finish, drop };

  void decide(Decision decision) {
    std::lock_guard lock(mutex_);
    if (decision_ == Decision::waiting) decision_ = decision;
    changed_.notify_all();
  }
  // The server's side: the first part is out; waits for the test's decision.
  bool sent_then_finish() {
    std::unique_lock lock(mutex_);
    sent_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return decision_ != Decision::waiting; });
    return decision_ == Decision::finish;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool sent_ = false;
  Decision decision_ = Decision::waiting;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpRequest {
  std::string path;                            // with the query
  std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::vector<std::thread> clients;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // idle connections the engine keeps
      for (const auto& held : held_) held->drop();
      clients.swap(clients_);
    }
    for (auto& client : clients) client.join();
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Path without the query -> reply.
  void route(std::string path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(reply);
  }

  // Path without the query -> a reply computed for each request on that connection's own thread
  // (it may block, for a long poll; whoever makes it block must release it before the server
  // ends). Takes precedence over a fixed route of the same path.
  void route_with(std::string path, std::function<HttpReply(const HttpRequest&)> reply) {
    std::lock_guard lock(mutex_);
    computed_[std::move(path)] = std::move(reply);
  }

  // Path without the query -> how its next requests' replies are held, one request each, in
  // order; later requests are answered at once.
  void hold(std::string path, std::vector<std::shared_ptr<HeldReply>> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = holds_[std::move(path)];
    queue.insert(queue.end(), replies.begin(), replies.end());
  }

  // Path without the query: its requests get no answer at all; the connection is reset as soon
  // as a request has come, before any header goes out.
  void cut(std::string path) {
    std::lock_guard lock(mutex_);
    cut_.push_back(std::move(path));
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  int hits(std::string_view path) const {
    int count = 0;
    for (const auto& request : requests()) {
      std::string_view seen = request.path;
      seen = seen.substr(0, seen.find('?'));
      if (seen == path) ++count;
    }
    return count;
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      clients_.emplace_back([this, client] {
        handle(client);
        std::lock_guard lock(mutex_);
        std::erase(open_, client);
        ::close(client);
      });
    }
  }

  void handle(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    HttpRequest request;
    auto line_end = head.find("\r\n");
    auto first = head.substr(0, line_end);
    auto space = first.find(' ');
    request.path = first.substr(space + 1, first.rfind(' ') - space - 1);
    std::size_t at = line_end + 2;
    while (true) {
      auto end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      auto line = head.substr(at, end - at);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      at = end + 2;
    }
    HttpReply reply{404, "text/plain", {}, "not found"};
    std::function<HttpReply(const HttpRequest&)> compute;
    std::shared_ptr<HeldReply> held;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto path = request.path.substr(0, request.path.find('?'));
      if (std::ranges::find(cut_, path) != cut_.end()) {
        reset(client);
        return;
      }
      if (auto queue = holds_.find(path); queue != holds_.end() && !queue->second.empty()) {
        held = queue->second.front();
        queue->second.erase(queue->second.begin());
        held_.push_back(held);
      }
      if (auto found = computed_.find(path); found != computed_.end()) {
        compute = found->second;
      } else if (auto fixed = routes_.find(path); fixed != routes_.end()) {
        reply = fixed->second;
      }
    }
    if (compute) reply = compute(request);
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
        "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + reply.body;
    if (!held) {
      send_all(client, out);
      return;
    }
    const std::size_t first_part = out.size() - (reply.body.size() + 1) / 2;
    if (!send_all(client, std::string_view(out).substr(0, first_part))) return;
    if (!held->sent_then_finish()) {
      reset(client);
      return;
    }
    send_all(client, std::string_view(out).substr(first_part));
  }

  // Closed with no lingering (by the caller, next), the connection is reset: the client sees it
  // broken off.
  static void reset(int client) {
    linger no_linger{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  }

  static bool send_all(int client, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t wrote = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpReply> routes_;
  std::map<std::string, std::function<HttpReply(const HttpRequest&)>> computed_;
  std::vector<HttpRequest> requests_;
  std::vector<std::string> cut_;
  std::vector<int> open_;
  std::map<std::string, std::vector<std::shared_ptr<HeldReply>>> holds_;
  std::vector<std::shared_ptr<HeldReply>> held_;  // every reply held so far
  std::vector<std::thread> clients_;
};

}  // namespace morvex::test
