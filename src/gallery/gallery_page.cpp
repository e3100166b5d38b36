/*
 * Builds the gallery's HTML page from a fixed template and two facts, the title and the status
 * picture's address. gallery_page makes both valid UTF-8 and escapes them, writes out a static
 * grid of the set's file names, and has the three put into their placeholders in one pass.
 * status_picture_address works out how many levels a page must climb to reach the status picture.
 * gallery_page_version joins the same facts, unescaped, with the template's number, so that two
 * versions can be compared without building the page. The functions share no state: each result
 * depends on the arguments and the constants here.
 */
#include "gallery/gallery_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "gallery/gallery_record.hpp"

namespace orbisk::gallery {
namespace {

// Raise it with every change to the template below: a station's page is
// stored again only when its version changes.
constexpr std::string_view page_template_version = "1";

// Cutting before escaping means the cut can't fall inside an HTML entity. The title in the page
// can therefore be longer than this: 200 ampersands become 1000 bytes.
constexpr std::size_t title_limit = 200;  // bytes, before escaping
// Stands in for a name that is empty or holds nothing but spaces.
constexpr std::string_view default_title = "Galerie SSTV";

// The page, with @TITLE@, @STATUS@ and @PICTURES@ put in by gallery_page.
// The script sticks to what every browser of the last years runs (no
// modules, no build step); it puts the record's texts in with textContent
// and attributes only.
constexpr std::string_view page_template = R"html(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="Orbisk">
<title>@TITLE@</title>
<noscript><meta http-equiv="refresh" content="30"></noscript>
<style>
:root{color-scheme:light dark;--fond:#eef1f5;--carte:#fff;--texte:#1b1f24;--doux:#586070;--ondes:#1a7f37;--hors:#b42318}
@media (prefers-color-scheme:dark){:root{--fond:#101318;--carte:#1a1f27;--texte:#e7eaef;--doux:#9ca5b4;--ondes:#4ac26b;--hors:#ff7b72}}
*{box-sizing:border-box}
body{margin:0;background:var(--fond);color:var(--texte);font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
header{display:flex;flex-wrap:wrap;align-items:center;gap:.75rem 1.5rem;padding:1rem clamp(.75rem,3vw,2rem) .25rem}
h1{flex:1 1 16rem;margin:0;font-size:clamp(1.35rem,4vw,2.1rem);overflow-wrap:anywhere}
#etat{display:flex;align-items:center;gap:.6rem;margin:0}
#etat img,#etat object{display:block;max-width:9rem;max-height:4.5rem}
#etat-texte{font-weight:600}
#etat-texte.ondes{color:var(--ondes)}
#etat-texte.hors{color:var(--hors)}
.note{margin:.25rem clamp(.75rem,3vw,2rem);color:var(--doux);font-size:.9rem}
#images{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,16rem),1fr));gap:1rem;margin:0;padding:1rem clamp(.75rem,3vw,2rem) 2rem}
#images figure{margin:0;background:var(--carte);border-radius:.5rem;overflow:hidden;box-shadow:0 1px 3px rgba(0,0,0,.25)}
#images img,#images object{display:block;width:100%;height:auto}
#images>object{align-self:start}
#images figcaption{padding:.45rem .7rem;color:var(--doux);font-size:.88rem}
#images figure:first-child figcaption{color:var(--texte);font-weight:600}
</style>
</head>
<body>
<header>
<h1>@TITLE@</h1>
<figure id="etat"><object data="@STATUS@" type="image/gif" role="img" aria-label="Image d’état de la station"></object><figcaption id="etat-texte"></figcaption></figure>
</header>
<p class="note" id="maj" hidden>Dernière mise à jour : <span id="maj-heure"></span></p>
<noscript><p class="note">Les images sont présentées de la plus récente à la plus ancienne ; la page se recharge toutes les 30 secondes. Activez JavaScript pour voir l’heure de réception de chaque image.</p></noscript>
<main id="images" data-status="@STATUS@">
@PICTURES@</main>
<script>
(function () {
  "use strict";
  var grille = document.getElementById("images");
  var statut = grille.getAttribute("data-status");
  var etat = document.getElementById("etat");
  var etatTexte = document.getElementById("etat-texte");
  var maj = document.getElementById("maj");
  var majHeure = document.getElementById("maj-heure");
  var vues = {};

  function date(ms) {
    return new Date(ms).toLocaleString("fr-FR", { dateStyle: "long", timeStyle: "medium" });
  }
  function connu(valeur) { return typeof valeur === "number" && isFinite(valeur); }
  function reception(p) {
    return connu(p.received) ? "Reçue le " + date(p.received) : "Heure de réception inconnue";
  }
  // One figure per picture and version, kept from one rebuild to the next so
  // that an unchanged picture is neither fetched nor redrawn again.
  function figure(p) {
    var version = (connu(p.published) ? p.published : "") + "-" + (connu(p.size) ? p.size : "");
    var adresse = p.file + "?v=" + encodeURIComponent(version);
    var f = vues[adresse];
    if (f) return f;
    f = document.createElement("figure");
    f.setAttribute("data-number", String(p.number));
    var img = document.createElement("img");
    img.alt = "Image " + p.number + (p.number === 1 ? " (la plus récente)" : "") + " – " + reception(p) +
      (p.original ? " – " + p.original : "");
    img.decoding = "async";
    img.onerror = function () { f.hidden = true; };
    img.src = adresse;
    var legende = document.createElement("figcaption");
    legende.textContent = reception(p);
    f.appendChild(img);
    f.appendChild(legende);
    vues[adresse] = f;
    return f;
  }
  function montrerEtat(enOndes) {
    etatTexte.textContent = enOndes ? "En ondes" : "Hors ondes";
    etatTexte.className = enOndes ? "ondes" : "hors";
    var img = new Image();
    img.alt = enOndes ? "Station en ondes" : "Station hors ondes";
    img.onload = function () {
      var ancienne = etat.querySelector("img,object");
      if (ancienne) etat.replaceChild(img, ancienne); else etat.insertBefore(img, etatTexte);
      etat.hidden = false;
    };
    img.onerror = function () {
      var ancienne = etat.querySelector("img,object");
      if (ancienne) etat.removeChild(ancienne);
    };
    img.src = statut + "?t=" + Date.now();
  }
  function afficher(d) {
    if (!d || !Array.isArray(d.pictures)) throw new Error("orbisk.json");
    var gardees = {};
    var suite = document.createDocumentFragment();
    d.pictures.forEach(function (p) {
      if (typeof p.file !== "string" || !connu(p.number)) return;
      var f = figure(p);
      gardees[f.querySelector("img").getAttribute("src")] = f;
      suite.appendChild(f);
    });
    vues = gardees;
    grille.textContent = "";
    grille.appendChild(suite);
    if (connu(d.updated)) {
      majHeure.textContent = date(d.updated);
      maj.hidden = false;
    }
    montrerEtat(d.on_air !== false);
  }
  function rafraichir() {
    fetch("orbisk.json?t=" + Date.now(), { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.json(); })
      .then(afficher)
      .catch(function () { /* what is shown stays until the next try */ });
  }
  rafraichir();
  setInterval(rafraichir, 30000);
})();
</script>
</body>
</html>
)html";

// Both kinds of quote are replaced, so the result fits inside a quoted attribute as well as
// between tags; the status address goes into attributes. Each input byte is looked at once, so the
// ampersand that begins an entity is not escaped again. Call it once per text: a second call would
// escape the entities themselves. Bytes above 0x7F pass unchanged, which keeps UTF-8 characters
// whole.
std::string html_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The name as it goes into the page: valid UTF-8, cut at a character
// boundary past the limit (a name is outside input and may be of any
// length), the default when empty.
std::string page_title(std::string_view name) {
  std::string title = to_valid_utf8(trim_unicode_space(name));
  if (title.empty()) return std::string(default_title);
  return cut_utf8_text(title, title_limit);
}

// The static grid: what a browser without scripting shows.
std::string static_pictures() {
  // One line per number from 1 to set_size. The labels match the start of the alternative text the
  // script gives its own images. With scripting, this grid stays until the first orbisk.json has
  // been read, then the script empties the container and puts its figures there.
  std::string markup;
  for (int k = 1; k <= set_size; ++k) {
    // The file name needs no escaping: it is fixed text around a number.
    markup += fmt::format(R"(<object data="{0}" type="image/jpeg" role="img" aria-label="Image {1}{2}"></object>)",
                          picture_file_name(k), k, k == 1 ? " (la plus récente)" : "");
    markup += '\n';
  }
  return markup;
}

// The name includes both '@' signs. It must begin with one, because filled stops nowhere else. The
// value is inserted as it stands, so outside text has to be escaped before it gets here.
struct Placeholder {
  std::string_view name;
  std::string value;
};

// The template with each placeholder put in, in one pass: a value is never
// looked at again, so a name that holds "@STATUS@" stays as it is.
std::string filled(std::string_view text, const std::vector<Placeholder>& values) {
  std::string out;
  // The extra room is for the values; a longer result merely reallocates.
  out.reserve(text.size() + 4096);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = text.find('@', at);
    // No '@' is left: the rest of the text is appended after the loop.
    if (next == std::string_view::npos) break;
    out.append(text.substr(at, next - at));
    const Placeholder* found = nullptr;
    for (const auto& placeholder : values) {
      // Near the end of the text substr returns fewer characters, which then match no name. The
      // loop doesn't stop at a match, so the last one would win; the names in use differ and none
      // begins another, so at most one fits.
      if (text.substr(next, placeholder.name.size()) == placeholder.name) found = &placeholder;
    }
    if (found) {
      out += found->value;
      at = next + found->name.size();
    } else {
      // An '@' that starts no placeholder is ordinary text, as in the style sheet's "@media". Only
      // that one character is passed over, so a placeholder directly after it is still found.
      out += '@';
      at = next + 1;
    }
  }
  // When the text ends with a placeholder, at equals its size and nothing is left to add.
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace

// Counts how deep the folder lies, then climbs that many levels. For "/sstv//img/../" the segments
// are empty, "sstv" (depth 1), empty, "img" (2), ".." (1) and empty, which gives "../Status.gif".
std::string status_picture_address(std::string_view remote_folder) {
  int depth = 0;
  std::size_t start = 0;
  // With start equal to the size there is one last, empty segment (an empty folder, or a trailing
  // '/'), which counts for nothing; the step past it ends the loop.
  while (start <= remote_folder.size()) {
    // After the last '/' find returns npos, which min turns into the end of the text.
    const std::size_t end = std::min(remote_folder.find('/', start), remote_folder.size());
    const std::string_view segment = remote_folder.substr(start, end - start);
    // A ".." at the login folder stays there instead of making the depth negative, so "../a" has
    // depth 1, as "a" has.
    if (segment == "..") depth = depth > 0 ? depth - 1 : 0;
    else if (!segment.empty() && segment != ".") ++depth;
    start = end + 1;
  }
  std::string address;
  for (int i = 0; i < depth; ++i) address += "../";
  return address + "Status.gif";
}

std::string gallery_page(const PageFacts& facts) {
  // The grid is markup already and goes in unescaped; escaping it would show its tags as text. The
  // title and the address each appear twice in the template, and filled replaces every occurrence.
  return filled(page_template, {{"@TITLE@", html_escaped(page_title(facts.title))},
                                {"@STATUS@", html_escaped(to_valid_utf8(facts.status_address))},
                                {"@PICTURES@", static_pictures()}});
}

// The title "Alpha" with the address "../Status.gif" gives "1|../Status.gif|Alpha". The title is
// taken after trimming and cutting, so names that differ only in outer spaces share a version,
// just as they share a page. A change to static_pictures or html_escaped doesn't show here: it
// needs page_template_version raised, like a change to the template.
std::string gallery_page_version(const PageFacts& facts) {
  // The address first: it never holds '|', so no two facts give one version.
  return fmt::format("{}|{}|{}", page_template_version, to_valid_utf8(facts.status_address), page_title(facts.title));
}

}  // namespace orbisk::gallery
