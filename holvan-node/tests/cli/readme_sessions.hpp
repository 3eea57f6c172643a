// The README's marked sessions as something a test can run: the commands of
// each marked code block with the lines the README shows under them, and the
// matcher that checks an answer's shape against those lines.
//
// A marked block is a fenced code block right after a line
// `<!-- tested: NAME -->`. In it, a line starting with "$ " is a command (a
// line ending in a backslash goes on in the next one); the lines after it,
// up to the next command, are what it prints.
//
// Matching: "…" stands for any text inside a string, and for any value where
// a value stands. What a person types again from an answer is bound at its
// first sight and must stay the same after: a run of 8 or more hex digits
// (holding a digit and a letter; its first 8 digits name it) and a sign-in
// code ("ABCD-EFGH"). Commands are given the bound values in place of the
// README's.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace holvan::readme {

struct Command {
  size_t line = 0;  // 1-based line of the README
  std::string text;
  std::vector<std::string> expected;
};

// The commands of every block marked with `name`, in README order.
inline std::vector<Command> session_commands(std::string_view readme, std::string_view name) {
  std::vector<std::string> lines;
  for (size_t at = 0; at <= readme.size();) {
    size_t end = readme.find('\n', at);
    if (end == std::string_view::npos) end = readme.size();
    lines.emplace_back(readme.substr(at, end - at));
    at = end + 1;
  }
  const std::string mark = "<!-- tested: " + std::string(name) + " -->";
  std::vector<Command> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != mark) continue;
    size_t j = i + 1;
    if (j >= lines.size() || !lines[j].starts_with("```")) continue;
    for (++j; j < lines.size() && !lines[j].starts_with("```"); ++j) {
      const std::string& line = lines[j];
      if (line.starts_with("$ ")) {
        Command c{j + 1, line.substr(2), {}};
        while (c.text.ends_with("\\") && j + 1 < lines.size()) c.text += "\n" + lines[++j];
        out.push_back(std::move(c));
      } else if (!out.empty()) {
        out.back().expected.push_back(line);
      }
    }
    i = j;
  }
  return out;
}

inline bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
inline bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A run of a README text that stands for a value of the run it shows.
struct Token {
  size_t at = 0, size = 0;
  bool hex = true;  // else a sign-in code
};

inline std::vector<Token> placeholder_tokens(std::string_view s) {
  std::vector<Token> out;
  for (size_t i = 0; i < s.size();) {
    if (i > 0 && is_word_char(s[i - 1])) {
      ++i;
      continue;
    }
    size_t j = i;
    bool digit = false, letter = false;
    while (j < s.size() && is_hex_digit(s[j])) {
      (s[j] <= '9' ? digit : letter) = true;
      ++j;
    }
    if (j - i >= 8 && digit && letter && (j == s.size() || !is_word_char(s[j]))) {
      out.push_back({i, j - i, true});
      i = j;
      continue;
    }
    static const std::regex code("[A-Z]{4}-[A-Z]{4}");
    if (i + 9 <= s.size() && std::regex_match(s.begin() + i, s.begin() + i + 9, code) &&
        (i + 9 == s.size() || !is_word_char(s[i + 9]))) {
      out.push_back({i, 9, false});
      i += 9;
      continue;
    }
    ++i;
  }
  return out;
}

inline constexpr std::string_view kEllipsis = "…";

// Binds README placeholders to what the run showed, and checks answers.
class Matcher {
 public:
  // A command with the bound values in place of the README's; an error text
  // when it uses one never shown before, or longer than shown.
  std::string command(std::string_view text, std::string& error) const {
    std::string out;
    size_t last = 0;
    for (const Token& t : placeholder_tokens(text)) {
      out += text.substr(last, t.at - last);
      last = t.at + t.size;
      const std::string readme(text.substr(t.at, t.size));
      auto bound = bound_.find(key(readme, t.hex));
      if (bound == bound_.end() || bound->second.size() < (t.hex ? t.size : 0)) {
        error = "the README's command uses " + readme + ", which no answer before it showed";
        return {};
      }
      out += t.hex ? bound->second.substr(0, t.size) : bound->second;
    }
    out += text.substr(last);
    return out;
  }

  // Whether the printed lines have the shape the README shows; binds what they
  // show only when they do.
  bool lines(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    if (expected.size() != actual.size()) return false;
    Matcher trial = *this;
    for (size_t i = 0; i < expected.size(); ++i)
      if (!trial.line(expected[i], actual[i])) return false;
    *this = std::move(trial);
    return true;
  }

  bool line(std::string_view expected, std::string_view actual) {
    if (expected.starts_with("{") || expected.starts_with("[")) {
      auto want = parse_json(wildcards_as_strings(expected));
      auto got = parse_json(actual);
      if (want && got) return value(*want, *got);
    }
    return text(expected, actual);
  }

 private:
  static std::string key(const std::string& readme, bool hex) { return hex ? readme.substr(0, 8) : readme; }

  // "…" where a value stands becomes the string "…", which any value matches.
  static std::string wildcards_as_strings(std::string_view s) {
    std::string out;
    bool in_string = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (in_string && s[i] == '\\' && i + 1 < s.size()) {
        out += s.substr(i, 2);
        ++i;
        continue;
      }
      if (s[i] == '"') in_string = !in_string;
      if (!in_string && s.substr(i).starts_with(kEllipsis)) {
        out += "\"" + std::string(kEllipsis) + "\"";
        i += kEllipsis.size() - 1;
        continue;
      }
      out += s[i];
    }
    return out;
  }

  static std::string escape(std::string_view s) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : s) {
      if (special.find(c) != std::string::npos) out += '\\';
      out += c;
    }
    return out;
  }

  // Literal text, "…" as any text, placeholders as their kind of run.
  bool text(std::string_view expected, std::string_view actual) {
    std::string pattern;
    std::vector<std::pair<std::string, bool>> captured;  // README run, hex
    size_t last = 0;
    auto literal = [&](std::string_view part) {
      for (size_t at = 0;;) {
        size_t dots = part.find(kEllipsis, at);
        pattern += escape(part.substr(at, dots == std::string_view::npos ? std::string_view::npos : dots - at));
        if (dots == std::string_view::npos) break;
        pattern += "[\\s\\S]*";
        at = dots + kEllipsis.size();
      }
    };
    for (const Token& t : placeholder_tokens(expected)) {
      literal(expected.substr(last, t.at - last));
      last = t.at + t.size;
      const std::string readme(expected.substr(t.at, t.size));
      const bool open = expected.substr(last).starts_with(kEllipsis);
      if (!t.hex) {
        auto bound = bound_.find(readme);
        pattern += bound != bound_.end() ? escape(bound->second) : "([A-Z]{4}-[A-Z]{4})";
        if (bound == bound_.end()) captured.emplace_back(readme, false);
        continue;
      }
      auto bound = bound_.find(key(readme, true));
      const std::string known = bound == bound_.end() ? "" : bound->second.substr(0, t.size);
      const size_t rest = t.size - known.size();
      pattern += "(" + known + "[0-9a-f]{" + std::to_string(rest) + (open ? ",}" : "}") + ")";
      captured.emplace_back(readme, true);
    }
    literal(expected.substr(last));
    std::smatch m;
    const std::string subject(actual);
    if (!std::regex_match(subject, m, std::regex(pattern))) return false;
    for (size_t i = 0; i < captured.size(); ++i) {
      const auto& [readme, hex] = captured[i];
      std::string& slot = bound_[key(readme, hex)];
      if (m[i + 1].length() > static_cast<long>(slot.size())) slot = m[i + 1].str();
    }
    return true;
  }

  bool value(const Json& want, const Json& got) {
    if (want.is_string() && want.as_string() == kEllipsis) return true;
    if (want.is_string()) return got.is_string() && text(want.as_string(), got.as_string());
    if (want.is_array()) {
      if (!got.is_array() || want.as_array().size() != got.as_array().size()) return false;
      for (size_t i = 0; i < want.as_array().size(); ++i)
        if (!value(want.as_array()[i], got.as_array()[i])) return false;
      return true;
    }
    if (want.is_object()) {
      if (!got.is_object() || want.as_object().size() != got.as_object().size()) return false;
      std::vector<bool> used(got.as_object().size());
      for (const auto& [k, v] : want.as_object()) {
        bool found = false;
        size_t index = 0;
        for (const auto& [gk, gv] : got.as_object()) {
          Matcher trial = *this;
          if (!used[index] && trial.text(k, gk) && trial.value(v, gv)) {
            *this = std::move(trial);
            used[index] = found = true;
            break;
          }
          ++index;
        }
        if (!found) return false;
      }
      return true;
    }
    return want == got;
  }

  std::map<std::string, std::string> bound_;
};

}  // namespace holvan::readme
