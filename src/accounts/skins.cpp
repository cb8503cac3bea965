/*
 * Builds one SkinProfile from two services and writes it out as JSON. A request goes through
 * read_api_response, its answer through parse_minecraft_profile, and the result through
 * add_launcher_capes, which must come last because it fills the launcher-cape fields the parser
 * leaves empty. fetch_skin_profile and skin_profile_from_response both follow that path but differ
 * on failure: the first falls back to the stored account, the second returns the error text. No
 * state is kept between calls.
 */
#include "accounts/skins.hpp"

#include <cstdio>

#include "accounts/minecraft_services.hpp"
#include "core/command.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace {

// The value of a key in an object. A key given twice counts with its last
// value, as a map-based reader of these answers would keep it.
const json::Value* member(const json::Value& v, std::string_view key) {
  // Non-objects count as having no keys, so callers can pass any array element without checking
  // its kind first.
  if (!v.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : v.members) {
    // The scan runs on after a match: with "id" given as "a" and then "b", found ends on "b". The
    // pointer leads into v and is valid only as long as v is.
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A missing key and a value of another kind look the same to callers: an "id" of 7 reads as no id.
// An empty string still counts as present.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind == json::Kind::String ? &m->s : nullptr;
}

// A string value whose trimmed text is not empty, trimmed; none otherwise.
std::optional<std::string> non_blank_string(const json::Value* v) {
  if (v == nullptr || v->kind != json::Kind::String) return std::nullopt;
  std::string trimmed = util::trim_unicode(v->s);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void write_line_to_stderr(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void write_skin(json::Writer& w, const ProfileSkin& s) {
  w.begin_object();
  w.field("id", s.id).field("state", s.state).field("url", s.url).field("variant", s.variant);
  w.end_object();
}

void write_cape(json::Writer& w, const ProfileCape& c) {
  w.begin_object();
  w.field("id", c.id).field("state", c.state).field("url", c.url).field("alias", c.alias);
  w.end_object();
}

void write_launcher_cape(json::Writer& w, const LauncherCape& c) {
  w.begin_object();
  w.field("id", c.id).field("name", c.name).field("textureUrl", c.texture_url);
  w.field("previewHex", c.preview_hex);
  // The array is written even when there are no tags, so the reader of this JSON gets an empty
  // list and not null.
  w.key("tags").begin_array();
  for (const auto& t : c.tags) w.value(t);
  w.end_array();
  w.end_object();
}

// The error text of an answer outside 200..299.
std::string status_error_text(const std::string& body, long status, std::string_view action) {
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    // The order is the priority: the first key that holds a string decides.
    for (std::string_view key : {"errorMessage", "error", "details"}) {
      if (const std::string* s = string_member(*parsed, key)) {
        std::string trimmed = util::trim_unicode(*s);
        if (!trimmed.empty()) return trimmed;
        // Leaves the key loop, so a blank text is not replaced by a later key. For
        // {"errorMessage":" ","error":"x"} the whole body becomes the error text, not "x".
        break;
      }
    }
  }
  std::string trimmed = util::trim_unicode(body);
  if (!trimmed.empty()) return trimmed;
  // Reached only with a blank body: status 404 and action "load the current skin profile" give
  // "load the current skin profile failed with HTTP 404."
  return std::string(action) + " failed with HTTP " + std::to_string(status) + ".";
}

}  // namespace

// ---- JSON form ------------------------------------------------------------------------

void write_json(json::Writer& w, const SkinProfile& p) {
  w.begin_object();
  w.field("id", p.id);
  w.field("username", p.username);
  w.key("skin");
  if (p.skin)
    write_skin(w, *p.skin);
  else
    w.null();
  w.key("activeCape");
  if (p.active_cape)
    write_cape(w, *p.active_cape);
  else
    w.null();
  w.key("capes").begin_array();
  for (const auto& c : p.capes) write_cape(w, c);
  w.end_array();
  w.key("activeVelmoraCape");
  if (p.active_velmora_cape)
    write_launcher_cape(w, *p.active_velmora_cape);
  else
    w.null();
  w.key("velmoraCapes").begin_array();
  for (const auto& c : p.velmora_capes) write_launcher_cape(w, c);
  w.end_array();
  w.end_object();
}

std::string to_json(const SkinProfile& profile) {
  json::Writer w;
  write_json(w, profile);
  return w.take();
}

// ---- answer readers ---------------------------------------------------------------------

std::optional<ProfileSkin> read_profile_skin(const json::Value& v) {
  const std::string* id = string_member(v, "id");
  const std::string* url = string_member(v, "url");
  // Id and url are the only required fields; the others have defaults.
  if (id == nullptr || url == nullptr) return std::nullopt;
  ProfileSkin skin;
  skin.id = *id;
  skin.url = *url;
  const std::string* state = string_member(v, "state");
  skin.state = state != nullptr ? *state : "UNKNOWN";
  const std::string* variant = string_member(v, "variant");
  // Any letter case of "slim" is accepted; a missing or unknown variant becomes "classic", so the
  // field holds one of two values.
  skin.variant = variant != nullptr && util::lower_ascii(*variant) == "slim" ? "slim" : "classic";
  return skin;
}

// Texts are taken as they are, untrimmed, and an empty id or url still qualifies. The
// launcher-cape reader is stricter on both points.
std::optional<ProfileCape> read_profile_cape(const json::Value& v) {
  const std::string* id = string_member(v, "id");
  const std::string* url = string_member(v, "url");
  if (id == nullptr || url == nullptr) return std::nullopt;
  ProfileCape cape;
  cape.id = *id;
  cape.url = *url;
  const std::string* state = string_member(v, "state");
  cape.state = state != nullptr ? *state : "UNKNOWN";
  const std::string* alias = string_member(v, "alias");
  cape.alias = alias != nullptr ? *alias : "UNNAMED";
  return cape;
}

std::optional<LauncherCape> read_launcher_cape(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  // A fallback key counts only when the main key is absent altogether.
  const auto either = [&](std::string_view key, std::string_view fallback) {
    const json::Value* m = member(v, key);
    return m != nullptr ? m : member(v, fallback);
  };
  // A main key with an unusable value still hides its fallback: {"id":" ","capeId":"x"} yields no
  // cape.
  auto id = non_blank_string(either("id", "capeId"));
  if (!id) return std::nullopt;
  auto texture_url = non_blank_string(either("textureUrl", "url"));
  if (!texture_url) return std::nullopt;
  LauncherCape cape;
  // Must come before the move of *id below, since a cape without a usable name is named by its id.
  cape.name = non_blank_string(either("name", "alias")).value_or(*id);
  cape.id = std::move(*id);
  cape.texture_url = std::move(*texture_url);
  cape.preview_hex = non_blank_string(member(v, "previewHex"));
  if (const json::Value* tags = member(v, "tags");
      tags != nullptr && tags->kind == json::Kind::Array) {
    for (const auto& t : tags->items) {
      // Blank or non-string tags are dropped one by one; the cape itself stays.
      if (auto tag = non_blank_string(&t)) cape.tags.push_back(std::move(*tag));
    }
  }
  return cape;
}

std::expected<json::Value, std::string> read_api_response(const util::HttpClient& client,
                                                          const util::HttpRequest& request,
                                                          std::string_view action) {
  std::string body;
  // Tells a failure before the response head ("Could not ...") from one while the body was
  // arriving ("Could not read the ... response").
  bool head_seen = false;
  util::StreamHandlers handlers;
  // Error statuses must come back as ordinary responses, because the service's own error text is
  // in their body.
  handlers.error_for_status = false;
  handlers.on_head = [&](const util::HttpResponse&, std::optional<std::uint64_t>) {
    head_seen = true;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  // The caller's request is const, so the size limit is set on a copy.
  util::HttpRequest bounded = request;
  bounded.max_body_bytes = util::kMaxDocumentBytes;
  auto response = client.stream(bounded, handlers);
  if (!response) {
    if (head_seen) {
      return std::unexpected("Could not read the " + std::string(action) +
                             " response: " + response.error());
    }
    return std::unexpected("Could not " + std::string(action) + ": " + response.error());
  }
  const std::string text = util::lossy_utf8(body);
  // The status is checked before the blank test, so an empty 500 answer is an error and not a null
  // success.
  if (!response->ok()) return std::unexpected(status_error_text(text, response->status, action));
  // skin_profile_from_response takes this null as the sign to reload the profile.
  if (util::trim_unicode(text).empty()) return json::Value::null();
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected("Could not parse the " + std::string(action) +
                           " response: " + parsed.error());
  }
  return std::move(*parsed);
}

// Only id and name are required. Missing or malformed skins and capes leave their fields empty
// instead of failing the whole profile.
std::expected<SkinProfile, std::string> parse_minecraft_profile(const json::Value& value) {
  const std::string* id = string_member(value, "id");
  if (id == nullptr) {
    return std::unexpected("The skin profile response did not include an account id.");
  }
  const std::string* name = string_member(value, "name");
  if (name == nullptr) {
    return std::unexpected("The skin profile response did not include a username.");
  }
  SkinProfile profile;
  profile.id = *id;
  profile.username = *name;

  if (const json::Value* skins = member(value, "skins");
      skins != nullptr && skins->kind == json::Kind::Array && !skins->items.empty()) {
    // The first entry stands in when none is active. With states INACTIVE, ACTIVE, ACTIVE the
    // second entry is picked.
    const json::Value* picked = &skins->items.front();
    for (const auto& s : skins->items) {
      const std::string* state = string_member(s, "state");
      if (state != nullptr && util::equals_ascii_ignore_case(*state, "active")) {
        picked = &s;
        break;
      }
    }
    // Only the picked entry is read: if it lacks an id or url the profile has no skin, even if
    // another entry would qualify.
    profile.skin = read_profile_skin(*picked);
  }

  if (const json::Value* capes = member(value, "capes");
      capes != nullptr && capes->kind == json::Kind::Array) {
    for (const auto& c : capes->items) {
      if (auto cape = read_profile_cape(c)) profile.capes.push_back(std::move(*cape));
    }
  }
  // Searches the capes already read, not the raw answer, so active_cape is also found in capes.
  // When several are active the first wins.
  for (const auto& cape : profile.capes) {
    if (util::equals_ascii_ignore_case(cape.state, "active")) {
      profile.active_cape = cape;
      break;
    }
  }
  return profile;
}

// ---- requests -------------------------------------------------------------------------------

std::string capes_api_base() {
  // An unset setting and a blank one both end as an empty base. Trailing slashes go because paths
  // starting with "/" are appended: " x// " becomes "x", then "x/account/capes".
  std::string base = util::trim_unicode(core::capes_url().value_or(""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

SkinProfile add_launcher_capes(const util::HttpClient& client, const storage::Account& account,
                               SkinProfile profile) {
  // Cleared before anything can return early, so no launcher capes from an earlier load survive a
  // failure or a switched-off service.
  profile.velmora_capes.clear();
  profile.active_velmora_cape.reset();
  const std::string base = capes_api_base();
  // Launcher capes are off when no capes service is configured.
  if (base.empty()) return profile;

  util::HttpRequest request;
  request.method = "GET";
  request.url = base + "/account/capes";
  request.headers.emplace_back("Authorization", "Bearer " + account.access_token);
  auto answer = read_api_response(client, request, "load your Velmora Client capes");
  if (!answer) {
    write_line_to_stderr("Could not load Velmora Client capes for " + account.username + ": " +
                         answer.error());
    return profile;
  }
  // A blank success body arrives here as null and means no launcher capes, without a message.
  if (!answer->is_object() || answer->members.empty()) return profile;

  const json::Value* list = member(*answer, "capes");
  // The second name is tried only when "capes" is absent; a "capes" of null or another kind gives
  // an empty list.
  if (list == nullptr) list = member(*answer, "ownedCapes");
  if (list != nullptr && list->kind == json::Kind::Array) {
    for (const auto& item : list->items) {
      if (auto cape = read_launcher_cape(item)) profile.velmora_capes.push_back(std::move(*cape));
    }
  }

  // An active cape given in full is taken as it is, whether or not the list contains it.
  if (const json::Value* active = member(*answer, "activeCape")) {
    profile.active_velmora_cape = read_launcher_cape(*active);
  }
  // Also runs when "activeCape" was present but unreadable. The id can only select a cape from the
  // list read above; an unknown id leaves no active cape.
  if (!profile.active_velmora_cape) {
    const json::Value* id_value = member(*answer, "activeCapeId");
    if (id_value == nullptr) id_value = member(*answer, "active_cape_id");
    if (id_value != nullptr && id_value->kind == json::Kind::String) {
      const std::string wanted = util::trim_unicode(id_value->s);
      for (const auto& cape : profile.velmora_capes) {
        if (util::equals_ascii_ignore_case(cape.id, wanted)) {
          profile.active_velmora_cape = cape;
          break;
        }
      }
    }
  }
  return profile;
}

SkinProfile fetch_skin_profile(const util::HttpClient& client, const storage::Account& account) {
  auto answer = read_api_response(client, minecraft_profile_request(account.access_token),
                                  "load the current skin profile");
  std::expected<SkinProfile, std::string> loaded =
      answer ? parse_minecraft_profile(*answer) : std::unexpected(answer.error());
  SkinProfile profile;
  if (loaded) {
    profile = std::move(*loaded);
  } else {
    write_line_to_stderr("Could not load the current Minecraft skin profile for " +
                         account.username + ": " + loaded.error());
    // The stored id and name keep the profile usable for display; skin and Minecraft capes stay
    // empty.
    profile.id = account.id;
    profile.username = account.username;
  }
  // Runs after a failed Minecraft load too, as the launcher capes come from a separate service.
  return add_launcher_capes(client, account, std::move(profile));
}

std::expected<SkinProfile, std::string> skin_profile_from_response(const util::HttpClient& client,
                                                                   const util::HttpRequest& request,
                                                                   const storage::Account& account,
                                                                   std::string_view action) {
  auto answer = read_api_response(client, request, action);
  if (!answer) return std::unexpected(answer.error());
  // A success without content, such as a 204, says nothing about the new state, so both services
  // are asked again.
  if (answer->is_null()) return fetch_skin_profile(client, account);
  auto profile = parse_minecraft_profile(*answer);
  // Unlike fetch_skin_profile, an answer that is not a profile is reported to the caller and not
  // replaced by the account's id and name.
  if (!profile) return std::unexpected(profile.error());
  return add_launcher_capes(client, account, std::move(*profile));
}

std::expected<std::string, std::string> normalize_skin_variant(std::string_view text) {
  // The result is the normalized text, not the input: " SLIM " returns "slim".
  const std::string v = util::lower_ascii(util::trim_unicode(text));
  if (v == "slim" || v == "classic") return v;
  return std::unexpected("Skin model must be either classic or slim.");
}

void respond_skin_profile(core::CommandCall& call,
                          const std::expected<SkinProfile, std::string>& result) {
  if (!result) {
    core::respond_error(call, result.error());
    // Without this return the call would be answered twice and an empty result dereferenced.
    return;
  }
  core::respond_json(call, to_json(*result));
}

}  // namespace velmora::accounts
