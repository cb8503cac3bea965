/*
 * Swaps an installed profile for a rebuilt one under the same id while keeping what the player
 * added. set_aside_for_rebuild moves the old folder away and drops its entry, carry_player_files
 * then moves the player's files into the new folder, and finish_rebuild deletes the old one.
 * take_back_rebuild instead settles a rebuild that stopped part-way, and decides from what is
 * listed and what is on disk whether the new or the old profile stays. These steps share no
 * memory: they meet through a note and a move journal in the work folder, so the same `work` has
 * to be passed to each.
 */
#include "mods/modpack_rebuild.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "mods/content_state.hpp"
#include "mods/cosmetics_mod.hpp"
#include "mods/smart_optimizer.hpp"
#include "storage/paths.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::mods {

namespace fs = std::filesystem;

namespace {

// In the work folder: the old entry and where its folder waits, and the
// journal of the moves made into the new profile.
constexpr const char* kRebuildNoteFile = "rebuilding-profile.json";
constexpr const char* kCarriedFile = "carried-files";

// What is needed to put the old profile back: its whole entry, whether it was the active one, and
// the full path its folder was moved to.
struct RebuildNote {
  storage::InstalledVersion profile;
  bool active = false;
  std::string aside;
};

json::Result decode(const json::Value& v, RebuildNote& out) {
  return json::StructReader("RebuildNote")
      .required("profile", out.profile)
      .required("active", out.active)
      .required("aside", out.aside)
      .read(v);
}

// The keys must match the ones decode requires, or read_note treats the note as absent and the
// rebuild can't be taken back.
std::string note_text(const RebuildNote& note) {
  json::Writer w(true);
  w.begin_object();
  w.key("profile");
  storage::write_json(w, note.profile);
  w.field("active", note.active);
  w.field("aside", note.aside);
  w.end_object();
  return w.take();
}

// Set-aside folders sit directly in this folder. finish_rebuild and take_back_rebuild compare a
// note's parent folder with it, so after a change of this path they would no longer act on notes
// written before.
fs::path rebuild_root(const fs::path& data_dir) {
  return data_dir / "minecraft" / "modpack-rebuild";
}

// Looks at the entry itself and not at a link's target, so a dangling symbolic link counts as
// present and its name as taken.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A missing, unreadable or malformed note all give nullopt. The id has to be a plain file name
// because take_back_rebuild builds a folder path from it and may delete that folder.
std::optional<RebuildNote> read_note(const fs::path& work) {
  if (!exists_at(work / kRebuildNoteFile)) return std::nullopt;
  auto text = util::read_file(work / kRebuildNoteFile);
  if (!text) return std::nullopt;
  auto note = json::from_text<RebuildNote>(*text);
  if (!note || !is_plain_file_name(note->profile.id)) return std::nullopt;
  return *note;
}

bool is_listed(const fs::path& data_dir, const std::string& id) {
  const auto listed = storage::list_installed_versions(data_dir);
  return std::any_of(listed.begin(), listed.end(), [&](const auto& v) { return v.id == id; });
}

// Mods the launcher put in and puts in again itself: never the player's.
bool launcher_managed(const InstalledMod& m) {
  return is_cosmetics_mod(m) || m.author == kSmartOptimizerAuthor;
}

// Each move is noted before it is made, so a start after a kill can move
// the file back.
class Journal {
 public:
  // A failed open is only remembered here; the first note() reports it. A carry with nothing to
  // move therefore succeeds even without a journal.
  explicit Journal(const fs::path& file) : file_(file) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = errno;
  }
  ~Journal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one record, both paths each ended by a zero byte, which no file name can contain:
  // "mods/a.jar\0mods/a.jar\0". The caller may rename only after this succeeds, otherwise a move
  // could exist that undo_carried knows nothing of.
  std::expected<void, std::string> note(const std::string& from, const std::string& to) {
    if (fd_ < 0) return std::unexpected(util::write_error_text(file_, error_));
    std::string record = from;
    record.push_back('\0');
    record += to;
    record.push_back('\0');
    std::string_view left = record;
    // write() may take only part of the record, so the rest is sent again. A result of 0 sets no
    // errno and is reported as a full disk, which also keeps the loop from spinning.
    while (!left.empty()) {
      const ssize_t n = ::write(fd_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(util::write_error_text(file_, n < 0 ? errno : ENOSPC));
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  fs::path file_;
  int fd_ = -1;
  int error_ = 0;
};

// A free name beside `rel` in `root` for an entry that clashes with what
// the new build put there.
std::string kept_name(const fs::path& root, const std::string& rel) {
  // For "config" this tries "config-kept", then "config-kept-2", "config-kept-3" and so on.
  std::string name = rel + "-kept";
  for (int n = 2; exists_at(root / name); ++n) name = rel + "-kept-" + std::to_string(n);
  return name;
}

// Holds references only, so the paths, sets and journal must outlive the walk. Paths are relative
// to the two roots and use "/", the form in which `provided` and `skip` are looked up.
struct CarryWalk {
  const fs::path& from_root;
  const fs::path& to_root;
  const PackPaths& provided;
  const PackPaths& skip;
  Journal& journal;

  std::expected<void, std::string> move(const std::string& from, const std::string& to) {
    if (auto noted = journal.note(from, to); !noted) return noted;
    std::error_code ec;
    fs::rename(from_root / from, to_root / to, ec);
    if (ec) return std::unexpected(util::write_error_text(to_root, ec));
    return {};
  }

  // Folders both builds have are walked; anything else of the old build
  // that the pack does not provide moves whole.
  std::expected<void, std::string> walk(const std::string& rel) {
    std::error_code ec;
    // The names are gathered before anything moves, because renaming entries out of a folder while
    // iterating it may upset the iteration.
    std::vector<std::string> names;
    for (fs::directory_iterator it(rel.empty() ? from_root : from_root / rel, ec), end;
         !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(util::io_error_text(ec));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string r = rel.empty() ? name : rel + "/" + name;
      // Paths left here stay in the old folder and are deleted with it once the rebuild is
      // finished.
      if (skip.contains(r) || provided.contains(r)) continue;
      // The kind of the entry itself is taken, so a link to a folder is moved as a link and its
      // target is never walked.
      const auto old_kind = fs::symlink_status(from_root / r, ec);
      const auto new_kind = fs::symlink_status(to_root / r, ec);
      const bool old_dir = fs::is_directory(old_kind);
      const bool new_dir = fs::is_directory(new_kind);
      std::expected<void, std::string> done;
      if (!fs::exists(new_kind)) {
        done = move(r, r);
      } else if (old_dir && new_dir) {
        done = walk(r);
      } else if (!old_dir && !new_dir) {
        // A file the launcher wrote for the new build (options.txt): the
        // player's own copy is the one to keep.
        done = move(r, r);
      } else {
        // One side is a folder and the other is not, so neither can replace the other. The old
        // entry goes in under a free name, and the journal holds both names for the way back.
        done = move(r, kept_name(to_root, r));
      }
      if (!done) return done;
    }
    return {};
  }
};

// Moves every journalled file back, newest first; a file already back is
// left. False when one could not be moved.
bool undo_carried(const fs::path& work, const fs::path& old_instance,
                  const fs::path& new_instance) {
  if (!exists_at(work / kCarriedFile)) return true;
  auto text = util::read_file(work / kCarriedFile);
  if (!text) return false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text->substr(start, end - start));
  }
  bool all_back = true;
  // Halving drops an unpaired last path: three parts give one pair. A record cut off by a kill had
  // no move yet, so nothing is lost with it.
  for (std::size_t i = parts.size() / 2; i-- > 0;) {
    const auto back = util::safe_join(old_instance, parts[2 * i]);
    const auto from = util::safe_join(new_instance, parts[2 * i + 1]);
    // An entry still at its old place means the noted move never happened or was already undone.
    // The file of that name in the new folder is then the new build's own, as with options.txt,
    // and must not overwrite the player's.
    if (!back || !from || !exists_at(*from) || exists_at(*back)) continue;
    std::error_code ec;
    fs::create_directories(back->parent_path(), ec);
    fs::rename(*from, *back, ec);
    if (ec) all_back = false;
  }
  return all_back;
}

// The old records of the files carried, so a mod the player installed from
// a store keeps its source (and its updates).
std::expected<void, std::string> carry_records(const ProfileModsState& old_state,
                                               const fs::path& new_dir, const PackPaths& provided) {
  auto state = load_profile_mods_state(new_dir);
  if (!state) return std::unexpected(state.error());
  bool added = false;
  for (const auto& m : old_state.mods) {
    if (m.content_type == "modpack" || launcher_managed(m) || !is_plain_file_name(m.file_name))
      continue;
    // A record the new build already has under this id wins, so no id is added twice.
    if (std::any_of(state->mods.begin(), state->mods.end(),
                    [&](const InstalledMod& e) { return e.id == m.id; }))
      continue;
    const auto folders = content_folders(new_dir, m.content_type);
    if (!folders) continue;
    // The file's place decides, not the old record: found in the first folder it is enabled, in
    // the second disabled. A record whose file is in neither is dropped.
    for (const auto& [folder, enabled] :
         {std::pair{folders->first, true}, std::pair{folders->second, false}}) {
      const std::string rel = folder.filename().string() + "/" + m.file_name;
      if (provided.contains(rel) || !exists_at(folder / m.file_name)) continue;
      InstalledMod carried = m;
      carried.enabled = enabled;
      state->mods.push_back(std::move(carried));
      added = true;
      break;
    }
  }
  if (!added) return {};
  return save_profile_mods_state(new_dir, state->mods);
}

}  // namespace

// Gives paths relative to `folder` with "/" separators. Links count as files, empty folders leave
// no trace, and a missing folder or a link in its place gives an empty set.
PackPaths files_below(const fs::path& folder) {
  PackPaths out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return out;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec))
      out.insert(it->path().lexically_relative(folder).generic_string());
  }
  return out;
}

std::expected<void, std::string> set_aside_for_rebuild(const fs::path& data_dir,
                                                       const fs::path& work,
                                                       const storage::InstalledVersion& old) {
  RebuildNote note;
  note.profile = old;
  const auto active = storage::active_installed_version(data_dir);
  // Has to be read before the entry is forgotten below.
  note.active = active && active->id == old.id;
  const fs::path folder = storage::versions_dir(data_dir, old.id);
  fs::path aside = rebuild_root(data_dir) / old.id;
  // One left from a rebuild that could not finish its clean-up is kept.
  for (int n = 2; exists_at(aside); ++n) {
    aside = rebuild_root(data_dir) / (old.id + "-" + std::to_string(n));
  }
  note.aside = aside.string();
  // Written before anything changes, so that a stop at any later step leaves take_back_rebuild the
  // entry and the place of the folder.
  if (auto noted = util::write_file_atomic(work / kRebuildNoteFile, note_text(note)); !noted) {
    return noted;
  }
  const bool moved = exists_at(folder);
  if (moved) {
    if (auto made = util::create_dir_all(aside.parent_path()); !made) return made;
    std::error_code ec;
    // A rename can't cross file systems, so the versions folder and the rebuild folder must share
    // one.
    fs::rename(folder, aside, ec);
    if (ec) return std::unexpected(util::write_error_text(aside.parent_path(), ec));
  }
  auto forgot = storage::forget_installed_version(data_dir, old.id);
  if (!forgot) {
    std::error_code ec;
    if (moved) fs::rename(aside, folder, ec);
    return std::unexpected(forgot.error());
  }
  return {};
}

// Without a note there is nothing to carry and this succeeds. `new_dir` must be the versions
// folder of the old id, since take_back_rebuild looks for carried files there.
std::expected<void, std::string> carry_player_files(const fs::path& work, const fs::path& new_dir,
                                                    const PackPaths& provided) {
  const auto note = read_note(work);
  if (!note) return {};
  const fs::path old_dir = note->aside;
  const fs::path old_instance = instance_dir(old_dir), new_instance = instance_dir(new_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(old_instance, ec))) return {};
  PackPaths skip = {".velmora", "content_state.json"};
  const auto old_state = load_profile_mods_state(old_dir);
  if (old_state) {
    for (const auto& m : old_state->mods) {
      const auto folders = content_folders(old_dir, m.content_type);
      if (!launcher_managed(m) || !folders || !is_plain_file_name(m.file_name)) continue;
      // Both the enabled and the disabled place are skipped, wherever the file lies now.
      skip.insert(folders->first.filename().string() + "/" + m.file_name);
      skip.insert(folders->second.filename().string() + "/" + m.file_name);
    }
  }
  Journal journal(work / kCarriedFile);
  CarryWalk walk{old_instance, new_instance, provided, skip, journal};
  auto carried = walk.walk("");
  if (carried && old_state) carried = carry_records(*old_state, new_dir, provided);
  // The journal stays in the work folder, so take_back_rebuild can try again to move what would
  // not go back here.
  if (!carried) undo_carried(work, old_instance, new_instance);
  return carried;
}

// Ends the chance to go back, so the new profile must be complete and listed by now. The parent
// check compares path text: `data_dir` has to be spelled as it was in set_aside_for_rebuild, or
// nothing is removed.
void finish_rebuild(const fs::path& data_dir, const fs::path& work) {
  const auto note = read_note(work);
  if (!note || fs::path(note->aside).parent_path() != rebuild_root(data_dir)) return;
  std::error_code ec;
  // The note goes first. Were the old folder gone and the note still there, take_back_rebuild
  // would follow the journal and move the player's files out of the finished profile.
  fs::remove(work / kRebuildNoteFile, ec);
  fs::remove_all(note->aside, ec);
}

// Returns false only when there is no usable note; true does not promise that the old profile is
// back. The note and journal are left in `work` for the caller to remove.
bool take_back_rebuild(const fs::path& data_dir, const fs::path& work) {
  const auto note = read_note(work);
  if (!note) return false;
  const fs::path aside = note->aside;
  // Only a folder of the launcher's own place is ever moved or removed.
  if (aside.parent_path() != rebuild_root(data_dir)) return true;
  const std::string& id = note->profile.id;
  const fs::path folder = storage::versions_dir(data_dir, id);
  const bool listed = is_listed(data_dir, id);
  std::error_code ec;
  if (listed && exists_at(folder) && exists_at(aside)) {
    // The new profile was complete and listed: its player's files are in it.
    fs::remove_all(aside, ec);
    return true;
  }
  if (!undo_carried(work, instance_dir(aside), instance_dir(folder))) {
    // Some of the player's files are still in the new folder: both stay.
    std::fprintf(stderr, "Velmora could not move the files of %s back from %s\n",
                 aside.string().c_str(), folder.string().c_str());
    return true;
  }
  // The carried files must be out by now, since this deletes the unlisted new folder with all it
  // holds. A listed folder is kept, as when the rebuild stopped before the old one was moved.
  if (!listed) fs::remove_all(folder, ec);
  // Also covers a stop between the rename and the forgetting of the entry: the id is still listed,
  // but only the set-aside folder exists.
  if (exists_at(aside) && !exists_at(folder)) fs::rename(aside, folder, ec);
  if (!listed) {
    (void)storage::update_installed_versions(
        data_dir,
        [&](storage::InstalledVersions& store)
            -> std::expected<storage::UpdateOutcome, std::string> {
          // Checked again on the store being updated, because the listing read earlier may be out
          // of date and the id must not appear twice.
          if (storage::find_installed_version(store, id) != store.versions.end())
            return storage::UpdateOutcome::Skip;
          store.versions.push_back(note->profile);
          storage::sort_installed_versions(store.versions);
          if (note->active) store.active = id;
          return storage::UpdateOutcome::Save;
        });
  }
  return true;
}

}  // namespace velmora::mods
