/*
 * Maps string ids to dense slots and back. Each slot's id sits in a FIELD-byte record in fields_:
 * a length byte, then the bytes, or LONG with the text held in long_. Each slot's hash sits in
 * hashes_, and table_ is a linear-probing table of slot + 1. push_back and assign fill all three
 * together. remove keeps slots dense by moving the last slot into the gap and shifting table
 * entries back, and grow and reserve keep the table at most half full so every probe meets an
 * empty position.
 */
#include "services/litevectors/id_slots.hpp"

#include <cstring>
#include <functional>

namespace mnemix::litevectors {

uint32_t IdSlots::hash_of(std::string_view id) {
  const uint64_t h = std::hash<std::string_view>{}(id);
  // Folds the 64-bit hash into the 32 bits hashes_ keeps per slot.
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void IdSlots::reserve(size_t slots) {
  fields_.reserve(slots * FIELD);
  hashes_.reserve(slots);
  // Smallest power of two, at least 16, that is at least twice the slots: 1000 slots give 2048.
  size_t capacity = 16;
  while (capacity < 2 * slots) capacity *= 2;
  // Positions depend on the table size, so every existing slot is placed again after the reset; a
  // smaller request leaves the table as it is.
  if (capacity > table_.size()) {
    table_.assign(capacity, 0);
    for (size_t slot = 0; slot < hashes_.size(); ++slot) place(slot);
  }
}

void IdSlots::clear() {
  // Swapping with empties releases the memory itself.
  std::vector<char>().swap(fields_);
  std::unordered_map<size_t, std::string>().swap(long_);
  std::vector<uint32_t>().swap(hashes_);
  std::vector<uint32_t>().swap(table_);
}

std::string_view IdSlots::id(size_t slot) const {
  const char* f = fields_.data() + slot * FIELD;
  const auto length = static_cast<unsigned char>(f[0]);
  if (length == LONG) return long_.at(slot);
  return {f + 1, length};
}

std::optional<size_t> IdSlots::find(std::string_view id) const {
  // After clear the table is empty and its mask would wrap around.
  if (table_.empty()) return std::nullopt;
  const uint32_t h = hash_of(id);
  const size_t mask = table_.size() - 1;
  for (size_t p = h & mask;; p = (p + 1) & mask) {
    const uint32_t entry = table_[p];
    // An empty position ends the probe, because remove shifts entries back so no id lies past a
    // gap from its home.
    if (entry == 0) return std::nullopt;
    const size_t slot = entry - 1;
    if (hashes_[slot] == h && this->id(slot) == id) return slot;
  }
}

void IdSlots::place(size_t slot) {
  const size_t mask = table_.size() - 1;
  size_t p = hashes_[slot] & mask;
  while (table_[p] != 0) p = (p + 1) & mask;
  table_[p] = static_cast<uint32_t>(slot + 1);
}

void IdSlots::grow() {
  // Grows once one more slot would pass half the table: at 16 positions, 7 slots give 16 and stay,
  // 8 give 18 and double to 32.
  if (2 * (hashes_.size() + 1) <= table_.size()) return;
  table_.assign(std::max<size_t>(16, table_.size() * 2), 0);
  for (size_t slot = 0; slot < hashes_.size(); ++slot) place(slot);
}

bool IdSlots::push_back(std::string_view id) {
  // Called before the probe, since it can change the table and its mask.
  grow();
  const uint32_t h = hash_of(id);
  const size_t mask = table_.size() - 1;
  size_t p = h & mask;
  // One walk: the id if it is there, else the first free place.
  for (; table_[p] != 0; p = (p + 1) & mask) {
    const size_t slot = table_[p] - 1;
    if (hashes_[slot] == h && this->id(slot) == id) return false;
  }
  const size_t slot = hashes_.size();
  // The new field starts zeroed, so bytes past a short id are always zero when field() copies it.
  fields_.resize(fields_.size() + FIELD, 0);
  char* f = fields_.data() + slot * FIELD;
  if (id.size() <= MAX_SHORT) {
    f[0] = static_cast<char>(id.size());
    std::memcpy(f + 1, id.data(), id.size());
  } else {
    // LONG is 255, above MAX_SHORT (47), so no inline length reads as it.
    f[0] = static_cast<char>(LONG);
    long_.emplace(slot, std::string(id));
  }
  hashes_.push_back(h);
  // p is the free position where the duplicate walk stopped.
  table_[p] = static_cast<uint32_t>(slot + 1);
  return true;
}

bool IdSlots::assign(std::vector<char> fields, size_t count,
                     std::unordered_map<size_t, std::string> long_ids) {
  clear();
  if (fields.size() != count * FIELD) return false;
  fields_ = std::move(fields);
  long_ = std::move(long_ids);
  size_t long_fields = 0;
  hashes_.resize(count);
  size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  table_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t slot = 0; slot < count; ++slot) {
    const char* f = fields_.data() + slot * FIELD;
    const auto length = static_cast<unsigned char>(f[0]);
    const bool aside = length == LONG;
    if (aside) ++long_fields;
    const auto kept = aside ? long_.find(slot) : long_.end();
    // Each id has one form: an inline length above 47, or a LONG field with no kept id or with one
    // short enough to fit inline, is refused.
    if ((length > MAX_SHORT && !aside) ||
        (aside && (kept == long_.end() || kept->second.size() <= MAX_SHORT))) {
      clear();
      return false;
    }
    const std::string_view id = aside ? std::string_view(kept->second) : std::string_view{f + 1, length};
    const uint32_t h = hash_of(id);
    hashes_[slot] = h;
    size_t p = h & mask;
    for (; table_[p] != 0; p = (p + 1) & mask) {
      const size_t other = table_[p] - 1;
      if (hashes_[other] == h && this->id(other) == id) {
        clear();
        return false;
      }
    }
    table_[p] = static_cast<uint32_t>(slot + 1);
  }
  // Kept ids for slots not marked LONG leave this count short of long_.size().
  if (long_fields != long_.size()) {
    clear();
    return false;
  }
  return true;
}

// The slot must be in the table; the loop has no empty-position stop.
size_t IdSlots::position_of(size_t slot) const {
  const size_t mask = table_.size() - 1;
  for (size_t p = hashes_[slot] & mask;; p = (p + 1) & mask)
    if (table_[p] == slot + 1) return p;
}

void IdSlots::remove(size_t at) {
  const size_t last = hashes_.size() - 1;
  // Out of the table, shifting back what followed it so that every entry stays reachable from its home.
  const size_t mask = table_.size() - 1;
  size_t hole = position_of(at);
  table_[hole] = 0;
  for (size_t p = (hole + 1) & mask; table_[p] != 0; p = (p + 1) & mask) {
    const size_t home = hashes_[table_[p] - 1] & mask;
    // Moves back when its home does not lie in (hole, p].
    if (((p - home) & mask) >= ((p - hole) & mask)) {
      table_[hole] = table_[p];
      table_[p] = 0;
      hole = p;
    }
  }
  if (at != last) {
    // The last slot keeps its position, since its hash moves with it; only the stored slot number
    // changes.
    table_[position_of(last)] = static_cast<uint32_t>(at + 1);
    std::memcpy(fields_.data() + at * FIELD, fields_.data() + last * FIELD, FIELD);
    hashes_[at] = hashes_[last];
    if (auto moved = long_.find(last); moved != long_.end()) {
      long_[at] = std::move(moved->second);
      long_.erase(last);
    } else {
      long_.erase(at);
    }
  } else {
    long_.erase(at);
  }
  hashes_.pop_back();
  fields_.resize(fields_.size() - FIELD);
}

void IdSlots::field(size_t slot, char* out) const {
  // out must hold FIELD bytes.
  std::memcpy(out, fields_.data() + slot * FIELD, FIELD);
}

}  // namespace mnemix::litevectors
