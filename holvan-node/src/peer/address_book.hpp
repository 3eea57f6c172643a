// The direct addresses of other devices, each kept as the record its own
// device signed, with when it was learnt: a dial can reach a teammate met
// before without asking a relay first, across restarts and relay outages.
// Bounded in devices and in age; kept in a file when given one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "peer/relay_protocol.hpp"

namespace holvan {

struct AddressBookLimits {
  size_t max_devices = 256;
  // An older record is forgotten: its device has most likely moved.
  std::chrono::hours max_age{24 * 30};
};

class AddressBook {
 public:
  struct Entry {
    relay::AddressRecord record;
    std::chrono::system_clock::time_point learnt;
  };
  using Limits = AddressBookLimits;

  // No file: kept in memory only.
  explicit AddressBook(std::filesystem::path file = {}, Limits limits = Limits{});

  // Reads the file: only entries whose signature holds, under their own
  // device's id, and within the age limit. A missing or unreadable file
  // gives an empty book; the reason is returned for the log.
  std::optional<std::string> load(std::chrono::system_clock::time_point now);
  // Takes a record whose signature holds when it is newer than the one kept.
  // True when the kept addresses changed; the file is then written again.
  bool learn(const relay::AddressRecord& record, std::chrono::system_clock::time_point now);
  // The addresses of a device's record within the age limit; none when unknown.
  std::vector<asio::ip::udp::endpoint> addresses(const DeviceId& id, std::chrono::system_clock::time_point now) const;
  std::optional<Entry> find(const DeviceId& id) const;
  size_t size() const { return entries_.size(); }
  // The last write's failure, for the log; a failed write keeps the book in memory.
  std::optional<std::string> save();
  // The UDP port this device's endpoint had: taken again at the next start
  // when it is free, so that the addresses teammates keep stay good.
  std::optional<uint16_t> own_port() const { return own_port_; }
  void set_own_port(uint16_t port);

  // The file's form: {"devices": {device id text: {"learnt": ms since the
  // epoch, "record": hex of the record as the relay protocol carries it}},
  // "port": the own port}.
  static std::string encode(const std::map<DeviceId, Entry>& entries, std::optional<uint16_t> port = std::nullopt);

 private:
  void trim(std::chrono::system_clock::time_point now);
  std::filesystem::path file_;
  Limits limits_;
  std::map<DeviceId, Entry> entries_;
  std::optional<uint16_t> own_port_;
};

}  // namespace holvan
