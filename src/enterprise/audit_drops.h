#pragma once
// Audit rows that were not written one by one, counted so that the log
// still says they happened: rows over a cap (the caller's guard against one
// address or one signed-in caller flooding the capped log), and rows a
// failed write lost. The counts are written as rows of their own, action
// AUDIT_DROPPED_ACTION.
//
// Thread-safety: none; the owner guards it. Memory is bounded: at most
// MAX_ADDRESSES addresses are told apart, MAX_CALLERS callers and
// MAX_ACTIONS_PER_CALLER actions of each; the rest are counted together.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/records.h"

namespace zirn::enterprise {

inline constexpr std::string_view AUDIT_DROPPED_ACTION = "audit_dropped";

class AuditDrops {
 public:
  static constexpr std::size_t MAX_ADDRESSES = 10000;
  static constexpr std::size_t ADDRESSES_NAMED = 5;  // per row, most first
  static constexpr std::size_t MAX_CALLERS = 10000;
  static constexpr std::size_t MAX_ACTIONS_PER_CALLER = 64;
  static constexpr std::size_t ACTIONS_NAMED = 5;  // per row, most first

  // One row of `action` from `ip` (no signed-in caller) left unwritten by a cap.
  void count_capped(const std::string& action, const std::string& ip);
  // One row of a signed-in caller (`row.user_id` not empty) left unwritten
  // by its cap.
  void count_caller(const AuditRecord& row);
  // `rows` rows lost because the database refused their write (`why`).
  void count_lost(std::size_t rows, const std::string& why);
  // Adds what `other` counted (taken earlier, its rows then failed too).
  void merge(const AuditDrops& other);

  bool empty() const { return capped_.empty() && callers_.empty() && lost_rows_ == 0; }
  // The rows that report the counts: one per capped action of callers
  // without a login (its total, the addresses with the most, the first of
  // them as the row's address); one per signed-in caller (the caller's
  // fields, its actions and addresses with the most; the first action as
  // the resource); then one for lost rows. Fields not named are empty.
  std::vector<AuditRecord> rows() const;

 private:
  struct Capped {
    std::size_t total = 0;
    std::map<std::string, std::size_t> by_address;
  };
  struct CallerCapped {
    std::string username;
    std::string org_id;
    Capped counts;
    std::map<std::string, std::size_t> by_action;
  };
  void add_address(Capped& capped, const std::string& ip, std::size_t count);

  std::map<std::string, Capped> capped_;        // by action
  std::map<std::string, CallerCapped> callers_; // by user id ("" = the callers past MAX_CALLERS)
  std::size_t addresses_ = 0;                   // kept in all by_address maps
  std::size_t lost_rows_ = 0;
  std::string lost_why_;                        // the latest failure
};

}  // namespace zirn::enterprise
