#include "enterprise/audit_drops.h"

#include <algorithm>

namespace zirn::enterprise {

namespace {

// "127.0.0.1 40, 10.0.0.7 5": the addresses with the most, ties by address.
std::string busiest_addresses(const std::map<std::string, std::size_t>& by_address, std::size_t named) {
  std::vector<std::pair<std::string, std::size_t>> sorted(by_address.begin(), by_address.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (std::size_t idx = 0; idx < sorted.size() && idx < named; ++idx) {
    if (!text.empty()) text += ", ";
    text += sorted[idx].first + " " + std::to_string(sorted[idx].second);
  }
  return text;
}

std::string first_address(const std::map<std::string, std::size_t>& by_address) {
  std::string best;
  std::size_t most = 0;
  for (const auto& [address, count] : by_address) {
    if (count > most) {
      best = address;
      most = count;
    }
  }
  return best;
}

}  // namespace

void AuditDrops::count_capped(const std::string& action, const std::string& ip) {
  Capped& capped = capped_[action];
  ++capped.total;
  auto it = capped.by_address.find(ip);
  if (it != capped.by_address.end()) {
    ++it->second;
    return;
  }
  if (addresses_ >= MAX_ADDRESSES) return;  // in the total only
  capped.by_address.emplace(ip, 1);
  ++addresses_;
}

void AuditDrops::count_lost(std::size_t rows, const std::string& why) {
  lost_rows_ += rows;
  lost_why_ = why;
}

void AuditDrops::merge(const AuditDrops& other) {
  for (const auto& [action, theirs] : other.capped_) {
    Capped& mine = capped_[action];
    mine.total += theirs.total;
    for (const auto& [address, count] : theirs.by_address) {
      auto it = mine.by_address.find(address);
      if (it != mine.by_address.end()) {
        it->second += count;
      } else if (addresses_ < MAX_ADDRESSES) {
        mine.by_address.emplace(address, count);
        ++addresses_;
      }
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
                 "' rows not written one by one (over the limit per address); by address: " +
                 busiest_addresses(capped.by_address, ADDRESSES_NAMED);
    row.ip = first_address(capped.by_address);
    rows.push_back(std::move(row));
  }
  if (lost_rows_ > 0) {
    AuditRecord row;
    row.action = std::string(AUDIT_DROPPED_ACTION);
    row.detail = std::to_string(lost_rows_) + " rows lost: the database refused their write (" + lost_why_ + ")";
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zirn::enterprise
