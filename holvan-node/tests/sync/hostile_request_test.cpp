// A member's request that holds tens of bytes per byte when parsed whole
// (a watch whose have list is zeros), sent to a real `holvand run` over QUIC
// from the member's own device identity: the daemon reads it, answers, and
// its peak memory stays near the frame's size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "atomic_file.hpp"
#include "daemon_test.hpp"
#include "member_device.hpp"
#include "node/node_ops.hpp"
#include "node/node_start.hpp"
#include "node/project_folder.hpp"
#include "runtime/runtime.hpp"
#include "sync/frames.hpp"

using namespace holvan;
using e2e::MemberSession;
using e2e::Teammate;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

Bytes zeros_watch(size_t bytes) {
  Bytes out = R"({"op":"watch","have":[0)";
  out.reserve(bytes);
  while (out.size() + 4 <= bytes) out += ",0";
  return out + "]}";
}

class HostileRequest : public e2e::DaemonTest {
 protected:
  HostileRequest() : DaemonTest(kLimit) {}
  void SetUp() override {
    DaemonTest::SetUp();
    for (Teammate* t : {&ann_, &bob_}) place(*t);
  }

  Teammate ann_{"ann", "Ann"};
  Teammate bob_{"bob", "Bob"};
};

// The frame's size and the number of sessions sending it at once can be
// raised for a measuring run: HOLVAN_HOSTILE_MIB, HOLVAN_HOSTILE_SESSIONS.
size_t env_number(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoul(text) : fallback;
}

TEST_F(HostileRequest, AWatchOfZerosCostsAboutItsFrame) {
  const size_t frame_bytes = env_number("HOLVAN_HOSTILE_MIB", 16) << 20;
  const size_t sessions = env_number("HOLVAN_HOSTILE_SESSIONS", 1);
  sign_in(ann_);
  sign_in(bob_);
  const std::string project = create_live_project(
      ann_, {&bob_}, R"({"title":{"kind":"lab.photo","lane":"develop","schema":1,"state":{"size":12},"assets":[]}})");
  ASSERT_FALSE(project.empty());
  // One edit gives the project a head, which the watch is then sent.
  result(ann_, Json(JsonObject{{"field", Json("size")}, {"key", Json("title")}, {"op", Json("set")},
                               {"project", Json(project)}, {"value", Json(13)}}));

  // Bob's device speaks for itself from here: his daemon stops and the test takes his key.
  bob_.daemon->interrupt();
  ASSERT_EQ(bob_.daemon->wait_exit(20s), 0) << bob_.daemon->err();
  bob_.daemon.reset();
  auto identity = load_identity(bob_.home);
  ASSERT_TRUE(identity) << identity.error().long_form();
  auto ann_device = parse_device_id(ann_.device);
  ASSERT_TRUE(ann_device);

  Runtime runtime(2, 1);
  auto endpoint = e2e::member_endpoint(runtime, identity->key.secret(), relay_url_);
  ASSERT_TRUE(endpoint) << endpoint.error().long_form();
  std::vector<MemberSession> opened;
  for (size_t i = 0; i < sessions; ++i) {
    auto session = runtime.block_on(
        e2e::open_member_session(*endpoint, *ann_device, certificate_json(*identity), project, kLimit));
    ASSERT_TRUE(session) << session.error().long_form() << ann_.daemon->err();
    opened.push_back(*session);
  }

  const Bytes request = zeros_watch(frame_bytes);
  const uint64_t before = e2e::proc_status_bytes(ann_.daemon->pid(), "VmHWM");
  std::vector<std::future<Result<Bytes>>> answers;
  for (const auto& s : opened)
    answers.push_back(asio::co_spawn(runtime.executor(), e2e::request_and_header(s, request), asio::use_future));
  for (auto& answer : answers) ASSERT_EQ(answer.wait_for(kLimit), std::future_status::ready) << ann_.daemon->err();
  const uint64_t after = e2e::proc_status_bytes(ann_.daemon->pid(), "VmHWM");
  for (auto& answer : answers) {
    const Result<Bytes> header = answer.get();
    ASSERT_TRUE(header) << header.error().long_form() << ann_.daemon->err();
    const auto parsed = parse_json(*header);
    ASSERT_TRUE(parsed && parsed->get("head")) << *header;
  }
  std::printf("[ measure ] %zu session(s), frame of %zu bytes: peak RSS %.1f MB -> %.1f MB (rise %.2f x frame)\n",
              sessions, request.size(), before / 1e6, after / 1e6,
              static_cast<double>(after - before) / static_cast<double>(request.size()));
  // A parse that builds the list as a tree holds some 40 times the frame; the
  // frame itself and its buffer's growth take 1 to 1.5 times.
  EXPECT_LT(after - before, 4 * sessions * request.size());

  // The daemon goes on serving.
  EXPECT_TRUE(result(ann_, Json(JsonObject{{"op", Json("hello")}})).get("device"));
  for (auto& s : opened) s.conn->close(0, "done");
  (*endpoint)->shutdown();
}

}  // namespace
