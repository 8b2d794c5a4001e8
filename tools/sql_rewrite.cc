// sql-rewrite [--dialect NAME] [--catalog FILE] [--policy TEXT]... [--partial-push]
//             [--ui-edited-rows] [--ui-endpoint TEXT] [FILE]
//
// Rewrites one SQL statement (FILE or standard input) the way a planner does: a rewriter takes
// the catalog snapshot (when given) and registers each policy text in argument order, with
// validation, so the policies get the ids 0, 1, ...; then the statement goes through the
// rewrite pipeline with the options the flags set. Prints the SQL and a newline (exit 0). A
// rewrite error prints its text, a tab and its kind code (exit 1); a catalog or registration
// error prints the same (exit 3). A usage error exits 2.
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/dialect.h"

namespace {

using quorvel::diagnostics::ErrorKind;
using quorvel::diagnostics::RewriteError;

constexpr int kRewriteFailed = 1;
constexpr int kUsage = 2;
constexpr int kSetupFailed = 3;

int usage() {
  std::cerr << "usage: sql-rewrite [--dialect NAME] [--catalog FILE] [--policy TEXT]... [--partial-push]"
               " [--ui-edited-rows] [--ui-endpoint TEXT] [FILE]\n";
  return kUsage;
}

int report(const RewriteError& error, int code) {
  std::cout << error.to_string() << '\t' << error.kind_code() << '\n';
  return code;
}

std::optional<std::string> read_all(const std::string& file) {
  if (file.empty() || file == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> dialect_name, catalog_file, endpoint;
  std::vector<std::string> policies;
  bool partial_push = false, edited_rows = false;
  std::string file;
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--dialect" && has_value) {
      dialect_name = argv[++i];
    } else if (arg == "--catalog" && has_value) {
      catalog_file = argv[++i];
    } else if (arg == "--policy" && has_value) {
      policies.emplace_back(argv[++i]);
    } else if (arg == "--ui-endpoint" && has_value) {
      endpoint = argv[++i];
    } else if (arg == "--partial-push") {
      partial_push = true;
    } else if (arg == "--ui-edited-rows") {
      edited_rows = true;
    } else if ((!arg.empty() && arg[0] == '-' && arg != "-") || have_file) {
      return usage();
    } else {
      file = arg;
      have_file = true;
    }
  }

  quorvel::rewriter::RewriteOptions options;
  options.use_partial_push = partial_push;
  options.ui_edited_rows = edited_rows;
  options.ui_stream_endpoint = endpoint;
  if (dialect_name) {
    options.dialect = quorvel::sql::SqlDialectName::from_str(*dialect_name);
    if (!options.dialect) {
      std::cerr << "unknown dialect: " << *dialect_name << "\n";
      return kUsage;
    }
  }

  quorvel::rewriter::QuorvelRewriter rewriter;
  if (catalog_file) {
    const std::optional<std::string> text = read_all(*catalog_file);
    if (!text) {
      std::cerr << "cannot read " << *catalog_file << "\n";
      return kUsage;
    }
    auto snapshot = quorvel::policy::CatalogSnapshot::from_json(*text);
    if (!snapshot) {
      return report(RewriteError::catalog_with_context(ErrorKind::CatalogValidation, snapshot.error().text(),
                                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                    kSetupFailed);
    }
    rewriter.apply_catalog_snapshot(std::move(snapshot).value());
  }
  for (const std::string& text : policies) {
    auto policy = quorvel::policy::parse_policy_text(text);
    if (!policy) return report(RewriteError::policy_parse(std::move(policy).error()), kSetupFailed);
    auto registered = rewriter.register_validated_policy(std::move(policy).value());
    if (!registered) return report(registered.error(), kSetupFailed);
  }

  const std::optional<std::string> sql = read_all(file);
  if (!sql) {
    std::cerr << "cannot read " << file << "\n";
    return kUsage;
  }
  auto rewritten = rewriter.rewrite_with_options(*sql, std::move(options));
  if (!rewritten) return report(rewritten.error(), kRewriteFailed);
  std::cout << rewritten.value() << '\n';
  return 0;
}
