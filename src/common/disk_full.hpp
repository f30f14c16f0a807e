#pragma once
// A full disk under the engine's files: how its errors are told apart, and whether writes are failing now;
// and whether the database's file system refuses writes.
#include <exception>
#include <filesystem>
#include <string>

namespace mnemix {

// What the engine answers when the work of a request found no space left.
inline constexpr const char* DISK_FULL_ANSWER = "the disk holding the data directory is full";
// What it answers when a write found the database's file or file system read-only.
inline constexpr const char* READ_ONLY_ANSWER =
    "the database cannot be written: its file or file system is read-only";

// True for an error that a full disk or a full quota caused: SQLite's SQLITE_FULL, an I/O error of SQLite
// or a system error with errno ENOSPC or EDQUOT, also when it is nested in another error.
bool is_disk_full(const std::exception& error);

// Throws the failure of a write that errno has just described: a std::system_error ("what: No space left on
// device") when the disk is full, so that is_disk_full knows it, else std::runtime_error(what).
[[noreturn]] void throw_write_failure(const std::string& what);

// The process's view of its writes, for work that is accepted now and written later. A write that fails for
// lack of space marks writes as failing; a later write that succeeds, or a mebibyte more free space on the
// file system where the failure was, marks them as working again. Thread-safe.
void note_disk_full(const std::filesystem::path& where);
void note_write_succeeded();
bool writes_failing();
// A write the database's file or file system refused as read-only marks writes as refused, until a later
// write succeeds (a file system that turned read-only under the engine stays so until it is mounted again).
// Thread-safe.
void note_read_only();
bool writes_read_only();

}  // namespace mnemix
