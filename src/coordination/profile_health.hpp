#pragma once
// How one profile is doing, as its worker and its site check tell it: the
// state the status file shows and a watcher (an alert) reads, so that
// "failing since when, for what last reason, with how many captures
// waiting" is known without reading the journal's lines.
//
// Two messages, one per teller: the worker's (its link with the server, its
// publications, its queue) and the site check's (whether the published
// picture is seen on the web). The site check runs on a thread of its own:
// each half has one sender, so their messages never overtake each other's
// news, and the station merges them per profile.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace orbisk {

enum class LinkState {
  off,         // inactive profile, or the worker has left
  connecting,  // the first attempt, or again after a session that worked was lost
  connected,   // a session, and the last pass published or had nothing to do
  failing,     // a streak of failed attempts, publications or passes
};

struct PublicationNews {
  std::time_t time = 0;  // when it became "image1.jpg"
  std::string name;      // the capture's file name
  bool operator==(const PublicationNews&) const = default;
};

// The worker's half, sent whenever any of it changes.
struct ProfileHealth {
  std::size_t profile_number = 0;
  LinkState state = LinkState::off;
  // The first failure of the current streak; none unless failing.
  std::optional<std::time_t> failing_since;
  // The newest failure's journal text (never a secret: the journal's own
  // words); kept after the streak ends, until another failure replaces it.
  std::optional<std::string> last_error;
  std::optional<PublicationNews> last_publication;
  // Captures in the watched folder not yet published, as the last listing
  // found them.
  std::size_t waiting = 0;
  bool operator==(const ProfileHealth&) const = default;
};

enum class WebState { unknown, visible, absent };

// The site check's half, sent when its answer changes.
struct SiteHealth {
  std::size_t profile_number = 0;
  WebState state = WebState::unknown;
  std::optional<std::string> reason;  // why absent; none otherwise
  bool operator==(const SiteHealth&) const = default;
};

// One profile as the station knows it: the two halves merged, with its
// name and switch from Config.xml.
struct ProfileStatus {
  std::string name;
  bool active = false;
  ProfileHealth health;
  SiteHealth web;
  bool operator==(const ProfileStatus&) const = default;
};

}  // namespace orbisk
