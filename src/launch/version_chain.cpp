/*
 * Turns a version JSON and the documents it inherits from into one merged document, then picks out
 * the command-line arguments that apply to a given system. Loading sorts each object's members by
 * key and drops repeated keys; merging keeps that order, because members are inserted by binary
 * search. The inheritance chain is loaded completely, child first, and then merged from the last
 * base upwards, so the child's values win. Arguments are read from the merged result, with each
 * entry's rules tested against an OsDescriptor.
 */
#include "launch/version_chain.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::launch {

namespace fs = std::filesystem;

namespace {

// Objects sorted by key, the last of a repeated key kept, all the way down:
// the shape every later lookup and merge of a version document relies on.
void normalize(json::Value& v) {
  if (v.kind == json::Kind::Array) {
    for (auto& item : v.items) normalize(item);
    return;
  }
  if (v.kind != json::Kind::Object) return;
  for (auto& m : v.members) normalize(m.value);
  // The sort must be stable: repeated keys stay in document order, so the loop below can let the
  // later one overwrite the earlier. {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  std::stable_sort(v.members.begin(), v.members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  std::vector<json::Member> unique;
  unique.reserve(v.members.size());
  for (auto& m : v.members) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back() = std::move(m);
    } else {
      unique.push_back(std::move(m));
    }
  }
  v.members = std::move(unique);
}

// Returns null when the key is absent. The pointer goes into the object's member vector, so
// inserting a member into the same object can invalidate it.
json::Value* find_mut(json::Value& object, std::string_view key) {
  for (auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Sets a member, keeping the members in key order.
void set_member(json::Value& object, std::string_view key, json::Value value) {
  // The binary search is only correct on members already sorted by key, which normalize
  // establishes and inserting at `it` preserves.
  auto it = std::lower_bound(object.members.begin(), object.members.end(), key,
                             [](const json::Member& m, std::string_view k) { return m.key < k; });
  if (it != object.members.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  json::Member m;
  m.key = std::string(key);
  m.value = std::move(value);
  object.members.insert(it, std::move(m));
}

// Lets callers treat a missing or wrongly typed list as empty. The reference points into `v` or to
// the shared static, so it must not outlive `v`.
const std::vector<json::Value>& array_or_empty(const json::Value* v) {
  static const std::vector<json::Value> kEmpty;
  if (v == nullptr || v->kind != json::Kind::Array) return kEmpty;
  return v->items;
}

// Starts from a copy of the base's arguments and appends the overlay's entries after the base's:
// game [a] with overlay game [b] gives [a, b]. Other keys inside the overlay's arguments are not
// carried over.
json::Value merge_arguments(const json::Value* base_args, const json::Value& overlay_args) {
  json::Value merged = base_args != nullptr ? *base_args : json::Value::object();
  for (const std::string_view kind : {std::string_view("game"), std::string_view("jvm")}) {
    std::vector<json::Value> combined = array_or_empty(base_args ? base_args->find(kind) : nullptr);
    const auto& extra = array_or_empty(overlay_args.find(kind));
    combined.insert(combined.end(), extra.begin(), extra.end());
    if (!combined.empty()) set_member(merged, kind, json::Value::array(std::move(combined)));
  }
  return merged;
}

bool contains_64(std::string_view text) { return text.find("64") != std::string_view::npos; }

// A version id names one file in one folder: nothing that could point
// elsewhere.
bool is_plain_version_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Resolves links and dot segments so that one file reached by two paths compares equal in the
// cycle check. If that fails, the absolute path tidied by text alone is used.
fs::path identity_of(const fs::path& p) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(p, ec);
  if (ec) return fs::absolute(p, ec).lexically_normal();
  return canonical;
}

std::string chain_label(const fs::path& p) { return p.stem().string(); }

}  // namespace

OsDescriptor linux_os(std::string arch) {
  // Has to be computed before `arch` is moved into the descriptor.
  std::string bits = contains_64(arch) ? "64" : "32";
  return OsDescriptor{"linux", std::move(arch), "linux", std::move(bits), ":"};
}

OsDescriptor windows_os() { return OsDescriptor{"windows", "x86_64", "windows", "64", ";"}; }

const OsDescriptor& host_os() {
  // Initialized once, on first use. If uname fails, the machine counts as x86_64.
  static const OsDescriptor host = [] {
    utsname names{};
    std::string machine = ::uname(&names) == 0 ? std::string(names.machine) : std::string("x86_64");
    return linux_os(std::move(machine));
  }();
  return host;
}

std::expected<json::Value, std::string> load_version_json(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error());
  normalize(*value);
  return std::move(*value);
}

// For id "1.20.1" this tries 1.20.1.json in the profile folder, then versions/1.20.1/1.20.1.json.
// An id that is not plain gets the same error as one without a file, and so does a path that
// cannot be checked.
std::expected<fs::path, std::string> find_version_json(const fs::path& profile_dir,
                                                       std::string_view version_id) {
  if (is_plain_version_id(version_id)) {
    const std::string file = std::string(version_id) + ".json";
    std::error_code ec;
    fs::path direct = profile_dir / file;
    if (fs::exists(direct, ec)) return direct;
    fs::path nested = profile_dir / "versions" / std::string(version_id) / file;
    if (fs::exists(nested, ec)) return nested;
  }
  return std::unexpected("Version metadata for " + std::string(version_id) + " was not found.");
}

std::expected<json::Value, std::string> resolve_version_json(const fs::path& profile_dir,
                                                             const fs::path& json_path) {
  // The chain from the given document down to its last base, loaded first
  // and merged base-first afterwards, so a cycle is caught before any merge.
  std::vector<json::Value> chain;
  std::vector<fs::path> seen;
  fs::path current = json_path;
  for (;;) {
    auto doc = load_version_json(current);
    if (!doc) return std::unexpected(doc.error());
    seen.push_back(identity_of(current));
    const json::Value* parent =
        doc->kind == json::Kind::Object ? doc->find("inheritsFrom") : nullptr;
    const bool has_parent = parent != nullptr && parent->kind == json::Kind::String;
    // Copied because the document is moved into the chain next, after which `parent` must not be
    // used; the id is still needed for the lookup and the error text.
    const std::string parent_id = has_parent ? parent->s : std::string();
    chain.push_back(std::move(*doc));
    if (!has_parent) break;
    auto next = find_version_json(profile_dir, parent_id);
    if (!next) return std::unexpected(next.error());
    const fs::path next_identity = identity_of(*next);
    if (std::find(seen.begin(), seen.end(), next_identity) != seen.end()) {
      // Spells out the loop by file stems: if a inherits b and b inherits a, the text ends in "a
      // -> b -> a".
      std::string path_text;
      for (const auto& p : seen) path_text += chain_label(p) + " -> ";
      path_text += chain_label(next_identity);
      return std::unexpected("Version metadata for " + parent_id +
                             " inherits from itself: " + path_text);
    }
    current = *next;
  }
  json::Value merged = std::move(chain.back());
  // With chain [child, middle, base], `merged` starts as base, and i takes 1 and then 0, so middle
  // is applied before child.
  for (std::size_t i = chain.size() - 1; i-- > 0;) merge_version_json(merged, chain[i]);
  return merged;
}

// Overlay values replace base values, except that libraries and argument lists are joined and
// objects present on both sides merge recursively. If either side is not an object, the overlay
// replaces the base whole.
void merge_version_json(json::Value& base, const json::Value& overlay) {
  if (base.kind != json::Kind::Object || overlay.kind != json::Kind::Object) {
    base = overlay;
    return;
  }
  for (const auto& member : overlay.members) {
    const std::string& key = member.key;
    const json::Value& value = member.value;
    // The parent is already being merged in, so its reference is not copied into the result.
    if (key == "inheritsFrom") continue;
    json::Value* existing = find_mut(base, key);
    if (key == "libraries") {
      // Works on a copy, base entries first, and repeated libraries are kept. An overlay value
      // that is not an array adds nothing and leaves the base's list in place.
      std::vector<json::Value> combined = array_or_empty(existing);
      const auto& extra = array_or_empty(&value);
      combined.insert(combined.end(), extra.begin(), extra.end());
      set_member(base, key, json::Value::array(std::move(combined)));
    } else if (key == "arguments") {
      const bool base_fits = existing == nullptr || existing->kind == json::Kind::Object;
      if (base_fits && value.kind == json::Kind::Object) {
        set_member(base, key, merge_arguments(existing, value));
      } else {
        set_member(base, key, value);
      }
    } else if (existing != nullptr && existing->kind == json::Kind::Object &&
               value.kind == json::Kind::Object) {
      merge_version_json(*existing, value);
    } else {
      set_member(base, key, value);
    }
  }
}

// The last rule that applies decides, and a non-empty list starts out denied. On linux, an allow
// rule without conditions followed by a disallow for "osx" gives true, while a lone allow for
// "osx" gives false.
bool rules_allow(const std::vector<json::Value>& rules, const OsDescriptor& os) {
  if (rules.empty()) return true;
  const bool machine_64 = os.arch_bits == "64";
  bool allowed = false;
  for (const auto& rule : rules) {
    if (rule.kind != json::Kind::Object) continue;
    if (rule.members.empty()) {
      allowed = false;
      continue;
    }
    if (const auto* cond = rule.find("os");
        cond != nullptr && cond->kind == json::Kind::Object && !cond->members.empty()) {
      const auto* name = cond->find("name");
      if (name != nullptr && name->kind == json::Kind::String && name->s != os.name) continue;
      const auto* arch = cond->find("arch");
      // Architectures are compared only by whether they contain "64": a rule for "x86" is skipped
      // on a 64-bit machine, and one for "x86_64" also matches aarch64.
      if (arch != nullptr && arch->kind == json::Kind::String &&
          contains_64(arch->s) != machine_64) {
        continue;
      }
    }
    // A rule that names features never applies, so an argument allowed only by such a rule is left
    // out.
    if (rule.find("features") != nullptr) continue;
    const auto* action = rule.find("action");
    // A missing or unknown action counts as a denial.
    allowed = action != nullptr && action->kind == json::Kind::String && action->s == "allow";
  }
  return allowed;
}

std::vector<std::string> flatten_version_arguments(const json::Value& entry,
                                                   const OsDescriptor& os) {
  std::vector<std::string> out;
  if (entry.kind == json::Kind::String) {
    out.push_back(entry.s);
    return out;
  }
  if (entry.kind != json::Kind::Object) return out;
  // An entry without rules yields an empty list here, which allows it.
  if (!rules_allow(array_or_empty(entry.find("rules")), os)) return out;
  const auto* value = entry.find("value");
  if (value == nullptr) return out;
  if (value->kind == json::Kind::String) {
    out.push_back(value->s);
  } else if (value->kind == json::Kind::Array) {
    for (const auto& item : value->items) {
      if (item.kind == json::Kind::String) out.push_back(item.s);
    }
  }
  return out;
}

// Keeps the order of the document's list, which matters where an option and its value are separate
// entries. A missing or wrongly typed level gives an empty result, not an error.
std::vector<std::string> version_arguments(const json::Value& version_json, std::string_view kind,
                                           const OsDescriptor& os) {
  std::vector<std::string> out;
  if (version_json.kind != json::Kind::Object) return out;
  const auto* arguments = version_json.find("arguments");
  if (arguments == nullptr || arguments->kind != json::Kind::Object) return out;
  const auto* list = arguments->find(kind);
  if (list == nullptr || list->kind != json::Kind::Array) return out;
  for (const auto& entry : list->items) {
    auto part = flatten_version_arguments(entry, os);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

}  // namespace velmora::launch
