// `holvand call` and `holvand watch`: one request to the running daemon on
// 127.0.0.1 with the home folder's API token, and the daemon's lines copied
// to the standard output unchanged (one line for `call`, every line until the
// daemon closes for `watch`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace holvan {

// The request line for `call` (the --json value) or `watch` ({"op":"subscribe"}), token set.
Result<std::string> api_client_request(const std::string& command, const std::vector<std::string>& args,
                                       const std::string& token);

// Said of a `call` whose connection the daemon ended before any answer: the
// context of the error, or (a plain close, which ends the call with success)
// the text given to `busy`.
inline constexpr std::string_view kApiBusyText = "the daemon's API is busy or refused the connection; try again";

// Runs the client; `out` receives each line with its line feed.
Result<> run_api_client(const std::filesystem::path& home, const std::string& command,
                        const std::vector<std::string>& args, uint16_t port,
                        const std::function<void(std::string_view)>& out,
                        const std::function<void(std::string_view)>& busy = {});

}  // namespace holvan
