// Listings, keyword search and day counts of the PostgreSQL store's memories.
#include "services/postgres/store_internal.hpp"

#include <limits>

#include "contracts/memory_rows.hpp"

namespace mnemix {

using namespace pgstore;

namespace {

// The filter conditions of a listing, in the order the filter's fields are read.
void append_filter(const MemoryFilterModel& f, std::string& sql, Args& args) {
  // Empty text fields count as no filter. min_importance applies whenever it is set, 0 included.
  if (f.memory_type && !f.memory_type->empty())
    sql += " AND memory_type = " + args.arg(*f.memory_type) + "::memory_type";
  if (f.source_agent && !f.source_agent->empty()) sql += " AND source_agent = " + args.arg(*f.source_agent);
  if (f.project_id && !f.project_id->empty())
    sql += " AND project_id = " + args.arg(*f.project_id) + "::uuid";
  if (f.min_importance) sql += " AND importance >= " + args.arg(real(*f.min_importance));
  // A range missing either end is refused before any query is sent. Both ends are inclusive.
  if (f.date_range) {
    if (!f.date_range->from_date || !f.date_range->to_date)
      throw std::invalid_argument("date_range needs both from_date and to_date");
    Param from = naive(*f.date_range->from_date);
    Param to = naive(*f.date_range->to_date);
    sql += " AND created_at >= " + args.arg(from) + "::timestamp";
    sql += " AND created_at <= " + args.arg(to) + "::timestamp";
  }
  // With containment, a memory must carry every listed tag: filter tags {a,b} match a row tagged
  // {a,b,c} but not one tagged {a}.
  if (!f.tags.empty()) sql += " AND tags @> " + args.arg(text_array(f.tags)) + "::text[]";
}

std::string filtered_select(const std::optional<MemoryFilterModel>& filter, bool include_archived,
                            Args& args) {
  // READABLE_MEMORY always opens the WHERE clause, so every later condition can start with " AND".
  std::string sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE " + READABLE_MEMORY;
  if (!include_archived) sql += " AND is_archived = false";
  if (filter) append_filter(*filter, sql, args);
  return sql;
}

}  // namespace

std::vector<StoredMemoryRecord> PostgresMemoryStore::list_recent_memories(const ListRecentOptions& options) {
  // A limit of 0 passes this check and returns no rows.
  require_non_negative(options.limit, "limit");
  Args args;
  std::string sql = filtered_select(options.filter_model, options.include_archived, args);
  // These conditions come after the filter's, so their placeholders follow the filter's numbering
  // in the same Args.
  if (options.max_importance) sql += " AND importance <= " + args.arg(real(*options.max_importance));
  if (options.created_before)
    sql += " AND created_at < " + args.arg(naive(*options.created_before)) + "::timestamp";
  if (options.max_access_count) sql += " AND access_count <= " + args.arg(integer(*options.max_access_count));
  sql += " ORDER BY importance DESC, created_at DESC";
  sql += " LIMIT " + args.arg(integer(options.limit));
  std::vector<StoredMemoryRecord> out;
  run([&](Connection& c) { out = memory_records(c.exec(sql, args), "listing"); });
  return out;
}

std::vector<StoredMemoryRecord> PostgresMemoryStore::search_memories_by_keyword(
    const KeywordSearchOptions& options) {
  require_non_negative(options.limit, "limit");
  Args args;
  std::string sql = filtered_select(options.filter_model, options.include_archived, args);
  // "%" and "_" stay wildcards; a backslash is doubled so that it matches itself rather than escaping.
  std::vector<std::string> patterns;
  for (const auto& term : options.terms) {
    // Example: the term a\b becomes the pattern %a\\b%, which ILIKE, using its default backslash
    // escape, reads as a literal backslash between a and b.
    std::string p = "%";
    for (char ch : term) {
      if (ch == '\\') p += '\\';
      p += ch;
    }
    patterns.push_back(p + "%");
  }
  // A memory matches when it contains any one term, ignoring case. With no terms the array is
  // empty, ANY is false for every row, and the result is empty.
  sql += " AND content ILIKE ANY(" + args.arg(text_array(patterns)) + "::text[])";
  sql += " ORDER BY importance DESC, created_at DESC";
  sql += " LIMIT " + args.arg(integer(options.limit));
  std::vector<StoredMemoryRecord> out;
  run([&](Connection& c) { out = memory_records(c.exec(sql, args), "listing"); });
  return out;
}

// Archived and unreadable rows are counted too, unlike in count_active_memories.
int64_t PostgresMemoryStore::count_project_memories(std::string_view project_id) {
  int64_t n = 0;
  run([&](Connection& c) {
    auto r =
        c.exec("SELECT count(*)::int AS n FROM memories WHERE project_id = $1::uuid", {text(project_id)});
    if (r.rows() > 0) n = r.integer(0, "n");
  });
  return n;
}

MemoryPage PostgresMemoryStore::list_memories(const ListMemoriesOptions& options) {
  if (options.page < 1) throw std::invalid_argument("page must be 1 or more");
  require_non_negative(options.page_size, "page_size");
  // Guards the product (page - 1) * page_size against int64 overflow. A page_size of 0 skips the
  // check and gives offset 0. Example: page 3 of size 20 gives offset 40.
  if (options.page_size > 0 && options.page - 1 > std::numeric_limits<int64_t>::max() / options.page_size)
    throw std::invalid_argument("page is too large");
  const int64_t offset = (options.page - 1) * options.page_size;
  Args args;
  std::string where = "WHERE is_archived = false";
  // global_only takes precedence over any project_id.
  if (options.global_only)
    where += " AND project_id = " + args.arg(text(DEFAULT_PROJECT_ID)) + "::uuid";
  else if (options.project_id && !options.project_id->empty())
    where += " AND project_id = " + args.arg(*options.project_id) + "::uuid";
  // The copy lets the page statement add its LIMIT and OFFSET placeholders after the WHERE ones,
  // while the count statement is sent with the WHERE placeholders alone.
  Args page_args = args;
  std::string page_sql = std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories " + where + " AND " +
                         READABLE_MEMORY + " ORDER BY created_at DESC LIMIT " +
                         page_args.arg(integer(options.page_size)) + " OFFSET " +
                         page_args.arg(integer(offset));
  MemoryPage page;
  // One snapshot for both statements, so that the total counts the selection the page is cut from.
  transact(
      [&](Connection& c) {
        auto counts = c.exec(std::string("SELECT count(*) AS n, count(*) FILTER (WHERE ") + READABLE_MEMORY +
                                 ") AS readable FROM memories " + where,
                             args);
        // total counts only readable rows, the same rows the page query can return; unreadable is
        // all matching rows minus those.
        page.total = counts.integer(0, "readable");
        page.unreadable = counts.integer(0, "n") - page.total;
        page.records = memory_records(c.exec(page_sql, page_args), "listing");
      },
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  return page;
}

std::vector<DayCount> PostgresMemoryStore::memories_by_day(int64_t days) {
  // days = 0 counts only the current UTC day.
  require_non_negative(days, "days");
  std::vector<DayCount> out;
  run([&](Connection& c) {
    // From 00:00 UTC of the day `days` days ago, so that the first day counts whole.
    auto r = c.exec(
        "SELECT date_trunc('day', created_at)::date AS date, count(*) AS count FROM memories "
        "WHERE is_archived = FALSE "
        "AND created_at >= date_trunc('day', now() AT TIME ZONE 'UTC') - make_interval(days => $1::int) "
        "GROUP BY 1 ORDER BY 1 ASC",
        {integer(days)});
    for (int i = 0; i < r.rows(); ++i) out.push_back(DayCount{r.text(i, "date"), r.integer(i, "count")});
  });
  return out;
}

}  // namespace mnemix
