/*
 * Classifies exceptions as full-disk errors, searching nested causes too, and keeps one
 * process-wide record of failing or read-only writes. note_disk_full stores where the failure
 * happened and how much space was free then. writes_failing compares the current free space with
 * that figure, and note_write_succeeded clears both flags.
 */
#include "common/disk_full.hpp"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/sqlite.hpp"

namespace mnemix {
namespace {

// Freed space of this size means the user has made room, even when no write has tried it yet.
constexpr uint64_t SPACE_RETURNED_BYTES = 1 << 20;

bool is_full_errno(int value) {
  return value == ENOSPC || value == EDQUOT;
}

// Bytes available to unprivileged users. When the path itself cannot be examined its parent folder
// is tried, and nullopt means unknown.
std::optional<uint64_t> free_bytes(const std::filesystem::path& where) {
  struct statvfs st {};
  if (where.empty()) return std::nullopt;
  if (::statvfs(where.c_str(), &st) != 0 && ::statvfs(where.parent_path().c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The two flags are atomics so they can be checked without the lock; the mutex guards where and
// free_then.
struct FailingWrites {
  std::atomic<bool> failing{false};
  std::atomic<bool> read_only{false};
  std::mutex mutex;
  std::filesystem::path where;
  std::optional<uint64_t> free_then;
};

FailingWrites& failing_writes() {
  static FailingWrites state;
  return state;
}

}  // namespace

bool is_disk_full(const std::exception& error) {
  if (const auto* e = dynamic_cast<const sql::SqliteError*>(&error); e && e->is_disk_full()) return true;
  if (const auto* e = dynamic_cast<const std::system_error*>(&error)) {
    const auto& category = e->code().category();
    if ((category == std::generic_category() || category == std::system_category()) &&
        is_full_errno(e->code().value()))
      return true;
  }
  // Recurses into the nested cause; a cause that is not a std::exception counts as not full.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& cause) {
      return is_disk_full(cause);
    } catch (...) {
    }
  }
  return false;
}

void throw_write_failure(const std::string& what) {
  // errno is read first, before anything else can overwrite it.
  const int err = errno;
  if (is_full_errno(err)) throw std::system_error(err, std::generic_category(), what);
  throw std::runtime_error(what);
}

void note_disk_full(const std::filesystem::path& where) {
  auto free_now = free_bytes(where);
  auto& state = failing_writes();
  std::lock_guard lock(state.mutex);
  state.where = where;
  state.free_then = free_now;
  state.failing = true;
}

void note_write_succeeded() {
  auto& state = failing_writes();
  if (state.failing.load(std::memory_order_relaxed)) state.failing = false;
  if (state.read_only.load(std::memory_order_relaxed)) state.read_only = false;
}

void note_read_only() {
  failing_writes().read_only = true;
}

bool writes_read_only() {
  return failing_writes().read_only;
}

bool writes_failing() {
  auto& state = failing_writes();
  // A cheap check without the lock, repeated under it because another thread may have cleared the
  // flag meanwhile.
  if (!state.failing) return false;
  std::lock_guard lock(state.mutex);
  if (!state.failing) return false;
  auto free_now = free_bytes(state.where);
  // Example: 10 MiB free at the failure and 11 MiB now clears the flag. If either figure is
  // unknown, the flag stays until a write succeeds.
  if (free_now && state.free_then && *free_now >= *state.free_then + SPACE_RETURNED_BYTES) {
    state.failing = false;
    return false;
  }
  return true;
}

}  // namespace mnemix
