/*
 * Runs one background thread that gets a UDP port forwarded by a router and keeps that forwarding
 * alive until stop. PortMapper::run asks the backends in order, holds the first mapping granted,
 * and renews and deletes it through the backend that granted it. Each backend wraps a blocking C
 * library behind map and unmap: the NAT-PMP one opens a session per call, the UPnP one remembers
 * the router it discovered. The mapping and its holder are locals of the thread; what other
 * threads read or set (current_, refresh_, done_) is guarded by mu_. The change callback is called
 * with that mutex released.
 */
#include "peer/port_mapping.hpp"

#include <arpa/inet.h>
#include <natpmp.h>
#include <sys/select.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "runtime/log.hpp"

namespace holvan {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The IPv4 default gateway of the calling thread's network namespace, as the
// kernel's routing table shows it (network byte order). libnatpmp's own
// lookup reads the process's table, which a thread that entered another
// namespace does not use.
std::optional<in_addr_t> default_gateway() {
  // thread-self follows the calling thread's namespace, while self follows the process's main
  // thread. The fallback therefore gives the same table unless this thread has entered another
  // namespace.
  std::FILE* f = std::fopen("/proc/thread-self/net/route", "r");
  if (!f) f = std::fopen("/proc/self/net/route", "r");
  if (!f) return std::nullopt;
  std::optional<in_addr_t> found;
  char line[256];
  bool header = true;
  while (!found && std::fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    char iface[64];
    unsigned long dest = 0, gateway = 0, flags = 0;
    // The row starts with interface, destination, gateway and flags, the last three in hex. A row
    // that does not parse is skipped, and the width 63 leaves room in `iface` for the terminating
    // zero.
    if (std::sscanf(line, "%63s %lx %lx %lx", iface, &dest, &gateway, &flags) != 4) continue;
    constexpr unsigned long kUp = 0x1, kGateway = 0x2;  // RTF_UP, RTF_GATEWAY
    // A destination of 0 marks the default route. The kernel prints the address as the raw 32-bit
    // value in memory, so no byte swap is needed: on a little-endian machine the bytes 10, 0, 0, 1
    // show as 0100000A, which is already the number in_addr_t wants.
    if (dest == 0 && (flags & kUp) && (flags & kGateway) && gateway != 0) found = static_cast<in_addr_t>(gateway);
  }
  std::fclose(f);
  return found;
}

// Keeps nothing between calls but the timeout. Each map and unmap looks up the gateway again and
// opens its own socket, so a changed default route is picked up by the next call.
class NatPmpBackend : public PortMappingBackend {
 public:
  explicit NatPmpBackend(milliseconds timeout) : timeout_(timeout) {}

  // Two exchanges: first the outside address, then the mapping, because the mapping answer carries
  // a port but no address. Each exchange has the full timeout to itself, so with 2000 ms a call
  // can wait about 4 s.
  Result<MappedPort> map(uint16_t internal_port, uint16_t external_hint, seconds lifetime,
                         std::stop_token stop) override {
    Session s;
    HV_TRYV(s.open_to_gateway());
    const std::string gateway = gateway_text(s.n);
    if (sendpublicaddressrequest(&s.n) < 0) return fail("NAT-PMP: cannot send to " + gateway);
    natpmpresp_t resp{};
    HV_TRYV(await_response(s.n, resp, stop, gateway));
    const asio::ip::address_v4 external(ntohl(resp.pnu.publicaddress.addr.s_addr));
    if (resp.type != NATPMP_RESPTYPE_PUBLICADDRESS || external.is_unspecified())
      return fail("NAT-PMP: " + gateway + " has no outside address");
    // A lifetime of 0 would be read as a deletion, hence the lower bound of 1. The upper bound
    // keeps the value within 31 bits; the default of 7200 passes unchanged.
    const auto asked = static_cast<uint32_t>(std::clamp<int64_t>(lifetime.count(), 1, 0x7fffffff));
    if (sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, internal_port,
                                  external_hint ? external_hint : internal_port, asked) < 0)
      return fail("NAT-PMP: cannot send to " + gateway);
    HV_TRYV(await_response(s.n, resp, stop, gateway));
    if (resp.type != NATPMP_RESPTYPE_UDPPORTMAPPING || resp.pnu.newportmapping.lifetime == 0 ||
        resp.pnu.newportmapping.mappedpublicport == 0)
      return fail("NAT-PMP: " + gateway + " granted no mapping");
    // The port and lifetime are the ones the router granted, which may differ from those asked. If
    // 7200 s were asked and 3600 s granted, the renewal in run is planned from 3600. `expires` is
    // left for run to fill in.
    MappedPort m;
    m.protocol = "nat-pmp";
    m.external = asio::ip::udp::endpoint(external, resp.pnu.newportmapping.mappedpublicport);
    m.internal_port = internal_port;
    m.gateway = gateway;
    m.lifetime = seconds(resp.pnu.newportmapping.lifetime);
    return m;
  }

  Result<void> unmap(const MappedPort& m) override {
    Session s;
    HV_TRYV(s.open_to_gateway());
    // A lifetime of 0 deletes; the external port must then be 0 too.
    if (sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, m.internal_port, 0, 0) < 0)
      return fail("NAT-PMP: cannot send to " + m.gateway);
    natpmpresp_t resp{};
    // Deletion happens after the mapper's own token has been stopped, and passing that token would
    // end the wait at once. This source is not stopped by anyone, so the timeout alone limits the
    // wait.
    std::stop_source never;
    return await_response(s.n, resp, never.get_token(), m.gateway);
  }

 private:
  // Closes the socket on every way out of map and unmap. `open` is set after initnatpmp succeeded,
  // so a failed set-up closes nothing.
  struct Session {
    natpmp_t n{};
    bool open = false;
    Result<void> open_to_gateway() {
      auto gateway = default_gateway();
      if (!gateway) return fail("NAT-PMP: no default gateway");
      // The 1 tells libnatpmp to use the gateway given here and skip its own lookup.
      if (int r = initnatpmp(&n, 1, *gateway); r < 0) return fail("NAT-PMP: no socket (" + std::to_string(r) + ")");
      open = true;
      return {};
    }
    ~Session() {
      if (open) closenatpmp(&n);
    }
  };
  static std::string gateway_text(const natpmp_t& n) {
    in_addr a{};
    a.s_addr = n.gateway;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
  }
  // libnatpmp resends on its own schedule (250 ms, doubling); this bounds the
  // whole wait and looks at `stop` every 100 ms.
  Result<void> await_response(natpmp_t& n, natpmpresp_t& resp, std::stop_token stop, const std::string& gateway) {
    const auto until = Clock::now() + timeout_;
    for (;;) {
      if (stop.stop_requested()) return fail("NAT-PMP: stopped");
      timeval tv{};
      getnatpmprequesttimeout(&n, &tv);
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left <= milliseconds(0)) return fail("NAT-PMP: " + gateway + " does not answer");
      // The shortest of three waits in microseconds: the library's next resend, 100 ms for the
      // stop check, and what is left of the timeout. With a resend due in 250 ms and 1900 ms left
      // it is 100000; with 40 ms left it is 40000.
      const int64_t wait_us = std::min<int64_t>({tv.tv_sec * 1000000 + tv.tv_usec, 100000, left.count() * 1000});
      tv.tv_sec = wait_us / 1000000;
      tv.tv_usec = wait_us % 1000000;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n.s, &fds);
      // The result is not needed: after data, a time-out or an interruption alike, the library
      // call below reads what is there, resends if that is due, or asks to be called again.
      select(n.s + 1, &fds, nullptr, nullptr, &tv);
      const int r = readnatpmpresponseorretry(&n, &resp);
      if (r == NATPMP_TRYAGAIN) continue;
      if (r < 0) {
        if (r == NATPMP_ERR_NOGATEWAYSUPPORT || r == NATPMP_ERR_RECVFROM)
          return fail("NAT-PMP: " + gateway + " does not answer");
        return fail("NAT-PMP: " + gateway + " refused (" + std::to_string(r) + ")");
      }
      return {};
    }
  }
  milliseconds timeout_;
};

// Keeps the discovered router between calls, so that a renewal skips the slow discovery. `found_`
// is true exactly while `urls_` holds strings allocated by the library, which forget() releases.
class UpnpBackend : public PortMappingBackend {
 public:
  explicit UpnpBackend(milliseconds timeout) : timeout_(timeout) {}
  ~UpnpBackend() override { forget(); }

  Result<MappedPort> map(uint16_t internal_port, uint16_t external_hint, seconds lifetime,
                         std::stop_token stop) override {
    if (!found_) HV_TRYV(discover());
    // The discovery takes no stop token, so a stop asked while it ran is noticed here.
    if (stop.stop_requested()) return fail("UPnP: stopped");
    char ext_ip[40] = {};
    if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext_ip) != UPNPCOMMAND_SUCCESS) {
      forget();
      return fail("UPnP: the router does not tell its external address");
    }
    std::error_code ec;
    auto external = asio::ip::make_address_v4(ext_ip, ec);
    // The router is not forgotten in this case: it did answer, and may have an address at the next
    // try.
    if (ec || external.is_unspecified()) return fail("UPnP: the router has no external address");
    const std::string internal = std::to_string(internal_port);
    std::string lease = std::to_string(lifetime.count());
    // The port asked first, then a few others when it is taken.
    uint16_t want = external_hint ? external_hint : internal_port;
    for (int attempt = 0; attempt < 4 && !stop.stop_requested(); ++attempt) {
      const std::string ext = std::to_string(want);
      int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), internal.c_str(), lan_,
                                  "holvand", "UDP", nullptr, lease.c_str());
      if (r == 725) {  // only permanent leases: deleted at stop all the same
        // The text stays "0" for the remaining ports of this call, so they ask for a permanent
        // lease directly.
        lease = "0";
        r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), internal.c_str(), lan_,
                                "holvand", "UDP", nullptr, lease.c_str());
      }
      if (r == UPNPCOMMAND_SUCCESS) {
        MappedPort m;
        m.protocol = "upnp";
        m.external = asio::ip::udp::endpoint(external, want);
        m.internal_port = internal_port;
        m.gateway = gateway_;
        // A permanent lease is renewed all the same, as if it were the one asked.
        m.lifetime = lifetime;
        return m;
      }
      if (r != 718) {
        forget();  // looked for anew next time: the router may have gone
        const char* why = strupnperror(r);
        return fail("UPnP: the router refused the mapping (" + std::to_string(r) + (why ? std::string(", ") + why : "") +
                    ")");
      }
      // Error 718 means the port is taken. From 40000 the tries are 40000 to 40003; from 65535
      // they are 65535, 20000, 20001 and 20002, so the sum cannot overflow 16 bits.
      want = static_cast<uint16_t>(want >= 65000 ? 20000 + attempt : want + 1);
    }
    return fail("UPnP: every port asked is taken on the router");
  }

  Result<void> unmap(const MappedPort& m) override {
    if (!found_) return fail("UPnP: no router");
    const std::string ext = std::to_string(m.external.port());
    const int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), "UDP", nullptr);
    if (r != UPNPCOMMAND_SUCCESS) return fail("UPnP: the router did not delete the mapping (" + std::to_string(r) + ")");
    return {};
  }

 private:
  Result<void> discover() {
    int error = 0;
    const int delay = static_cast<int>(std::clamp<int64_t>(timeout_.count(), 100, 10000));
    UPNPDev* devices = upnpDiscover(delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return fail("UPnP: no router answered the discovery");
    char lan[64] = {};
    const int r = UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan);
    freeUPNPDevlist(devices);
    // 1 means a connected gateway. Other non-zero results have filled `urls_` as well, so those
    // strings are freed before the struct is cleared; for 0 there is nothing to free.
    if (r != 1) {
      if (r != 0) FreeUPNPUrls(&urls_);
      urls_ = {};
      return fail(r == 0 ? "UPnP: no internet gateway device answered" : "UPnP: the gateway found is not connected");
    }
    // This is the computer's own address towards the router, which map names as the target of the
    // forwarding.
    std::memcpy(lan_, lan, sizeof lan_);
    lan_[sizeof lan_ - 1] = 0;
    gateway_ = urls_.controlURL ? std::string(urls_.controlURL) : std::string();
    // The host of the control URL is the router's address.
    if (auto at = gateway_.find("://"); at != std::string::npos) {
      gateway_ = gateway_.substr(at + 3);
      gateway_ = gateway_.substr(0, gateway_.find_first_of(":/"));
    }
    found_ = true;
    return {};
  }
  void forget() {
    if (found_) FreeUPNPUrls(&urls_);
    urls_ = {};
    found_ = false;
  }
  milliseconds timeout_;
  bool found_ = false;
  UPNPUrls urls_{};
  IGDdatas data_{};
  char lan_[64] = {};
  std::string gateway_;
};

}  // namespace

std::unique_ptr<PortMappingBackend> make_natpmp_backend(milliseconds timeout) {
  return std::make_unique<NatPmpBackend>(timeout);
}
std::unique_ptr<PortMappingBackend> make_upnp_backend(milliseconds timeout) {
  return std::make_unique<UpnpBackend>(timeout);
}

bool port_mapping_from_value(const char* value) { return !(value != nullptr && std::string_view(value) == "off"); }

// Fills in the defaults, so that run can call both functions without testing them. The backends
// themselves are made later, on the mapper's thread.
PortMapper::PortMapper(PortMappingConfig config) : cfg_(std::move(config)) {
  if (!cfg_.backends)
    cfg_.backends = [] {
      std::vector<std::unique_ptr<PortMappingBackend>> v;
      v.push_back(make_natpmp_backend(milliseconds(2000)));
      v.push_back(make_upnp_backend(milliseconds(2000)));
      return v;
    };
  if (!cfg_.log) cfg_.log = [](const std::string& line) { node_log(line); };
}

// The join waits for a library call under way and for the deletion of the mapping, and `changed`
// can still be called until it returns.
PortMapper::~PortMapper() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

// The callback and `done_` are set before the thread exists: the thread reads `changed_` without a
// lock, and done() must not report an end between this call and the thread's first step.
void PortMapper::start(uint16_t internal_port, std::function<void()> changed) {
  changed_ = std::move(changed);
  {
    std::lock_guard l(mu_);
    done_ = false;
  }
  thread_ = std::jthread([this, internal_port](std::stop_token stop) { run(stop, internal_port); });
}

void PortMapper::request_stop() {
  thread_.request_stop();
  cv_.notify_all();
}

bool PortMapper::done() const {
  std::lock_guard l(mu_);
  return done_;
}

std::optional<MappedPort> PortMapper::current() const {
  std::lock_guard l(mu_);
  return current_;
}

// The lock is released before the callback, which may call current(); the mutex is not recursive,
// so that would deadlock.
void PortMapper::set(std::optional<MappedPort> m) {
  {
    std::lock_guard l(mu_);
    current_ = std::move(m);
  }
  if (changed_) changed_();
}

void PortMapper::refresh() {
  {
    std::lock_guard l(mu_);
    refresh_ = true;
  }
  cv_.notify_all();
}

bool PortMapper::take_refresh() {
  std::lock_guard l(mu_);
  return std::exchange(refresh_, false);
}

// The flag is left set for take_refresh, which lets the caller tell a refresh from a time-out. A
// refresh asked while the thread was busy makes the next pause return at once.
bool PortMapper::pause(std::stop_token& stop, milliseconds d) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, stop, d, [this] { return refresh_; });
  return !stop.stop_requested();
}

void PortMapper::run(std::stop_token stop, uint16_t internal_port) {
  auto backends = cfg_.backends();
  bool told_none = false;
  PortMappingBackend* holder = nullptr;  // the backend that granted the mapping
  std::optional<MappedPort> held;
  while (!stop.stop_requested()) {
    if (!held) {
      // Each way in turn; the first that grants one is kept.
      std::string why;
      for (auto& b : backends) {
        if (stop.stop_requested()) break;
        auto got = b->map(internal_port, 0, cfg_.lifetime, stop);
        if (got) {
          holder = b.get();
          held = std::move(*got);
          break;
        }
        why += (why.empty() ? "" : "; ") + got.error().message();
      }
      if (stop.stop_requested()) break;
      if (!held) {
        if (!told_none)
          cfg_.log("port mapping: no router mapped a port (" + why +
                   "); teammates outside this network reach it through a relay");
        told_none = true;
        if (!pause(stop, cfg_.retry)) break;
        // Clears a refresh that ended the pause; left set, it would make the next pause return at
        // once too.
        take_refresh();
        continue;
      }
      held->expires = std::chrono::system_clock::now() + held->lifetime;
      cfg_.log("port mapping: " + held->protocol + " router " + held->gateway + " maps " +
               held->external.address().to_string() + ":" + std::to_string(held->external.port()) +
               " to UDP port " + std::to_string(internal_port) + " for " + std::to_string(held->lifetime.count()) +
               " s");
      told_none = false;
      set(held);
    }
    // Renewed at half the lease; a failed renewal is tried again until the
    // lease ends, then the mapping is given up and looked for anew.
    const auto now = std::chrono::system_clock::now();
    auto left = std::chrono::duration_cast<milliseconds>(held->expires - now);
    // With a lease of 7200 s the first renewal comes after about 3600 s. If it fails, half of what
    // is left is waited each time: 1800 s, then 900 s, down to the floor of 500 ms, which prevents
    // a busy loop near the end.
    auto wait = std::max(milliseconds(500), std::chrono::duration_cast<milliseconds>(held->lifetime) / 2);
    if (left < wait * 2) wait = std::max(milliseconds(500), left / 2);
    if (!pause(stop, wait)) break;
    const bool network_changed = take_refresh();
    // Asks the same backend for the port already held, so that the outside address stays the same
    // where the router allows it. The refresh flag was taken before this call, so a refresh
    // arriving during it counts for the next round.
    auto renewed = holder->map(internal_port, held->external.port(), cfg_.lifetime, stop);
    if (stop.stop_requested()) break;
    if (renewed) {
      renewed->expires = std::chrono::system_clock::now() + renewed->lifetime;
      const bool moved = renewed->external != held->external;
      held = std::move(*renewed);
      if (moved)
        cfg_.log("port mapping: the router now maps " + held->external.address().to_string() + ":" +
                 std::to_string(held->external.port()));
      set(held);
    } else if (network_changed || std::chrono::system_clock::now() >= held->expires) {
      cfg_.log("port mapping: the mapping of " + held->external.address().to_string() + ":" +
               std::to_string(held->external.port()) + " ended: " + renewed.error().message());
      held.reset();
      holder = nullptr;
      set(std::nullopt);
    }
  }
  if (held && holder) {
    if (auto gone = holder->unmap(*held); !gone)
      cfg_.log("port mapping: the mapping was not deleted: " + gone.error().message());
  }
  {
    // The mapping is cleared and the end is marked under one lock, so a caller that sees done()
    // true finds no mapping in current() afterwards.
    std::lock_guard l(mu_);
    current_.reset();
    done_ = true;
  }
  if (changed_) changed_();
}

}  // namespace holvan
