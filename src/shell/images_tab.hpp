#pragma once
// The images tab: one card per profile, its name in green (active) or red,
// and the last picture its worker published, read from LastImage/Ftp{n}.jpg.

#include <string>

#include "config/config.hpp"
#include "pictures/picture_cache.hpp"
#include "shell/app.hpp"

struct ImFont;

namespace orbisk {

class ImagesTabView {
 public:
  virtual ~ImagesTabView() = default;
  // Draws the tab at the display's content `scale` (pixels per point), the
  // cards' titles in `title_font` (the strong style; the current font when
  // null); returns true while a picture is still loading.
  virtual bool draw(const App& app, float scale, ImFont* title_font) = 0;
};

// The profile's name as stored when not empty (blanks included), else "FTP {n}".
std::string card_title(const FtpProfile& profile, std::size_t number);

class PictureCardsView final : public ImagesTabView {
 public:
  explicit PictureCardsView(PictureCache& pictures) : pictures_(pictures) {}
  bool draw(const App& app, float scale, ImFont* title_font) override;

 private:
  PictureCache& pictures_;
};

}  // namespace orbisk
