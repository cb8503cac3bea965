// A pack profile built again over an incomplete one of the same id. The old
// profile folder is set aside whole while the new one is built; once the new
// one is complete, the player's files (everything the pack does not provide)
// are carried into it. A build that fails, or a launcher killed on the way,
// gets the old profile back in its folder and in the list as it was.
//
// The work folder of the build holds what a later start needs to finish or
// undo it: the old entry with the place it was set aside, and a journal of
// the files carried so far.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "storage/installed_versions.hpp"

namespace velmora::mods {

// Paths below a profile's game directory, '/'-separated, that a pack
// provides: its files, its overrides and the kept archive.
using PackPaths = std::set<std::string>;

// Every file below `folder`, as paths relative to it (links not followed).
PackPaths files_below(const std::filesystem::path& folder);

// Before the build: notes `old` in the work folder, moves the folder of its
// id in the versions folder aside and takes the entry out of the list. A
// failure leaves the profile where and as it was.
std::expected<void, std::string> set_aside_for_rebuild(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& work,
                                                       const storage::InstalledVersion& old);

// Once the new profile `new_dir` is complete and before it is listed: moves
// every file of the old game directory that the pack does not provide into
// the new one (the player's copy wins over a file the launcher wrote; one
// that clashes with a folder is kept under "-kept"), and adds the old
// content records of the files carried. Launcher state (.velmora, the
// content record file) and the launcher-managed mods stay behind. A failure
// moves the files back. Nothing when the build is not a rebuild.
std::expected<void, std::string> carry_player_files(const std::filesystem::path& work,
                                                    const std::filesystem::path& new_dir,
                                                    const PackPaths& provided);

// Once the new profile is listed: what is left of the old folder goes.
void finish_rebuild(const std::filesystem::path& data_dir, const std::filesystem::path& work);

// A build that failed or whose launcher was killed: the carried files go
// back, the half-built profile is removed and the old folder and entry
// return. A build that had completed only loses the old folder's remains.
// False when the work folder holds no rebuild.
bool take_back_rebuild(const std::filesystem::path& data_dir, const std::filesystem::path& work);

}  // namespace velmora::mods
