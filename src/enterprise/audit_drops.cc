/*
 * Counts audit rows that never reached the log one by one and turns the counts into summary rows.
 * count_capped files each row under its action, and count_caller files it under its signed-in
 * caller. add_address bounds the distinct addresses kept across all maps through the shared
 * addresses_ counter. count_lost sums the rows that refused writes lost. merge folds another
 * instance in without losing any total, and rows() writes one row per action, one per caller, then
 * one for lost rows.
 */
#include "enterprise/audit_drops.h"

#include <algorithm>

namespace zirn::enterprise {

namespace {

constexpr std::string_view OTHER_ACTIONS = "other requests";

// "127.0.0.1 40, 10.0.0.7 5": the keys with the most, ties by key.
std::string busiest(const std::map<std::string, std::size_t>& counts, std::size_t named, bool quoted = false) {
  std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
  // Stable sort over a vector already in key order keeps equal counts in key order: {b:3, a:3,
  // c:5} gives "c 5, a 3, b 3".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (std::size_t idx = 0; idx < sorted.size() && idx < named; ++idx) {
    if (!text.empty()) text += ", ";
    text += (quoted ? "'" + sorted[idx].first + "'" : sorted[idx].first) + " " + std::to_string(sorted[idx].second);
  }
  return text;
}

// The key with the highest count; strict > keeps the earliest key among ties, matching the first
// name busiest gives. An empty map gives an empty string.
std::string first_of(const std::map<std::string, std::size_t>& counts) {
  std::string best;
  std::size_t most = 0;
  for (const auto& [key, count] : counts) {
    if (count > most) {
      best = key;
      most = count;
    }
  }
  return best;
}

}  // namespace

void AuditDrops::add_address(Capped& capped, const std::string& ip, std::size_t count) {
  // The total grows before the cap check, so rows from an address refused at the cap are still
  // counted.
  capped.total += count;
  auto it = capped.by_address.find(ip);
  if (it != capped.by_address.end()) {
    it->second += count;
    return;
  }
  // addresses_ counts entries across every by_address map, so one cap is shared by all actions and
  // callers.
  if (addresses_ >= MAX_ADDRESSES) return;  // in the total only
  capped.by_address.emplace(ip, count);
  ++addresses_;
}

void AuditDrops::count_capped(const std::string& action, const std::string& ip) {
  add_address(capped_[action], ip, 1);
}

void AuditDrops::count_caller(const AuditRecord& row) {
  auto it = callers_.find(row.user_id);
  if (it == callers_.end()) {
    const bool room = callers_.size() < MAX_CALLERS;
    // Past MAX_CALLERS ids, new callers share the empty-id entry. That entry is itself added
    // beyond the cap, so the map can hold MAX_CALLERS + 1 entries.
    it = callers_.try_emplace(room ? row.user_id : std::string()).first;
    if (room) {
      it->second.username = row.username;
      it->second.org_id = row.org_id;
    }
  }
  CallerCapped& caller = it->second;
  add_address(caller.counts, row.ip, 1);
  auto action = caller.by_action.find(row.action);
  if (action != caller.by_action.end()) {
    ++action->second;
  } else if (caller.by_action.size() < MAX_ACTIONS_PER_CALLER) {
    caller.by_action.emplace(row.action, 1);
  } else {
    // The pooled entry is added past the limit, so by_action can hold MAX_ACTIONS_PER_CALLER + 1
    // entries.
    ++caller.by_action[std::string(OTHER_ACTIONS)];
  }
}

void AuditDrops::count_lost(std::size_t rows, const std::string& why) {
  lost_rows_ += rows;
  // Only the latest reason is kept; earlier ones are overwritten.
  lost_why_ = why;
}

void AuditDrops::merge(const AuditDrops& other) {
  for (const auto& [action, theirs] : other.capped_) {
    Capped& mine = capped_[action];
    for (const auto& [address, count] : theirs.by_address) add_address(mine, address, count);
    std::size_t named = 0;
    for (const auto& [address, count] : theirs.by_address) named += count;
    // add_address already added the named counts to the total; this adds the rest. For example,
    // other's total of 10 with 7 named gives 7 + 3 = 10.
    mine.total += theirs.total - named;  // those counted in the total only
  }
  for (const auto& [user_id, theirs] : other.callers_) {
    const bool known = callers_.count(user_id) > 0;
    // Known ids keep their entry; new ones fit while there is room, else they join the empty-id
    // entry.
    CallerCapped& mine = callers_[known || callers_.size() < MAX_CALLERS ? user_id : std::string()];
    // An entry without fields takes those of the caller merged in.
    if (mine.username.empty()) {
      mine.username = theirs.username;
      mine.org_id = theirs.org_id;
    }
    std::size_t named = 0;
    for (const auto& [address, count] : theirs.counts.by_address) {
      add_address(mine.counts, address, count);
      named += count;
    }
    mine.counts.total += theirs.counts.total - named;
    for (const auto& [action, count] : theirs.by_action) {
      const bool fits = mine.by_action.count(action) > 0 || mine.by_action.size() < MAX_ACTIONS_PER_CALLER;
      // An action that is already known, or that still fits, keeps its name; the others pool under
      // OTHER_ACTIONS.
      mine.by_action[fits ? action : std::string(OTHER_ACTIONS)] += count;
    }
  }
  if (other.lost_rows_ > 0) count_lost(other.lost_rows_, other.lost_why_);
}

std::vector<AuditRecord> AuditDrops::rows() const {
  std::vector<AuditRecord> rows;
  for (const auto& [action, capped] : capped_) {
    AuditRecord row;
    row.action = std::string(AUDIT_DROPPED_ACTION);
    row.resource = action;
    row.detail = std::to_string(capped.total) + " '" + action +
                 "' rows not written one by one (over the limit per address or of all addresses); by address: " +
                 busiest(capped.by_address, ADDRESSES_NAMED);
    // The row's address is the one with the most rows, the first that busiest names.
    row.ip = first_of(capped.by_address);
    rows.push_back(std::move(row));
  }
  for (const auto& [user_id, caller] : callers_) {
    AuditRecord row;
    row.action = std::string(AUDIT_DROPPED_ACTION);
    row.resource = first_of(caller.by_action);
    row.user_id = user_id;
    row.username = caller.username;
    row.org_id = caller.org_id;
    // The empty id is the pool of callers past the cap, so it is not named.
    const std::string whose = user_id.empty() ? "of other callers" : "of '" + caller.username + "'";
    row.detail = std::to_string(caller.counts.total) + " rows " + whose +
                 " not written one by one (over the limit per caller): " +
                 busiest(caller.by_action, ACTIONS_NAMED, true) +
                 "; by address: " + busiest(caller.counts.by_address, ADDRESSES_NAMED);
    row.ip = first_of(caller.counts.by_address);
    rows.push_back(std::move(row));
  }
  // The lost-rows row fills only action and detail.
  if (lost_rows_ > 0) {
    AuditRecord row;
    row.action = std::string(AUDIT_DROPPED_ACTION);
    row.detail = std::to_string(lost_rows_) + " rows lost: the database refused their write (" + lost_why_ + ")";
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zirn::enterprise
