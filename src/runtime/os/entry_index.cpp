/*
 * Keeps each directory's names beside a parallel list of case-folded hashes, which spares most
 * string comparisons in a lookup. Fill stores a listing, Names and Spelling read it, and Added and
 * Removed keep it in step with later changes. Names and Spelling need a directory that was filled
 * first; Added and Removed ignore an unknown one.
 */
#include "runtime/os/entry_index.h"

#include <cstddef>
#include <utility>

#include "runtime/ascii.h"

namespace runtime {

std::uint32_t EntryIndex::FoldedKey(std::string_view name) {
  // FNV-1a over the folded bytes.
  std::uint32_t key = 2166136261u;
  for (char c : name) {
    // Without the cast, a byte above 127 could be sign-extended into the key's upper bits.
    key ^= static_cast<unsigned char>(FoldAsciiCase(c));
    key *= 16777619u;
  }
  return key;
}

std::size_t EntryIndex::Listing::Find(std::uint32_t key,
                                      std::string_view name) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key && names[i] == name) return i;
  }
  return names.size();
}

bool EntryIndex::Knows(const std::string& directory) const {
  return listings_.contains(directory);
}

void EntryIndex::Fill(const std::string& directory,
                      std::vector<std::string> names) {
  Listing listing;
  listing.keys.reserve(names.size());
  for (const std::string& name : names) listing.keys.push_back(FoldedKey(name));
  listing.names = std::move(names);
  listings_[directory] = std::move(listing);
}

const std::vector<std::string>& EntryIndex::Names(
    const std::string& directory) const {
  return listings_.at(directory).names;
}

std::string EntryIndex::Spelling(const std::string& directory,
                                 const std::string& component) const {
  const Listing& listing = listings_.at(directory);
  const std::uint32_t key = FoldedKey(component);
  const std::string* best = nullptr;
  for (std::size_t i = 0; i < listing.keys.size(); ++i) {
    if (listing.keys[i] != key) continue;
    const std::string& name = listing.names[i];
    // Removed reorders the names, so the choice must not depend on position: for `readme`,
    // `README` wins over `Readme` wherever each stands.
    if (EqualIgnoringAsciiCase(name, component) && (!best || name < *best)) {
      best = &name;
    }
  }
  return best ? *best : component;
}

void EntryIndex::Added(const std::string& directory, std::string_view name) {
  const auto found = listings_.find(directory);
  // Starting a listing here would make Knows true for a directory whose other entries were never
  // read.
  if (found == listings_.end()) return;
  Listing& listing = found->second;
  const std::uint32_t key = FoldedKey(name);
  if (listing.Find(key, name) < listing.names.size()) return;
  listing.names.emplace_back(name);
  listing.keys.push_back(key);
}

void EntryIndex::Removed(const std::string& directory, std::string_view name) {
  const auto found = listings_.find(directory);
  if (found == listings_.end()) return;
  Listing& listing = found->second;
  const std::size_t i = listing.Find(FoldedKey(name), name);
  if (i == listing.names.size()) return;
  // The last entry fills the gap in both vectors, so each name keeps its key at the same index.
  listing.names[i] = std::move(listing.names.back());
  listing.names.pop_back();
  listing.keys[i] = listing.keys.back();
  listing.keys.pop_back();
}

}  // namespace runtime
