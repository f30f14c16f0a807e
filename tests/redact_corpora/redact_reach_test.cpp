// The redactor's reach on forms its own tables do not hold (tests/support/held_out_forms), with values drawn
// fresh at every run: no value may reach the output, and every marker must be whole and stand for the secret
// alone. lists/known_reach_misses names the forms missed today (a marker problem as "<form> (marker)"). The
// run prints its seed; MNEMIX_REACH_SEED=<seed> draws the same values again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "redact/redact.hpp"
#include "redact_corpora/corpora_path.hpp"
#include "support/held_out_forms.hpp"
#include "support/known_failures.hpp"
#include "support/redaction_markers.hpp"

namespace mnemix {
namespace {

// The seeds of this run: the one asked for, or a fresh one and the few after it. Shrinking or recording a
// list takes many, so that a form missed for some values only stays listed.
std::vector<uint64_t> seeds() {
  if (const char* s = std::getenv("MNEMIX_REACH_SEED")) return {std::strtoull(s, nullptr, 10)};
  const bool editing =
      std::getenv("MNEMIX_SHRINK_KNOWN_FAILURES") || std::getenv("MNEMIX_RECORD_KNOWN_FAILURES");
  const uint64_t first = std::random_device()() % 1000000;
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < (editing ? 40u : 3u); ++i) out.push_back(first + i);
  return out;
}

TEST(RedactReach, HeldOutFormsLoseTheirSecrets) {
  testing::KnownFailures known(testing::corpora_path("lists/known_reach_misses.txt"));
  for (const uint64_t seed : seeds()) {
    const auto forms = testing::held_out_forms(seed);
    ASSERT_GE(forms.size(), 300u);
    std::set<std::string> names;
    std::map<std::string, std::pair<size_t, size_t>> by_family;  // kept out, forms
    size_t kept_out = 0;
    for (const auto& form : forms) {
      ASSERT_TRUE(names.insert(form.name).second) << "two forms named " << form.name;
      const RedactionResult r = redact_sensitive_content(form.text);
      bool leaked = false;
      for (const auto& s : form.secrets) leaked = leaked || r.text.find(s) != std::string::npos;
      ++by_family[form.family].second;
      by_family[form.family].first += leaked ? 0 : 1;
      kept_out += leaked ? 0 : 1;
      if (!known.check(form.name, leaked))
        EXPECT_FALSE(leaked) << "seed " << seed << ", " << form.name << ":\n"
                             << form.text << "\n  ->\n"
                             << r.text;
      if (leaked) continue;
      const auto problems =
          testing::secret_marker_problems(form.text, r.text, {form.secrets, form.keep, form.kind});
      if (known.check(form.name + " (marker)", !problems.empty())) continue;
      for (const auto& p : problems)
        ADD_FAILURE() << "seed " << seed << ", " << form.name << ": " << p << "\n"
                      << form.text << "\n  ->\n"
                      << r.text;
    }
    std::cout << "held-out forms kept out: " << kept_out << " of " << forms.size() << " (seed " << seed
              << ")";
    for (const auto& [family, counts] : by_family)
      std::cout << "; " << family << " " << counts.first << "/" << counts.second;
    std::cout << "\n";
  }
  known.report();
}

}  // namespace
}  // namespace mnemix
