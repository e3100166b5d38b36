/*
 * Checks how an alert becomes text: subject and body from an AlertEvent, the webhook body in two
 * formats, the mail message with its headers and encodings, and the choice of sender. Events come
 * from failing_event and times go through fake_time, so the expected strings depend on no clock or
 * time zone. The mail test decodes what was encoded and compares it with the source text instead
 * of fixing the encoded bytes.
 */
#include "alerts/alert_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "common/base64.hpp"

namespace orbisk {
namespace {

std::string fake_time(std::time_t at) { return "T" + std::to_string(at); }

// The two times differ, so the expected texts show which one is used: T100 for the start of the
// failure, T1900 for the event itself.
AlertEvent failing_event(std::string name, std::string reason) {
  return AlertEvent{.kind = AlertEvent::Kind::failing,
                    .profile_number = 2,
                    .profile_name = std::move(name),
                    .failing_since = 100,
                    .at = 1900,
                    .reason = std::move(reason),
                    .waiting = 3};
}

TEST(AlertText, SaysTheProfileSinceWhenTheReasonAndTheCapturesWaiting) {
  // The reason carries a journal prefix, "FTP2:[ERREUR] ", which must be gone from the body.
  const AlertText failing = alert_text(failing_event("Toit", "FTP2:[ERREUR] Serveur inaccessible (refus)"), fake_time);
  EXPECT_EQ(failing.subject, "Orbisk : « Toit » (FTP2) ne publie plus");
  EXPECT_EQ(failing.body,
            "Le profil « Toit » (FTP2) est en échec depuis le T100.\n"
            "Dernière raison : Serveur inaccessible (refus)\n"
            "Captures en attente : 3\n");

  AlertEvent back = failing_event("", "");
  back.kind = AlertEvent::Kind::recovered;
  const AlertText recovered = alert_text(back, fake_time);
  EXPECT_EQ(recovered.subject, "Orbisk : FTP2 rétabli") << "a profile without a name goes by its number";
  EXPECT_EQ(recovered.body, "Le profil FTP2 publie de nouveau depuis le T1900.\nIl était en échec depuis le T100.\n");
}

TEST(AlertText, OutsideTextCannotSplitALineAndIsBounded) {
  // A line break kept in a name could start a new mail header. CR and LF each become a space,
  // hence the two spaces in the expected subject.
  const AlertText text =
      alert_text(failing_event("Toit\r\nBcc: victim@example.org", std::string(5000, 'x') + "\r\nX: y"), fake_time);
  EXPECT_EQ(text.subject.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(text.subject, "Orbisk : « Toit  Bcc: victim@example.org » (FTP2) ne publie plus");
  // The reason alone is 5000 bytes, so this holds only if it is cut.
  EXPECT_LT(text.body.size(), 800u);
  EXPECT_EQ(std::count(text.body.begin(), text.body.end(), '\n'), 3) << text.body;
}

TEST(WebhookBody, JsonWithTextAndContentOrTheTextAlone) {
  const AlertText text{"Orbisk : « Toit » (FTP2) ne publie plus", "Le profil \"Toit\"\n"};
  const WebhookBody json = webhook_body(text, AlertFormat::json);
  EXPECT_EQ(json.content_type, "Content-Type: application/json");
  // Parsing the body back shows that the quotes and line breaks in the text were escaped properly.
  const auto parsed = nlohmann::json::parse(json.body);
  EXPECT_EQ(parsed.at("text"), text.subject + "\n" + text.body);
  EXPECT_EQ(parsed.at("content"), parsed.at("text"));

  const WebhookBody plain = webhook_body(text, AlertFormat::texte);
  EXPECT_EQ(plain.content_type, "Content-Type: text/plain; charset=utf-8");
  EXPECT_EQ(plain.body, text.subject + "\n" + text.body);
}

TEST(MailMessage, HeadersInCrlfAnEncodedSubjectAndTheBodyInBase64) {
  // Sixty letters and a two-byte "é" make the subject too long for one encoded word, so the
  // splitting is exercised.
  const AlertText text = alert_text(failing_event(std::string(60, 'e') + "é", "raison"), fake_time);
  // The 0 is the sending time, seen below as the 1970 date and in the Message-ID; the 7 follows it
  // there.
  const std::string message = mail_message(text, "station@example.org", "ops@example.org", 0, 7);
  const auto blank = message.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  // The extra 2 keeps the last header's CRLF, so a search ending in "\r\n" can match that header
  // too.
  const std::string headers = message.substr(0, blank + 2);
  EXPECT_NE(headers.find("From: Orbisk <station@example.org>\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("To: <ops@example.org>\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Message-ID: <orbisk.0.7@example.org>\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);

  // The subject: encoded words of whole characters, each line short, that
  // decode back to the subject.
  const auto subject_at = headers.find("Subject: ");
  // Takes the folded lines as well, and relies on Date coming right after Subject.
  const std::string subject = headers.substr(subject_at, headers.find("\r\nDate:") - subject_at);
  std::string decoded;
  std::size_t at = 0;
  while ((at = subject.find("=?UTF-8?B?", at)) != std::string::npos) {
    // The marker "=?UTF-8?B?" is 10 characters long, so the base64 starts at at + 10. Each word is
    // decoded alone, as a mail reader would do.
    const auto end = subject.find("?=", at + 10);
    const auto piece = base64_decode(subject.substr(at + 10, end - at - 10));
    ASSERT_TRUE(piece.has_value());
    decoded += *piece;
    at = end;
  }
  EXPECT_EQ(decoded, text.subject);
  for (std::size_t line = 0, next = 0; line < subject.size(); line = next + 2) {
    // The last line has no CRLF in this slice, so npos is brought down to the size. The limit of
    // 78 leaves out the CRLF.
    next = std::min(subject.find("\r\n", line), subject.size());
    EXPECT_LE(next - line, 78u) << "a header line stays short";
  }

  std::string body;
  for (std::size_t line = blank + 4; line < message.size();) {
    const auto end = message.find("\r\n", line);
    // Decoding line by line requires whole base64 groups on each line; a line that fails adds "?"
    // and breaks the comparison.
    body += base64_decode(message.substr(line, end - line)).value_or("?");
    line = end + 2;
  }
  std::string expected = text.body;
  // The mail carries CRLF line ends. Stepping by 2 passes the inserted pair, otherwise its "\n"
  // would be found again without end.
  for (std::size_t i = 0; (i = expected.find('\n', i)) != std::string::npos; i += 2) expected.replace(i, 1, "\r\n");
  EXPECT_EQ(body, expected);
}

TEST(MailSender, TheAccountWhenItIsAnAddressTheRecipientOtherwise) {
  AlertSettings settings;
  settings.mail = "ops@example.org";
  settings.smtp_user = "station@example.org";
  EXPECT_EQ(mail_sender(settings), "station@example.org");
  // Without an "@" the account cannot serve as a sender address, so the recipient's is used.
  settings.smtp_user = "f4abc";
  EXPECT_EQ(mail_sender(settings), "ops@example.org");
}

}  // namespace
}  // namespace orbisk
