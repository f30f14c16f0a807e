// The redactor over generated secrets in every form agents paste them, and over text about secrets that holds
// none. Each seed draws fresh values, so no case depends on a value the forms were written against.
#include <gtest/gtest.h>

#include <string>

#include "host/redact.hpp"
#include "support/secret_forms.hpp"

namespace mnemix {
namespace {

TEST(RedactForms, EveryGeneratedFormLosesItsSecret) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    const auto forms = testing::generated_secret_forms(seed);
    ASSERT_GE(forms.size(), 150u);
    size_t kept_out = 0;
    for (const auto& form : forms) {
      const RedactionResult r = redact_sensitive_content(form.text);
      bool clean = r.removed;
      for (const auto& secret : form.secrets) {
        EXPECT_EQ(r.text.find(secret), std::string::npos)
            << "seed " << seed << ", " << form.family << ": " << form.text << "\n  -> " << r.text;
        clean = clean && r.text.find(secret) == std::string::npos;
      }
      EXPECT_TRUE(r.removed) << form.family;
      // What is stored holds nothing that a second pass would take.
      EXPECT_EQ(redact_sensitive_content(r.text).text, r.text) << form.family << ": " << r.text;
      kept_out += clean ? 1 : 0;
    }
    EXPECT_EQ(kept_out, forms.size()) << "seed " << seed;
  }
}

TEST(RedactForms, TalkAboutSecretsIsKept) {
  for (const std::string& text : testing::ordinary_secret_talk()) {
    const RedactionResult r = redact_sensitive_content(text);
    EXPECT_EQ(r.text, text);
    EXPECT_FALSE(r.removed) << text;
  }
}

}  // namespace
}  // namespace mnemix
