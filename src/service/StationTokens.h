// The station service's tokens: one that may control the station (start commands, load projects) and
// one that may only read (state, events, records). Each lives in a file of the program directory that
// only its owner may read: station.token and station-read.token. A missing file is made with a new
// random token; a file the user wrote keeps the token given there.
// Further tokens, each with a name of its own, may be listed in the file `tokens` (NAME ROLE TOKEN a
// line), so that the station can tell who started a job; the two files' tokens are named control and read.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

inline constexpr const char* kControlTokenFile = "station.token";
inline constexpr const char* kReadTokenFile = "station-read.token";
inline constexpr const char* kNamedTokensFile = "tokens";

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TokenRole { Read, Control };

struct NamedToken {
  std::string name;
  TokenRole role = TokenRole::Read;
  std::string token;
};

struct StationTokens {
  std::string control, read;
  std::vector<NamedToken> named;  // those of the tokens file, in its order

  // The holder of `token`: its name and role. Compares with every token the station knows, each in
  // constant time, whichever matches: the time taken says nothing of which token, if any, was close.
  std::optional<NamedToken> holder(std::string_view token) const;
};

// Reads both tokens from `dir`, making the files that are missing, and the tokens file if there is one.
// Throws ServiceError when a file is not a regular file of this user, can be read by others, or holds no
// usable token (at least 16 printable characters without spaces), when a token is given twice, or when a
// line of the tokens file is not NAME ROLE TOKEN (saying which line), names a role other than control or
// read, or a name given before (control and read included).
StationTokens LoadStationTokens(const std::filesystem::path& dir);

// The tokens of a tokens file's text, none of whose names or tokens may be one of `taken`; `file` names
// it in messages. Throws ServiceError.
std::vector<NamedToken> ParseNamedTokens(std::string_view text, const std::string& file,
                                         const std::vector<NamedToken>& taken = {});

// Compares in a time that does not depend on where the texts differ.
bool SameToken(std::string_view a, std::string_view b);

}  // namespace tarvel
