/*
 * Exchanges newline-ended text with the daemon over a loopback TCP connection, blocking the
 * calling thread. run_api_client loads the token and has api_client_request build the request
 * before it opens a socket, so a missing flag or bad JSON fails without a connection. Whether a
 * line has been passed on yet then decides how the end of the connection is reported.
 */
#include "cli/api_client.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "api/api_token.hpp"
#include "cli/command_line.hpp"
#include "tree_node.hpp"

namespace holvan {

Result<std::string> api_client_request(const std::string& command, const std::vector<std::string>& args,
                                       const std::string& token) {
  // A JSON null counts as an empty object, so `--json null` sends nothing but the token. Other
  // non-objects are refused, since the token has to go in as a member.
  Json request;
  if (command == "call") {
    auto text = flag_value(args, "--json");
    if (!text) return fail("--json");
    request = HV_TRY(parse_json(*text));
    if (request.is_null()) request = Json::object();
    if (!request.is_object()) return fail("--json: a request is a JSON object");
  } else {
    request = Json(JsonObject{{"op", Json("subscribe")}});
  }
  // Replaces a "token" member that the caller's JSON may already hold.
  request.as_object().insert_or_assign("token", Json(token));
  std::string line = write_json(request);
  line += '\n';
  return line;
}

Result<> run_api_client(const std::filesystem::path& home, const std::string& command,
                        const std::vector<std::string>& args, uint16_t port,
                        const std::function<void(std::string_view)>& out,
                        const std::function<void(std::string_view)>& busy) {
  const std::string token = HV_TRY(load_api_token_for_client(home));
  const std::string request = HV_TRY(api_client_request(command, args, token));

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::unexpected(Error::from_error_code(ec).context("holvand is not running"));
  // Ends the connection on every return below. The error_code overloads keep the destructor from
  // throwing.
  struct Close {
    asio::ip::tcp::socket& s;
    ~Close() {
      std::error_code ignored;
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      s.close(ignored);
    }
  } close{socket};

  // A connection the daemon closes before it answered anything: it had no
  // place for one more (too many connections without a token, or no file
  // handles left). Another try a moment later gets in.
  bool answered = false;
  auto failed = [&](const std::error_code& why) -> Error {
    Error error = Error::from_error_code(why);
    if (answered) return error;
    return std::move(error).context(std::string(kApiBusyText));
  };
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return std::unexpected(failed(ec));

  std::string buffer;
  char chunk[8192];
  for (;;) {
    size_t nl;
    // One read may bring several lines or part of one: after "a\nb", "a" is passed on and "b"
    // waits for the next read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto fault = utf8_fault(line)) return fail("the daemon sent a line that is not UTF-8: " + *fault);
      line += '\n';
      out(line);
      answered = true;
      if (command == "call") return {};
    }
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    // A close by the daemon is a success for both commands; only an unanswered `call` gets the
    // busy text.
    if (ec == asio::error::eof) {
      if (!answered && command == "call" && busy) busy(kApiBusyText);
      return {};
    }
    if (ec) return std::unexpected(failed(ec));
    buffer.append(chunk, n);
  }
}

}  // namespace holvan
