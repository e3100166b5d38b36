/*
 * Turns a decided alert into text and wraps that text for a webhook or a mail server. alert_text()
 * writes the subject and body; webhook_body() and mail_message() then give them the form their
 * receiver reads. Names and reasons pass through one_line() before they enter a sentence, and the
 * later steps count on the valid UTF-8 it leaves. Nothing is kept between calls: time, serial and
 * addresses come from the caller.
 */
#include "alerts/alert_message.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace orbisk {
namespace {

constexpr std::size_t name_limit = 100;     // bytes
constexpr std::size_t reason_limit = 600;   // bytes
constexpr std::size_t encoded_piece = 39;   // bytes of subject per encoded word: 52 in Base64, a line under 78
constexpr std::size_t body_line = 57;       // bytes per line of Base64 body: 76 characters

// Valid UTF-8, no control character, cut to `limit`.
std::string one_line(std::string_view text, std::size_t limit) {
  std::string clean = to_valid_utf8(text);
  for (char& c : clean) {
    // The cast matters: the bytes of accented letters are 0x80 and up, and as a signed char they
    // would be negative and pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') c = ' ';
  }
  // Trimmed before the cut, so that leading blanks use up none of the limit; text made of control
  // characters alone ends up empty.
  return cut_utf8_text(trim_unicode_space(clean), limit);
}

// A journal line without its "FTPn:" and "[ERREUR]": the alert names the
// profile already.
std::string_view without_journal_tags(std::string_view line) {
  // Takes a one-digit number only, the colon being at index 4: "FTP2: [ERREUR] refus" ends as
  // "refus", while "FTP12: x" stays whole.
  if (line.size() >= 5 && line.starts_with("FTP") && line[4] == ':') line.remove_prefix(5);
  while (line.starts_with(" ")) line.remove_prefix(1);
  if (line.starts_with("[ERREUR]")) line.remove_prefix(8);
  while (line.starts_with(" ")) line.remove_prefix(1);
  return line;
}

std::string profile_label(const AlertEvent& event) {
  const std::string name = one_line(event.profile_name, name_limit);
  if (name.empty()) return fmt::format("FTP{}", event.profile_number);
  return fmt::format("« {} » (FTP{})", name, event.profile_number);
}

// RFC 2047 encoded words, each of whole characters, folded onto lines of
// their own.
std::string encoded_subject(std::string_view subject) {
  std::string out;
  while (!subject.empty()) {
    // If a two-byte letter holds bytes 38 and 39, the cut moves back to 38 and the letter opens
    // the next word. The subject must be valid UTF-8: a long run of continuation bytes would bring
    // the cut to 0 and the loop would not advance.
    std::size_t cut = std::min(subject.size(), encoded_piece);
    while (cut < subject.size() && cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80) --cut;
    if (!out.empty()) out += "\r\n ";
    // Ten characters before and two after make 64 with the 52, or 73 on the first line behind
    // "Subject: ".
    out += "=?UTF-8?B?" + base64_encode(subject.substr(0, cut)) + "?=";
    subject.remove_prefix(cut);
  }
  return out;
}

// The names are spelled out because mail dates are in English whatever the locale; 0 gives "Thu,
// 01 Jan 1970 00:00:00 +0000".
std::string rfc5322_date(std::time_t at) {
  static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &at);
#else
  gmtime_r(&at, &utc);
#endif
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[static_cast<std::size_t>(utc.tm_wday)],
                     utc.tm_mday, months[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::string base64_body(std::string_view body) {
  std::string out;
  // 57 is a multiple of three, so padding can appear on the last line alone: 120 bytes go out as
  // 57, 57 and 6.
  for (std::size_t at = 0; at < body.size(); at += body_line) out += base64_encode(body.substr(at, body_line)) + "\r\n";
  return out;
}

std::string_view domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view("orbisk.invalid") : address.substr(at + 1);
}

}  // namespace

AlertText alert_text(const AlertEvent& event, const AlertTimeText& time_text) {
  const std::string profile = profile_label(event);
  const std::string since = time_text(event.failing_since);
  if (event.kind == AlertEvent::Kind::recovered) {
    return {fmt::format("Orbisk : {} rétabli", profile),
            fmt::format("Le profil {} publie de nouveau depuis le {}.\nIl était en échec depuis le {}.\n", profile,
                        time_text(event.at), since)};
  }
  return {fmt::format("Orbisk : {} ne publie plus", profile),
          fmt::format("Le profil {} est en échec depuis le {}.\nDernière raison : {}\nCaptures en attente : {}\n",
                      profile, since, one_line(without_journal_tags(event.reason), reason_limit), event.waiting)};
}

WebhookBody webhook_body(const AlertText& text, AlertFormat format) {
  const std::string message = text.subject + "\n" + text.body;
  if (format == AlertFormat::texte) return {"Content-Type: text/plain; charset=utf-8", message};
  const nlohmann::json json{{"text", message}, {"content", message}};
  return {"Content-Type: application/json", json.dump()};
}

std::string mail_sender(const AlertSettings& settings) {
  // The user ends up between angle brackets in the From header, so an '@' is not enough: a
  // bracket, blank or line end in it would break that line.
  const bool user_is_an_address = settings.smtp_user.find('@') != std::string::npos &&
                                  settings.smtp_user.find_first_of(" <>\",\r\n") == std::string::npos;
  return user_is_an_address ? settings.smtp_user : settings.mail;
}

std::string mail_message(const AlertText& text, const std::string& from, const std::string& to, std::time_t date,
                         std::size_t serial) {
  std::string body = text.body;
  std::string normalised;
  for (const char c : body) {
    // Expects bare "\n" ends, as alert_text() writes them: a "\r\n" would come out as "\r\r\n".
    if (c == '\n') normalised += "\r\n";
    else normalised += c;
  }
  std::string out;
  out += fmt::format("From: Orbisk <{}>\r\n", from);
  out += fmt::format("To: <{}>\r\n", to);
  out += fmt::format("Subject: {}\r\n", encoded_subject(one_line(text.subject, name_limit * 2)));
  out += fmt::format("Date: {}\r\n", rfc5322_date(date));
  // The serial tells apart two mails built within the same second.
  out += fmt::format("Message-ID: <orbisk.{}.{}@{}>\r\n", static_cast<long long>(date), serial, domain_of(from));
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  out += base64_body(normalised);
  return out;
}

}  // namespace orbisk
