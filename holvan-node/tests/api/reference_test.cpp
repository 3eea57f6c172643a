// REFERENCE.md against the code: its tables of ops, events and variables
// (the op tables themselves, the event names the daemon's sources build, the
// HOLVAN_ variables the programs' sources name: a name on one side only
// fails), every text it quotes (found in the sources' string literals), and
// the figures it gives (equal to the code's constants).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "account/signin.hpp"
#include "account/vnt.hpp"
#include "api/api_server.hpp"
#include "node/project_name.hpp"
#include "api/api_token.hpp"
#include "api/op_table.hpp"
#include "cli/command_line.hpp"
#include "sync/client.hpp"

namespace holvan {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = HOLVAN_SOURCE_DIR;

// What the scans below find today, less a margin: a scan that finds nothing
// on both sides, or a reader that finds no quote, fails.
constexpr size_t kOpsAtLeast = 30;
constexpr size_t kEventsAtLeast = 12;
constexpr size_t kVariablesAtLeast = 12;
constexpr size_t kQuotesAtLeast = 460;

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

// A C or C++ source without its comments (`//` to the line's end, `/* … */`
// as spaces, line ends kept), literals and raw strings as they stand.
std::string without_comments(const std::string& code) {
  std::string out;
  out.reserve(code.size());
  size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    const char next = i + 1 < code.size() ? code[i + 1] : 0;
    if (c == '/' && next == '/') {
      while (i < code.size() && code[i] != '\n') ++i;
    } else if (c == '/' && next == '*') {
      const size_t end = code.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? code.size() : end + 2;
      for (; i < stop; ++i) out += code[i] == '\n' ? '\n' : ' ';
    } else if (c == 'R' && next == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_'))) {
      const size_t open = code.find('(', i + 2);
      const std::string close =
          open == std::string::npos ? "" : ")" + code.substr(i + 2, open - i - 2) + "\"";
      const size_t end = open == std::string::npos ? std::string::npos : code.find(close, open + 1);
      const size_t stop = end == std::string::npos ? code.size() : end + close.size();
      out.append(code, i, stop - i);
      i = stop;
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1]))))) {
      size_t j = i + 1;
      for (; j < code.size() && code[j] != c && code[j] != '\n'; ++j)
        if (code[j] == '\\') ++j;
      const size_t stop = std::min(code.size(), j + 1);
      out.append(code, i, stop - i);
      i = stop;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

bool has_extension(const fs::path& path, std::initializer_list<std::string_view> extensions) {
  const std::string ext = path.extension().string();
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return false;
}

struct SourceFile {
  fs::path path;  // relative to the source tree
  std::string code;  // as `strip` left it: comments dropped, lines kept
};

// Every file under `folders` with one of `extensions`, with `strip` applied to its text.
std::vector<SourceFile> source_files(std::initializer_list<std::string_view> folders,
                                     std::initializer_list<std::string_view> extensions,
                                     std::string (*strip)(const std::string&)) {
  std::vector<SourceFile> files;
  for (std::string_view folder : folders) {
    const fs::path root = kSourceDir / folder;
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || !has_extension(entry.path(), extensions)) continue;
      files.push_back({fs::relative(entry.path(), kSourceDir), strip(read_text(entry.path()))});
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
  size_t ops_seen = 0;
  for (const Case& c : cases) {
    const std::set<std::string> ops(c.ops.begin(), c.ops.end());
    EXPECT_EQ(compare(ops, table(c.table)), "") << "the table " << c.table;
    ops_seen += ops.size();
  }
  EXPECT_GE(ops_seen, kOpsAtLeast);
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
  for (const SourceFile& file : source_files({"holvan-node/src"}, {".cpp", ".hpp"}, without_comments)) {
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
  const std::vector<std::string> documented = table("events");
  EXPECT_EQ(compare(events, documented), "");
  EXPECT_GE(events.size(), kEventsAtLeast);
  EXPECT_GE(documented.size(), kEventsAtLeast);
}

// A shell or Python line without its `#` comment: a `#` outside quotes that
// begins the line or follows a space (`$#` and `${#x}` are no comments).
std::string without_shell_comment(const std::string& line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

std::string without_shell_comments(const std::string& text) {
  std::string out;
  for (const std::string& line : split_lines(text)) out += without_shell_comment(line) + "\n";
  return out;
}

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
                    without_comments),
       in_source},
      {source_files({"tools"}, {".sh"}, without_shell_comments), in_script},
  };
  std::set<std::string> variables;
  for (const Scan& scan : scans)
    for (const SourceFile& file : scan.files)
      for (std::sregex_iterator it(file.code.begin(), file.code.end(), scan.pattern), end; it != end; ++it)
        variables.insert((*it)[1].str());
  const std::vector<std::string> documented = table("variables");
  EXPECT_EQ(compare(variables, documented), "");
  EXPECT_GE(variables.size(), kVariablesAtLeast);
  EXPECT_GE(documented.size(), kVariablesAtLeast);
}

// The string literals of a C or C++ source, each run of adjacent literals
// ("a" "b", split over lines) as one text, escapes read; comments and
// character literals are passed over. Raw strings are taken as they stand.
std::vector<std::string> string_literals(std::string_view code) {
  std::vector<std::string> literals;
  bool joining = false;  // the last thing seen was a literal, only space since
  size_t i = 0;
  auto add = [&](std::string text) {
    if (joining) literals.back() += text;
    else literals.push_back(std::move(text));
    joining = true;
  };
  while (i < code.size()) {
    const char c = code[i];
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      i = code.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
      const size_t end = code.find("*/", i + 2);
      i = end == std::string_view::npos ? code.size() : end + 2;
    } else if (c == 'R' && i + 1 < code.size() && code[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_'))) {
      const size_t open = code.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(code.substr(i + 2, open - i - 2)) + "\"";
      const size_t end = code.find(close, open + 1);
      if (end == std::string_view::npos) break;
      add(std::string(code.substr(open + 1, end - open - 1)));
      i = end + close.size();
    } else if (c == '"') {
      std::string text;
      for (++i; i < code.size() && code[i] != '"'; ++i) {
        if (code[i] != '\\' || i + 1 >= code.size()) {
          text += code[i];
          continue;
        }
        const char e = code[++i];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      ++i;
      add(std::move(text));
    } else if (c == '\'' && i > 0 && std::isdigit(static_cast<unsigned char>(code[i - 1]))) {
      ++i;  // a digit separator: 10'000
    } else if (c == '\'') {
      for (++i; i < code.size() && code[i] != '\''; ++i)
        if (code[i] == '\\') ++i;
      ++i;
      joining = false;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) joining = false;
      ++i;
    }
  }
  return literals;
}

// Every text the programs could write: the string literals of their sources
// (comments passed over), the stand-ins' scripts without their comments, and
// the system's own error texts (strerror), each followed by a NUL.
std::string program_texts() {
  std::string all;
  for (const SourceFile& file : source_files({"holvan-core/src", "holvan-lab/src", "holvan-node/src", "tools"},
                                             {".cpp", ".hpp", ".h", ".c"}, [](const std::string& l) { return l; }))
    for (const std::string& literal : string_literals(file.code)) all += literal + '\0';
  for (const SourceFile& file : source_files({"tools"}, {".sh", ".py"}, without_shell_comments)) all += file.code + '\0';
  for (int e = 1; e < 134; ++e) all += std::string(std::strerror(e)) + '\0';
  return all;
}

// The reference's prose and table rows, each paragraph on one line (a quote
// may wrap), fenced blocks left out: their lines are examples, not quotes.
std::vector<std::string> reference_units(const std::vector<std::string>& lines) {
  std::vector<std::string> units;
  std::string paragraph;
  bool fenced = false;
  auto end_paragraph = [&] {
    if (!paragraph.empty()) units.push_back(std::move(paragraph));
    paragraph.clear();
  };
  for (const std::string& raw : lines) {
    const std::string line = trim(raw);
    if (line.starts_with("```")) {
      fenced = !fenced;
      end_paragraph();
    } else if (fenced) {
    } else if (line.empty()) {
      end_paragraph();
    } else if (line.starts_with("|") || line.starts_with("#")) {
      end_paragraph();
      units.push_back(line);
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + line;
    }
  }
  end_paragraph();
  return units;
}

// The texts in double quotes outside `code` spans.
std::vector<std::string> quoted_texts(const std::string& unit) {
  std::vector<std::string> quotes;
  bool code = false;
  std::optional<size_t> open;
  for (size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] == '`') {
      code = !code;
      open.reset();
    } else if (!code && unit[i] == '"') {
      if (open) {
        quotes.push_back(unit.substr(*open + 1, i - *open - 1));
        open.reset();
      } else {
        open = i;
      }
    }
  }
  return quotes;
}

// The `code` spans that are lines the programs write, the log's lines as
// the reference gives them: prose, not JSON ("{…}"), a command, an option, a
// path or a variable. A span that is one quoted text ("signed out") is that text.
std::vector<std::string> program_lines_in_code(const std::string& unit) {
  static const std::regex command(R"re(^(holvand|make|export|call|watch|run|init|id|autostart|import|fake-vnt|mkdir|chmod)\b)re");
  std::vector<std::string> lines;
  for (size_t open = unit.find('`'); open != std::string::npos;) {
    const size_t close = unit.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string span = unit.substr(open + 1, close - open - 1);
    open = unit.find('`', close + 1);
    if (span.size() >= 2 && span.front() == '"' && span.back() == '"' &&
        span.find('"', 1) == span.size() - 1) {
      lines.push_back(span.substr(1, span.size() - 2));
      continue;
    }
    if (span.find(' ') == std::string::npos || span.starts_with("{") || span.starts_with("\"") ||
        span.starts_with("-") || std::regex_search(span, command) ||
        span.find_first_of("/<=$|") != std::string::npos)
      continue;
    lines.push_back(span);
  }
  return lines;
}

// The parts of a quote that the code holds as they stand: the quote is cut
// where the reference puts a placeholder ("…", a path "…/name", NAME, M for
// a member, N for a number, a value in double quotes inside a code span),
// where one error's text meets its cause (": ") and where a log line's
// clauses meet ("; ").
std::vector<std::string> literal_parts(const std::string& quote) {
  static const std::regex cut(R"re(…/\S*|…|\bNAME\b|\bM\b|\bN\b|: |; |"[^"]*")re");
  std::vector<std::string> parts;
  for (std::sregex_token_iterator it(quote.begin(), quote.end(), cut, -1), end; it != end; ++it) {
    std::string part = trim(it->str());
    if (part.size() >= 2) parts.push_back(std::move(part));
  }
  return parts;
}

TEST(ReferenceQuotes, PartsAreCutAtPlaceholdersAndCauses) {
  struct Case {
    std::string quote;
    std::vector<std::string> parts;
  } cases[] = {
      {"no such project on this device", {"no such project on this device"}},
      {"unknown op NAME", {"unknown op"}},
      {"M is not on this project", {"is not on this project"}},
      {"cannot read …/cert.json", {"cannot read"}},
      {"remove …/cert.json and sign in again", {"remove", "and sign in again"}},
      {"more than one project begins with …: give more of its id", {"more than one project begins with", "give more of its id"}},
      {"HTTP client: Vantiro's address: …", {"HTTP client", "Vantiro's address"}},
      {"saved state was incomplete (…); taking it from teammates again",
       {"saved state was incomplete (", "taking it from teammates again"}},
      {"unsupported relay scheme \"tcp\"", {"unsupported relay scheme"}},
      {"MiB", {"MiB"}},
  };
  for (const Case& c : cases) EXPECT_EQ(literal_parts(c.quote), c.parts) << c.quote;
  EXPECT_EQ(quoted_texts(R"(a "one" b `"code"` "two, "three"" "")"),
            (std::vector<std::string>{"one", "two, ", "", ""}));
  EXPECT_EQ(string_literals("f(\"a\\\"b\" // \"no\"\n  \"c\", 'x', 10'000, \"d\"); /* \"e\" */ g(R\"x(r\"s)x\");"),
            (std::vector<std::string>{"a\"bc", "d", "r\"s"}));
}

struct QuoteCheck {
  std::string missing;  // one line per quote whose words no program holds
  size_t checked = 0;   // quotes looked up
};

// The quotes of `reference` (its quoted texts and the program lines in its
// code spans) looked up in `texts` (see `program_texts`); `skip` names
// quotes that are the reference's own words.
QuoteCheck check_quotes(const std::vector<std::string>& reference, const std::string& texts,
                        const std::set<std::string>& skip) {
  static const std::regex field_missing(R"re(^([a-z_]+) missing$)re");
  static const std::string missing_suffix("\0 missing\0", 10);
  QuoteCheck check;
  for (const std::string& unit : reference_units(reference)) {
    std::vector<std::string> quotes = quoted_texts(unit);
    for (std::string& line : program_lines_in_code(unit)) quotes.push_back(std::move(line));
    for (const std::string& quote : quotes) {
      if (skip.contains(quote)) continue;
      ++check.checked;
      std::smatch field;
      if (std::regex_match(quote, field, field_missing)) {
        // Built from the field's name: "{name} missing".
        if (texts.find('\0' + field[1].str() + '\0') == std::string::npos ||
            texts.find(missing_suffix) == std::string::npos)
          check.missing += "  \"" + quote + "\"\n";
        continue;
      }
      for (const std::string& part : literal_parts(quote))
        if (texts.find(part) == std::string::npos) check.missing += "  \"" + quote + "\": \"" + part + "\"\n";
    }
  }
  return check;
}

// The checker itself: it reports a quote no text holds, a field name the
// code never names, a program line in a code span, and passes over the rest.
TEST(ReferenceQuotes, TheCheckerReportsWhatNoTextHolds) {
  const std::string texts = std::string("no such version") + '\0' + "key" + '\0' + " missing" + '\0' +
                            "connection ended: " + '\0' + "not reachable" + '\0';
  struct Case {
    std::string line;
    std::string missing;
  } cases[] = {
      {"answers \"no such version\" and \"key missing\"", ""},
      {"answers \"no such vertion\"", "  \"no such vertion\": \"no such vertion\"\n"},
      {"answers \"member missing\"", "  \"member missing\"\n"},
      {"the log says `connection ended: not reachable` then `holvand call --json '{}'`", ""},
      {"the log says `connection ended: gone away`", "  \"connection ended: gone away\": \"gone away\"\n"},
      {"answers `\"not reachable\"`, and `\"gone\"`", "  \"gone\": \"gone\"\n"},
      {"| `\"Hello\"` | \"Hello\" |", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_quotes({c.line}, texts, {"Hello"}).missing, c.missing) << c.line;
  // Without the suffix " missing" as a text of its own, no "X missing" holds.
  const std::string without_suffix = std::string("key") + '\0' + "key missing" + '\0';
  EXPECT_EQ(check_quotes({"\"key missing\""}, without_suffix, {}).missing, "  \"key missing\"\n");
  EXPECT_EQ(check_quotes({"a \"b c\" and `d e` and `f`"}, texts, {}).checked, 2u);
}

// Every text the reference quotes, an answer, a refusal or a log line, is
// one the programs hold: a text of ours that changed, or one written from
// memory, fails here by its words.
TEST_F(Reference, QuotesOnlyTextsTheProgramsHold) {
  std::set<std::string> skip = {
      // Quotes that are the reference's own words, not the programs'.
      "Hello",                    // an op that is unknown because names compare exactly
      "the service's sentences",  // the name the op table gives the service's answers
  };
  for (const fs::path& doc : {kSourceDir / "REFERENCE.md", kSourceDir / "README.md"})
    for (const std::string& line : split_lines(read_text(doc)))
      if (line.starts_with("#")) {
        skip.insert(trim(line.substr(line.find_first_not_of('#'))));
      } else if (line.starts_with("**") && line.find(".**") != std::string::npos) {
        skip.insert(line.substr(2, line.find(".**") - 2));  // a troubleshooting entry's title
      }
  const QuoteCheck check = check_quotes(lines_, program_texts(), skip);
  EXPECT_EQ(check.missing, "") << "quoted in REFERENCE.md, in no source's text";
  // A reader that finds no quotes would pass; the reference holds hundreds.
  EXPECT_GE(check.checked, kQuotesAtLeast) << "quotes checked";
}

// The figures the reference gives, each where it gives it, from the code's
// own constants: a constant that changes and a reference that does not fail.
TEST_F(Reference, GivesTheCodesFigures) {
  std::string text;
  for (const std::string& line : lines_) text += line + " ";
  text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
  const ApiLimits limits;
  auto n = [](auto number) { return std::to_string(number); };
  const std::string phrases[] = {
      "`\"token\"` (the " + n(kApiTokenLength) + " lowercase hex digits of the home's `api.token`)",
      "| `api.token` | the local API's token (" + n(kApiTokenLength) + " lowercase hex digits)",
      "at the API port (" + n(kDefaultApiPort) + " by default)",
      "a bad value fails with \"API port: …\" | " + n(kDefaultApiPort) + " |",
      "the right token within " + n(limits.unproven_ms / 1000) + " s is closed",
      "send a line with the right token (digits, more than 0; anything else is ignored) | " + n(limits.unproven_ms) + " |",
      "A line is at most " + n(limits.unproven_line >> 20) + " MiB before the first right token and " +
          n(limits.line >> 20) + " MiB after",
      "At most " + n(limits.unproven_connections) + " connections wait for their first right token at once",
      "one that connected less than " + n(limits.young_ms) + " ms ago and has sent nothing yet keeps its place "
          "while fewer than " + n(limits.young_connections) + " wait so",
      "(a positive number of milliseconds; anything else is ignored) | " + n(kRequestTimeoutMs) + " |",
      "no control characters (line breaks and tabs included), at most " + n(kProjectNameMostChars) + " characters |",
      "| " + n(kDefaultRenewBeforeMs) + " (7 days) |",
      "\"that teammate is not reachable\" (no connection within " + n(kDialMs / 1000) + " s)",
      "else `" + std::string(kDefaultServiceUrl) + "` |",
  };
  for (const std::string& phrase : phrases)
    EXPECT_NE(text.find(phrase), std::string::npos) << "REFERENCE.md does not say: " << phrase;
}

// A newcomer reads the README's commands first: before the `make run` that
// would sign in at the real service, it says how the sessions start.
TEST(Readme, CommandsSayTheStandInsComeBeforeMakeRun) {
  const std::string readme = read_text(kSourceDir / "README.md");
  const size_t commands = readme.find("\n## Commands\n");
  ASSERT_NE(commands, std::string::npos);
  const size_t end = readme.find("\n## ", commands + 1);
  const std::string section = readme.substr(commands, end - commands);
  const size_t standins = section.find("`make standins`");
  const size_t exports = section.find("`export` lines");
  const size_t run = section.find("make run");
  ASSERT_NE(run, std::string::npos);
  EXPECT_LT(standins, run) << section;
  EXPECT_LT(exports, run) << section;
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
}

// The scans read code, not comments: a name or a text only a comment holds
// is in no program.
TEST(ReferenceSources, CommentsAreLeftOut) {
  EXPECT_EQ(without_comments("f(\"a//b\", '/'); // note\ng(/* x\n y */ 1'000, R\"(/*)\");"),
            "f(\"a//b\", '/'); \ng(    \n      1'000, R\"(/*)\");");
  EXPECT_EQ(without_shell_comments("# a\necho \"#1\" $# # b\nx=${#y}\n"), "\necho \"#1\" $# \nx=${#y}\n");
}

}  // namespace
}  // namespace holvan
