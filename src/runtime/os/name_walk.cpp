#include "runtime/os/name_walk.h"

#include <vector>

namespace runtime {
namespace {

/// "/" followed by `components` joined with "/".
std::string AbsoluteName(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string name;
  for (const std::string& component : components) name += "/" + component;
  return name;
}

/// Adds the components of `name` to the absolute `components`, taking
/// "." and ".." by their meaning and, when `spell` is given, each new
/// component in the spelling it tells.
void AppendComponents(std::string_view name, const EntrySpeller* spell,
                      std::vector<std::string>* components) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string component(name.substr(start, end - start));
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!components->empty()) components->pop_back();
      continue;
    }
    components->push_back(spell ? (*spell)(AbsoluteName(*components), component)
                                : component);
  }
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string WithSlashes(std::string_view name) {
  std::string result(name);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

std::string WalkName(std::string_view name, std::string_view current,
                     const EntrySpeller& spell) {
  std::vector<std::string> components;
  if (name.empty() || !IsSeparator(name.front())) {
    AppendComponents(current, nullptr, &components);
  }
  AppendComponents(name, &spell, &components);
  return AbsoluteName(components);
}

}  // namespace runtime
