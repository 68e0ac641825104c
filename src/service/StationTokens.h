// The station service's tokens: one that may control the station (start commands, load projects) and
// one that may only read (state, events, records). Each lives in a file of the program directory that
// only its owner may read: station.token and station-read.token. A missing file is made with a new
// random token; a file the user wrote keeps the token given there.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvel {

inline constexpr const char* kControlTokenFile = "station.token";
inline constexpr const char* kReadTokenFile = "station-read.token";

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StationTokens {
  std::string control, read;
};

// Reads both tokens from `dir`, making the files that are missing. Throws ServiceError when a file is not
// a regular file of this user, can be read by others, or holds no usable token (at least 16 printable
// characters without spaces), or when both files hold the same token.
StationTokens LoadStationTokens(const std::filesystem::path& dir);

// Compares in a time that does not depend on where the texts differ.
bool SameToken(std::string_view a, std::string_view b);

}  // namespace tarvel
