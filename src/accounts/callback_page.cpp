// The page the browser shows at the sign-in callback.
#include <string>
#include <string_view>

#include "accounts/sign_in.hpp"
#include "core/settings.hpp"
#include "util/text.hpp"

namespace velmora::accounts {

namespace {

// Where the page's close button sends the tab: the launcher's web site, a
// deployment setting. Without one the button only closes the tab.
std::string launcher_site_url() {
  // An empty result means no site: the template then gets an empty data-site and its button falls
  // back to closing the tab.
  auto url = core::env_setting_optional("VELMORA_SITE_URL");
  if (!url) return {};
  const std::string lower = util::lower_ascii(*url);
  // The page's script assigns this value to window.location.href, where a "javascript:" address
  // would run as code, so other schemes count as no site.
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return {};
  return *url;
}

// The {{...}} marks are filled in by login_callback_page, and a mark added here needs its own
// replace_all call there. The script at the end replaces the tab's history entry with plain
// "/callback", which takes the query, and the sign-in code in it, out of the address bar.
constexpr std::string_view kTemplate = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}} | Velmora Client</title>
<style>
*{box-sizing:border-box}
html,body{margin:0;height:100%}
body{background:#fff;color:#111;font-family:Inter,-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;display:flex;align-items:center;justify-content:center;min-height:100vh;text-align:center}
.card{width:100%;max-width:480px;padding:40px 28px;border:1px solid #e5e5e5;border-radius:18px;box-shadow:0 10px 30px rgba(0,0,0,.06);background:#fff}
.brand{display:flex;align-items:center;justify-content:center;gap:10px;margin-bottom:28px;font-weight:600;font-size:15px}
.mark{width:34px;height:34px;border-radius:10px;background:#111;color:#fff;font-weight:700;display:flex;align-items:center;justify-content:center}
.status{width:64px;height:64px;border-radius:50%;background:#f0f0f0;margin:0 auto 20px;display:flex;align-items:center;justify-content:center;font-size:32px;font-weight:700}
h1{font-size:clamp(30px,6vw,42px);margin:0 0 12px;line-height:1.15}
p{font-size:16px;color:#666;margin:0 0 16px;line-height:1.5}
.detail{font-size:14px;color:#666;background:#f5f5f5;border-radius:12px;padding:12px 14px;margin:0 0 20px}
button{width:100%;min-height:46px;border:0;border-radius:12px;background:#111;color:#fff;font-weight:700;font-size:15px;cursor:pointer;font-family:inherit}
button:hover{background:#2a2a2a}
button:focus-visible{outline:3px solid #999;outline-offset:2px}
.hint{font-size:13px;color:#999;margin:16px 0 0}
@media (max-width:520px){.card{padding:32px 22px}}
</style>
</head>
<body>
<main class="card">
<div class="brand"><span class="mark">V</span><span>Velmora Client</span></div>
<div class="status {{kind}}" aria-hidden="true">{{symbol}}</div>
<h1>{{title}}</h1>
<p>{{message}}</p>
<div class="detail">{{detail}}</div>
<button type="button" data-site="{{site}}" onclick="if (this.dataset.site) { window.location.href = this.dataset.site; } else { window.close(); }">Close this tab</button>
<p class="hint">You can now return to Velmora Client. This tab is no longer needed.</p>
</main>
<script>
if (window.history && typeof window.history.replaceState === "function") {
  window.history.replaceState(null, document.title, "/callback");
}
</script>
</body>
</html>
)HTML";

// Replaces each occurrence, as {{title}} stands both in the head and in the heading.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    // Continues behind the inserted value, so a value that contains its own placeholder cannot
    // make the loop run forever.
    at += value.size();
  }
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Both quote characters are covered because values also land
// inside quoted attributes.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Bytes of multi-byte UTF-8 characters end up here and pass through unchanged.
      default: out += c;
    }
  }
  return out;
}

}  // namespace

CallbackPage login_callback_page(std::string_view kind, std::string_view title,
                                 std::string_view message, std::string_view detail, int status) {
  // A kind other than "waiting" and "error" shows "OK". The symbol is one of three fixed texts
  // without markup characters, so it goes in unescaped.
  const std::string_view symbol = kind == "waiting" ? "..." : kind == "error" ? "!" : "OK";
  std::string page(kTemplate);
  replace_all(page, "{{site}}", escape_html(launcher_site_url()));
  replace_all(page, "{{kind}}", escape_html(kind));
  replace_all(page, "{{symbol}}", symbol);
  // Escaped so that no text can ever add markup to the page.
  replace_all(page, "{{title}}", escape_html(title));
  replace_all(page, "{{message}}", escape_html(message));
  replace_all(page, "{{detail}}", escape_html(detail));
  return CallbackPage{status, "text/html; charset=utf-8", std::move(page)};
}

}  // namespace velmora::accounts
