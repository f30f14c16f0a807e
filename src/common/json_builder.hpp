#pragma once
// The value of a JSON text built from the reader's events without the library's own builder, which looks
// each key of an object up among all before it (90,000 keys: 20 seconds): an object's members are appended
// in the order they come, and its repeated keys folded once when it closes. Private to json_text.cpp.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace mnemix::json_detail {

// `Watch(depth, event, key)` sees the start and end of every container and every key (`key` is empty for
// the other events), with the depths the library's callback reader gives: a container's start and end at the
// number of containers open around it, a key at that number with its own object counted. It may throw to
// stop the read.
template <typename Watch>
class LinearBuilder {
 public:
  LinearBuilder(Json& root, Watch& watch) : root_(root), watch_(watch) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object(), Json::parse_event_t::object_start); }
  bool start_array(std::size_t) { return open(Json::array(), Json::parse_event_t::array_start); }
  bool end_object() {
    watch_(static_cast<int>(open_.size()) - 1, Json::parse_event_t::object_end, NO_KEY);
    fold_repeated_keys(open_.back()->template get_ref<Json::object_t&>());
    open_.pop_back();
    return true;
  }
  bool end_array() {
    watch_(static_cast<int>(open_.size()) - 1, Json::parse_event_t::array_end, NO_KEY);
    open_.pop_back();
    return true;
  }

  bool key(Json::string_t& key) {
    watch_(static_cast<int>(open_.size()), Json::parse_event_t::key, key);
    key_ = std::move(key);
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  inline static const std::string NO_KEY;
  // Objects this small look a repeated key up as it comes; larger ones fold their repeated keys once they
  // close.
  static constexpr std::size_t FOLDED_FROM = 16;

  bool open(Json container, Json::parse_event_t event) {
    watch_(static_cast<int>(open_.size()), event, NO_KEY);
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  // Puts `value` where the text places it and answers where it now is; containers are only appended to while
  // they are the innermost open one, so the places of the open ones stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.template get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = top.template get_ref<Json::object_t&>();
    if (members.size() < FOLDED_FROM)
      for (auto& member : members)
        if (member.first == key_) {
          member.second = std::move(value);
          return &member.second;
        }
    members.Container::emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  // A key given twice keeps its first place and takes the last value, as the library's own reader does.
  static void fold_repeated_keys(Json::object_t& members) {
    if (members.size() <= FOLDED_FROM) return;
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto at = [&](std::size_t i) -> auto& {
      return members.begin()[i];
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return at(a).first < at(b).first; });
    std::vector<bool> dropped(members.size(), false);
    bool any = false;
    // Within a run of one key the places ascend: the run's first place takes each later value in turn.
    for (std::size_t i = 1, run = 0; i < order.size(); ++i) {
      if (at(order[i]).first != at(order[run]).first) {
        run = i;
        continue;
      }
      at(order[run]).second = std::move(at(order[i]).second);
      dropped[order[i]] = true;
      any = true;
    }
    if (!any) return;
    Json::object_t kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
      if (!dropped[i]) kept.Container::emplace_back(at(i).first, std::move(at(i).second));
    members.swap(kept);
  }

  Json& root_;
  Watch& watch_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace mnemix::json_detail
