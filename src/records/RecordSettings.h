// Where a station keeps its production records, and under which name. The command line's --records and
// --station win over the program directory's records.conf, which wins over the defaults: the SQLite
// file records.sqlite3 in the program directory and the machine's host name.
//
// records.conf holds lines of NAME=VALUE ("#" starts a comment line):
//   records=postgresql://line@db.example/production
//   station=line-3-left
//   trace=/var/log/tarvel/wire.trace
// A relative sqlite: path there is taken from the program directory; "records=off" turns recording off.
// trace= names the wire trace's file (see WireTrace) for a station that should always keep one; a
// relative path is taken from the program directory, and --trace wins over it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvel {

inline constexpr const char* kRecordSettingsFile = "records.conf";
inline constexpr const char* kRecordsFile = "records.sqlite3";
inline constexpr const char* kRecordsQueueFile = "records-queue.sqlite3";

struct RecordSettings {
  std::string url;      // "" when recording is off
  std::string station;
  std::string trace;    // the wire trace's file; "" for none
};

// The settings in force. `commandUrl` and `commandStation` are the command line's, if given; a relative
// sqlite: path there is taken from the working directory. Throws RecordError for a records.conf that
// cannot be read or holds a line it does not know.
RecordSettings ResolveRecordSettings(const std::filesystem::path& programDir, const std::optional<std::string>& commandUrl,
                                     const std::optional<std::string>& commandStation);

// A URL with any password replaced by "***", for messages and logs.
std::string UrlWithoutPassword(const std::string& url);

}  // namespace tarvel
