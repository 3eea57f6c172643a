// REFERENCE.md's tables of ops, events and variables against the code: the
// op tables themselves, the event names the daemon's sources build, and the
// HOLVAN_ variables the programs' sources name. A name on one side only fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/op_table.hpp"

namespace holvan {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = HOLVAN_SOURCE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

struct Table {
  std::vector<std::string> names;  // first cells, in order, quotes and backticks dropped
  bool found = false;
};

// The table right after the line `<!-- table: NAME -->` (blank lines between
// are allowed): its rows after the header and the separator.
Table reference_table(const std::vector<std::string>& lines, std::string_view name) {
  Table table;
  const std::string mark = "<!-- table: " + std::string(name) + " -->";
  size_t i = 0;
  while (i < lines.size() && trim(lines[i]) != mark) ++i;
  if (i == lines.size()) return table;
  table.found = true;
  for (++i; i < lines.size() && trim(lines[i]).empty(); ++i) {
  }
  for (size_t row = 0; i < lines.size() && trim(lines[i]).starts_with("|"); ++i, ++row) {
    if (row < 2) continue;  // header and separator
    const std::string line = trim(lines[i]);
    const size_t end = line.find('|', 1);
    std::string cell = trim(std::string_view(line).substr(1, end == std::string::npos ? std::string::npos : end - 1));
    std::string bare;
    for (char c : cell)
      if (c != '`' && c != '"') bare += c;
    table.names.push_back(bare);
  }
  return table;
}

// A C or C++ source line without its `//` comment (one outside a string or character literal).
std::string without_line_comment(const std::string& line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      return line.substr(0, i);
    }
  }
  return line;
}

bool has_extension(const fs::path& path, std::initializer_list<std::string_view> extensions) {
  const std::string ext = path.extension().string();
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return false;
}

struct SourceFile {
  fs::path path;  // relative to the source tree
  std::string code;  // comments dropped, lines kept
};

// Every file under `folders` with one of `extensions`, with `strip` applied to each line.
std::vector<SourceFile> source_files(std::initializer_list<std::string_view> folders,
                                     std::initializer_list<std::string_view> extensions,
                                     std::string (*strip)(const std::string&)) {
  std::vector<SourceFile> files;
  for (std::string_view folder : folders) {
    const fs::path root = kSourceDir / folder;
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || !has_extension(entry.path(), extensions)) continue;
      std::string code;
      for (const std::string& line : split_lines(read_text(entry.path()))) code += strip(line) + "\n";
      files.push_back({fs::relative(entry.path(), kSourceDir), std::move(code)});
    }
  }
  return files;
}

size_t line_of(const std::string& text, size_t offset) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// What one side has and the other lacks, as a message; empty when both agree.
std::string compare(const std::set<std::string>& code, const std::vector<std::string>& documented) {
  const std::set<std::string> listed(documented.begin(), documented.end());
  std::string message;
  for (const std::string& name : code)
    if (!listed.contains(name)) message += "  in the code, missing from REFERENCE.md: " + name + "\n";
  for (const std::string& name : listed)
    if (!code.contains(name)) message += "  in REFERENCE.md, not in the code: " + name + "\n";
  std::set<std::string> seen;
  for (const std::string& name : documented)
    if (!seen.insert(name).second) message += "  listed twice in REFERENCE.md: " + name + "\n";
  return message;
}

class Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path path = kSourceDir / "REFERENCE.md";
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    lines_ = split_lines(read_text(path));
  }

  std::vector<std::string> table(std::string_view name) const {
    Table t = reference_table(lines_, name);
    EXPECT_TRUE(t.found) << "REFERENCE.md has no line <!-- table: " << name << " -->";
    return t.names;
  }

  std::vector<std::string> lines_;
};

TEST_F(Reference, ListsEveryOpOfBothTables) {
  struct Case {
    std::string_view table;
    std::vector<std::string> ops;
  } cases[] = {
      {"signed-in-ops", signed_in_ops().names()},
      {"signed-out-ops", signed_out_ops().names()},
  };
  for (const Case& c : cases) {
    const std::set<std::string> ops(c.ops.begin(), c.ops.end());
    EXPECT_EQ(compare(ops, table(c.table)), "") << "the table " << c.table;
  }
}

// Events are objects whose "event" member is given a literal name where they
// are built: {"event", Json("saved")}, {"event", "media"},
// insert_or_assign("event", Json("review")), event["event"] = "x". A building
// whose name is not a literal cannot be read here, so it fails by its place.
TEST_F(Reference, ListsEveryEventTheDaemonBuilds) {
  static const std::regex building(R"re(("event"\s*,|\["event"\]\s*=)\s*)re");
  static const std::regex literal(R"re(^(?:Json\(\s*)?"([^"\\]*)")re");
  std::set<std::string> events;
  std::string unread;
  for (const SourceFile& file : source_files({"holvan-node/src"}, {".cpp", ".hpp"}, without_line_comment)) {
    for (std::sregex_iterator it(file.code.begin(), file.code.end(), building), end; it != end; ++it) {
      const size_t after = static_cast<size_t>(it->position() + it->length());
      std::smatch name;
      const std::string rest = file.code.substr(after, 200);
      if (std::regex_search(rest, name, literal)) {
        events.insert(name[1].str());
      } else {
        unread += "  " + file.path.string() + ":" + std::to_string(line_of(file.code, after)) + "\n";
      }
    }
  }
  EXPECT_EQ(unread, "") << "events whose name is not a literal where they are built";
  EXPECT_EQ(compare(events, table("events")), "");
}

std::string without_shell_comment(const std::string& line) { return trim(line).starts_with("#") ? "" : line; }

// A variable is read where a source names it as a whole string literal
// (getenv("HOLVAN_HOME"), a constant handed to getenv) or a shell script
// expands it ($HOLVAN_X, ${HOLVAN_X:-…}).
TEST_F(Reference, ListsEveryVariableTheProgramsRead) {
  static const std::regex in_source(R"re("(HOLVAND?_[A-Z0-9_]+)")re");
  static const std::regex in_script(R"re(\$\{?(HOLVAND?_[A-Z0-9_]+))re");
  struct Scan {
    std::vector<SourceFile> files;
    const std::regex& pattern;
  } scans[] = {
      {source_files({"holvan-core/src", "holvan-lab/src", "holvan-node/src", "tools"}, {".cpp", ".hpp", ".h", ".c"},
                    without_line_comment),
       in_source},
      {source_files({"tools"}, {".sh"}, without_shell_comment), in_script},
  };
  std::set<std::string> variables;
  for (const Scan& scan : scans)
    for (const SourceFile& file : scan.files)
      for (std::sregex_iterator it(file.code.begin(), file.code.end(), scan.pattern), end; it != end; ++it)
        variables.insert((*it)[1].str());
  EXPECT_EQ(compare(variables, table("variables")), "");
}

// The table reader itself, on the forms the reference uses.
TEST(ReferenceTable, ReadsTheFirstCellOfEachRow) {
  const std::vector<std::string> lines = {
      "text",
      "<!-- table: t -->",
      "",
      "| name | what |",
      "|---|---|",
      "| `\"a-b\"` | x \\| y |",
      "| `HOLVAN_X` | z |",
      "",
      "| `after` | not in the table |",
  };
  const Table t = reference_table(lines, "t");
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.names, (std::vector<std::string>{"a-b", "HOLVAN_X"}));
  EXPECT_FALSE(reference_table(lines, "other").found);
  EXPECT_EQ(without_line_comment(R"(f("a//b"); // note)"), R"(f("a//b"); )");
}

}  // namespace
}  // namespace holvan
