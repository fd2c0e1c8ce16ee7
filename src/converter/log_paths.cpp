/*
 * Replaces file paths in a log with the names given for them. hide_paths collects the forms
 * path_spellings derives for each path (either slash direction, Wine drive, escaped) and replaces
 * them one after another, longest first. Nothing is kept between calls.
 */
#include "converter/log_paths.h"

#include <algorithm>

namespace tarnquill::converter {

namespace {

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// Quote mode writes ' as '\'' and leaves the rest alone; the other mode puts a backslash before
// each backslash, quote and colon, so C:\a becomes C\:\\a.
std::string escaped(const std::string &text, bool quote_mode) {
  std::string out;
  for (char c : text) {
    if (quote_mode && c == '\'') {
      out += "'\\''";
    } else if (!quote_mode && (c == '\\' || c == '\'' || c == ':')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // An empty search text matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a name that contains the path is not replaced
  // again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::vector<std::string> path_spellings(const std::string &path) {
  std::vector<std::string> forms;
  if (path.empty()) return forms;
  forms.push_back(path);
  forms.push_back(replaced(path, '\\', '/'));
  forms.push_back(replaced(path, '/', '\\'));
  if (is_separator(path.front())) {
    // A host path as a program under Wine sees it.
    forms.push_back("Z:" + replaced(path, '/', '\\'));
    forms.push_back("Z:" + replaced(path, '\\', '/'));
  } else if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':' &&
             is_separator(path[2])) {
    // A Wine path as the host (and a host ffmpeg) sees it.
    forms.push_back(replaced(path.substr(2), '\\', '/'));
  }
  // The count is taken before the loop appends, so that escaped forms are not escaped again.
  const auto plain = forms.size();
  for (std::size_t i = 0; i < plain; ++i) {
    forms.push_back(escaped(forms[i], false));
    forms.push_back(escaped(forms[i], true));
  }
  // Ties in length are ordered by text, which puts equal forms side by side as std::unique needs.
  std::sort(forms.begin(), forms.end(), [](const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::string hide_paths(std::string log,
                       const std::vector<std::pair<std::string, std::string>> &path_to_name) {
  // Every spelling of every path, longest first, so that no shorter one eats
  // into a longer one ("/tmp/x" inside "Z:/tmp/x").
  std::vector<std::pair<std::string, const std::string *>> all;
  for (const auto &[path, name] : path_to_name) {
    for (auto &form : path_spellings(path)) all.emplace_back(std::move(form), &name);
  }
  // path_spellings sorts within one path only, so the merged list needs its own sort. Being
  // stable, it lets the path given first win when two share a form.
  std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
    return a.first.size() > b.first.size();
  });
  for (const auto &[form, name] : all) log = replace_all(std::move(log), form, *name);
  return log;
}

}  // namespace tarnquill::converter
