// Listings, keyword search and day counts of the SQLite store's memories.
#include "services/litestore/store_internal.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "contracts/memory_rows.hpp"

namespace mnemix {

using namespace litestore_detail;

namespace {

// The records of the statement's rows, which its condition chose among those that can be read.
std::vector<StoredMemoryRecord> read_memories(sql::Statement& st) {
  std::vector<StoredMemoryRecord> out;
  while (st.step())
    if (auto r = readable_memory(st, "listing")) out.push_back(std::move(*r));
  return out;
}

// Conditions of a filtered memory listing, in the order the filter's fields are read.
void append_filter(const MemoryFilterModel& f, std::string& sql, std::vector<sql::Value>& params) {
  if (f.memory_type && !f.memory_type->empty()) {
    sql += " AND memory_type = ?";
    params.emplace_back(*f.memory_type);
  }
  if (f.source_agent && !f.source_agent->empty()) {
    sql += " AND source_agent = ?";
    params.emplace_back(*f.source_agent);
  }
  if (f.project_id && !f.project_id->empty()) {
    sql += " AND project_id = ?";
    params.emplace_back(*f.project_id);
  }
  if (f.min_importance) {
    sql += " AND importance >= ?";
    params.emplace_back(*f.min_importance);
  }
  if (f.date_range) {
    if (!f.date_range->from_date || !f.date_range->to_date)
      throw std::invalid_argument("date_range needs both from_date and to_date");
    std::string from = _fmt(*f.date_range->from_date);
    std::string to = _fmt(*f.date_range->to_date);
    sql += " AND created_at >= ? AND created_at <= ?";
    params.emplace_back(std::move(from));
    params.emplace_back(std::move(to));
  }
  // Every wanted tag, in the statement, so that its LIMIT counts only memories that carry them. (A row that
  // can be read holds its tags as a JSON list or as nothing at all.)
  for (const auto& tag : f.tags) {
    sql +=
        " AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(CAST(tags AS TEXT)) THEN CAST(tags AS "
        "TEXT) "
        "ELSE '[]' END) WHERE value = ?)";
    params.emplace_back(tag);
  }
}

struct FilteredQuery {
  std::string sql;
  std::vector<sql::Value> params;
};

FilteredQuery filtered_query(const std::optional<MemoryFilterModel>& filter, bool include_archived) {
  FilteredQuery q;
  q.sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE " + READABLE_MEMORY;
  if (!include_archived) q.sql += " AND is_archived = 0";
  if (filter) append_filter(*filter, q.sql, q.params);
  return q;
}

}  // namespace

// Under an access ceiling the statement reads one more row for each memory with marks waiting: the most that
// the ceiling can drop once the marks are counted in.
std::vector<StoredMemoryRecord> SqliteMemoryStore::ranked_memories(const ReadConnection& read,
                                                                   std::string sql,
                                                                   std::vector<sql::Value> params,
                                                                   int64_t limit,
                                                                   std::optional<int64_t> max_access_count) {
  const auto marks = marks_view(read);
  const size_t waiting = max_access_count ? marks.memories() : 0;
  int64_t rows_wanted = limit;
  if (waiting > 0 && limit >= 0)
    rows_wanted = limit > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(waiting)
                      ? std::numeric_limits<int64_t>::max()
                      : limit + static_cast<int64_t>(waiting);
  sql += " ORDER BY importance DESC, created_at DESC LIMIT ?";
  params.emplace_back(rows_wanted);
  auto st = read->prepare(sql);
  st.bind_values(params);
  auto rows = read_memories(st);
  marks.count_in(rows);
  if (waiting > 0)
    std::erase_if(rows, [&](const StoredMemoryRecord& r) { return r.access_count > *max_access_count; });
  if (limit >= 0 && rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
  return rows;
}

std::vector<StoredMemoryRecord> SqliteMemoryStore::list_recent_memories(const ListRecentOptions& options) {
  auto read = reader();
  auto q = filtered_query(options.filter_model, options.include_archived);
  if (options.max_importance) {
    q.sql += " AND importance <= ?";
    q.params.emplace_back(*options.max_importance);
  }
  if (options.created_before) {
    // Stored times are the fixed-width naive UTC form, so text order is time order.
    q.sql += " AND created_at < ?";
    q.params.emplace_back(_fmt(*options.created_before));
  }
  if (options.max_access_count) {
    q.sql += " AND access_count <= ?";
    q.params.emplace_back(*options.max_access_count);
  }
  return ranked_memories(read, std::move(q.sql), std::move(q.params), options.limit,
                         options.max_access_count);
}

std::vector<StoredMemoryRecord> SqliteMemoryStore::search_memories_by_keyword(
    const KeywordSearchOptions& options) {
  auto read = reader();
  // No term can be contained in any content.
  if (options.terms.empty()) return {};
  auto q = filtered_query(options.filter_model, options.include_archived);
  q.sql += " AND (";
  for (size_t i = 0; i < options.terms.size(); ++i) {
    if (i) q.sql += " OR ";
    q.sql += "content LIKE ?";
    q.params.emplace_back("%" + options.terms[i] + "%");
  }
  q.sql += ")";
  return ranked_memories(read, std::move(q.sql), std::move(q.params), options.limit, std::nullopt);
}

int64_t SqliteMemoryStore::count_project_memories(std::string_view project_id) {
  auto read = reader();
  return scalar(*read, "SELECT count(*) FROM memories WHERE project_id = ?", {std::string(project_id)});
}

MemoryPage SqliteMemoryStore::list_memories(const ListMemoriesOptions& options) {
  auto read = reader(true);
  auto& db = *read;
  const auto marks = marks_view(read);
  int64_t offset = (options.page - 1) * options.page_size;
  std::string where = "WHERE is_archived = 0";
  std::vector<sql::Value> params;
  if (options.global_only) {
    where += " AND project_id = ?";
    params.emplace_back(std::string(DEFAULT_PROJECT_ID));
  } else if (options.project_id && !options.project_id->empty()) {
    where += " AND project_id = ?";
    params.emplace_back(*options.project_id);
  }
  MemoryPage page;
  {
    auto counts = db.prepare(std::string("SELECT count(*), coalesce(sum(") + READABLE_MEMORY +
                             "), 0) FROM memories " + where);
    counts.bind_values(params);
    counts.step();
    page.total = counts.get_int(1);
    page.unreadable = counts.get_int(0) - page.total;
  }
  // The newest `offset + page_size + unreadable` rows of this read's state hold the page whatever rows among
  // them cannot be read, so only those few are checked.
  // (SQLite reads a negative offset as none and a negative limit as no limit.)
  const auto sum = [](int64_t a, int64_t b) {
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
  };
  const int64_t newest =
      options.page_size < 0 ? -1 : sum(sum(std::max<int64_t>(offset, 0), options.page_size), page.unreadable);
  auto st = db.prepare(std::string("SELECT * FROM (SELECT ") + MEMORY_COLUMNS + " FROM memories " + where +
                       " ORDER BY created_at DESC LIMIT ?) WHERE " + READABLE_MEMORY +
                       " ORDER BY created_at DESC LIMIT ? OFFSET ?");
  st.bind_values(params);
  st.bind(static_cast<int>(params.size()) + 1, newest);
  st.bind(static_cast<int>(params.size()) + 2, options.page_size);
  st.bind(static_cast<int>(params.size()) + 3, offset);
  page.records = read_memories(st);
  marks.count_in(page.records);
  return page;
}

std::vector<DayCount> SqliteMemoryStore::memories_by_day(int64_t days) {
  auto read = reader();
  auto& db = *read;
  auto st = db.prepare(
      "SELECT date(created_at) AS date, count(*) AS count FROM memories "
      "WHERE is_archived = 0 AND created_at >= date('now', ? || ' days') "
      "GROUP BY date(created_at) ORDER BY date ASC");
  st.bind(1, "-" + std::to_string(days));
  std::vector<DayCount> out;
  while (st.step()) out.push_back(DayCount{st.get_text("date"), st.get_int("count")});
  return out;
}

}  // namespace mnemix
