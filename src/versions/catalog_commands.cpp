/*
 * Loads the version catalog on background threads, keeps the outcome in one shared cell and
 * answers front-end commands from snapshots of it. Writers build a whole VersionCatalogState and
 * replace the old one, so a reader gets catalog, loading mark and error from the same moment. A
 * refresh sets the loading mark first and starts its thread second; the thread's final state
 * clears the mark, or the command does if the thread can't start. Loader builds don't pass through
 * the cell: they are fetched on request.
 */
#include "versions/catalog_commands.hpp"

#include <algorithm>
#include <system_error>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/job.hpp"
#include "core/network.hpp"
#include "core/status_cell.hpp"
#include "util/text.hpp"
#include "versions/catalog.hpp"
#include "versions/catalog_state.hpp"

namespace velmora::versions {

namespace {

constexpr std::string_view kStateUnavailable = "Version catalog state is unavailable";

using StateCell = core::Cell<versions::VersionCatalogState>;

// Returns a reference into the app's managed states. Code that starts a thread captures the cell
// by value, so the thread has its own handle after the command has returned.
StateCell& catalog_cell(core::CommandCall& call) { return call.app->states().catalog->state; }

}  // namespace

// ---- threads -----------------------------------------------------------------------------

void catalog_startup_thread(StateCell state) {
  // The catalog pointer starts out null, so a failed startup load stores an error with no catalog
  // beside it.
  versions::VersionCatalogState next;
  next.loading = false;
  // When offline, no build is tried and the stored error is the offline message instead of a
  // request failure.
  if (core::probe_network_online()) {
    auto built = build_version_catalog();
    if (built) {
      // Held as shared const data, so later states can carry the same catalog on by copying a
      // pointer.
      next.catalog = std::make_shared<const VersionCatalog>(std::move(*built));
    } else {
      next.error = built.error();
    }
  } else {
    next.error = core::offline_action_message("load the version catalog");
  }
  (void)versions::set_version_catalog_state(state, std::move(next));
}

// Expects the caller to have probed the network and set the loading mark; it does neither itself.
void catalog_refresh_thread(StateCell state) {
  auto built = build_version_catalog();
  if (built) {
    (void)versions::set_version_catalog_state(
        state, versions::VersionCatalogState{
                   std::make_shared<const VersionCatalog>(std::move(*built)), false, std::nullopt});
    return;
  }
  // A failed refresh keeps the catalog it had.
  auto current = state->snapshot();
  // Without a readable state there is no catalog to carry over, so nothing is stored.
  if (!current) return;
  (void)versions::set_version_catalog_state(
      state, versions::VersionCatalogState{current->catalog, false, built.error()});
}

void start_catalog_startup_thread(StateCell state) {
  if (auto started = core::start_job_thread([state] { catalog_startup_thread(state); }); !started) {
    // No thread will clear the loading mark: say why instead.
    (void)versions::set_version_catalog_state(
        state, versions::VersionCatalogState{
                   nullptr, false, "failed to start the catalog loader: " + started.error()});
  }
}

// ---- JSON answers -------------------------------------------------------------------------

std::string catalog_overview_json(const versions::VersionCatalogState& state) {
  json::Writer w;
  w.begin_object();
  w.key("overview");
  // A missing catalog is still a normal answer: overview is null, and loading and error tell the
  // front end why.
  if (!state.catalog) {
    w.null();
  } else {
    const auto& c = *state.catalog;
    std::optional<std::string> default_version;
    // The first stable entry in catalog order becomes the default. With 24w10a (not stable),
    // 1.20.4 and 1.20.3 (both stable) the loop stops at 1.20.4.
    for (const auto& g : c.game_versions) {
      if (g.stable) {
        default_version = g.id;
        break;
      }
    }
    // With no stable entry the first one of any kind is used; an empty list leaves the default
    // unset.
    if (!default_version && !c.game_versions.empty()) default_version = c.game_versions.front().id;
    w.begin_object();
    w.field("latest_release", c.latest_release).field("latest_snapshot", c.latest_snapshot);
    w.field("default_game_version", default_version);
    w.key("loaders").begin_array();
    for (const auto& l : c.loaders) write_overview_loader_json(w, l);
    w.end_array();
    w.end_object();
  }
  w.field("loading", state.loading).field("error", state.error);
  w.end_object();
  return w.take();
}

// Same envelope as catalog_overview_json, but with the catalog itself in place of the summary.
std::string cached_catalog_json(const versions::VersionCatalogState& state) {
  json::Writer w;
  w.begin_object();
  w.key("catalog");
  if (state.catalog) {
    write_json(w, *state.catalog);
  } else {
    w.null();
  }
  w.field("loading", state.loading).field("error", state.error);
  w.end_object();
  return w.take();
}

// ---- commands -----------------------------------------------------------------------------

void cmd_get_version_catalog_overview(core::CommandCall& call) {
  auto state = catalog_cell(call)->snapshot();
  if (!state) return core::respond_error(call, std::string(kStateUnavailable));
  core::respond_json(call, catalog_overview_json(*state));
}

void cmd_get_cached_version_catalog(core::CommandCall& call) {
  auto state = catalog_cell(call)->snapshot();
  if (!state) return core::respond_error(call, std::string(kStateUnavailable));
  core::respond_json(call, cached_catalog_json(*state));
}

void cmd_get_catalog_game_versions(core::CommandCall& call) {
  auto state = catalog_cell(call)->snapshot();
  if (!state) return core::respond_error(call, std::string(kStateUnavailable));
  json::Writer w;
  w.begin_array();
  if (state->catalog) {
    for (const auto& g : state->catalog->game_versions) {
      // A stable entry passes whatever its kind; an unstable one passes only as a snapshot.
      // Without a catalog the answer is an empty array, not an error.
      if (g.stable || g.kind == "snapshot") write_json(w, g);
    }
  }
  w.end_array();
  core::respond_json(call, w.take());
}

void cmd_get_available_loaders(core::CommandCall& call) {
  auto game_version = core::required_arg<std::string>(call, "gameVersion");
  if (!game_version) return core::respond_error(call, game_version.error());
  auto state = catalog_cell(call)->snapshot();
  if (!state) return core::respond_error(call, std::string(kStateUnavailable));
  json::Writer w;
  w.begin_array();
  if (!state->catalog) {
    // Before a catalog is there, vanilla is offered alone and the requested game version has no
    // effect.
    write_overview_loader_json(w, CatalogLoader{"vanilla", "Vanilla", std::nullopt, {}});
  } else {
    for (const auto& l : state->catalog->loaders) {
      const auto& games = l.supported_game_versions;
      // Vanilla is listed for any game version, even one the catalog doesn't know. Other loaders
      // need the exact version text in their list.
      if (l.id == "vanilla" ||
          std::find(games.begin(), games.end(), *game_version) != games.end()) {
        write_overview_loader_json(w, l);
      }
    }
  }
  w.end_array();
  core::respond_json(call, w.take());
}

void cmd_refresh_version_catalog(core::CommandCall& call) {
  // Checked before the state is touched, so an offline refresh leaves the stored catalog and error
  // as they were.
  if (!core::probe_network_online()) {
    return core::respond_error(call, core::offline_action_message("refresh Minecraft versions"));
  }
  auto& cell = catalog_cell(call);
  auto state = cell->snapshot();
  if (!state) return core::respond_error(call, std::string(kStateUnavailable));
  if (state->loading) return core::respond_null(call);  // the running load goes on

  // Marked before the thread starts, so the thread's own write, which clears the mark, comes
  // later. The old catalog and error stay readable meanwhile.
  auto marked = versions::set_version_catalog_state(
      cell, versions::VersionCatalogState{state->catalog, true, state->error});
  if (!marked) return core::respond_error(call, marked.error());
  if (auto started = core::start_job_thread([cell] { catalog_refresh_thread(cell); }); !started) {
    // Never leave the state marked loading with no thread to clear it.
    std::string text = "failed to start the catalog refresh: " + started.error();
    (void)versions::set_version_catalog_state(
        cell, versions::VersionCatalogState{state->catalog, false, state->error});
    return core::respond_error(call, std::move(text));
  }
  // Null says only that the refresh has started; its result arrives in the cell.
  core::respond_null(call);
}

void cmd_get_loader_versions(core::CommandCall& call) {
  auto loader = core::required_arg<std::string>(call, "loader");
  if (!loader) return core::respond_error(call, loader.error());
  auto game_version = core::required_arg<std::string>(call, "gameVersion");
  if (!game_version) return core::respond_error(call, game_version.error());
  // Refused before the probe: no request may go out for such a text.
  if (auto segment = util::url_path_segment(*game_version, "game version"); !segment) {
    return core::respond_error(call, segment.error());
  }
  if (!core::probe_network_online()) {
    return core::respond_error(call, core::offline_action_message("load compatible loaders"));
  }
  auto builds = fetch_loader_versions(*loader, *game_version);
  if (!builds) return core::respond_error(call, builds.error());
  json::Writer w;
  w.begin_array();
  for (const auto& b : *builds) write_json(w, b);
  w.end_array();
  core::respond_json(call, w.take());
}

}  // namespace velmora::versions
