#include "redact/redact.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/crypto.hpp"
#include "common/regex.hpp"
#include "redact/redact_parts.hpp"
#include "redact/rules.hpp"
#include "redact/scanner.hpp"

namespace mnemix {
namespace {

using redaction::MARKER_OPEN;
using redaction::Rule;
using redaction::scratch;
using redaction::Span;
using redaction::UNSCANNED;

std::mutex key_mutex;
std::shared_ptr<const std::string> tag_key;

std::shared_ptr<const std::string> current_key() {
  std::lock_guard lock(key_mutex);
  if (!tag_key) tag_key = std::make_shared<const std::string>(random_bytes(32));
  return tag_key;
}

using Key = std::shared_ptr<const std::string>;

// The marker of one secret, appended to `out`. Its tag, the first four bytes of the secret's HMAC-SHA256
// under the key, tells two values apart without saying anything about them. Each thread prepares the key
// once, and again when it changes.
void append_marker(std::string& out, const char* kind, std::string_view secret, const Key& key) {
  struct Prepared {
    Key key;
    std::optional<HmacSha256> mac;
  };
  thread_local Prepared prepared;
  if (prepared.key != key) {
    prepared.mac.emplace(*key);
    prepared.key = key;
  }
  unsigned char mac[32];
  prepared.mac->sign(secret, mac);
  static constexpr char kHex[] = "0123456789abcdef";
  out += MARKER_OPEN;
  out += kind;
  out += '#';
  for (int i = 0; i < 4; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  out += ']';
}

// The secrets of one pass, overlapping ones merged: the union goes, named by the secret that covers most of
// it (of two alike, by the earlier rule) unless that is a value named only "secret" for its name and another
// says what it is: a token beside its name is named by its shape, a header's credentials by the header. A
// secret that would cut into a marker is none: markers are never nested.
std::vector<Span> merged_secrets(std::string_view text, const RedactionOptions& options,
                                 Regex::Scratch& scratch) {
  const auto markers = redaction::markers_in(text);
  std::vector<Span> spans = redaction::scan_secrets(text, markers, options, scratch);
  if (!markers.empty()) {
    std::erase_if(spans, [&](const Span& s) {
      auto m = std::upper_bound(markers.begin(), markers.end(), s.begin,
                                [](size_t at, const auto& marker) { return at < marker.second; });
      for (; m != markers.end() && m->first < s.end; ++m)
        if (s.begin > m->first || s.end < m->second) return true;
      return false;
    });
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::vector<Span> merged;
  Span best{};  // of the spans merged into the last one, the one that names it
  auto names = [](const Span& s, const Span& than) {
    const bool generic = std::string_view(s.kind) == "secret",
               than_generic = std::string_view(than.kind) == "secret";
    if (generic != than_generic) return than_generic;
    const size_t a = s.end - s.begin, b = than.end - than.begin;
    return a != b ? a > b : s.rank < than.rank;
  };
  for (const Span& s : spans) {
    if (!merged.empty() && s.begin < merged.back().end) {
      Span& m = merged.back();
      m.end = std::max(m.end, s.end);
      if (s.kind == UNSCANNED || m.kind == UNSCANNED) {
        m.kind = UNSCANNED;
      } else if (names(s, best)) {
        best = s;
        m.kind = s.kind;
        m.rank = s.rank;
      }
    } else {
      merged.push_back(s);
      best = s;
    }
  }
  return merged;
}

// One pass: the secrets of `text`, replaced by markers.
RedactionResult redact_once(std::string_view text, const RedactionOptions& options, Regex::Scratch& scratch,
                            const Key& key) {
  const std::vector<Span> merged = merged_secrets(text, options, scratch);
  if (merged.empty()) return {std::string(text), false};
  RedactionResult result;
  result.removed = true;
  result.text.reserve(text.size());
  size_t kept = 0;
  for (const Span& s : merged) {
    result.text.append(text.substr(kept, s.begin - kept));
    append_marker(result.text, s.kind, text.substr(s.begin, s.end - s.begin), key);
    kept = s.end;
  }
  result.text.append(text.substr(kept));
  return result;
}

}  // namespace

RedactionResult redact_sensitive_content(std::string_view input, const RedactionOptions& options) {
  const std::shared_ptr<const std::string> key = current_key();
  RedactionResult result = redact_once(input, options, scratch(), key);
  // A secret that only shows once another is gone (a value beside a marker) goes in a second pass, so the
  // text that is kept holds nothing the redactor knows.
  for (int round = 0; result.removed && round < 3; ++round) {
    RedactionResult again = redact_once(result.text, options, scratch(), key);
    if (!again.removed) break;
    result.text = std::move(again.text);
  }
  return result;
}

std::string redacted_project_name(std::string_view name) {
  return redact_sensitive_content(name).text;
}

namespace {

// The value given to a field named `name`, as a redacted text: when the name says it holds a secret
// (api_key, DB_PASSWORD, "auth") the whole value is one unless it is a reference, a stand-in or prose, as in
// a configuration file; otherwise the value's own secrets are removed.
RedactionResult redact_named_value(std::string_view name, std::string_view value) {
  if (!redaction::named_value_is_secret(name, value)) return redact_sensitive_content(value);
  const std::shared_ptr<const std::string> key = current_key();
  RedactionResult result{std::string(), true};
  append_marker(result.text, "secret", value, key);
  return result;
}

}  // namespace

bool redact_json_texts(nlohmann::ordered_json& value) {
  bool removed = false;
  if (value.is_string()) {
    RedactionResult r = redact_sensitive_content(value.get_ref<const std::string&>());
    if (r.removed) value = std::move(r.text), removed = true;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      nlohmann::ordered_json& item = it.value();
      if (item.is_string() || item.is_number()) {
        const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
        RedactionResult r = redact_named_value(it.key(), text);
        if (r.removed) item = std::move(r.text), removed = true;
      } else {
        removed = redact_json_texts(item) || removed;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) removed = redact_json_texts(item) || removed;
  }
  return removed;
}

void set_redaction_key(std::string key) {
  auto value = std::make_shared<const std::string>(std::move(key));
  std::lock_guard lock(key_mutex);
  tag_key = std::move(value);
}

std::string without_redaction_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at; (at = text.find(MARKER_OPEN)) != std::string_view::npos;) {
    const size_t kind_begin = at + MARKER_OPEN.size();
    const size_t close = text.find(']', kind_begin);
    if (close == std::string_view::npos) break;
    const size_t tag_mark = std::min(text.find('#', kind_begin), close);
    out.append(text.substr(0, tag_mark));
    out += ']';
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

bool same_apart_from_redactions(std::string_view a, std::string_view b) {
  return without_redaction_tags(a) == without_redaction_tags(b);
}

namespace redaction {

const std::vector<const Rule*>& all_rules() {
  static const std::vector<const Rule*> rules = [] {
    std::vector<const Rule*> out;
    for (std::span<const Rule> part : {token_rules(), labelled_rules()})
      for (const Rule& r : part) out.push_back(&r);
    return out;
  }();
  return rules;
}

std::vector<Span> find_secrets(std::string_view text, const RedactionOptions& options) {
  return merged_secrets(text, options, scratch());
}

}  // namespace redaction

}  // namespace mnemix
