// A home router made of network namespaces: a LAN behind a router that
// masquerades with nftables and runs the real UPnP IGD and NAT-PMP program
// (miniupnpd, its config, pid and lease files in the test's folder), and an
// outside network. Everything stays in the namespaces the test makes.
//
//   lan 10.80.0.2 --- 10.80.0.1 gw 11.79.0.1 --- 11.79.0.2 out
//
// The router program refuses to map behind a private or reserved outside
// address, so the outside network takes a public-looking one; no route leads
// from these namespaces to any other network.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns_helpers.hpp"
#include "program_child.hpp"

namespace holvan::netns {

inline constexpr const char* kLanAddress = "10.80.0.2";
inline constexpr const char* kRouterLanAddress = "10.80.0.1";
inline constexpr const char* kRouterOutsideAddress = "11.79.0.1";
inline constexpr const char* kOutsideAddress = "11.79.0.2";

// Runs `fn` on a thread of its own inside the namespace `ns`; threads it
// starts stay in that namespace. False when the namespace cannot be entered.
inline bool run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread([&] {
    const int handle = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return;
    entered = ::setns(handle, CLONE_NEWNET) == 0;
    ::close(handle);
    if (entered) fn();
  }).join();
  return entered;
}

class RouterLab {
 public:
  struct Options {
    bool natpmp = true;
    bool upnp = true;
    // False: the router only masquerades, with no program that maps ports.
    bool program = true;
  };
  static constexpr std::string_view kPrefix = "hvpm-";

  // Empty when the lab is up; otherwise why it cannot be (the test skips).
  std::string make(const fs::path& scratch, Options options) {
    auto found = ip_program();
    if (!found) return "no ip program";
    ip_ = *found;
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft"})
      if (::access(p, X_OK) == 0) nft_ = p;
    if (nft_.empty()) return "no nft program (the nftables package)";
    for (const char* p : {"/usr/sbin/miniupnpd", "/sbin/miniupnpd"})
      if (::access(p, X_OK) == 0) miniupnpd_ = p;
    if (miniupnpd_.empty() && options.program) return "no miniupnpd program (the miniupnpd-nftables package)";
    scratch_ = scratch;
    clear_leftovers();
    const std::string base = std::string(kPrefix) + std::to_string(::getpid()) + "-";
    lan_ = base + "lan";
    gw_ = base + "gw";
    out_ = base + "out";
    std::vector<std::vector<std::string>> steps;
    for (const std::string& ns : {gw_, lan_, out_}) {
      steps.push_back({"netns", "add", ns});
      made_.push_back(ns);
      steps.push_back({"-n", ns, "link", "set", "lo", "up"});
    }
    steps.push_back({"-n", gw_, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", lan_});
    steps.push_back({"-n", gw_, "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", out_});
    steps.push_back({"-n", gw_, "addr", "add", std::string(kRouterLanAddress) + "/24", "dev", "lan0"});
    steps.push_back({"-n", gw_, "addr", "add", std::string(kRouterOutsideAddress) + "/24", "dev", "wan0"});
    steps.push_back({"-n", lan_, "addr", "add", std::string(kLanAddress) + "/24", "dev", "eth0"});
    steps.push_back({"-n", out_, "addr", "add", std::string(kOutsideAddress) + "/24", "dev", "eth0"});
    for (const auto& [ns, dev] : std::vector<std::pair<std::string, std::string>>{
             {gw_, "lan0"}, {gw_, "wan0"}, {lan_, "eth0"}, {out_, "eth0"}})
      steps.push_back({"-n", ns, "link", "set", dev, "up"});
    steps.push_back({"-n", lan_, "route", "add", "default", "via", kRouterLanAddress});
    for (const auto& step : steps)
      if (std::string failed = run_ip(ip_, step, scratch_); !failed.empty()) return failed;
    bool forwarding = false;
    run_in_namespace(gw_, [&] {
      std::ofstream f("/proc/sys/net/ipv4/ip_forward");
      f << "1\n";
      forwarding = static_cast<bool>(f.flush());
    });
    if (!forwarding) return "cannot turn on forwarding in the router namespace";

    // The router's NAT, with the chains the router program fills.
    const fs::path rules = scratch_ / "router.nft";
    std::ofstream(rules) << R"(table inet holvan_filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
}
table inet holvan_nat {
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";
    if (std::string failed = run_in_gw({nft_, "-f", rules.string()}); !failed.empty())
      return "nftables NAT: " + failed;

    leases_ = scratch_ / "miniupnpd.leases";
    if (!options.program) return {};
    const fs::path conf = scratch_ / "miniupnpd.conf";
    std::ofstream c(conf);
    c << "ext_ifname=wan0\n"
      << "listening_ip=lan0\n"
      << "port=0\n"
      << "enable_natpmp=" << (options.natpmp ? "yes" : "no") << "\n"
      << "enable_upnp=" << (options.upnp ? "yes" : "no") << "\n"
      << "secure_mode=yes\n"
      << "lease_file=" << leases_.string() << "\n"
      << "upnp_table_name=holvan_filter\n"
      << "upnp_nat_table_name=holvan_nat\n"
      << "upnp_forward_chain=miniupnpd\n"
      << "upnp_nat_chain=prerouting_miniupnpd\n"
      << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
      << "system_uptime=no\n"
      << "uuid=3f5c5b7e-1d2a-4e6f-9a8b-0c1d2e3f4a5b\n";
    // Short leases as asked, so that tests see them renewed.
    c << "min_lifetime=1\n";
    c << "allow 1024-65535 10.80.0.0/24 1024-65535\n"
      << "deny 0-65535 0.0.0.0/0 0-65535\n";
    c.close();
    router_ = std::make_unique<testchild::Child>(
        ip_,
        std::vector<std::string>{"netns", "exec", gw_, miniupnpd_, "-f", conf.string(), "-d", "-P",
                                 (scratch_ / "miniupnpd.pid").string()},
        scratch_ / "miniupnpd.out", scratch_ / "miniupnpd.err");
    if (!router_->started()) return "cannot start miniupnpd";
    // Up once it listens for NAT-PMP or serves UPnP.
    const std::string ready = options.natpmp ? "Listening for NAT-PMP" : "HTTP listening on port";
    if (!testchild::wait_until([&] { return router_log().find(ready) != std::string::npos; }, 20s))
      return "miniupnpd did not come up: " + router_log();
    return {};
  }

  ~RouterLab() {
    // `ip netns exec` runs the program in its own place: the child is miniupnpd.
    if (router_ && router_->started() && !router_->wait_exit(0ms)) {
      ::kill(router_->pid(), SIGTERM);
      router_->wait_exit(10s);
    }
    for (const std::string& ns : made_) run_ip(ip_, {"netns", "delete", ns}, scratch_);
  }

  const std::string& lan() const { return lan_; }
  const std::string& outside() const { return out_; }
  std::vector<std::string> exec_in_lan() const { return {ip_, "netns", "exec", lan_}; }
  // The router program's lease file: one "UDP:<ext port>:<client>:<port>:<expiry>:<desc>" line a mapping.
  std::string leases() const {
    std::ifstream f(leases_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The router's forwarding rules the program added.
  std::string nat_rules() {
    testchild::Child list(ip_, {"netns", "exec", gw_, nft_, "list", "chain", "inet", "holvan_nat", "prerouting_miniupnpd"},
                          scratch_ / "nft.out", scratch_ / "nft.err");
    list.wait_exit(20s);
    return list.out();
  }
  std::string router_log() const { return router_ ? router_->err() + router_->out() : std::string(); }

 private:
  std::string run_in_gw(const std::vector<std::string>& command) {
    std::vector<std::string> args{"netns", "exec", gw_};
    args.insert(args.end(), command.begin(), command.end());
    testchild::Child child(ip_, args, scratch_ / "gw.out", scratch_ / "gw.err");
    if (!child.started()) return "cannot start " + command.front();
    if (child.wait_exit(20s) == 0) return {};
    return child.err();
  }
  void clear_leftovers() {
    testchild::Child list(ip_, {"netns", "list"}, scratch_ / "netns.out", scratch_ / "netns.err");
    if (list.wait_exit(20s) != 0) return;
    std::istringstream lines(list.out());
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (!name.starts_with(kPrefix)) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run_ip(ip_, {"netns", "delete", name}, scratch_);
    }
  }

  std::string ip_, nft_, miniupnpd_;
  fs::path scratch_, leases_;
  std::string lan_, gw_, out_;
  std::vector<std::string> made_;
  std::unique_ptr<testchild::Child> router_;
};

}  // namespace holvan::netns
