/*
 * Checks that embed_model_identity reduces a model id to a comparable key: it trims Unicode white
 * space, drops at most one leading provider prefix that ends in a hyphen, lower-cases, and keeps
 * only letters and numeric characters. It also checks that both refusal texts quote the raw ids
 * exactly as given.
 */
#include "services/litevectors/model_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mnemix {
namespace {

TEST(LitevectorsModelIdentity, NormalisesProviderPrefixCaseAndPunctuation) {
  // Each pair is a raw id and its expected identity. A prefix with nothing after its hyphen gives
  // an empty identity, while a bare prefix with no hyphen is kept as the model name itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nomic-embed-text", "nomicembedtext"},
      {" Ollama-Nomic-Embed-Text ", "nomicembedtext"},
      {"LMStudio-Nomic_Embed_Text", "nomicembedtext"},
      {"lm-studio-nomic-embed-text-v1.5", "nomicembedtextv15"},
      {"llama-server-bge-m3", "bgem3"},
      {"llamaserver-bge-m3", "bgem3"},
      {"llama-bge-m3", "bgem3"},
      {"ollama", "ollama"},
      {"ollama-", ""},
      {"ollama-llama-x", "llamax"},     // one prefix at most
      {"ollama/nomic", "ollamanomic"},  // no hyphen after the prefix
      {"nomic-embed-text:latest", "nomicembedtextlatest"},
      {"", ""},
      {"\t\n BGE-M3 \u3000", "bgem3"},              // Unicode white space trimmed
      {"Émbed-Ünï", "émbedünï"},                    // Unicode letters kept, lower-cased
      {"embed-\u0663\u00b2", "embed\u0663\u00b2"},  // Arabic-Indic digit and superscript two are numeric
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(embed_model_identity(input), expected) << input;
}

// The configured and observed texts differ only in how they name the new model's place in the
// settings.
TEST(LitevectorsModelIdentity, RefusalTextsQuoteTheRawIds) {
  EXPECT_EQ(
      configured_model_refusal("nomic-embed-text", "bge-m3"),
      "Mnemix's memories were embedded with 'nomic-embed-text', but the embedding model is now 'bge-m3'. "
      "Set the embedding model back to 'nomic-embed-text' "
      "(both installs sharing this data must use the same one).");
  // The recorded id keeps its mixed case in the text even though its identity matches the
  // lower-case spelling.
  EXPECT_EQ(
      observed_model_refusal("Nomic-Embed-Text", "bge-m3"),
      "Mnemix's memories were embedded with 'Nomic-Embed-Text', but Loomwright's embedding model is now "
      "'bge-m3'. Set Loomwright's Embedding default back to 'Nomic-Embed-Text' (both installs sharing this "
      "data must use the same one).");
}

}  // namespace
}  // namespace mnemix
