// Networks behind NAT routers, made of network namespaces for a test: an
// outside network (a bridge, where a relay can listen) and, on it, LANs each
// behind a router of its own that masquerades the LAN with nftables.
//
//   host 192.168.81.2 -- 192.168.81.1 router0 10.80.0.10 --+
//                                                          +-- 10.80.0.1 outside
//   host 192.168.82.2 -- 192.168.82.1 router1 10.80.0.11 --+
//
// Each router drops what the outside sends it unasked, as home routers do;
// replies to what the LAN sent pass. The kind of NAT is how the router picks
// the outside port of a LAN socket:
// - endpoint_independent: the socket's own port where it is free, the same
//   for every destination (a "full cone"-like mapping; filtering stays per
//   destination, so two hosts behind two routers meet only by both sending);
// - symmetric: a random port for every destination, so the port one
//   destination saw is of no use to another.
//
// Needs root, `ip` and `nft`; `missing()` says why the lab cannot be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns_helpers.hpp"

namespace holvan::natlab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Nat { endpoint_independent, symmetric };

inline const char* nat_name(Nat kind) { return kind == Nat::symmetric ? "symmetric" : "endpoint_independent"; }

inline std::optional<std::string> nft_program() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
    if (::access(path, X_OK) == 0) return path;
  return std::nullopt;
}

// Why the lab cannot be made on this machine; empty when it can.
inline std::string missing() {
  if (::geteuid() != 0) return "needs root to make network namespaces";
  if (!netns::ip_program()) return "no ip program";
  if (!nft_program()) return "no nft program (the Debian package nftables)";
  return {};
}

// One LAN behind its router.
struct Lan {
  std::string host_ns, host_address;  // where a program runs, and its address on the LAN
  std::string router_ns, wan_address;  // the router, and its address on the outside network
};

class Lab {
 public:
  static constexpr const char* outside_address = "10.80.0.1";

  explicit Lab(fs::path scratch) : scratch_(std::move(scratch)) {}
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) netns::run_ip(ip_, {"netns", "delete", *it}, scratch_);
  }

  // The outside network; empty when made, otherwise why not.
  std::string make_outside() {
    if (std::string why = missing(); !why.empty()) return why;
    ip_ = *netns::ip_program();
    nft_ = *nft_program();
    clear_leftovers();
    base_ = std::string(kPrefix) + std::to_string(::getpid()) + "-";
    outside_ = base_ + "o";
    return run_all({{"netns", "add", outside_},
                    {"-n", outside_, "link", "set", "lo", "up"},
                    {"-n", outside_, "link", "add", "br0", "type", "bridge"},
                    {"-n", outside_, "addr", "add", std::string(outside_address) + "/24", "dev", "br0"},
                    {"-n", outside_, "link", "set", "br0", "up"}},
                   {outside_});
  }

  // A LAN behind a router of `kind`, with one host; empty when made, otherwise why not.
  std::string add_lan(Nat kind, Lan* made) {
    const size_t i = lans_++;
    const std::string n = std::to_string(i);
    const std::string net = "192.168." + std::to_string(81 + i) + ".";
    Lan lan{base_ + "h" + n, net + "2", base_ + "r" + n, "10.80.0." + std::to_string(10 + i)};
    const std::string up = "up" + n;  // the router's port on the outside bridge
    std::string failed = run_all(
        {{"netns", "add", lan.router_ns},
         {"netns", "add", lan.host_ns},
         {"-n", lan.router_ns, "link", "set", "lo", "up"},
         {"-n", lan.host_ns, "link", "set", "lo", "up"},
         {"-n", outside_, "link", "add", up, "type", "veth", "peer", "name", "wan", "netns", lan.router_ns},
         {"-n", outside_, "link", "set", up, "master", "br0"},
         {"-n", outside_, "link", "set", up, "up"},
         {"-n", lan.router_ns, "addr", "add", lan.wan_address + "/24", "dev", "wan"},
         {"-n", lan.router_ns, "link", "set", "wan", "up"},
         {"-n", lan.router_ns, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", lan.host_ns},
         {"-n", lan.router_ns, "addr", "add", net + "1/24", "dev", "lan"},
         {"-n", lan.router_ns, "link", "set", "lan", "up"},
         {"-n", lan.host_ns, "addr", "add", lan.host_address + "/24", "dev", "eth0"},
         {"-n", lan.host_ns, "link", "set", "eth0", "up"},
         {"-n", lan.host_ns, "route", "add", "default", "via", net + "1"}},
        {lan.router_ns, lan.host_ns});
    if (!failed.empty()) return failed;
    if (!forward_in(lan.router_ns)) return "cannot turn on forwarding in " + lan.router_ns;
    const fs::path rules = scratch_ / ("nat-" + n + ".nft");
    {
      std::ofstream out(rules);
      out << "table ip nat {\n"
             "  chain postrouting {\n"
             "    type nat hook postrouting priority 100; policy accept;\n"
          << "    oifname \"wan\" masquerade" << (kind == Nat::symmetric ? " random,fully-random" : "") << "\n"
          << "  }\n"
             "}\n"
             "table ip filter {\n"
             "  chain input {\n"
             "    type filter hook input priority 0; policy accept;\n"
             "    iifname \"wan\" ct state new drop\n"
             "  }\n"
             "  chain forward {\n"
             "    type filter hook forward priority 0; policy drop;\n"
             "    ct state established,related accept\n"
             "    iifname \"lan\" oifname \"wan\" accept\n"
             "  }\n"
             "}\n";
    }
    if (std::string why = netns::run_ip(ip_, {"netns", "exec", lan.router_ns, nft_, "-f", rules.string()}, scratch_);
        !why.empty())
      return "nft: " + why;
    *made = lan;
    return {};
  }

  // What runs a program in `ns`.
  std::vector<std::string> exec_in(const std::string& ns) const { return {ip_, "netns", "exec", ns}; }
  const std::string& outside() const { return outside_; }

 private:
  static constexpr std::string_view kPrefix = "hvnat-";

  std::string run_all(const std::vector<std::vector<std::string>>& steps, const std::vector<std::string>& names) {
    // Noted before they are made, so that a set made halfway is removed too.
    made_.insert(made_.end(), names.begin(), names.end());
    for (const auto& step : steps)
      if (std::string failed = netns::run_ip(ip_, step, scratch_); !failed.empty()) return failed;
    return {};
  }

  // IPv4 forwarding on in `ns` (a thread of its own enters it: the setting is the namespace's).
  static bool forward_in(const std::string& ns) {
    bool done = false;
    std::thread([&] {
      const int handle = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (handle < 0) return;
      if (::setns(handle, CLONE_NEWNET) == 0) {
        std::ofstream f("/proc/sys/net/ipv4/ip_forward");
        f << "1\n";
        f.flush();
        done = static_cast<bool>(f);
      }
      ::close(handle);
    }).join();
    return done;
  }

  // Namespaces of this lab's prefix whose process has ended.
  void clear_leftovers() {
    testchild::Child list(ip_, {"netns", "list"}, scratch_ / "netns.out", scratch_ / "netns.err");
    if (list.wait_exit(20s) != 0) return;
    std::istringstream lines(list.out());
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (!name.starts_with(kPrefix)) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) netns::run_ip(ip_, {"netns", "delete", name}, scratch_);
    }
  }

  fs::path scratch_;
  std::string ip_, nft_, base_, outside_;
  size_t lans_ = 0;
  std::vector<std::string> made_;
};

}  // namespace holvan::natlab
