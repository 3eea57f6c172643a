#include "error.hpp"

#include <cstring>

namespace holvan {

Error::Error(std::string message, ErrorKind kind) : chain_{Link{std::move(message), kind}} {}

Error Error::from_errno(int err) {
  return Error(std::error_code(err, std::generic_category()).message(), ErrorKind::io);
}

Error Error::from_error_code(const std::error_code& ec) { return Error(ec.message(), ErrorKind::io); }

Error Error::context(std::string message, ErrorKind kind) && {
  chain_.insert(chain_.begin(), Link{std::move(message), kind});
  return std::move(*this);
}

Error Error::context(std::string message, ErrorKind kind) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message), kind);
}

Error revision_changed(std::string app_text) {
  return Error("Imara refused the update: " + std::move(app_text), ErrorKind::revision_changed);
}

bool Error::is(ErrorKind kind) const {
  for (const auto& link : chain_)
    if (link.kind == kind) return true;
  return false;
}

std::string Error::long_form() const {
  std::string out = chain_.front().message;
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + chain_[1].message;
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    std::string number = std::to_string(i - 1);
    out += "\n" + std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": " + chain_[i].message;
  }
  return out;
}

std::string Error::joined() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

}  // namespace holvan
