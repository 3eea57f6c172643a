// lossy-link: a UDP relay for tests that sits between a program and the
// address it talks to, and drops, delays, reorders and duplicates datagrams
// by seeded rates, each direction on its own. Every client address gets an
// upstream socket of its own, so the target's answers come back through the
// link to the client that caused them.
//
// Standard output: the bound address, then "seed S"; then one answer per
// command line on standard input ("ok", "error: ..." or the counters), and
// the counters once more at exit (SIGINT, SIGTERM).
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>

#include "link_rules.hpp"

namespace {

using asio::ip::udp;
using namespace holvan::lossy;

// Clients are not removed during a run, so this limits the addresses seen over its whole length.
// At 64 KiB of buffer each, a full table takes about 64 MiB.
constexpr size_t kMaxClients = 1024;
// UDP's length field has 16 bits, so a datagram fits without being cut short.
constexpr size_t kMaxDatagram = 65536;

// Flushed line by line, because output to a pipe is otherwise buffered and a program waiting for
// the address or an answer would hang.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// IPv6 hosts get brackets, which is the form parse_host_port reads back.
std::string address_text(const udp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

udp::endpoint endpoint_of(const HostPort& hp) { return udp::endpoint(asio::ip::make_address(hp.host), hp.port); }

// Carries datagrams both ways on one io_context. A client's datagram goes through up_ and leaves
// by that client's own socket; the target's answer comes in on that socket, goes through down_ and
// leaves by listen_. Each arrival ends in pump(), which sends what is due and sets the one timer.
// The handlers keep a plain pointer to this object, so it must outlive the run of the context, and
// they take no locks, so one thread must run it.
class Link {
 public:
  Link(asio::io_context& io, const udp::endpoint& listen, const udp::endpoint& target, uint64_t seed,
       const Rates& rates)
      : io_(io), listen_(io, listen), target_(target), random_(seed), up_(random_), down_(random_), timer_(io) {
    up_.set_rates(rates);
    down_.set_rates(rates);
    // Lets pump() lose a datagram when the send buffer is full instead of blocking the whole loop.
    listen_.non_blocking(true);
  }

  udp::endpoint local_endpoint() const { return listen_.local_endpoint(); }

  void start() {
    receive_from_clients();
    read_commands();
  }

  std::string stats() const { return "stats up " + describe(up_.counters()) + " down " + describe(down_.counters()); }

  // Closing the sockets ends their pending receives, and the handlers then return without starting
  // another.
  void stop() {
    std::error_code ec;
    listen_.close(ec);
    for (auto& c : clients_) c->socket.close(ec);
    timer_.cancel();
    if (commands_) commands_->close(ec);
  }

 private:
  // Kept behind a unique_ptr, because a pending receive writes into buffer and sender and their
  // addresses must not move when the client list grows.
  struct Client {
    explicit Client(asio::io_context& io) : socket(io) {}
    udp::endpoint address;
    udp::socket socket;
    udp::endpoint sender;
    std::array<uint8_t, kMaxDatagram> buffer;
  };

  void receive_from_clients() {
    listen_.async_receive_from(asio::buffer(buffer_), sender_, [this](std::error_code ec, size_t n) {
      // The second test covers a receive that had already completed when the socket was closed.
      // Other errors fall through to the next receive, so one failure does not stop the relay.
      if (ec == asio::error::operation_aborted || !listen_.is_open()) return;
      if (!ec) {
        // The bytes are copied out, since the next receive reuses the buffer. A datagram without a
        // client id is discarded before it reaches the counters.
        if (auto id = client_for(sender_))
          up_.arrive(Datagram{std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + n), *id}, Clock::now());
        pump();
      }
      receive_from_clients();
    });
  }

  // Finds the client's id or makes a new client. The id is its index in clients_, which stays
  // valid because entries are only appended. Known addresses are looked up first, so they are
  // still served when the table is full.
  std::optional<uint32_t> client_for(const udp::endpoint& from) {
    if (auto it = by_address_.find(from); it != by_address_.end()) return it->second;
    if (clients_.size() >= kMaxClients) {
      if (!full_told_) std::fprintf(stderr, "lossy-link: %zu clients already; ignoring more\n", kMaxClients);
      full_told_ = true;
      return std::nullopt;
    }
    auto c = std::make_unique<Client>(io_);
    std::error_code ec;
    // The family follows the target, not the client, so an IPv4 client can be relayed to an IPv6
    // target. Binding to port 0 gives the socket a port before its first receive starts.
    c->socket.open(target_.protocol(), ec);
    if (!ec) c->socket.bind(udp::endpoint(target_.protocol(), 0), ec);
    if (!ec) c->socket.non_blocking(true, ec);
    if (ec) {
      std::fprintf(stderr, "lossy-link: upstream socket: %s\n", ec.message().c_str());
      return std::nullopt;
    }
    // The client is registered only once its socket works; after a failure the next datagram from
    // this address tries again.
    c->address = from;
    const auto id = static_cast<uint32_t>(clients_.size());
    clients_.push_back(std::move(c));
    by_address_.emplace(from, id);
    receive_from_target(id);
    return id;
  }

  void receive_from_target(uint32_t id) {
    Client& c = *clients_[id];
    c.socket.async_receive_from(asio::buffer(c.buffer), c.sender, [this, id](std::error_code ec, size_t n) {
      Client& c = *clients_[id];
      if (ec == asio::error::operation_aborted || !c.socket.is_open()) return;
      // Only the target's datagrams go back; anyone else who finds the port is ignored.
      if (!ec && c.sender == target_) {
        down_.arrive(Datagram{std::vector<uint8_t>(c.buffer.begin(), c.buffer.begin() + n), id}, Clock::now());
        pump();
      }
      receive_from_target(id);
    });
  }

  // Sends what is due and sleeps until the next datagram falls due.
  void pump() {
    // One reading of the clock serves both directions, so they are judged at the same moment.
    const TimePoint now = Clock::now();
    std::error_code ec;  // a datagram the kernel refuses is lost, as on a real link
    for (Datagram& d : up_.due(now)) clients_[d.client]->socket.send_to(asio::buffer(d.bytes), target_, 0, ec);
    for (Datagram& d : down_.due(now)) listen_.send_to(asio::buffer(d.bytes), clients_[d.client]->address, 0, ec);
    std::optional<TimePoint> next = up_.next_due();
    if (auto n = down_.next_due(); n && (!next || *n < *next)) next = n;
    // Leaves the timer alone when it is already set for this time, as happens when a new arrival
    // is due later than what waits.
    if (!next || (armed_ && *armed_ == *next)) return;
    armed_ = next;
    // Moving the expiry aborts the earlier wait. Its handler must return before touching armed_,
    // which by then holds the new time: going from 200 ms to 150 ms, a reset there would forget
    // the 150.
    timer_.expires_at(*next);
    timer_.async_wait([this](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      armed_.reset();
      pump();
    });
  }

  // Commands come on standard input when it is a pipe or a terminal; any
  // other input (a file, /dev/null) simply ends at once.
  void read_commands() {
    // Works on a duplicate, so closing the stream later leaves descriptor 0 open.
    const int fd = ::dup(0);
    if (fd < 0) return;
    std::error_code ec;
    commands_ = std::make_unique<asio::posix::stream_descriptor>(io_);
    commands_->assign(fd, ec);
    // A failed assign does not take the descriptor over, so it is closed here.
    if (ec) {
      ::close(fd);
      commands_.reset();
      return;
    }
    next_command();
  }

  void next_command() {
    asio::async_read_until(*commands_, input_, '\n', [this](std::error_code ec, size_t n) {
      if (ec) return;  // the end of the input: the link runs on until a signal
      // n counts the newline, which is left off. More lines may already be in the buffer; only n
      // bytes are consumed, and the next read finds the rest there.
      std::string line(asio::buffers_begin(input_.data()), asio::buffers_begin(input_.data()) + n - 1);
      input_.consume(n);
      say(answer(line));
      next_command();
    });
  }

  std::string answer(std::string_view line) {
    std::string error;
    // Either direction's rates would do as the base, since both are always set together.
    auto command = parse_command(line, up_.rates(), error);
    if (!command) return "error: " + error;
    switch (command->kind) {
      case Command::Kind::stats:
        return stats();
      case Command::Kind::cut: {
        // Both directions get the same end time. A new cut replaces the old one, so "cut 0" ends
        // it at once: the end is now, and later times are no longer before it.
        const TimePoint until = Clock::now() + command->cut;
        up_.cut_until(until);
        down_.cut_until(until);
        break;
      }
      case Command::Kind::rates:
        up_.set_rates(command->rates);
        down_.set_rates(command->rates);
        break;
    }
    // Applies the command to datagrams already due without waiting for the timer; after a cut they
    // are dropped.
    pump();
    return "ok";
  }

  asio::io_context& io_;
  udp::socket listen_;
  udp::endpoint target_;
  udp::endpoint sender_;
  std::array<uint8_t, kMaxDatagram> buffer_;
  // Declared before the two directions, which hold references to it. They share its sequence, so
  // the way arrivals from both sides interleave decides which datagram gets which draw.
  Random random_;
  Direction up_, down_;
  asio::steady_timer timer_;
  // The time the pending wait is set for; emptied when the timer fires.
  std::optional<TimePoint> armed_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<udp::endpoint, uint32_t> by_address_;
  bool full_told_ = false;
  std::unique_ptr<asio::posix::stream_descriptor> commands_;
  asio::streambuf input_;
};

constexpr const char* kUsage =
    "usage: lossy-link --to HOST:PORT [--listen HOST:PORT] [--loss P] [--delay-ms N] [--jitter-ms N]\n"
    "                  [--reorder P] [--duplicate P] [--seed S]\n"
    "Rates apply to each direction on its own. Commands on standard input:\n"
    "  cut MS                 drop everything for MS milliseconds (cut 0 ends a cut)\n"
    "  rates NAME=VALUE ...   loss, delay, jitter, reorder, duplicate, kbps\n"
    "  stats                  counters up (to the target) and down (back to the clients)\n";

// Gives exit status 2 for bad usage, while a failure to listen gives 1.
int bad(const std::string& what) {
  std::fprintf(stderr, "lossy-link: %s\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system choose, and the first line of output tells the caller which port it
  // got.
  std::string listen_text = "127.0.0.1:0", to_text;
  Rates rates;
  std::optional<uint64_t> seed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every switch past this point takes a value, so a missing one is reported before the name is
    // checked.
    if (i + 1 >= argc) return bad(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    std::string error;
    bool ok = true;
    if (arg == "--listen") listen_text = value;
    else if (arg == "--to") to_text = value;
    else if (arg == "--loss") ok = parse_chance(value, rates.loss, error);
    else if (arg == "--reorder") ok = parse_chance(value, rates.reorder, error);
    else if (arg == "--duplicate") ok = parse_chance(value, rates.duplicate, error);
    else if (arg == "--delay-ms") ok = parse_millis(value, rates.delay, error);
    else if (arg == "--jitter-ms") ok = parse_millis(value, rates.jitter, error);
    else if (arg == "--seed") ok = parse_seed(value, seed.emplace(), error);
    else return bad("unknown switch " + std::string(arg));
    if (!ok) return bad(std::string(arg) + ": " + error);
  }
  if (to_text.empty()) return bad("--to is required");
  std::string error;
  auto listen = parse_host_port(listen_text, true, error);
  if (!listen) return bad("--listen: " + error);
  auto to = parse_host_port(to_text, false, error);
  if (!to) return bad("--to: " + error);
  // Two 32-bit draws are joined into one 64-bit seed. It is printed below, so a run started
  // without --seed can be repeated.
  if (!seed) seed = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();

  ::signal(SIGPIPE, SIG_IGN);
  // Declared before the link, so that the sockets and timer are destroyed while their context
  // still exists.
  asio::io_context io;
  std::unique_ptr<Link> link;
  try {
    link = std::make_unique<Link>(io, endpoint_of(*listen), endpoint_of(*to), *seed, rates);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "lossy-link: cannot listen on %s: %s\n", listen_text.c_str(), e.code().message().c_str());
    return 1;
  }
  // The socket is already bound, so a client may send as soon as it reads this line.
  say(address_text(link->local_endpoint()));
  say("seed " + std::to_string(*seed));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) {
    // Datagrams still queued or held are not sent, so the final counters can show more in than
    // sent and dropped.
    link->stop();
    io.stop();
  });
  link->start();
  io.run();
  say(link->stats());
  return 0;
}
