#pragma once

#include "shell/app.hpp"

namespace orbisk {

// The images tab: one card per profile with its name and last picture.
class ImagesTabView {
 public:
  virtual ~ImagesTabView() = default;
  virtual void draw(const App& app) = 0;
};

}  // namespace orbisk
