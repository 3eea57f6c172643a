/*
 * Assembles the review report from the checked refs, the members state and the version history,
 * and sends it as an event when its text changes. review_report gathers the inputs once and hands
 * them to helpers: one sorts the work on the branches and the crossed approvals into pending and
 * declined, another finds where this account's own branch stands. Both rely on version_contains to
 * tell what main already holds. A failed report becomes an error text in the status, but leaves
 * the last sent event text untouched.
 */
#include "approve/review_report.hpp"

#include "approve/names.hpp"
#include "node/own_ref.hpp"
#include "approve/review_entry.hpp"
#include "node/sync_sets.hpp"
#include "node/work_tests.hpp"
#include "apps/bring_to_app.hpp"
#include "project.hpp"
#include "workflow.hpp"

namespace holvan {

namespace {

// Refers to locals and parameters of review_report, so it must not outlive that call. waiting_work
// dereferences `main` without a test and may run only when it is set.
struct ReportInputs {
  const Hub& hub;
  const Project& project;
  const CheckedRefs& refs;
  const MembersState& members;
  const std::string& me;
  std::optional<ObjectId> main;
};

Json version_json(const std::optional<ObjectId>& version) { return version ? Json(version->hex()) : Json(nullptr); }

// A failed lookup counts as not in history.
bool in_history(const ObjectStore& store, const ObjectId& version, const ObjectId& head) {
  auto held = history_contains(store, version, head);
  return held && *held;
}

// A crossed approval, read once: the account whose work it carries (the
// signer of its second parent when it is a merge, else its own signer; empty
// when it does not load) and its last parent.
struct CrossedVersion {
  std::string account;
  std::optional<ObjectId> last_parent;
};
CrossedVersion read_crossed(const ObjectStore& store, const ObjectId& x) {
  auto version = load_version(store, x);
  if (!version) return {};
  CrossedVersion out{version->cert.body.account, std::nullopt};
  auto parents = version_parents(*version);
  if (!parents || parents->empty()) return out;
  out.last_parent = parents->back();
  // If the second parent does not load, the approval's own signer stays as the account.
  if (parents->size() == 2)
    if (auto second = load_version(store, (*parents)[1])) out.account = second->cert.body.account;
  return out;
}

// Runs two passes: branch refs first, then crossed approvals that no branch entry stands for. One
// review entry that fails ends both passes and fails the report.
Result<> waiting_work(const ReportInputs& in, Json::Array& pending, Json::Array& declined) {
  const ObjectStore& store = *in.project.store;
  const ObjectId& main = *in.main;
  for (const auto& [name, entry] : in.refs.table) {
    if (!name.starts_with("branch/")) continue;
    // Drops the 7 characters of "branch/", so "branch/ab12" gives the account "ab12".
    const std::string account = name.substr(7);
    auto v = parse_object_id(entry.update.version);
    if (!v || version_contains(store, *v, main)) continue;
    const std::optional<ObjectId> r = ref_hash(in.refs.table, review_ref_name(account));
    // A decline holds only while the branch adds nothing but two-parent merges to the declined
    // version. One further edit makes the work pending again.
    if (r && still_declined(store, *v, *r, main)) {
      declined.push_back(Json(JsonObject{{"account", Json(account)},
                                         {"name", Json(account_name(in.hub, in.project, account))},
                                         {"version", Json(v->hex())}}));
      continue;
    }
    pending.push_back(HV_TRY(review_entry(in.hub, in.project, account, *v, main)));
  }
  for (const ObjectId& x : in.refs.crossed) {
    // Presence is tested first: version_contains answers false for a version it cannot load, and
    // review_entry would then fail the whole report over it.
    if (!store.has(x) || version_contains(store, x, main)) continue;
    const CrossedVersion crossed = read_crossed(store, x);
    const std::optional<ObjectId> b = ref_hash(in.refs.table, branch_ref_name(crossed.account));
    // The member's pending branch already shows this work: its entry stands for it.
    if (b && !version_contains(store, *b, main) && crossed.last_parent &&
        (*crossed.last_parent == *b || in_history(store, *crossed.last_parent, *b)))
      continue;
    Json again = HV_TRY(review_entry(in.hub, in.project, crossed.account, x, main));
    // Marks an entry that comes from a crossed approval rather than from a branch ref.
    again.as_object().insert_or_assign("again", Json(true));
    pending.push_back(std::move(again));
  }
  return {};
}

// Whether every own edit of the branch (a version signed by `me` that is no
// merge) lies in main's history.
bool own_edits_in_main(const ObjectStore& store, const ObjectId& b, const ObjectId& main, const std::string& me) {
  // Only versions reachable from the branch but not from main are read. A failure here answers
  // false, which own_work shows as "none".
  auto beyond = history_difference(store, {b}, {main});
  if (!beyond) return false;
  for (const ObjectId& id : *beyond) {
    auto version = load_version(store, id);
    if (!version) return false;
    auto parents = version_parents(*version);
    if (!parents) continue;  // parents that cannot be read are passed over
    if (version->cert.body.account == me && parents->size() < 2) return false;
  }
  return true;
}

// The order of the cases matters: `main` is dereferenced only once its absence is ruled out, and
// the costlier merge test runs only when history does not settle the question. Photos are counted
// in the last case alone; the others report 0, even "waiting" without a main, which has nothing to
// compare against.
Result<Json> own_work(const ReportInputs& in) {
  const ObjectStore& store = *in.project.store;
  const std::optional<ObjectId> b = ref_hash(in.refs.table, branch_ref_name(in.me));
  std::string state;
  bool counted = false;
  if (!b) {
    state = "none";
  } else if (!in.main) {
    state = "waiting";
  } else if (*b == *in.main || in_history(store, *b, *in.main)) {
    state = "approved";
  } else if (version_contains(store, *b, *in.main)) {
    // Main holds the branch's content but not its head. That counts as approved only if this
    // account's own edits are in main's history; otherwise the branch has nothing left to offer
    // and reads "none".
    state = own_edits_in_main(store, *b, *in.main, in.me) ? "approved" : "none";
  } else {
    const std::optional<ObjectId> r = ref_hash(in.refs.table, review_ref_name(in.me));
    state = r && still_declined(store, *b, *r, *in.main) ? "declined" : "waiting";
    counted = true;
  }
  uint64_t photos = 0;
  if (counted) {
    // Counting from the common ancestor keeps main's later changes out of this account's number.
    const std::optional<ObjectId> base = HV_TRY(first_common_ancestor(store, *in.main, *b));
    photos = count_changed_items(in.project, base, b);
  }
  return Json(JsonObject{{"photos", Json(photos)},
                         {"state", Json(state)},
                         {"summary", Json(photos_summary(photos))},
                         {"version", version_json(b)}});
}

// The owner comes first whatever the members table says, and the loop skips that account so that
// it is listed once.
Json approvers_json(const MembersState& members, const std::string& owner) {
  Json::Array out{Json(owner)};
  for (const auto& [account, member] : members.members)
    if (account != owner && (member.role == Role::admin || member.approver)) out.push_back(Json(account));
  return Json(std::move(out));
}

Json viewing_json(const Hub& hub, const Project& project) {
  const std::optional<ShownVersion> shown = shown_version_state(project);
  if (!shown) return Json(nullptr);
  return Json(JsonObject{{"account", Json(shown->account)},
                         {"name", Json(account_name(hub, project, shown->account))},
                         {"side", Json(shown->side)},
                         {"version", Json(shown->version.hex())}});
}

}  // namespace

Result<Json> review_report(const Hub& hub, const Project& project) {
  const CheckedRefs refs = HV_TRY(checked_refs(project));
  const MembersState members = current_members(project);
  const std::string me = hub.identity.certificate()->body.account;
  const std::string& owner = project.info.owner;
  ReportInputs in{hub, project, refs, members, me, ref_hash(refs.table, kMainRef)};
  const bool approver = may_approve(members, me);

  Json::Array pending, declined;
  // Both lists stay empty for an account that may not approve, and while there is no main to
  // compare with.
  if (in.main && approver) HV_TRYV(waiting_work(in, pending, declined));
  Json mine = me == owner ? Json(nullptr) : HV_TRY(own_work(in));
  return Json(JsonObject{
      {"approver", Json(approver)},
      {"approvers", approvers_json(members, owner)},
      {"declined", Json(std::move(declined))},
      {"is_owner", Json(me == owner)},
      {"main", version_json(in.main)},
      {"mine", std::move(mine)},
      {"mode", Json("approve")},
      {"owner", Json(owner)},
      {"owner_name", Json(account_name(hub, project, owner))},
      {"pending", Json(std::move(pending))},
      {"viewing", viewing_json(hub, project)},
  });
}

Json add_review_status(const Hub& hub, const Project& project) {
  if (!project_mode_is_approve(project)) return Json(JsonObject{{"mode", Json("live")}});
  auto report = review_report(hub, project);
  if (!report) return Json(JsonObject{{"mode", Json("approve")}, {"review_error", Json(report.error().joined())}});
  return Json(JsonObject{{"mode", Json("approve")}, {"review", std::move(*report)}});
}

void emit_review_event(Hub& hub, Project& project) {
  if (!project_mode_is_approve(project)) return;
  auto report = review_report(hub, project);
  if (!report) return;
  std::string text = write_json(*report);
  // Comparing and storing happen in one `with` call, so that two callers holding the same new
  // report do not both find it changed.
  const bool changed = project.sync.last_review_text.with([&](std::string& last) {
    if (last == text) return false;
    last = std::move(text);
    return true;
  });
  if (!changed) return;
  // The "event" and "project" keys are added after the text was taken, so the comparison covers
  // the report alone.
  JsonObject event = std::move(report->as_object());
  event.insert_or_assign("event", Json("review"));
  event.insert_or_assign("project", Json(project.id().hex()));
  emit_event(hub, Json(std::move(event)));
}

}  // namespace holvan
