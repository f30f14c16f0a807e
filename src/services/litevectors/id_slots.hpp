#pragma once
// The ids of a copy's rows by slot, and the slot of each id. Ids sit in fixed fields of one block (memory ids
// are 36 characters; longer ones aside) and slots in an open-addressed table, so a million rows take a few
// allocations instead of two million, and a load from the copy's files copies the fields as they lie.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mnemix::litevectors {

class IdSlots {
 public:
  // A field: the id's length, then its bytes; a length of LONG marks an id kept aside.
  static constexpr size_t FIELD = 48;
  static constexpr size_t MAX_SHORT = FIELD - 1;

  size_t size() const { return hashes_.size(); }
  void reserve(size_t slots);
  void clear();

  std::string_view id(size_t slot) const;
  // The slot of `id`, or none.
  std::optional<size_t> find(std::string_view id) const;
  // Adds `id` at slot size(); false (nothing added) when it is there already.
  bool push_back(std::string_view id);
  // Takes `count` fields laid out as field() writes them (a copy's files) as all the ids, with the ids kept
  // aside by slot (long_ids()); false, with none kept, when one is malformed, missing or met twice.
  bool assign(std::vector<char> fields, size_t count, std::unordered_map<size_t, std::string> long_ids = {});
  // The ids kept aside, by slot.
  const std::unordered_map<size_t, std::string>& long_ids() const { return long_; }
  // The last slot's id takes slot `at` (unless it is that one) and the last slot is given up.
  void remove(size_t at);
  // The field of `slot`, as push_fields reads it.
  void field(size_t slot, char* out) const;

 private:
  static constexpr unsigned char LONG = 255;
  static uint32_t hash_of(std::string_view id);
  void grow();
  // The table's position holding `slot`.
  size_t position_of(size_t slot) const;
  void place(size_t slot);

  std::vector<char> fields_;
  std::unordered_map<size_t, std::string> long_;
  std::vector<uint32_t> hashes_;
  // slot + 1 by position, 0 where empty; a power of two long, at most half full.
  std::vector<uint32_t> table_;
};

}  // namespace mnemix::litevectors
