/*
 * Keeps the ranking and filter fields of memory rows between recalls, keyed by memory id, and
 * decides which filters can be checked against them without SQL. take_in reads the newest seq in
 * RANK_NOTES inside the caller's read transaction. It drops the rows that the notes since seen_
 * name and returns that seq. remember stores rows read in that same state only while seen_ still
 * equals it. find and row_numbers read under the shared lock, and clear resets everything so the
 * next take_in starts afresh.
 */
#include "services/litestore/ranked_rows.hpp"

#include <mutex>
#include <variant>

namespace mnemix::litestore {
namespace {

// The row's field a clause "<column> = ?" tests, if it is one that a row keeps.
enum class Field { None, IsArchived, MemoryType, ProjectId, SourceAgent };

// Only these four exact clause texts match; a different spacing or column gives None, which
// can_test rejects.
Field field_of(const std::string& clause) {
  if (clause == "is_archived = ?") return Field::IsArchived;
  if (clause == "memory_type = ?") return Field::MemoryType;
  if (clause == "project_id = ?") return Field::ProjectId;
  if (clause == "source_agent = ?") return Field::SourceAgent;
  return Field::None;
}

}  // namespace

bool RankedRows::can_test(const MemoryConditions& conditions) {
  // Params are paired with clauses by index, so unequal counts cannot be tested here.
  if (!conditions.tags.empty() || conditions.clauses.size() != conditions.params.size()) return false;
  for (size_t c = 0; c < conditions.clauses.size(); ++c) {
    const Field field = field_of(conditions.clauses[c]);
    if (field == Field::None) return false;
    // SQL would compare another type after converting it: left to SQL.
    const bool integer = std::holds_alternative<int64_t>(conditions.params[c]);
    const bool text = std::holds_alternative<std::string>(conditions.params[c]);
    // is_archived needs an int64_t and the other three need a string; for example, "project_id =
    // ?" with 5 is left to SQL.
    if (field == Field::IsArchived ? !integer : !text) return false;
  }
  return true;
}

bool RankedRows::passes(const RankedRow& row, const MemoryConditions& conditions) {
  for (size_t c = 0; c < conditions.clauses.size(); ++c) {
    const sql::Value& value = conditions.params[c];
    switch (field_of(conditions.clauses[c])) {
      case Field::IsArchived:
        // A stored value of another type is nullopt here and never equals the parameter, as in
        // SQL.
        if (row.is_archived != std::get<int64_t>(value)) return false;
        break;
      case Field::MemoryType:
        if (row.memory_type != std::get<std::string>(value)) return false;
        break;
      case Field::ProjectId:
        if (row.project_id != std::get<std::string>(value)) return false;
        break;
      case Field::SourceAgent:
        if (row.source_agent != std::get<std::string>(value)) return false;
        break;
      case Field::None:
        return false;
    }
  }
  return true;
}

int64_t RankedRows::take_in(sql::Database& db) {
  // Every recall asks, and nearly always finds nothing new: the statements are kept.
  int64_t last = 0;
  {
    auto kept = db.prepare_kept(std::string("SELECT coalesce(max(seq), 0) FROM ") + RANK_NOTES);
    if (kept->step()) last = kept->get_int(0);
    kept->reset();
  }
  int64_t from = -1;
  {
    std::shared_lock hold(mutex_);
    // For example, with seen_ at 40 and an older snapshot giving last 38, nothing is dropped and
    // 38 is returned, so remember(38, …) will refuse its rows.
    if (started_ && last <= seen_) return last;  // nothing new, or a state older than one taken in
    if (started_) from = seen_;
  }
  std::vector<std::string> changed;
  if (from >= 0) {
    auto kept = db.prepare_kept(std::string("SELECT id FROM ") + RANK_NOTES + " WHERE seq > ? AND seq <= ?");
    kept->bind(1, from).bind(2, last);
    while (kept->step()) changed.push_back(kept->get_text(0));
    kept->reset();
  }
  std::unique_lock hold(mutex_);
  // Checked again because another thread may have taken in these or newer notes between the two
  // locks.
  if (started_ && last <= seen_) return last;
  if (!started_ || from < 0) {
    // Nothing kept is known to be as new as the notes' first state seen: start afresh.
    rows_.clear();
  } else {
    for (const auto& id : changed) rows_.erase(id);
  }
  seen_ = last;
  started_ = true;
  return last;
}

std::vector<std::string> RankedRows::find(
    const std::vector<std::string>& ids,
    const std::function<void(const std::string&, const RankedRow&)>& visit) const {
  std::vector<std::string> missing;
  std::shared_lock hold(mutex_);
  for (const auto& id : ids) {
    const auto found = rows_.find(id);
    if (found == rows_.end())
      missing.push_back(id);
    else
      visit(id, found->second);
  }
  return missing;
}

std::vector<int64_t> RankedRows::row_numbers(const std::vector<std::string>& ids) const {
  std::vector<int64_t> numbers(ids.size(), 0);
  std::shared_lock hold(mutex_);
  for (size_t i = 0; i < ids.size(); ++i)
    if (const auto found = rows_.find(ids[i]); found != rows_.end()) numbers[i] = found->second.row_number;
  return numbers;
}

void RankedRows::remember(int64_t last_note, std::vector<std::pair<std::string, RankedRow>> rows) {
  if (rows.empty()) return;
  std::unique_lock hold(mutex_);
  // Rows read at any state other than seen_ might predate a change already noted, so they are not
  // kept.
  if (!started_ || last_note != seen_) return;
  // With 131000 kept and 100 arriving, the total exceeds MOST, so all kept rows go and only the
  // 100 remain.
  if (rows_.size() + rows.size() > MOST) rows_.clear();
  for (auto& [id, row] : rows) rows_.insert_or_assign(std::move(id), std::move(row));
}

void RankedRows::clear() {
  std::unique_lock hold(mutex_);
  rows_.clear();
  seen_ = 0;
  started_ = false;
}

}  // namespace mnemix::litestore
