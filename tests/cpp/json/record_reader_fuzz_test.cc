/*
 * Checks the plain syntax validation of RecordReader against nlohmann::json. It mutates valid seed
 * documents using a fixed-seed generator, so every run tries the same sequence of documents.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvel-core/json/record_reader.h"

namespace quorvel::json {
namespace {

// A document counts as accepted only if one whole value is consumed and finish() then succeeds, so
// trailing text is rejected.
bool reader_accepts(const std::string& text) {
  RecordReader r(text);
  return r.skip_value() && r.finish();
}

// Mutated documents are accepted exactly when an independent JSON parser accepts them, and
// reading never runs past the text (the sanitiser builds would catch that).
TEST(RecordReaderFuzzTest, AgreesWithAnIndependentParserOnMutatedDocuments) {
  const std::string seeds[] = {
      R"({"dialect": "duckdb", "tables": {"t": {"columns": ["a", "b\"c"], "row_count": 12}}, "x": [1.5e3, -0, true, null]})",
      R"(["postgres", null, [], {"t": [["a"]]}, [["t", "a"]], [{"name": "f", "aliases": ["g"]}]])",
      R"({"a": {"b": {"c": [[], {}, "\u00e9\n", 0.25, -12, 1E+2]}}})",
  };
  // Edits draw only from JSON punctuation, digits, literal letters, whitespace and escape
  // characters, so mutants stay close to valid JSON.
  const std::string alphabet = "{}[]\",:0123456789-+.eEtrufalsn \\/u\t\n";
  // The fixed seed makes any reported document reproducible.
  std::mt19937 rng(12345);
  int disagreements = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[round % 3];
    // Each round makes one to three edits, each an insert, delete or overwrite at a position up to
    // one past the end. Delete and overwrite do nothing at that end position.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng() % (doc.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: doc.insert(doc.begin() + static_cast<long>(pos), c); break;
        case 1:
          if (pos < doc.size()) doc.erase(pos, 1);
          break;
        default:
          if (pos < doc.size()) doc[pos] = c;
      }
    }
    const bool ours = reader_accepts(doc);
    const bool theirs = nlohmann::json::accept(doc);
    if (ours != theirs) {
      ++disagreements;
      ADD_FAILURE() << "document: " << doc << " ours=" << ours << " reference=" << theirs;
      // Stops after six reported disagreements to keep the failure output short.
      if (disagreements > 5) return;
    }
  }
}

}  // namespace
}  // namespace quorvel::json
