/*
 * Holds the window's French labels, help lines and emoji as compile-time string views, then
 * gathers them in one array that supplies the characters for the font atlas. Drawing code uses the
 * single constants, while the array must be kept in step by hand: a new constant does not enter it
 * by itself. Some texts also set the width of a table column in the settings, so a longer wording
 * moves the layout.
 */
#pragma once
// Every fixed text the window draws. Kept in one place because the font
// atlas is built from exactly these characters (plus the Latin letters a user
// may type), which keeps the emoji atlas small.

#include <string_view>

#include "station/product.hpp"

namespace orbisk::ui_text {

// Taken from the product's constants, as the version is, so both are set in one place; neither is
// listed in all_fixed_texts.
inline constexpr std::string_view window_title_template = product::name_template;
inline constexpr std::string_view version = product::version;
inline constexpr std::string_view header_title = "📡 ORBISK";
inline constexpr std::string_view journal_tab = "📜 JOURNAL";
// The emoji here is two code points, a base and the variation selector U+FE0F, as are the gear and
// the sun below.
inline constexpr std::string_view images_tab = "🖼️ IMAGES";
inline constexpr std::string_view settings_tab = "⚙️ RÉGLAGES";
inline constexpr std::string_view quit_button = "❌";
inline constexpr std::string_view quit_tooltip = "Quitter l'application";
inline constexpr std::string_view light_button = "☀️";   // shown while dark: switches to light
inline constexpr std::string_view dark_button = "🌙";    // shown while light: switches to dark
inline constexpr std::string_view theme_tooltip = "Basculer Clair / Sombre";
inline constexpr std::string_view updating_notice = "Application en cours de mise à jour...";
inline constexpr std::string_view no_picture = "Aucune image capturée.";
inline constexpr std::string_view picture_error = "Image illisible.";
inline constexpr std::string_view save_and_apply = "💾 SAUVEGARDER & APPLIQUER";
inline constexpr std::string_view card_bullet = "● ";
inline constexpr std::string_view web_section = "Site web";
inline constexpr std::string_view web_address = "Adresse web :";
// The settings append "##galerie1" and so on to tell the four checkboxes apart. ImGui hides what
// follows "##", so the text itself must not contain it.
inline constexpr std::string_view gallery = "Galerie";
inline constexpr std::string_view test_site = "Tester";
inline constexpr std::string_view screening_section = "Images écartées";
// This caption's width is also the width of its column in the screening grid, as with the noise
// caption.
inline constexpr std::string_view min_content = "Lignes min. %";
inline constexpr std::string_view max_noise = "Bruit max. %";
inline constexpr std::string_view min_content_help =
    "Lignes min. : part des lignes qui doivent porter l'image (0 : pas de contrôle).";
inline constexpr std::string_view max_noise_help = "Bruit max. : part des lignes de bruit tolérée (100 : pas de contrôle).";
inline constexpr std::string_view alert_section = "Alertes";
// The widest of the alert labels sets where the editors of that section start.
inline constexpr std::string_view alert_minutes = "Délai :";
inline constexpr std::string_view alert_minutes_help = "Minutes d'échec avant l'alerte ; 0 : aucune alerte.";
inline constexpr std::string_view alert_webhook = "Webhook :";
inline constexpr std::string_view alert_format = "Format :";
inline constexpr std::string_view alert_format_json = "JSON";
inline constexpr std::string_view alert_format_text = "Texte";
inline constexpr std::string_view alert_format_help = "JSON pour Slack, Mattermost, Discord ; Texte pour ntfy, Gotify.";
inline constexpr std::string_view alert_mail = "Mail :";
inline constexpr std::string_view smtp_address = "SMTP :";
inline constexpr std::string_view smtp_address_help = "smtp:// exige STARTTLS, smtps:// chiffre dès la connexion.";
inline constexpr std::string_view smtp_user = "User SMTP :";
inline constexpr std::string_view smtp_password = "Pass SMTP :";
inline constexpr std::string_view watch_address = "Veille :";
inline constexpr std::string_view watch_address_help = "Appelée toutes les 5 minutes tant que tout va bien.";

// "FTP1234" is not drawn as such: it supplies the characters of the row names FTP1 to FTP4 and of
// the selector's digits, so a fifth profile would need a 5 here. The last entry likewise strings
// together words for their characters. The labels from "Etat :" to "Local :" and the flag captions
// are written out again in the settings tab, so a change there has to be repeated here.
inline constexpr std::string_view all_fixed_texts[] = {
    header_title, journal_tab, images_tab, settings_tab, quit_button, quit_tooltip, light_button, dark_button,
    theme_tooltip, updating_notice, no_picture, picture_error, save_and_apply, card_bullet,
    web_section, web_address, gallery, test_site, "FTP1234",
    screening_section, min_content, max_noise, min_content_help, max_noise_help,
    alert_section, alert_minutes, alert_minutes_help, alert_webhook, alert_format, alert_format_json,
    alert_format_text, alert_format_help, alert_mail, smtp_address, smtp_address_help, smtp_user, smtp_password,
    watch_address, watch_address_help,
    "Etat :", "Sécurité :", "Nom :", "Adresse :", "User :", "Pass :", "Distant :", "Local :",
    "ACTIF", "INACTIF", "FTPS (Sécurisé)", "FTP (Clair)", "Log initialisé.", "[SUCCÈS] [ERREUR] ÉCHEC envoyé à échoué",
};

}  // namespace orbisk::ui_text
