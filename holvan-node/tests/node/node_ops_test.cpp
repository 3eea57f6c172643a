/*
 * Checks free-standing helpers of the node: lookups by hash, text made from paths and raw bytes,
 * blob completeness, child processes, the node's own certificate on the wire, time limits on
 * coroutines and the filtering of changed names. Each test builds its own input and shares no
 * state with the others, so they can run in any order. Those that need a disk, a home or a runtime
 * make one locally, and the pure functions are checked on literal values.
 */
#include "node/node_ops.hpp"

#include <gtest/gtest.h>

#include "node/media_service.hpp"
#include "node_fixture.hpp"
#include "random_bytes.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "tree_node.hpp"

using namespace holvan;

namespace {

// Two names share the hash aa, and the sizes tell them apart. The map is walked in name order, so
// a.jpg with size 1 wins although b.jpg is listed first. The hash is compared exactly, so upper
// case finds nothing.
TEST(NodeOps, FindOriginalByHashTakesTheFirstName) {
  std::map<std::string, AssetRef> originals{
      {"b.jpg", AssetRef{"aa", 2, "original"}}, {"a.jpg", AssetRef{"aa", 1, "original"}},
      {"c.jpg", AssetRef{"bb", 3, "original"}}};
  EXPECT_EQ(find_original_by_hash(originals, "aa")->size, 1u);
  EXPECT_EQ(find_original_by_hash(originals, "bb")->size, 3u);
  EXPECT_FALSE(find_original_by_hash(originals, "AA"));
}

// The name is what follows the last slash, so a path ending in a slash gives an empty text and not
// the folder's name. A byte that is not UTF-8 becomes U+FFFD, the three bytes EF BF BD.
TEST(NodeOps, FileNameText) {
  EXPECT_EQ(file_name_text("/a/b/photo.jpg"), "photo.jpg");
  EXPECT_EQ(file_name_text("/"), "");
  EXPECT_EQ(file_name_text("/a/b/"), "");
  EXPECT_EQ(file_name_text(std::string("/x/ph\xFFoto")), "ph\xEF\xBF\xBDoto");
}

// What is shown of a peer's or a file's bytes is always valid UTF-8, and
// keeps every valid sequence as it is.
TEST(NodeOps, LossyTextReplacesEachByteOfNoSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC3", r},
      {"\xC0\xAF", r + r},                  // an overlong form
      {"\xED\xA0\x80", r + r + r},         // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF5\x80\x80\x80", r + r + r + r},  // a lead byte no sequence has
      {"\xFF\xA0\xA0", r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_FALSE(utf8_fault(utf8_lossy(c.in))) << c.in;
  }
}

TEST(NodeOps, BlobIsCompleteOnlyForAWholeBlobUnderAParsedHash) {
  testkit::TempDir dir;
  auto store = *open_blob_store(dir / "store");
  Bytes data = testkit::random_bytes(40000, 1);
  auto whole = *store->add_bytes(data);
  Bytes other = testkit::random_bytes(50000, 2);
  // The root is computed without adding the bytes, so the store knows this hash and its size but
  // lacks the data. It must not count as complete.
  ObjectId partial = make_outboard(other).root;
  ASSERT_TRUE(store->open_partial(partial, other.size()));
  EXPECT_TRUE(blob_is_complete_now(*store, whole.hash.hex()));
  EXPECT_TRUE(blob_is_complete_now(*store, blob_hash_base32(whole.hash)));
  // One digit short no longer parses as a hash. Such text, like the path further down, gives false
  // instead of an error.
  EXPECT_FALSE(blob_is_complete_now(*store, whole.hash.hex().substr(1)));
  EXPECT_FALSE(blob_is_complete_now(*store, partial.hex()));
  EXPECT_FALSE(blob_is_complete_now(*store, "../../etc/passwd"));
}

TEST(NodeOps, RunCommandGivesTheTrimmedStandardError) {
  // The exit status decides, not the output: text on standard error with status 0 is still a
  // success.
  EXPECT_TRUE(run_command({"sh", "-c", "echo noise; echo more >&2; exit 0"}));
  auto r = run_command({"sh", "-c", "printf '  \\n the reason \\n' >&2; exit 1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the reason");
  // A program that cannot be started is reported as a failure too, just like one that exits with
  // 1.
  EXPECT_FALSE(run_command({"/nonexistent/program"}));
}

TEST(NodeOps, OwnCertificateOnTheWire) {
  nodetest::NodeHome home;
  Identity id(home.home(), home.key, home.cert);
  EXPECT_EQ(certificate_json(id), write_signed_claim(home.cert));
  Bytes out;
  JsonWriter w(out);
  write_own_certificate(id, w);
  EXPECT_EQ(out, write_signed_claim(home.cert));
}

TEST(NodeOps, TimeLimit) {
  Runtime rt(2, 1);
  auto quick = []() -> Task<int> { co_return 7; };
  auto slow = []() -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return 8;
  };
  // The three calls cover a task that ends in time, one that needs 300 ms under a limit of 20 ms,
  // and one with the largest possible limit. Adding that last limit to the current time would
  // overflow, so it must still let the slow task finish with 8.
  auto r1 = rt.block_on(time_limit_2s(quick()));
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, 7);
  auto r2 = rt.block_on(time_limit(slow(), std::chrono::milliseconds(20)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "timed out");
  auto r3 = rt.block_on(time_limit(slow(), std::chrono::nanoseconds::max()));
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, 8);
}

TEST(NodeOps, MediaLookups) {
  Local x, y;
  x.original.hash = "h1";
  x.path = "x";
  y.original.hash = "h1";
  y.path = "y";
  // Both records have the hash h1. Key "a" comes first in the map, so y is found although x was
  // listed first.
  std::map<std::string, Local> locals{{"b", x}, {"a", y}};
  EXPECT_EQ(take_local_by_hash(locals, "h1")->path, "y");
  EXPECT_FALSE(take_local_by_hash(locals, "h2"));

  testkit::TempDir dir;
  Offer offer{std::string(64, 'a'), 5, "p.jpg"};
  MediaService media(*open_blob_store(dir / "store"), dir.path(), PreviewIndex{{"rvpk:k", offer}});
  EXPECT_EQ(find_media_entry(media, "rvpk:k"), offer);
  // The key is matched whole, so the part after the "rvpk:" prefix does not find the entry.
  EXPECT_FALSE(find_media_entry(media, "k"));
}

TEST(NodeOps, ChangedNamesWithoutClashes) {
  std::vector<TreeChange> changes{{"a", std::nullopt, std::nullopt},
                                  {"holvan/conflict", std::nullopt, std::nullopt},
                                  {"holvan/conflict/k/1/2", std::nullopt, std::nullopt},
                                  {"z", std::nullopt, std::nullopt}};
  // What is dropped lies below "holvan/conflict/". The bare name without the slash is an ordinary
  // name and stays, and the order of the changes is kept.
  EXPECT_EQ(changed_names_without_clashes(changes), (std::vector<std::string>{"a", "holvan/conflict", "z"}));
}

}  // namespace
