// sql-build-filter [FILE]: a development aid that shows the fail-closed kill filter the rewriter
// builds around a predicate. It reads one predicate expression (FILE or standard input), parses
// it the way constraints are read (DuckDB grammar, first projection item of "SELECT " + text),
// wraps it with quorvel_kill_pass_filter and prints the result, so the text can be run against a
// real database. Exit 0 on success, 1 when the text is no expression (the error text is
// printed), 2 on a usage error.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/render.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-' && std::string(argv[1]) != "-")) {
    std::cerr << "usage: sql-build-filter [FILE]\n";
    return 2;
  }
  std::string text;
  if (argc == 1 || std::string(argv[1]) == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto predicate = quorvel::sql::parse_projection_expr(text, quorvel::sql::constraint_dialect());
  if (!predicate) {
    std::cout << predicate.error().to_string() << "\n";
    return 1;
  }
  std::cout << quorvel::sql::render_expr(quorvel::sql::quorvel_kill_pass_filter(std::move(predicate.value()))) << "\n";
  return 0;
}
