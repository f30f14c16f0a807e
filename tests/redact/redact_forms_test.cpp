// The redactor over generated secrets in every form agents paste them, and over text about secrets that holds
// none. Each seed draws fresh values, so no case depends on a value the forms were written against.
#include <gtest/gtest.h>

#include <string>

#include "redact/redact.hpp"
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
      // Each marker names the form's kind: the rule meant for it took the secret, not another that only
      // looks alike.
      for (size_t at = r.text.find("[REDACTED:"); at != std::string::npos;
           at = r.text.find("[REDACTED:", at + 1)) {
        const size_t kind = at + 10, end = r.text.find_first_of("#]", kind);
        EXPECT_EQ(r.text.substr(kind, end - kind), form.kind) << form.family << ": " << r.text;
      }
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

// A token wrapped over lines loses every piece, however its pieces are laid out, and the word on the line
// after its last piece stays: it is text, not more of the token.
TEST(RedactForms, AWrappedTokenLosesEveryPieceAndNothingAfterIt) {
  const std::string gh = "ghp_NqVwYS81VP7Hb1DX8pPd5khxE3pyIgKpaUnA";
  const std::string gl = "glpat-rl63XykWZeiNNCiia3an";
  const std::string aws = "AKIAGXSC3FNVXJVRFTUT";
  struct Case {
    std::string text, first, second, after;
  };
  const Case cases[] = {
      {"token " + gh.substr(0, 20) + "\n" + gh.substr(20) + "\ndone", gh.substr(0, 20), gh.substr(20),
       "\ndone"},
      {"token " + gh.substr(0, 20) + "\n    " + gh.substr(20) + "\nDone", gh.substr(0, 20), gh.substr(20),
       "\nDone"},
      {"GL " + gl.substr(0, 12) + "\n" + gl.substr(12) + "\nDone", gl.substr(0, 12), gl.substr(12), "\nDone"},
      {"key " + aws.substr(0, 10) + "\r\n" + aws.substr(10) + "\r\nDone here", aws.substr(0, 10),
       aws.substr(10), "\r\nDone here"},
  };
  for (const Case& c : cases) {
    const RedactionResult r = redact_sensitive_content(c.text);
    EXPECT_EQ(r.text.find(c.first), std::string::npos) << c.text << "\n  -> " << r.text;
    EXPECT_EQ(r.text.find(c.second), std::string::npos) << c.text << "\n  -> " << r.text;
    EXPECT_TRUE(r.text.ends_with(c.after)) << c.text << "\n  -> " << r.text;
  }
}

// A secret that ends a long line takes the next line only when that line can be nothing but more of it:
// a piece of its alphabet, mixed as a token is, no longer than its line. A setting, a constant's name, a
// word, a number or an indented line after it is text; after a shorter piece the secret has ended.
TEST(RedactForms, OnlyMoreOfAWrappedSecretFollowsIt) {
  const std::string head = "API_SECRET=Qm9vdHN0cmFwS2V5Rm9yVGhlQnVpbGRlcjQ3NjE4OTIwMzU2Nzg5";
  const std::string piece = "Zk3JqW9xL2mN7vB4";
  struct Case {
    std::string next;
    bool taken;
  };
  const Case cases[] = {
      {piece, true},
      {piece + "\"", true},
      {"DATABASE_HOST=db.internal", false},
      {"DB_HOST_2", false},
      {"orders_prod_1", false},
      {"Done", false},
      {"5432", false},
      {"  " + piece, false},
      {piece + " and more", false},
      {piece + piece + piece + piece, false},  // longer than the secret's line
      {piece + "\",", true},
      {"TExternalAssembler", false},
      {"asn1_der_decoding_startEnd", false},
      {"be2of5industrial, be2of5interleaved, be2of5matrix,", false},
      {"sfoForceAscending,         // In ORDER BY, explicitly write ASC", false},
  };
  for (const Case& c : cases) {
    const std::string text = head + "\n" + c.next + "\ndone";
    const RedactionResult r = redact_sensitive_content(text);
    EXPECT_EQ(r.text.find(head.substr(11)), std::string::npos) << text;
    EXPECT_EQ(r.text.find(c.next) == std::string::npos, c.taken) << text << "\n  -> " << r.text;
    EXPECT_TRUE(r.text.ends_with("\ndone")) << r.text;
  }
  // After base64, a name and its operator are no piece and its padding.
  const std::string base64 = "export AWS_SECRET_ACCESS_KEY=4lGFWduTCgDDPa0W7VXV2e/YrJ4zNabi8sunrUaT\n";
  for (const std::string next : {"win2kpath=", "ssl_ciphers="}) {
    const std::string out = redact_sensitive_content(base64 + next + "\n").text;
    EXPECT_TRUE(out.ends_with("]\n" + next + "\n")) << out;
  }
  // A short line is not one a terminal wraps; a piece after a shorter one is not more of the secret.
  const std::string short_line = "K=Zk3JqW9xL2mN7vB4Qm9v\n" + piece + "\n";
  EXPECT_NE(redact_sensitive_content(short_line).text.find(piece), std::string::npos);
  const std::string after_short = head + "\n" + piece + "\n" + piece + "\n";
  const std::string out = redact_sensitive_content(after_short).text;
  EXPECT_TRUE(out.ends_with("]\n" + piece + "\n")) << out;
}

}  // namespace
}  // namespace mnemix
