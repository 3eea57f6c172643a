// The sync protocol's frame reader over arbitrary bytes arriving in arbitrary
// pieces, and the connecting side's reading of a handshake answer. The first
// byte picks the cap (the handshake's or an admitted session's) and the size
// of the pieces; the reader must never give a payload over its cap, never
// read past what was sent, and end with a failure when the bytes run out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/runtime.hpp"
#include "sync/client.hpp"
#include "sync/frames.hpp"

namespace {

using namespace holvan;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input `piece` bytes at a time; the end of the input is the end of the stream.
class ScriptStream final : public PeerStream {
 public:
  ScriptStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  size_t taken() const { return at_; }

  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out, Deadline) override {
    size_t filled = 0;
    while (filled < out.size()) {
      if (at_ == data_.size()) co_return fail("stream ended");
      const size_t n = std::min({piece_, out.size() - filled, data_.size() - at_});
      std::copy_n(data_.data() + at_, n, reinterpret_cast<char*>(out.data()) + filled);
      at_ += n;
      filled += n;
    }
    co_return Result<void>{};
  }
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t>, Deadline) override { co_return fail("unused"); }
  asio::awaitable<Result<void>> write_all(BytesView, Deadline) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> stopped(Deadline) override { co_return Result<void>{}; }
  void stop(uint64_t) override {}

 private:
  std::string_view data_;
  size_t piece_;
  size_t at_ = 0;
};

Runtime& runtime() {
  static Runtime* rt = new Runtime(1, 1);
  return *rt;
}

Task<int> read_all(std::shared_ptr<ScriptStream> stream, uint32_t cap) {
  ManualTaskClock clock;  // never moved: a payload is never too slow here
  int frames = 0;
  size_t consumed = 0;
  for (;;) {
    auto frame = co_await read_frame(stream, clock, cap);
    if (!frame) break;
    check(frame->size() <= cap);
    consumed += 4 + frame->size();
    check(consumed == stream->taken());
    ++frames;
    // What a connecting side makes of the first frame of a session.
    (void)read_handshake_answer(*frame);
  }
  co_return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint32_t cap = data[0] & 1 ? kHandshakeFramePayload : kMaxFramePayload;
  const size_t piece = 1 + (data[0] >> 1);
  auto stream = std::make_shared<ScriptStream>(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), piece);
  (void)runtime().block_on(read_all(stream, cap));
  return 0;
}
