#include "node/node_ops.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "atomic_file.hpp"

extern char** environ;

namespace holvan {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  // F5 to FF begin no sequence at all.
  size_t n = c >= 0xF0 ? (c <= 0xF4 ? 4 : 0) : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

Bytes certificate_json(const Identity& identity) { return write_signed_claim(*identity.certificate()); }

void write_own_certificate(const Identity& identity, JsonWriter& w) {
  auto cert = identity.certificate();
  JsonCodec<SignedClaim>::write(w, *cert);
}

Result<> leave_project_locally(Hub& hub, const std::shared_ptr<Project>& project, const Clock& clock) {
  project->left = true;
  std::vector<std::shared_ptr<Notifier>> wakeups;
  project->watch_restarts.with([&](const auto& map) {
    for (const auto& [device, notifier] : map) wakeups.push_back(notifier);
  });
  for (const auto& notifier : wakeups) notifier->wake_waiting();
  HV_TRYV(write_file_atomic(project->folder / "left", std::to_string(clock.now_ms())));
  {
    std::unique_lock lock(hub.projects_lock);
    auto it = hub.projects.find(project->id());
    if (it != hub.projects.end() && it->second == project) hub.projects.erase(it);
  }
  hub.left_projects.with([&](auto& left) { left.insert_or_assign(project->id(), project); });
  return {};
}

std::optional<Local> take_local_by_hash(std::map<std::string, Local> locals, std::string_view hash) {
  for (auto& [name, local] : locals)
    if (local.original.hash == hash) return std::move(local);
  return std::nullopt;
}

std::optional<Offer> find_media_entry(const MediaService& media, std::string_view key) {
  return media.previews.with([&](const PreviewIndex& index) -> std::optional<Offer> {
    auto it = index.find(std::string(key));
    if (it == index.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<AssetRef> find_original_by_hash(const std::map<std::string, AssetRef>& originals,
                                              std::string_view hash) {
  for (const auto& [name, ref] : originals)
    if (ref.hash == hash) return ref;
  return std::nullopt;
}

std::string file_name_text(const std::filesystem::path& path) {
  if (!path.has_filename()) return {};
  return utf8_lossy(path.filename().native());
}

bool blob_is_complete_now(BlobStore& store, std::string_view hash) {
  auto parsed = parse_blob_hash(hash);
  if (!parsed) return false;
  auto st = store.status(*parsed);
  return st && st->complete();
}

asio::awaitable<bool> blob_is_complete(BlobStore& store, std::string_view hash) {
  co_return blob_is_complete_now(store, hash);
}

Result<> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no command to run");
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return std::unexpected(Error::from_errno(rc).context("cannot run " + argv[0]));
  }
  std::string err;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n > 0) {
      // Bounded: a runaway program's output is not all kept.
      if (err.size() < (1u << 20)) err.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string text = utf8_lossy(err);
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return fail(text.substr(b, e - b));
}

std::vector<std::string> changed_names_without_clashes(std::vector<TreeChange> changes) {
  constexpr std::string_view kClash = "holvan/conflict/";
  std::vector<std::string> out;
  for (auto& c : changes)
    if (!c.name.starts_with(kClash)) out.push_back(std::move(c.name));
  return out;
}

}  // namespace holvan
