// Similar pairs from the vector store, and their classification as conflict, redundancy or related.
#include <set>
#include <unordered_map>

#include "services/audit/audit_service.hpp"

namespace mnemix {

std::vector<SimilarPair> AuditService::find_similar_pairs(const std::vector<StoredMemoryRecord>& memories) {
  std::vector<SimilarPair> pairs;
  // Keys store the smaller id first, so a pair found from both of its memories is recorded only
  // once.
  std::set<std::pair<std::string, std::string>> seen;
  // The store is connected once, before any search.
  vector_store_->connect();
  std::unordered_map<std::string, const StoredMemoryRecord*> id_to_mem;
  for (const auto& m : memories) id_to_mem[m.id] = &m;  // the later memory of a repeated id
  for (const auto& m : memories) {
    // A memory without an embedding id is not searched. It can still become the second member of a
    // pair when another memory's search returns it.
    if (!m.embedding_id || m.embedding_id->empty()) continue;
    check_stop();  // outside the try, which keeps a failing search to this memory
    try {
      // Each search returns at most 8 neighbours above the similarity threshold. Hits whose ids
      // are not in memories, such as ones outside the fetched scope, are skipped just below.
      auto hits = vector_store_->find_similar(
          FindSimilarOptions{.memory_id = m.id, .limit = 8, .threshold = audit::SIMILARITY_THRESHOLD});
      for (const auto& hit : hits) {
        if (hit.id == m.id) continue;
        auto other = id_to_mem.find(hit.id);
        if (other == id_to_mem.end()) continue;
        // The first memory to find the pair becomes a, and its search supplies the similarity.
        auto key = m.id < hit.id ? std::make_pair(m.id, hit.id) : std::make_pair(hit.id, m.id);
        if (!seen.insert(key).second) continue;
        pairs.push_back({m, *other->second, hit.similarity});
      }
    } catch (const std::exception&) {
      // A failing search costs only this memory's neighbours.
    }
  }
  return pairs;
}

std::optional<PairClassification> AuditService::classify_pair_heuristic(const StoredMemoryRecord& a,
                                                                        const StoredMemoryRecord& b,
                                                                        double similarity,
                                                                        bool conservative) {
  // The overlap of content tokens feeds the redundancy tests below.
  double overlap =
      audit::overlap_coefficient(audit::content_tokens(a.content), audit::content_tokens(b.content));
  // The conflict test runs first and wins regardless of memory type. Its confidence clamps
  // similarity into [0.8, 0.95]: 0.7 gives 0.8, 0.9 stays 0.9, and 0.99 gives 0.95.
  if (audit::looks_conflicting(a.content, b.content))
    return PairClassification{"conflict", "high", std::max(0.8, std::min(similarity, 0.95)),
                              "Similar memories appear to contain contradictory guidance.",
                              "Review both entries and archive the superseded or incorrect memory."};
  bool same_type = a.memory_type == b.memory_type;
  bool strong_vector_match = similarity >= 0.86 && overlap >= 0.2;
  // Redundancy requires the same memory type and one of two tests. For example, similarity 0.82
  // with overlap 0.3 fails the strong test (0.82 < 0.86). It passes the shared-terms test only
  // when not conservative, because 0.3 is at least 0.28 but below 0.34.
  bool shared_terms_match = similarity >= 0.8 && overlap >= (conservative ? 0.34 : 0.28);
  if (same_type && (strong_vector_match || shared_terms_match))
    return PairClassification{"redundancy", "medium", similarity, "", ""};
  return std::nullopt;
}

// Both contents go in whole, without the cut the batch prompts apply.
std::string AuditService::pair_prompt(const StoredMemoryRecord& a, const StoredMemoryRecord& b) {
  return "Classify the relationship between these two memory entries as one of:\n"
         "- conflict: they directly contradict each other\n"
         "- redundancy: they say substantially the same thing\n"
         "- related: similar topic but distinct, keep both\n"
         "\n"
         "Memory A:\n" +
         a.content +
         "\n"
         "\n"
         "Memory B:\n" +
         b.content +
         "\n"
         "\n"
         "Respond in JSON only:\n"
         "{\"category\": \"conflict|redundancy|related\", \"confidence\": 0.0-1.0, \"finding\": "
         "\"one sentence\", \"suggested_fix\": \"one sentence\"}";
}

PairClassification AuditService::classify_pair(const StoredMemoryRecord& a, const StoredMemoryRecord& b,
                                               double similarity) {
  // The strict heuristic runs first, so only pairs it cannot decide spend a model call.
  if (auto decided = classify_pair_heuristic(a, b, similarity, true)) return *decided;
  const std::string prompt = pair_prompt(a, b);
  // This is the answer for every failure path: related, with confidence 0.
  const PairClassification related{"related", "high", 0.0, "", ""};
  try {
    Json answer = generate_json(prompt);
    if (!answer.is_object()) throw std::runtime_error("pair classification returned no JSON object");
    std::string category = "related";
    if (auto it = answer.find("category"); it != answer.end() && it->is_string()) {
      const std::string& c = it->get_ref<const std::string&>();
      // Any category other than conflict or redundancy, including a missing one, counts as
      // related.
      if (c == "conflict" || c == "redundancy") category = c;
    }
    if (category == "related") {
      // When the model says related, the looser overlap bar of 0.28 gets a second chance to
      // classify the pair before the reply is used.
      if (auto second = classify_pair_heuristic(a, b, similarity, false)) return *second;
    }
    // These defaults remain when the reply omits confidence, finding or suggested_fix.
    PairClassification out{category, "high", 0.75, "Similar memory entries detected.",
                           "Review and archive the duplicate."};
    if (auto it = answer.find("confidence"); it != answer.end()) {
      auto v = audit::reply_number(*it);
      // A confidence that is present but unreadable throws, so the whole answer falls back to
      // related.
      if (!v) throw std::runtime_error("pair classification confidence is not a number");
      out.confidence = *v;
    }
    if (auto it = answer.find("finding"); it != answer.end()) out.finding = audit::reply_text(*it);
    if (auto it = answer.find("suggested_fix"); it != answer.end())
      out.suggested_fix = audit::reply_text(*it);
    return out;
  } catch (const AuditStopped&) {
    throw;
  } catch (const std::exception&) {
    return related;
  }
}

}  // namespace mnemix
