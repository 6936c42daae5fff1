#include "container/internal/names.h"

#include <utility>

namespace tarvel {

namespace {

// Whether "text" is one or more decimal digits.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string derived_path(std::string_view path, std::string_view suffix) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const std::string_view trimmed = path.substr(0, end);
  const size_t slash = trimmed.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "..") {
    // No file name to extend: the suffix becomes a new last component.
    std::string out(path);
    if (!out.empty() && out.back() != '/') out += '/';
    return out.append(suffix);
  }
  return std::string(trimmed).append(suffix);
}

std::string journal_path(std::string_view container_path) {
  return derived_path(container_path, ".seal");
}

std::string journal_path_of(Env& env, const std::string& container_path) {
  Result<std::string> file = resolve_symlinks(env, container_path);
  return journal_path(file ? *file : container_path);
}

std::string orphaned_path(std::string_view journal, uint64_t n) {
  // Built in steps: one expression of string additions here makes GCC 12's
  // Release build see an overlap in the copy that is not there.
  std::string aside(journal);
  aside += ".orphaned";
  if (n != 0) {
    aside.push_back('.');
    aside += std::to_string(n);
  }
  return aside;
}

std::string creating_path(std::string_view path) { return derived_path(path, ".creating"); }

std::string unique_creating_path(std::string_view path, uint64_t pid, uint64_t n) {
  std::string name = creating_path(path);
  name.push_back('.');
  name += std::to_string(pid);
  name.push_back('.');
  name += std::to_string(n);
  return name;
}

bool is_unique_creating_path(std::string_view candidate, std::string_view creating) {
  if (candidate.size() <= creating.size() + 1 || !candidate.starts_with(creating) ||
      candidate[creating.size()] != '.') {
    return false;
  }
  const std::string_view numbers = candidate.substr(creating.size() + 1);
  const size_t dot = numbers.find('.');
  return dot != std::string_view::npos && all_digits(numbers.substr(0, dot)) &&
         all_digits(numbers.substr(dot + 1));
}

Result<std::vector<std::string>> find_unique_creating_paths(Env& env,
                                                            const std::string& creating) {
  TARVEL_TRY_ASSIGN(const std::vector<std::string> names, env.list_dir(parent_dir(creating)));
  // The listing gives bare names; the candidates keep the directory as
  // "creating" spells it.
  const size_t slash = creating.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : creating.substr(0, slash + 1);
  std::vector<std::string> found;
  for (const std::string& name : names) {
    std::string candidate = dir + name;
    if (is_unique_creating_path(candidate, creating)) found.push_back(std::move(candidate));
  }
  return found;
}

std::string repack_path(std::string_view file_path) { return derived_path(file_path, ".repack"); }

}  // namespace tarvel
