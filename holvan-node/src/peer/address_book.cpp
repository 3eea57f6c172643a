#include "peer/address_book.hpp"

#include "atomic_file.hpp"
#include "json.hpp"

namespace holvan {

namespace {

int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A publish message is the record's wire form: its codec bounds and checks it.
std::string record_hex(const relay::AddressRecord& record) {
  relay::Message m;
  m.type = relay::MsgType::publish;
  m.record = record;
  return hex_encode(BytesView(relay::encode(m)));
}

std::optional<relay::AddressRecord> record_from_hex(std::string_view text) {
  std::string bytes;
  if (text.size() > 2 * relay::max_message || !hex_decode(text, bytes)) return std::nullopt;
  auto m = relay::decode(bytes);
  if (!m || m->type != relay::MsgType::publish || !m->record) return std::nullopt;
  return m->record;
}

}  // namespace

AddressBook::AddressBook(std::filesystem::path file, Limits limits) : file_(std::move(file)), limits_(limits) {}

std::string AddressBook::encode(const std::map<DeviceId, Entry>& entries, std::optional<uint16_t> port) {
  JsonObject devices;
  for (const auto& [id, e] : entries)
    devices.insert_or_assign(
        id.hex(), Json(JsonObject{{"learnt", Json(to_ms(e.learnt))}, {"record", Json(record_hex(e.record))}}));
  JsonObject out{{"devices", Json(std::move(devices))}};
  if (port) out.insert_or_assign("port", Json(*port));
  return write_json(Json(std::move(out)));
}

void AddressBook::set_own_port(uint16_t port) {
  if (own_port_ == port) return;
  own_port_ = port;
  (void)save();
}

std::optional<std::string> AddressBook::load(std::chrono::system_clock::time_point now) {
  entries_.clear();
  own_port_.reset();
  if (file_.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return std::nullopt;
  auto text = read_file(file_);
  if (!text) return "cannot read " + file_.filename().string() + ": " + text.error().joined();
  auto parsed = parse_json(*text);
  const Json* devices = parsed ? parsed->get("devices") : nullptr;
  if (!devices || !devices->is_object())
    return file_.filename().string() + " is not an address book; the known addresses start empty";
  const Json* port = parsed->get("port");
  if (port && port->is_u64() && port->as_u64() > 0 && port->as_u64() <= 65535)
    own_port_ = static_cast<uint16_t>(port->as_u64());
  for (const auto& [key, value] : devices->as_object()) {
    auto id = parse_device_id(key);
    const Json* learnt = value.get("learnt");
    const Json* record = value.get("record");
    if (!id || !learnt || !learnt->is_u64() || !record || !record->is_string()) continue;
    auto rec = record_from_hex(record->as_string());
    // A record counts only under the id that signed it.
    if (!rec || rec->id != *id || !relay::verify_addresses(*rec)) continue;
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(learnt->as_u64()));
    if (when > now) when = now;  // a clock set back makes nothing younger than now
    entries_[*id] = Entry{std::move(*rec), when};
  }
  trim(now);
  return std::nullopt;
}

void AddressBook::trim(std::chrono::system_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.learnt > limits_.max_age) it = entries_.erase(it);
    else ++it;
  }
  while (entries_.size() > limits_.max_devices) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.learnt < oldest->second.learnt) oldest = it;
    entries_.erase(oldest);
  }
}

bool AddressBook::learn(const relay::AddressRecord& record, std::chrono::system_clock::time_point now) {
  if (!relay::verify_addresses(record)) return false;
  auto it = entries_.find(record.id);
  if (it != entries_.end() && it->second.record.seq >= record.seq) return false;
  bool changed = it == entries_.end() || it->second.record.addrs != record.addrs;
  // The same addresses signed again only refresh the age; the file is
  // written for that at most once an hour.
  bool stale = it != entries_.end() && now - it->second.learnt > std::chrono::hours(1);
  entries_[record.id] = Entry{record, now};
  trim(now);
  if (changed || stale) (void)save();
  return changed;
}

std::vector<asio::ip::udp::endpoint> AddressBook::addresses(const DeviceId& id,
                                                            std::chrono::system_clock::time_point now) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || now - it->second.learnt > limits_.max_age) return {};
  return it->second.record.addrs;
}

std::optional<AddressBook::Entry> AddressBook::find(const DeviceId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AddressBook::save() {
  if (file_.empty()) return std::nullopt;
  WriteOptions options;
  options.sync = false;  // a lost write costs one lookup, nothing stored
  auto r = write_file_atomic(file_, encode(entries_, own_port_), options);
  if (!r) return r.error().joined();
  return std::nullopt;
}

}  // namespace holvan
