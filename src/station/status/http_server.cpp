#include "station/status/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "base/errno_text.h"

namespace fwu {

using Clock = std::chrono::steady_clock;

namespace {

// The frame: events are gathered for a tenth of a second (a block acknowledged changes a row
// many times a second, and a page shows no more than a terminal does); MHD's wait is shorter,
// so that a slow sender's time is looked at as often.
constexpr auto kFrame = std::chrono::milliseconds(100);
constexpr int32_t kWaitMs = 50;
// The kernel's buffer for a client that does not read (accepted sockets inherit it).
constexpr int kSendBuffer = 128 * 1024;
constexpr size_t kStreamBlock = 16 * 1024;
const std::string kHeartbeat = ": still here\n\n";
const std::string kReload = "event: reload\ndata: {}\n\n";

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address && address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address && address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

}  // namespace

struct HttpServer::Peer {
  MHD_Connection* connection = nullptr;
  int fd = -1;
  std::string address;
  Clock::time_point since = Clock::now();  // of the request it waits for
  bool pending = true;                     // no whole request yet: a time runs
  bool closing = false;
  bool stream = false;
};

struct HttpServer::Stream {
  HttpServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::string address;
  Clock::time_point opened = Clock::now(), written = Clock::now();
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t offset = 0;  // into queue.front()
  size_t bytes = 0;   // queued, all of it
  size_t bound = 0;   // kStatusQueueBytes beyond the whole state it started with
  bool ended = false;
  bool suspended = false;
};

struct HttpCallbacks {
  // MHD calls this once the headers are in, then for each piece of a body, then once more at
  // the request's end. A response queued before that end closes the connection: refusals are
  // queued at once, answers at the end, so that the connection stays for the next request.
  static MHD_Result request(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char* version, const char*,
                            size_t* upload_size, void** state) {
    static char screened, answered;
    auto* server = static_cast<HttpServer*>(cls);
    if (*state == nullptr) {
      *state = &screened;
      return server->screen(connection, method, version) ? MHD_YES : MHD_NO;
    }
    if (*upload_size != 0 || *state == &answered) {
      // A body that came anyway (its refusal is queued): taken and dropped.
      *upload_size = 0;
      return MHD_YES;
    }
    *state = &answered;
    return server->answer(connection, url, method) ? MHD_YES : MHD_NO;
  }

  static void connection(void* cls, MHD_Connection* connection, void**,
                         MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      server->admit(connection);
    } else {
      server->peers_.erase(connection);
    }
  }

  static void completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    // The next request's time starts now (an idle keep-alive connection's too).
    if (HttpServer::Peer* peer = static_cast<HttpServer*>(cls)->peer_of(connection)) {
      peer->pending = true;
      peer->since = Clock::now();
    }
  }

  static ssize_t read(void* cls, uint64_t, char* buffer, size_t max) {
    auto& s = *static_cast<HttpServer::Stream*>(cls);
    std::lock_guard lock(s.server->mutex_);
    size_t n = 0;
    while (n < max && !s.queue.empty()) {
      const std::string& e = *s.queue.front();
      const size_t take = std::min(max - n, e.size() - s.offset);
      std::memcpy(buffer + n, e.data() + s.offset, take);
      n += take;
      s.offset += take;
      if (s.offset == e.size()) {
        s.bytes -= e.size();
        s.server->queued_ -= e.size();
        s.queue.pop_front();
        s.offset = 0;
      }
    }
    if (n > 0) {
      s.written = Clock::now();
      return static_cast<ssize_t>(n);
    }
    if (s.ended) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: off MHD's loop until an event or a heartbeat resumes it.
    s.suspended = true;
    MHD_suspend_connection(s.connection);
    return 0;
  }

  static void free_stream(void* cls) {
    auto* s = static_cast<HttpServer::Stream*>(cls);
    HttpServer& server = *s->server;
    std::lock_guard lock(server.mutex_);
    server.queued_ -= s->bytes;
    server.streams_.erase(s);
  }

  static MHD_Result header(void* cls, MHD_ValueKind, const char* name, const char* value) {
    auto& request = *static_cast<HttpRequest*>(cls);
    if (!name || !value) return MHD_YES;
#if MHD_VERSION < 0x00097701
    // libmicrohttpd 0.9.75 takes a folded line into the header's name, which it copies to the
    // end of the connection's memory: the one header whose name then stands after its value
    // (the others are read in place, name first). From 0.9.77 its client discipline refuses them.
    if (std::less<const char*>()(value, name)) request.folded = true;
#endif
    request.headers.emplace_back(name, value);
    return MHD_YES;
  }
};

HttpServer::HttpServer(const StatusLimits& limits, Handler handler, std::function<void()> frame)
    : limits_(limits), handler_(std::move(handler)), frame_(std::move(frame)) {}

HttpServer::~HttpServer() { stop(); }

Error HttpServer::start(const StatusAddress& address) {
  loopback_ = address.host.starts_with("127.") || address.host == "::1";
  const bool v6 = address.host.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET6, address.host.c_str(), &a.sin6_addr);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET, address.host.c_str(), &a.sin_addr);
    length = sizeof a;
  }
  const auto failed = [&](const std::string& what) {
    const int error = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return Error(what + status_url(address) + (error ? ": " + errno_text(error) : ""));
  };
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return failed("cannot listen on ");
  ::fcntl(listen_fd_, F_SETFD, FD_CLOEXEC);
  // Not SO_REUSEPORT: a second station on the same port is refused, not served beside the
  // first.
  const int yes = 1, buffer = kSendBuffer;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (v6) setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    return failed("cannot listen on ");
  }
  length = sizeof storage;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                   : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);

  // MHD's own caps stand behind ours, with room: a connection we close counts until MHD has
  // seen it go, and a burst from one address closes many in one turn of the loop.
  errno = 0;
  daemon_ = MHD_start_daemon(
      MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC | (v6 ? MHD_USE_IPv6 : 0), 0, nullptr,
      nullptr, &HttpCallbacks::request, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connection_bytes, MHD_OPTION_CONNECTION_TIMEOUT,
      limits_.idle_seconds, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(2 * limits_.connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(limits_.connections_per_address + limits_.connections),
      MHD_OPTION_NOTIFY_CONNECTION, &HttpCallbacks::connection, this, MHD_OPTION_NOTIFY_COMPLETED,
      &HttpCallbacks::completed, this, MHD_OPTION_STRICT_FOR_CLIENT, 1,
#if MHD_VERSION >= 0x00097701
      MHD_OPTION_CLIENT_DISCIPLINE_LVL, 1,
#endif
      MHD_OPTION_END);
  if (!daemon_) return failed("cannot serve ");
  listen_fd_ = -1;  // MHD's now
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    return Error("cannot serve " + status_url(address) + ": " + errno_text(e.code().value()));
  }
  return Error();
}

void HttpServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void HttpServer::loop() {
  auto next_frame = Clock::now() + kFrame;
  while (!stopping_) {
    MHD_run_wait(daemon_, kWaitMs);
    const auto now = Clock::now();
    reap(now);
    if (now >= next_frame) {
      frame_();
      heartbeat(now);
      next_frame = now + kFrame;
    }
  }
  // Every stream ends (MHD is not to be stopped with a connection suspended); a second at most
  // for them to go.
  {
    std::lock_guard lock(mutex_);
    for (auto& [s, stream] : streams_) {
      stream->ended = true;
      if (stream->suspended) MHD_resume_connection(stream->connection);
      stream->suspended = false;
    }
  }
  for (const auto end = Clock::now() + std::chrono::seconds(1); Clock::now() < end;) {
    MHD_run_wait(daemon_, 10);
    std::lock_guard lock(mutex_);
    if (streams_.empty()) break;
  }
}

HttpServer::Peer* HttpServer::peer_of(MHD_Connection* connection) {
  const auto it = peers_.find(connection);
  return it == peers_.end() ? nullptr : it->second.get();
}

// A new connection, under the caps: at one, the oldest of its address (or of all) that is not
// being answered gives way; when none can, the new one is closed.
bool HttpServer::admit(MHD_Connection* connection) {
  auto peer = std::make_unique<Peer>();
  peer->connection = connection;
  if (const MHD_ConnectionInfo* i =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    peer->fd = i->connect_fd;
  }
  if (const MHD_ConnectionInfo* i =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    peer->address = address_text(i->client_addr);
  }
  Peer& p = *peer;
  peers_[connection] = std::move(peer);
  size_t same = 0, all = 0;
  for (const auto& [c, other] : peers_) {
    if (other->closing || other.get() == &p) continue;
    ++all;
    if (other->address == p.address) ++same;
  }
  for (const auto& [count, cap, address] :
       {std::tuple{same, limits_.connections_per_address, p.address},
        std::tuple{all, limits_.connections, std::string()}}) {
    if (count < cap) continue;
    Peer* victim = oldest(address, false, &p);
    if (!victim) {
      close(p);
      return false;
    }
    close(*victim);
  }
  return true;
}

// The oldest connection (of `address`, or of any when empty) that may be closed: one waiting
// for its request first, else an event stream.
HttpServer::Peer* HttpServer::oldest(const std::string& address, bool streams_only,
                                     const Peer* besides) {
  Peer* found = nullptr;
  for (const bool stream : {false, true}) {
    if (streams_only && !stream) continue;
    for (const auto& [c, p] : peers_) {
      if (p.get() == besides || p->closing || (!address.empty() && p->address != address)) {
        continue;
      }
      if (stream ? !p->stream : !p->pending || p->stream) continue;
      if (!found || p->since < found->since) found = p.get();
    }
    if (found) return found;
  }
  return nullptr;
}

void HttpServer::close(Peer& peer) {
  peer.closing = true;
  if (peer.stream) {
    // A stream ends as a stream does: its client reconnects by itself.
    std::lock_guard lock(mutex_);
    for (auto& [s, stream] : streams_) {
      if (stream->connection != peer.connection) continue;
      stream->ended = true;
      if (stream->suspended) MHD_resume_connection(stream->connection);
      stream->suspended = false;
    }
  } else if (peer.fd >= 0) {
    // MHD sees the end at its next read and closes the connection itself.
    ::shutdown(peer.fd, SHUT_RDWR);
  }
}

void HttpServer::reap(Clock::time_point now) {
  for (const auto& [c, p] : peers_) {
    if (p->pending && !p->closing && now - p->since > limits_.request_time) close(*p);
  }
}

void HttpServer::heartbeat(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto& [s, stream] : streams_) {
    if (!stream->suspended || now - stream->written < limits_.heartbeat) continue;
    stream->queue.push_back(std::make_shared<const std::string>(kHeartbeat));
    stream->bytes += kHeartbeat.size();
    queued_ += kHeartbeat.size();
    stream->suspended = false;
    MHD_resume_connection(stream->connection);
  }
}

namespace {

bool queue_reply(MHD_Connection* connection, const HttpServer::Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return false;
  MHD_add_response_header(response, "Content-Type", reply.type.c_str());
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  for (const auto& [name, value] : plain_headers()) {
    if (!MHD_get_response_header(response, name.c_str())) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
  }
  const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

}  // namespace

bool HttpServer::screen(MHD_Connection* connection, const char* method, const char* version) {
  if (Peer* peer = peer_of(connection)) peer->pending = false;
  HttpRequest request{method, "", version, {}};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &HttpCallbacks::header, &request);
  HttpAnswer refusal;
  if (screen_request(request, loopback_, refusal)) return true;
  Reply reply;
  reply.status = refusal.status;
  reply.type = "text/plain; charset=utf-8";
  reply.body = refusal.text + "\n";
  reply.headers = refusal.extra;
  reply.headers.emplace_back("Connection", "close");
  return queue_reply(connection, reply);
}

bool HttpServer::answer(MHD_Connection* connection, const char* url, const char* method) {
  Reply reply = handler_(url);
  Peer* peer = peer_of(connection);
  if (reply.stream && std::string_view(method) == "GET" && peer) {
    return open_stream(connection, *peer, reply);
  }
  if (reply.stream) reply.body.clear();  // HEAD /events: the head alone
  return queue_reply(connection, reply);
}

bool HttpServer::open_stream(MHD_Connection* connection, Peer& peer, const Reply& reply) {
  auto stream = std::make_shared<Stream>();
  stream->server = this;
  stream->connection = connection;
  stream->address = peer.address;
  {
    // At a cap the oldest stream (of the address, or of all) ends: its page reconnects.
    size_t same = 0, all = 0;
    std::lock_guard lock(mutex_);
    for (const auto& [s, other] : streams_) {
      if (other->ended) continue;
      ++all;
      if (other->address == peer.address) ++same;
    }
    for (const auto& [count, cap, address] :
         {std::tuple{same, limits_.streams_per_address, peer.address},
          std::tuple{all, limits_.streams, std::string()}}) {
      if (count < cap) continue;
      Stream* victim = nullptr;
      for (const auto& [s, other] : streams_) {
        if (other->ended || (!address.empty() && other->address != address)) continue;
        if (!victim || other->opened < victim->opened) victim = other.get();
      }
      if (!victim) continue;
      victim->ended = true;
      if (victim->suspended) MHD_resume_connection(victim->connection);
      victim->suspended = false;
    }
    // The whole state first, beyond the bound if need be: it is what the client starts from.
    stream->queue.push_back(std::make_shared<const std::string>(reply.body));
    stream->bytes = reply.body.size();
    stream->bound = kStatusQueueBytes + reply.body.size();
    queued_ += stream->bytes;
    streams_[stream.get()] = stream;
  }
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &HttpCallbacks::read,
                                        stream.get(), &HttpCallbacks::free_stream);
  if (!response) {
    std::lock_guard lock(mutex_);
    streams_.erase(stream.get());
    return false;
  }
  peer.stream = true;
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  for (const auto& [name, value] : plain_headers()) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

void HttpServer::broadcast(const Events& events) {
  std::lock_guard lock(mutex_);
  for (auto& [s, stream] : streams_) {
    for (const auto& e : events) queue(*stream, e);
  }
}

// Under mutex_. A client that has more than its bound queued has missed events: it is told to
// reload, which gives it the whole state again.
void HttpServer::queue(Stream& stream, std::shared_ptr<const std::string> event) {
  if (stream.ended) return;
  if (stream.bytes + event->size() > stream.bound) {
    // The part of an event already sent stays, so that the stream stays whole.
    while (stream.queue.size() > (stream.offset ? 1u : 0u)) {
      stream.bytes -= stream.queue.back()->size();
      queued_ -= stream.queue.back()->size();
      stream.queue.pop_back();
    }
    stream.queue.push_back(std::make_shared<const std::string>(kReload));
    stream.bytes += kReload.size();
    queued_ += kReload.size();
    stream.ended = true;
  } else {
    stream.bytes += event->size();
    queued_ += event->size();
    stream.queue.push_back(std::move(event));
  }
  if (stream.suspended) {
    stream.suspended = false;
    MHD_resume_connection(stream.connection);
  }
}

size_t HttpServer::streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

size_t HttpServer::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

}  // namespace fwu
