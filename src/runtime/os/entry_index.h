// The entries of the directories a run looks names up in, each read once
// and then kept up to date with what the program itself makes, renames and
// removes there: a run reads a directory once, whatever else it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class EntryIndex {
 public:
  /// Whether the entries of the full name `directory` are known.
  bool Knows(const std::string& directory) const;
  /// Takes `names` as the entries of `directory`, as a listing found them.
  void Fill(const std::string& directory, std::vector<std::string> names);
  /// The entries of a directory that Knows.
  const std::vector<std::string>& Names(const std::string& directory) const;
  /// The spelling of the entry of a known `directory` that equals
  /// `component` without regard to ASCII case, the byte-wise smallest of
  /// several; `component` itself when none does. The one rule for every
  /// '/' system, the POSIX seam and the unit tests' machine alike.
  std::string Spelling(const std::string& directory,
                       const std::string& component) const;

  /// The program made the entry `name` in `directory`.
  void Added(const std::string& directory, std::string_view name);
  /// The program removed the entry `name` from `directory`.
  void Removed(const std::string& directory, std::string_view name);
  /// Something else changed the directories (a command of another
  /// interpreter, say): each is read again when next asked for.
  void Forget() { listings_.clear(); }

 private:
  struct Listing {
    std::vector<std::string> names;
    /// The FoldedKey of each of `names`, at the same place.
    std::vector<std::uint32_t> keys;

    /// Where `name`, whose key is `key`, is in `names`; their size if not.
    std::size_t Find(std::uint32_t key, std::string_view name) const;
  };

  /// A hash of `name` folded to lower case: names equal without regard to
  /// case have equal keys, so only those are compared whole.
  static std::uint32_t FoldedKey(std::string_view name);

  std::map<std::string, Listing, std::less<>> listings_;
};

}  // namespace runtime
