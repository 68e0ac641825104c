#include "records/RecordStore.h"

#include "records/PostgresRecordStore.h"
#include "records/SqliteRecordStore.h"

namespace tarvel {

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url, const std::filesystem::path& queueFile) {
  if (url.starts_with("sqlite:")) {
    const std::string path = url.substr(7);
    if (path.empty()) throw RecordError("the records URL sqlite: names no file");
    return std::make_unique<SqliteRecordStore>(path);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) return OpenPostgresRecordStore(url, queueFile);
  throw RecordError("records URL \"" + url + "\": give sqlite:PATH or postgresql://...");
}

}  // namespace tarvel
