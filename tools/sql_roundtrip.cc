// sql-roundtrip --dialect NAME [--lines] [FILE]: parses one SQL statement (FILE or standard
// input) with the dialect's grammar and prints it back. Exit 0 on success, 1 on a parse error
// (its text is printed), 2 on a usage error or an unknown dialect. With --lines every line of
// the input is one statement, and each gives one line of output: "ok", a tab and the printed
// text, or "error", a tab and the error text (exit 0 unless the input cannot be read), so a
// test can run a whole corpus through one process.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "quorvel-core/sql/dialect.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"

namespace {

int usage() {
  std::cerr << "usage: sql-roundtrip --dialect NAME [--lines] [FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dialect_name, file;
  bool have_dialect = false;
  bool lines = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lines") {
      lines = true;
    } else if (arg == "--dialect" && i + 1 < argc) {
      dialect_name = argv[++i];
      have_dialect = true;
    } else if (arg.rfind("--dialect=", 0) == 0) {
      dialect_name = arg.substr(10);
      have_dialect = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return usage();
    } else if (file.empty()) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (!have_dialect) return usage();
  const auto dialect = quorvel::sql::SqlDialectName::from_str(dialect_name);
  if (!dialect) {
    std::cerr << "unknown dialect: " << dialect_name << "\n";
    return 2;
  }
  std::string sql;
  if (file.empty() || file == "-") {
    sql.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << file << "\n";
      return 2;
    }
    sql.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (lines) {
    std::istringstream in(sql);
    std::string line;
    while (std::getline(in, line)) {
      auto one = quorvel::sql::parse_query_with_dialect(line, *dialect);
      if (one) {
        std::cout << "ok\t" << quorvel::sql::render_statement(one.value()) << "\n";
      } else {
        std::cout << "error\t" << one.error().to_string() << "\n";
      }
    }
    return 0;
  }
  auto parsed = quorvel::sql::parse_query_with_dialect(sql, *dialect);
  if (!parsed) {
    std::cout << parsed.error().to_string() << "\n";
    return 1;
  }
  std::cout << quorvel::sql::render_statement(parsed.value()) << "\n";
  return 0;
}
